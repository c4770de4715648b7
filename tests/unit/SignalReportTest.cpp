// The lookups and the conversions of the SignalInfo line's fields.
#include <cstring>

#include <gtest/gtest.h>

#include "commands/SignalNames.h"
#include "commands/SignalReport.h"
#include "tuner/SignalInfoRecord.h"

// Each table is indexed by the code itself. Its last entry lies one past the highest named code,
// so the fallback text is checked at the upper edge as well as at 0.
TEST(SignalNames, EveryCodeAndEveryDefault) {
    const char* delivery[] = {"Unknown", "DVB-S", "DVB-S2", "DSS", "DVB-Turbo", "DCII", "DVB-T",
                              "DVB-T2", "DVB-C", "DVB-C2", "ATSC", "ISDB-T", "ISDB-S", "Unknown"};
    const char* modulation[] = {"Unknown", "QPSK", "8PSK", "16APSK", "32APSK", "QPSK", "QPSK", "8PSK",
                                "16APSK", "QPSK", "DVB-S/BPSK", "OQPSK", "Combo", "Split(I)", "Split(Q)",
                                "OQPSK", "8VSB", "16VSB", "16QAM", "32QAM", "64QAM", "128QAM", "256QAM",
                                "512QAM", "1024QAM", "Unknown"};
    const char* codeRate[] = {"?/?", "1/2", "2/3", "3/4", "4/5", "5/6", "6/7", "7/8", "8/9",
                              "9/10", "1/4", "1/3", "2/5", "3/5", "5/11", "?/?"};
    const char* guard[] = {"AUTO", "1/32", "1/16", "1/8", "1/4", "1/128", "19/128", "19/128", "AUTO"};
    // The bounds repeat the table lengths by hand: a new name needs both changed, since a bound
    // too low skips it and one too high reads past the array.
    for (int code = 0; code < 14; ++code) EXPECT_STREQ(DeliverySystemName(code), delivery[code]) << code;
    for (int code = 0; code < 26; ++code) EXPECT_STREQ(ModulationName(code), modulation[code]) << code;
    for (int code = 0; code < 16; ++code) EXPECT_STREQ(CodeRateName(code), codeRate[code]) << code;
    for (int code = 0; code < 9; ++code) EXPECT_STREQ(GuardIntervalName(code), guard[code]) << code;
    // The codes are signed, so a lookup that checked only its upper bound would index before its
    // table for -1 or INT32_MIN.
    for (int32_t code : {-1, INT32_MIN, INT32_MAX, 1000}) {
        EXPECT_STREQ(DeliverySystemName(code), "Unknown");
        EXPECT_STREQ(ModulationName(code), "Unknown");
        EXPECT_STREQ(CodeRateName(code), "?/?");
        EXPECT_STREQ(GuardIntervalName(code), "AUTO");
    }
}

// The halves tell half-up from half-to-even: 500 gives 1 and 2500 gives 3, not 0 and 2. 0x80000000
// is 2147483648, so it must come out positive. For 0xFFFFFFFF, adding 500 in 32 bits would wrap to
// 499 and give 0 instead of 4294967.
TEST(SignalFields, ThousandsRoundHalfUpOrTruncateReadUnsigned) {
    struct Case {
        uint32_t value;
        int32_t rounded;
        int32_t truncated;
    } cases[] = {
        {0, 0, 0},       {499, 0, 0},          {500, 1, 0},          {999, 1, 0},
        {1000, 1, 1},    {1499, 1, 1},         {1500, 2, 1},         {2500, 3, 2},
        {0x80000000u, 2147484, 2147483},       {0xFFFFFFFFu, 4294967, 4294967},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RoundedThousands(c.value), c.rounded) << c.value;
        EXPECT_EQ(TruncatedThousands(c.value), c.truncated) << c.value;
    }
}

// A negative raw level gets 108.8 added, so -60 prints 48.8, while 0 and 25 both give 0.0. Floats
// just below 2^31 in magnitude are 128 apart, so INT32_MIN + 108.8 = -2147483539.2 lands on
// -2147483520.
TEST(SignalFields, ReportedLevelIsTheSinglePrecisionSum) {
    struct Case {
        int32_t raw;
        const char* printed;
    } cases[] = {{-60, "48.8"}, {-108, "0.8"}, {-109, "-0.2"}, {0, "0.0"}, {25, "0.0"}, {-1, "107.8"},
                 {INT32_MIN, "-2147483520.0"}};
    for (const auto& c : cases) {
        char text[64];
        std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ReportedLevel(c.raw)));
        EXPECT_STREQ(text, c.printed) << c.raw;
    }
    // The float, not the double sum: they differ here.
    EXPECT_EQ(ReportedLevel(INT32_MIN), static_cast<float>(INT32_MIN + 108.8));
}

TEST(SignalRecord, ReadsLittleEndianAtItsOffsets) {
    unsigned char record[16] = {0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF};
    double half = 0.5;  // 0x3FE0000000000000
    // The bytes of 0.5 are spelled out rather than copied from the double, so the expected layout
    // does not depend on the host's byte order.
    const unsigned char halfBytes[8] = {0, 0, 0, 0, 0, 0, 0xE0, 0x3F};
    std::memcpy(record + 8, halfBytes, 8);
    EXPECT_EQ(ReadLittleEndian32(record, 0), 0x12345678u);
    EXPECT_EQ(ReadLittleEndian32(record, 4), 0xFFFFFFFFu);
    EXPECT_EQ(ReadLittleEndianDouble(record, 8), half);
}
