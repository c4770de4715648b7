// Tables and JSON lines of the subcommands.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "client/Output.h"

using namespace qc;

// The table rounds for reading while the JSON keeps more digits: the same error ratio appears as
// 1.23e-06 and as 1.2346e-06. The quality of -3 passes through both unchanged, not clamped to 0.
// Lock is the letter N in the table but a boolean in the JSON.
TEST(ReportTable, LabelsEveryFieldOfTheFullLine) {
    Report r;
    ASSERT_TRUE(ParseReport(
        "SignalInfo;N;475;6875;DVB-T2;256QAM;1/3;19/128;31.2500000000;0.0000012346;12.5;48.8;87;-3;12\r\n", r));
    EXPECT_EQ(ReportTable(r),
              "Report                   SignalInfo\n"
              "Lock                     N\n"
              "Frequency (kHz)          475\n"
              "Symbol rate (kBd)        6875\n"
              "Delivery system          DVB-T2\n"
              "Modulation               256QAM\n"
              "Code rate                1/3\n"
              "Guard interval           19/128\n"
              "SNR (dB)                 31.25\n"
              "Bit-error ratio          1.23e-06\n"
              "MER (dB)                 12.5\n"
              "Level (dBµV)             48.8\n"
              "Strength (%)             87\n"
              "Quality (%)              -3\n"
              "Transport errors         12\n");
    EXPECT_EQ(ReportJson(r, "T"),
              "{\"time\":\"T\",\"type\":\"SignalInfo\",\"lock\":false,\"frequency_khz\":475,"
              "\"symbol_rate_kbd\":6875,\"delivery_system\":\"DVB-T2\",\"modulation\":\"256QAM\","
              "\"code_rate\":\"1/3\",\"guard_interval\":\"19/128\",\"snr_db\":31.25,"
              "\"ber\":1.2346e-06,\"mer_db\":12.5,\"level_dbuv\":48.8,\"strength_percent\":87,"
              "\"quality_percent\":-3,\"transport_errors\":12}\n");
}

// The short form has its own frequency key, in MHz rather than kHz, and its whole value keeps the
// decimal: 10.0, not 10.
TEST(ReportJson, CarriesTheShortLineAndNoNumberJsonCannotHold) {
    Report r;
    ASSERT_TRUE(ParseReport("shortInfo;10.0;8000;3;4;0\n", r));
    EXPECT_EQ(ReportTable(r),
              "Report                   shortInfo\n"
              "Channel (MHz)            10.0\n"
              "Bandwidth (kHz)          8000\n"
              "Strength (%)             3\n"
              "Quality (%)              4\n"
              "Transport errors         0\n");
    EXPECT_EQ(ReportJson(r, "T"),
              "{\"time\":\"T\",\"type\":\"shortInfo\",\"frequency_mhz\":10.0,\"bandwidth_khz\":8000,"
              "\"strength_percent\":3,\"quality_percent\":4,\"transport_errors\":0}\n");
    // JSON has no notation for infinity or NaN, so both become null. The keys stay in place, and a
    // reader finds the same set in every full record.
    ASSERT_TRUE(ParseReport("SignalInfo;Y;0;0;Unknown;Unknown;?/?;AUTO;inf;nan;0.0;0.0;0;0;0\r\n", r));
    std::string json = ReportJson(r, "T");
    EXPECT_NE(json.find("\"snr_db\":null,\"ber\":null"), std::string::npos) << json;
}

TEST(ReportJson, StaysValidJsonWhateverTheServerSendsAsText) {
    // Quotes, backslashes, control characters and a byte that is no UTF-8.
    Report r;
    // Each hex escape ends at a character that is no hex digit, here a backslash or the semicolon;
    // a digit or a letter from a to f straight after it would be read as part of the escape.
    ASSERT_TRUE(ParseReport("SignalInfo;Y;1;2;a\"b;c\\d;\x01\x1f;\xff;1.0;2.0;3.0;4.0;5;6;7\r\n", r));
    std::string line = ReportJson(r, "T\"\n");
    ASSERT_EQ(line.back(), '\n');
    // The time passed in holds a line break, which must come out escaped. The only raw one is the
    // terminator, so a consumer can split the output into records by line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    nlohmann::json parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["time"], "T\"\n");
    EXPECT_EQ(parsed["delivery_system"], "a\"b");
    EXPECT_EQ(parsed["modulation"], "c\\d");
    EXPECT_EQ(parsed["code_rate"], "\x01\x1f");
    // The lone 0xff byte is replaced by the three bytes of U+FFFD, since JSON text has to be valid
    // UTF-8.
    EXPECT_EQ(parsed["guard_interval"], "\xef\xbf\xbd");  // U+FFFD
    EXPECT_EQ(parsed["transport_errors"], 7);
}

// The text form of an IQ sample drops the frequency, which only the JSON keeps. MER is rounded to
// one decimal in text and to two in JSON (23.0412 becomes 23.04), and an infinite one becomes
// null. Four points are named QPSK, and the last argument of MerText tells the reader where the
// constellation size came from.
TEST(ScanOutput, PrintsPointsSamplesAndMer) {
    EXPECT_EQ(SweepPointText({474.0, 48.8}), "   474.0 MHz     48.80 dBµV\n");
    EXPECT_EQ(SweepPointJson({474.0, 48.8}, "T"),
              "{\"time\":\"T\",\"type\":\"sweep_point\",\"frequency_mhz\":474.0,\"level_dbuv\":48.8}\n");
    EXPECT_EQ(IqPointText({1234, -32768, 12}), " -32768      12\n");
    EXPECT_EQ(IqPointJson({1234, -32768, 12}, "T"),
              "{\"time\":\"T\",\"type\":\"iq_sample\",\"frequency\":1234,\"i\":-32768,\"q\":12}\n");
    EXPECT_EQ(MerText(23.04, 16, "--points 16"), "MER estimate against 16QAM (--points 16): 23.0 dB\n");
    EXPECT_EQ(MerText(23.04, 4, "the report's modulation"), "MER estimate against QPSK (the report's modulation): 23.0 dB\n");
    EXPECT_EQ(MerJson(23.0412, 16, "T"), "{\"time\":\"T\",\"type\":\"mer\",\"constellation_points\":16,\"mer_db\":23.04}\n");
    EXPECT_EQ(MerJson(std::numeric_limits<double>::infinity(), 4, "T"),
              "{\"time\":\"T\",\"type\":\"mer\",\"constellation_points\":4,\"mer_db\":null}\n");
}

// The µ takes two bytes but one column, so "dBµV" needs two spaces to reach six; counting bytes
// would add just one and shift the column. Text already wider than the field is returned whole,
// not cut.
TEST(PadRight, CountsCharactersNotBytes) {
    EXPECT_EQ(PadRight("dBµV", 6), "dBµV  ");
    EXPECT_EQ(PadRight("Level", 3), "Level");
}
