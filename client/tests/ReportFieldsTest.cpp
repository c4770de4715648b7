// The one table of report fields: names, units and the values it reads.
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "client/ReportFields.h"

using namespace qc;

namespace {

// Keeps the order of the table, so that the comparisons below check the order of the fields and
// not just their presence.
std::vector<std::string> KeysOf(bool full) {
    std::vector<std::string> keys;
    for (const ReportField& field : ReportFields())
        if (full ? field.inFull : field.inShort) keys.push_back(field.key);
    return keys;
}

Report Parsed(const std::string& line) {
    Report report;
    // This has to be EXPECT: the ASSERT macros return without a value and do not compile in a
    // function that returns one. After a failure the test goes on with whatever the report holds.
    EXPECT_TRUE(ParseReport(line, report)) << line;
    return report;
}

}  // namespace

TEST(ReportFields, FollowEachReplyLineInOrder) {
    EXPECT_EQ(KeysOf(true), (std::vector<std::string>{"lock", "frequency_khz", "symbol_rate_kbd", "delivery_system",
                                                       "modulation", "code_rate", "guard_interval", "snr_db", "ber",
                                                       "mer_db", "level_dbuv", "strength_percent", "quality_percent",
                                                       "transport_errors"}));
    EXPECT_EQ(KeysOf(false), (std::vector<std::string>{"frequency_mhz", "bandwidth_khz", "strength_percent",
                                                        "quality_percent", "transport_errors"}));
}

TEST(ReportFields, NameTheirUnitInKeyAndLabel) {
    std::set<std::string> keys, labels;
    for (const ReportField& field : ReportFields()) {
        std::string key = field.key, label = field.label, unit = field.unit;
        // insert gives false in `second` when the key is already there, which is how a duplicate
        // shows.
        EXPECT_TRUE(keys.insert(key).second) << key;
        EXPECT_TRUE(labels.insert(label).second) << label;
        for (char c : key) EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) || c == '_') << key;
        if (unit.empty()) {
            EXPECT_EQ(label.find('('), std::string::npos) << label;
            continue;
        }
        // The 2 stands for the two brackets. Sizes count bytes, and "µ" takes two in UTF-8: "Level
        // (dBµV)" has 13 bytes and its unit 5, so the tail starts at 13 - 5 - 2 = 6, the opening
        // bracket.
        EXPECT_EQ(label.substr(label.size() - unit.size() - 2), "(" + unit + ")") << label;
        // Keys are limited to lower-case letters and "_", so "%" and "µ" need a spelling of their
        // own; other units are just lowered.
        std::string tail = unit == "%" ? "percent" : unit == "dBµV" ? "dbuv" : unit;
        for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The 1 stands for the underscore: in "level_dbuv", 10 - 4 - 1 = 5 is where "_dbuv"
        // starts.
        EXPECT_EQ(key.substr(key.size() - tail.size() - 1), "_" + tail) << key;
    }
    // ASSERT, because the next line reads through the pointer.
    ASSERT_NE(FindReportField("level_dbuv"), nullptr);
    EXPECT_STREQ(FindReportField("level_dbuv")->label, "Level (dBµV)");
    EXPECT_EQ(FindReportField("level"), nullptr);
}

TEST(ReportFields, ReadTheValuesOfEitherLine) {
    const Report full =
        Parsed("SignalInfo;Y;490000;9142;DVB-T2;256QAM;2/3;19/128;29.7205662743;0.0000005900;29.4;56.8;69;70;3\r\n");
    const Report brief = Parsed("shortInfo;474.0;8000;74;61;12\n");
    // Text and number are separate expectations, since the text may be rounded while the number
    // keeps all digits: an SNR of 29.7205662743 reads "29.72". A field that the report's form
    // lacks gives an empty text and no number, whereas "256QAM" is a text without a number.
    const struct {
        const Report& report;
        const char* key;
        const char* text;
        bool isNumber;
        double number;
    } cases[] = {
        {full, "lock", "Y", true, 1},
        {full, "frequency_khz", "490000", true, 490000},
        {full, "symbol_rate_kbd", "9142", true, 9142},
        {full, "modulation", "256QAM", false, 0},
        {full, "snr_db", "29.72", true, 29.7205662743},
        {full, "ber", "5.90e-07", true, 5.9e-7},
        {full, "mer_db", "29.4", true, 29.4},
        {full, "level_dbuv", "56.8", true, 56.8},
        {full, "strength_percent", "69", true, 69},
        {full, "transport_errors", "3", true, 3},
        {full, "frequency_mhz", "", false, 0},  // not in this form
        {brief, "frequency_mhz", "474.0", true, 474},
        {brief, "bandwidth_khz", "8000", true, 8000},
        {brief, "quality_percent", "61", true, 61},
        {brief, "transport_errors", "12", true, 12},
        {brief, "lock", "", false, 0},
        {brief, "level_dbuv", "", false, 0},
    };
    for (const auto& c : cases) {
        const ReportField* field = FindReportField(c.key);
        ASSERT_NE(field, nullptr) << c.key;
        EXPECT_EQ(FieldText(*field, c.report), c.text) << c.key;
        // -1 is none of the expected numbers, so a success that stores nothing fails the
        // comparison below.
        double value = -1;
        EXPECT_EQ(FieldNumber(*field, c.report, value), c.isNumber) << c.key;
        if (c.isNumber) {
            EXPECT_DOUBLE_EQ(value, c.number) << c.key;
        }
    }
    // An unlocked report reads "N", 0; a figure that is no finite number is no number.
    Report odd = Parsed("SignalInfo;N;0;0;Unknown;Unknown;?/?;AUTO;inf;nan;0.0;0.0;0;0;0\r\n");
    double value = -1;
    EXPECT_TRUE(FieldNumber(*FindReportField("lock"), odd, value));
    EXPECT_EQ(value, 0);
    // "inf" and "nan" pass the parser because these figures are kept as text; only the conversion
    // to a number turns them down. The text still shows what was sent.
    EXPECT_FALSE(FieldNumber(*FindReportField("snr_db"), odd, value));
    EXPECT_FALSE(FieldNumber(*FindReportField("ber"), odd, value));
    EXPECT_EQ(FieldText(*FindReportField("snr_db"), odd), "inf");
}
