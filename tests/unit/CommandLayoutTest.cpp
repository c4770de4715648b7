// The command layout as both ends of the wire use it: every command that the
// measuring client formats begins with its keyword, passes its handler's
// length test and reads back, field by field through the server's field
// rule, the values that the client put in.
#include <string>

#include <gtest/gtest.h>

#include "client/Protocol.h"
#include "commands/CommandLayout.h"
#include "commands/CommandText.h"

namespace {

// Hands over the client's text as if it had all arrived in one receive.
CommandText Build(const std::string& received) {
    CommandText command;
    BuildCommandText(command, received.data(), static_cast<int>(received.size()));
    return command;
}

// compare clips its range to the command's length, so a command shorter than the keyword does not
// match.
bool BeginsWith(const CommandText& command, const char* keyword) {
    return std::string(command.Bytes, command.Length).compare(0, std::string(keyword).size(), keyword) == 0;
}

}  // namespace

// Compares the characters, not the pointers, since each side has its own constant.
TEST(CommandLayout, KeywordsAreTheClients) {
    EXPECT_STREQ(GetDataKeyword, qc::GetDataCommand);
    EXPECT_STREQ(Scan2RangeKeyword, qc::RangeCommand);
}

// The cases run from zero to the client's maximum. A small value such as 5 shows that the client
// fills the field to its fixed width, since otherwise the bandwidth would move out of its
// position.
TEST(CommandLayout, TuneReadsBackWhatTheClientSent) {
    struct Case {
        long frequencyKhz, bandwidthMhz;
    } cases[] = {{0, 0}, {5, 1}, {474000, 8}, {qc::MaxFrequencyKhz, qc::MaxBandwidthMhz}};
    for (const Case& c : cases) {
        std::string text, error;
        // A refusal by the client ends the test here, because there would be no command to read
        // back.
        ASSERT_TRUE(qc::FormatTune(c.frequencyKhz, c.bandwidthMhz, text, error)) << error;
        CommandText command = Build(text);
        EXPECT_TRUE(BeginsWith(command, TuneKeyword)) << text;
        // Equality, where the scan commands below need only a minimum: Tune is accepted at one
        // exact length.
        EXPECT_EQ(command.Length, TuneLength) << text;
        EXPECT_EQ(ReadFixedField(command, TuneFrequencyKhz), c.frequencyKhz) << text;
        EXPECT_EQ(ReadFixedField(command, TuneBandwidthMhz), c.bandwidthMhz) << text;
    }
}

TEST(CommandLayout, SweepReadsBackWhatTheClientSent) {
    // Includes a range of a single frequency and one that its step does not divide: 100 to 500 is
    // 400 kHz, with steps of 300. Only the fields are compared here; no sweep is run.
    struct Case {
        long startKhz, endKhz, stepKhz, bandwidthMhz;
    } cases[] = {{0, 0, 1, 0}, {470000, 862000, 1000, 8}, {100, 500, 300, 5},
                 {qc::MaxFrequencyKhz, qc::MaxFrequencyKhz, qc::MaxStepKhz, qc::MaxBandwidthMhz}};
    for (const Case& c : cases) {
        std::string text, error;
        ASSERT_TRUE(qc::FormatSweep(c.startKhz, c.endKhz, c.stepKhz, c.bandwidthMhz, text, error)) << error;
        CommandText command = Build(text);
        EXPECT_TRUE(BeginsWith(command, RfScanKeyword)) << text;
        EXPECT_GE(command.Length, RfScanMinimumLength) << text;
        // Each field is read at its own fixed position, so one value written too wide or too
        // narrow would show up in the fields after it.
        EXPECT_EQ(ReadFixedField(command, RfScanStartKhz), c.startKhz) << text;
        EXPECT_EQ(ReadFixedField(command, RfScanEndKhz), c.endKhz) << text;
        EXPECT_EQ(ReadFixedField(command, RfScanStepKhz), c.stepKhz) << text;
        EXPECT_EQ(ReadFixedField(command, RfScanBandwidthMhz), c.bandwidthMhz) << text;
    }
}

// The counts have one and two digits, so both fillings of the count field are read back.
TEST(CommandLayout, IqScanReadsBackWhatTheClientSent) {
    struct Case {
        long frequency, count;
    } cases[] = {{0, 1}, {1775, 99}, {qc::MaxIqFrequency, 7}};
    for (const Case& c : cases) {
        std::string text, error;
        ASSERT_TRUE(qc::FormatIqScan(c.frequency, c.count, text, error)) << error;
        CommandText command = Build(text);
        EXPECT_TRUE(BeginsWith(command, IqScanKeyword)) << text;
        // The two scan keywords must stay distinguishable by their beginnings; an IQ scan that
        // also matched the range keyword could be taken for the other command.
        EXPECT_FALSE(BeginsWith(command, Scan2RangeKeyword)) << text;
        EXPECT_GE(command.Length, IqScanMinimumLength) << text;
        EXPECT_EQ(ReadFixedField(command, IqScanFrequency), c.frequency) << text;
        EXPECT_EQ(ReadFixedField(command, IqScanCount), c.count) << text;
    }
}
