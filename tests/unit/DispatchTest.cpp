// Which row of the command table a text reaches, in-process with the
// simulated library's default world.
#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "commands/CommandTable.h"

namespace {

// Sends command texts through DispatchCommand and checks the reply, the console output and the
// meter state it leaves. Dispatch builds a new MeterState and an empty reply buffer for each text,
// then copies the results into an Outcome, so no state object carries over from one case to the
// next. The table test compares replies by their start and console output in full.
struct Outcome {
    std::string reply;
    std::string console;
    MeterState state;
};

Outcome Dispatch(const std::string& text, ReportForm mode = ReportForm::Full) {
    Outcome outcome;
    outcome.state.ReportMode = mode;
    CommandText command;
    BuildCommandText(command, text.data(), static_cast<int>(text.size()));
    ReplyBuffer reply;
    ClearReply(reply);
    testing::internal::CaptureStdout();
    DispatchCommand(CommandContext{command, outcome.state, InvalidSocket, reply});
    outcome.console = testing::internal::GetCapturedStdout();
    // The length is passed so that the copy does not stop at a NUL byte in the reply.
    outcome.reply = std::string(reply.Bytes, ReplyLength(reply));
    return outcome;
}

bool StartsWith(const std::string& text, const std::string& start) { return text.compare(0, start.size(), start) == 0; }

}  // namespace

TEST(Dispatch, EachTextReachesItsRow) {
    // Trailing text matters to some rows and not to others: "Scan2Rangefoo" gets the same reply as
    // "Scan2Range", while "GetData" without its newline, or with "\r\n", goes unmatched.
    struct Case {
        std::string text;
        std::string replyStart;  // "" for no reply
        std::string console;
    } cases[] = {
        {"GetData\n", "SignalInfo;", "|"},
        {"Scan2Range", "IQScan2Range;", "||"},
        {"Scan2Rangefoo", "IQScan2Range;", "||"},
        {"RFScan2;000100;000100;0001;8;\n", "RFScan2Done", "|"},
        {"IQScan2Range\n", "", "|"},         // the capture row, refused: frequency 0
        {"IQScan2Range", "", ""},            // the capture row, too short
        {"Tune;010000;8\n", "", "|"},
        {"Tune", "", ""},                    // reaches Tune, which ignores it
        {"RFScan2", "", ""},
        {"IQScan", "", ""},
        {"GetData", "", "|"},                // unmatched
        {"GetData\r\n", "", "|"},
        {"GETDATA\n", "", "|"},
        {"", "", "|"},
        {"Scan2Rang", "", "|"},
    };
    for (const Case& c : cases) {
        Outcome outcome = Dispatch(c.text);
        // Every text starts with "", so a case without a reply needs its own check for emptiness.
        EXPECT_TRUE(c.replyStart.empty() ? outcome.reply.empty() : StartsWith(outcome.reply, c.replyStart))
            << testing::PrintToString(c.text) << " gave " << testing::PrintToString(outcome.reply);
        EXPECT_EQ(outcome.console, c.console) << testing::PrintToString(c.text);
    }
}

TEST(Dispatch, TuneChangesTheReportedChannel) {
    Outcome outcome = Dispatch("Tune;474000;7\n", ReportForm::Simple);
    EXPECT_EQ(outcome.state.ReportedChannel.FrequencyKhz, 474000);
    // The command gives the bandwidth in MHz and the state holds kHz: 7 becomes 7000.
    EXPECT_EQ(outcome.state.ReportedChannel.BandwidthKhz, 7000);
}

TEST(Dispatch, SimpleReportUsesTheReportedChannel) {
    Outcome outcome = Dispatch("GetData\n", ReportForm::Simple);
    EXPECT_TRUE(StartsWith(outcome.reply, "shortInfo;0.0;8000;")) << outcome.reply;
    EXPECT_EQ(outcome.reply.back(), '\n');
}
