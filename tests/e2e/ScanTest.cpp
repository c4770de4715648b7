// Scan2Range, IQScan and RFScan2: the lines streamed while they run, their
// refusals, and what the library is asked for.
#include <algorithm>

#include <gtest/gtest.h>

#include "Harness.h"

using namespace e2e;

namespace {

// The extra lines go after the shared ones, so a test adds only the settings it needs. Getsignal 3
// 4 and a packet count of 0 are what Report expects, so the two must change together.
ServerOptions ScanServer(const std::string& extra = "") {
    ServerOptions options;
    options.scenario = "device = 0 Basic\ncaps = 0\ngetsignal = 3 4\npackets.count = 0\n" + extra;
    return options;
}

// The 3, 4 and 0 at the end come from getsignal and packets.count in ScanServer. The 0.0 and 8000
// are what a server started without channel arguments reports.
const std::string Report = "shortInfo;0.0;8000;3;4;0\n";

// A command that must be refused without reply bytes; the server then still
// answers a report at once.
void ExpectRefused(QuillonProcess& server, Client& client, const std::string& command, std::size_t marks) {
    // The count taken here is the base for the checks below, so the marks of earlier commands must
    // already have arrived. That is why callers wait for them before the first refusal.
    std::size_t before = server.Marks();
    client.Send(command);
    if (marks > 0) {
        // A fatal assertion here ends this helper but not the test that called it, so the caller
        // goes on with its next command. The command is streamed into each message to show which
        // one failed.
        ASSERT_TRUE(server.WaitForMarks(before + marks)) << command;
    } else {
        // A refusal without a mark leaves nothing on the console to wait for, so this waits on the
        // input side instead. Without it the silence below could simply mean that the command had
        // not been read yet.
        ASSERT_TRUE(ServerHasReadEverything()) << command;
    }
    // Silence is checked before the report is requested, because afterwards the client has a
    // legitimate reply coming. The exact match with Report then catches stray bytes that arrive
    // late, as they would stand in front of it.
    EXPECT_TRUE(client.Silent()) << command;
    EXPECT_EQ(server.Marks(), before + marks) << command;
    client.Send("GetData\n");
    EXPECT_EQ(client.ReceiveUntil("\n", Millis(2000)), Report) << command;
    // The report leaves a mark of its own. Waiting for it keeps it out of the next call's starting
    // count, so refusals can follow each other on one connection.
    ASSERT_TRUE(server.WaitForMarks(before + marks + 1));
}

}  // namespace

// The bounds the library reports become the limits for IQScan, and both are exclusive: with 100
// and 200, a request for 100 or 200 is refused and 150 is accepted.
TEST(Scan2Range, ReportsAndStoresTheLibrarysRange) {
    QuillonProcess server(ScanServer("iqrange = 100 200\n"));
    Client client = Client::Connect(server);
    // The text after the command name must not change how the command is recognised.
    client.Send("Scan2Range and anything after\n");
    EXPECT_EQ(client.ReceiveUntil("\n"), "IQScan2Range;100;200\n");
    ASSERT_TRUE(server.WaitForMarks(2));
    EXPECT_EQ(server.CallsNamed("IQScan2Range"), std::vector<std::string>{"IQScan2Range 1"});
    ExpectRefused(server, client, "IQScan;0100;01\n", 1);  // equal to the low bound
    ExpectRefused(server, client, "IQScan;0200;01\n", 1);  // equal to the high bound
    client.Send("IQScan;0150;01\n");
    // The first 11 characters are the command name and the frequency, which loses its leading
    // zero. The sample values are left out because this scenario sets none.
    EXPECT_EQ(client.ReceiveUntil("\n").substr(0, 11), "IQScan;150;");
    ASSERT_TRUE(server.WaitForMarks(6));
    // One look at the console: marks that come between two looks would cut the second short.
    std::string console = server.Console();
    EXPECT_EQ(console.substr(console.size() - 6), "||||||") << console;
}

TEST(Scan2Range, FailureSendsNothingAndKeepsWhatTheCallLeft) {
    // The failing call still writes 300 and 300: equal bounds refuse everything.
    QuillonProcess server(ScanServer("iqrange = 300 300\niqrange.result = 0\n"));
    Client client = Client::Connect(server);
    client.Send("Scan2Range");
    // A failed range call shows one mark and then the error, where a successful one shows two
    // marks.
    ASSERT_TRUE(server.WaitForConsole("|\nerror\n"));
    EXPECT_TRUE(client.Silent());
    // The three frequencies lie below, on and above the stored 300. With both bounds equal no
    // number lies strictly between them, so even 300 is refused.
    for (const char* command : {"IQScan;0001;01\n", "IQScan;0300;01\n", "IQScan;9999;01\n"})
        ExpectRefused(server, client, command, 1);
    // The refused captures each leave a mark but must not reach the library.
    EXPECT_TRUE(server.CallsNamed("IQScan2").empty());
}

// The six values form three pairs, and the scenario starts again at the first pair when they run
// out, so the fourth line repeats -32768;32767. These are the ends of the signed 16-bit range and
// would show a sign lost on the way.
TEST(IqScan, StreamsOneLinePerSampleWithSignedValues) {
    QuillonProcess server(ScanServer("iqscan.samples = -32768 32767 0 -1 12 -345\n"));
    Client client = Client::Connect(server);
    client.Send("IQScan;1234;04\n");
    const std::string lines =
        "IQScan;1234;-32768;32767\nIQScan;1234;0;-1\nIQScan;1234;12;-345\nIQScan;1234;-32768;32767\n";
    EXPECT_EQ(client.Receive(lines.size()), lines);
    // Exactly the expected number of bytes has been read, so a fifth line would show up here.
    EXPECT_TRUE(client.Silent());
    EXPECT_EQ(server.CallsNamed("IQScan2"), std::vector<std::string>{"IQScan2 1234 4"});
    // A capture leaves one mark for each line and one more: 4 + 1 = 5. The wait lets the console
    // catch up, and the exact count after it rules out extra marks.
    EXPECT_TRUE(server.WaitForMarks(5));
    EXPECT_EQ(server.Marks(), 5u);
}

TEST(IqScan, ThirteenCharactersTakeTheCountFromOneDigit) {
    QuillonProcess server(ScanServer("iqscan.samples = 7 8\n"));
    Client client = Client::Connect(server);
    // Seven characters of name and separator, four of frequency, a separator and one digit make
    // 13. There is no newline, so the digit alone must give the count of 3.
    client.Send("IQScan;0500;3");
    EXPECT_EQ(client.ReceiveUntil("\n"), "IQScan;500;7;8\n");
    EXPECT_EQ(client.ReceiveUntil("\n"), "IQScan;500;7;8\n");
    EXPECT_EQ(client.ReceiveUntil("\n"), "IQScan;500;7;8\n");
    EXPECT_EQ(server.CallsNamed("IQScan2"), std::vector<std::string>{"IQScan2 500 3"});
}

// Zero is a valid count, unlike a negative one: the library is called with 0, and the rule of one
// mark per line plus one leaves a single mark.
TEST(IqScan, CountZeroStillCapturesButSendsNothing) {
    QuillonProcess server(ScanServer());
    Client client = Client::Connect(server);
    ExpectRefused(server, client, "IQScan;0500;00\n", 1);
    EXPECT_EQ(server.CallsNamed("IQScan2"), std::vector<std::string>{"IQScan2 500 0"});
}

TEST(IqScan, RefusalsSendNothing) {
    QuillonProcess server(ScanServer());
    Client client = Client::Connect(server);
    // Too short a command is dropped without a mark, hence the 0. The other three are long enough
    // to be taken up and leave one mark before their values are refused.
    ExpectRefused(server, client, "IQScan;0500;", 0);     // 12 characters
    ExpectRefused(server, client, "IQScan;0000;05\n", 1); // 0 is not above the low bound
    ExpectRefused(server, client, "IQScan;-100;05\n", 1); // negative
    ExpectRefused(server, client, "IQScan;0500;-5\n", 1); // negative count
    EXPECT_TRUE(server.CallsNamed("IQScan2").empty());
}

TEST(IqScan, FailedCaptureSendsNothing) {
    QuillonProcess server(ScanServer("iqscan.result = 0\n"));
    Client client = Client::Connect(server);
    // The library is asked for 5 samples and fails, so one mark appears instead of the six of a
    // successful capture.
    ExpectRefused(server, client, "IQScan;0500;05\n", 1);
    EXPECT_EQ(server.CallsNamed("IQScan2"), std::vector<std::string>{"IQScan2 500 5"});
}

// A library that reports success but writes only part of the capture, as a
// driver may after a short read: every sample it leaves unwritten goes out
// as 0;0, never as whatever the memory held. The first capture of each pair
// fills the buffer that the second one is likely to get again.
TEST(IqScan, SamplesTheLibraryLeavesUnwrittenAreZero) {
    struct Case {
        const char* name;
        std::string written;
        std::string command;
        int count;
        // Must equal the second number in `written`, which gives the samples stored by the first
        // and the second capture.
        int writtenSecond;
    } cases[] = {
        {"NothingWritten", "99 0", "IQScan;0500;99\n", 99, 0},
        {"ThreeOfTen", "10 3", "IQScan;0500;10\n", 10, 3},
    };
    for (const Case& c : cases) {
        // A single sample pair makes every written line the same, so a line of the second reply
        // differs from the first only where the library wrote nothing.
        QuillonProcess server(ScanServer("iqscan.samples = 1111 -2222\niqscan.written = " + c.written + "\n"));
        Client client = Client::Connect(server);
        std::string full, partial;
        for (int i = 0; i < c.count; ++i) {
            full += "IQScan;500;1111;-2222\n";
            partial += i < c.writtenSecond ? "IQScan;500;1111;-2222\n" : "IQScan;500;0;0\n";
        }
        client.Send(c.command);
        EXPECT_EQ(client.Receive(full.size()), full) << c.name;
        // The first capture must be finished, with its count + 1 marks, before the second is sent.
        // For ten samples that makes 11 marks here and 22 after both.
        ASSERT_TRUE(server.WaitForMarks(c.count + 1)) << c.name;
        client.Send(c.command);
        EXPECT_EQ(client.Receive(partial.size()), partial) << c.name;
        EXPECT_TRUE(client.Silent()) << c.name;
        EXPECT_TRUE(server.WaitForMarks(2 * (c.count + 1))) << c.name;
        EXPECT_EQ(server.CallsNamed("IQScan2"), std::vector<std::string>(2, "IQScan2 500 " + std::to_string(c.count)))
            << c.name;
    }
}

// `calls` lists the expected library calls in order, one for each point. `lines` leaves out the
// closing RFScan2Done, which the test adds itself.
struct SweepCase {
    const char* name;
    std::string command;
    std::vector<std::string> calls;
    std::string lines;
};

// GoogleTest finds this overload through the type's namespace and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const SweepCase& c, std::ostream* out) { *out << c.name; }


class RfScan : public ::testing::TestWithParam<SweepCase> {};

TEST_P(RfScan, MeasuresEachPointAndEndsWithDone) {
    const SweepCase& c = GetParam();
    // The reply shows each level plus 108.8: -60 becomes 48.80 and -200 becomes -91.20. All cases
    // share this table, so a new case needs a level here for each point it visits.
    QuillonProcess server(ScanServer(
        "rfscan.level = 100 -60\nrfscan.level = 200 0\nrfscan.level = 300 -20.5\nrfscan.level = 500 -200\n"
        "rfscan.level = 474000 -45.25\nrfscan.level = 999999 12\n"
        // NaNs and infinities of both signs, then levels whose sum with the
        // offset comes out otherwise when rounded twice (to 64 bits first)
        "rfscan.level = 1000 bits:7ff8000000000000\nrfscan.level = 2000 bits:fff8000000000000\n"
        "rfscan.level = 3000 bits:7ff0000000000000\nrfscan.level = 4000 bits:fff0000000000000\n"
        "rfscan.level = 5000 bits:3f747ae147ae1fff\nrfscan.level = 6000 bits:bf747ae147ae1fff\n"
        "rfscan.level = 7000 bits:3f8eb851eb853001\nrfscan.level = 8000 bits:bf8eb851eb850fff\n"));
    Client client = Client::Connect(server);
    client.Send(c.command);
    EXPECT_EQ(client.ReceiveUntil("RFScan2Done"), c.lines + "RFScan2Done");
    EXPECT_TRUE(client.Silent());
    EXPECT_EQ(server.CallsNamed("RFScan2"), c.calls);
    EXPECT_TRUE(server.WaitForMarks(c.calls.size()));
    // Each measured point leaves one mark, and the closing RFScan2Done leaves none.
    EXPECT_EQ(server.Marks(), c.calls.size());
}

// The end point is measured even when the step does not land on it. In LastGapLonger, 100 + 300 =
// 400 is less than a full step from 500, so 400 is skipped and the sweep goes straight to 500.
// Frequencies are sent divided by 1000 with one decimal, so 999999 is shown as 1000.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, RfScan,
    ::testing::Values(
        SweepCase{"EvenSteps", "RFScan2;000100;000300;0100;8;\n",
                  {"RFScan2 100 8", "RFScan2 200 8", "RFScan2 300 8"},
                  "RFScan2Result;0.1;48.80\nRFScan2Result;0.2;108.80\nRFScan2Result;0.3;88.30\n"},
        SweepCase{"LastGapLonger", "RFScan2;000100;000500;0300;5;\n",
                  {"RFScan2 100 5", "RFScan2 500 5"},
                  "RFScan2Result;0.1;48.80\nRFScan2Result;0.5;-91.20\n"},
        SweepCase{"EndEqualsStart", "RFScan2;474000;474000;0008;8;\n",
                  {"RFScan2 474000 8"},
                  "RFScan2Result;474.0;63.55\n"},
        SweepCase{"ThirtyCharactersExactly", "RFScan2;999999;999999;9999;0;;",
                  {"RFScan2 999999 0"},
                  "RFScan2Result;1000.0;120.80\n"},
        SweepCase{"NotFiniteAndAddedInDoublePrecision", "RFScan2;001000;008000;1000;8;\n",
                  {"RFScan2 1000 8", "RFScan2 2000 8", "RFScan2 3000 8", "RFScan2 4000 8", "RFScan2 5000 8",
                   "RFScan2 6000 8", "RFScan2 7000 8", "RFScan2 8000 8"},
                  "RFScan2Result;1.0;nan\nRFScan2Result;2.0;-nan\nRFScan2Result;3.0;inf\nRFScan2Result;4.0;-inf\n"
                  "RFScan2Result;5.0;108.80\nRFScan2Result;6.0;108.80\nRFScan2Result;7.0;108.82\n"
                  "RFScan2Result;8.0;108.79\n"}),
    [](const ::testing::TestParamInfo<SweepCase>& info) { return info.param.name; });

// The level starts at 0 and keeps its last value between points. Point 100 is unwritten and gives
// 0 + 108.8, point 200 writes -60 and gives 48.80, and point 300 is unwritten again and repeats
// 48.80.
TEST(RfScanLevel, CarriesOverWhenTheLibraryLeavesItUnwritten) {
    QuillonProcess server(ScanServer("rfscan.level = 200 -60\nrfscan.unwritten = 100 300\n"));
    Client client = Client::Connect(server);
    client.Send("RFScan2;000100;000300;0100;8;\n");
    EXPECT_EQ(client.ReceiveUntil("RFScan2Done"),
              "RFScan2Result;0.1;108.80\nRFScan2Result;0.2;48.80\nRFScan2Result;0.3;48.80\nRFScan2Done");
}

TEST(RfScanRefusal, SendsNothingAndCallsNothing) {
    QuillonProcess server(ScanServer());
    Client client = Client::Connect(server);
    // These refusals leave no mark at all, so each is checked with 0, unlike the refused values of
    // IQScan.
    for (const char* command : {
             "RFScan2;000100;000300;0100;8\n",   // 29 characters
             "RFScan2;000100;000300;0000;8;\n",  // step 0
             "RFScan2;000300;000100;0100;8;\n",  // end below start
             "RFScan2;-00100;000300;0100;8;\n",  // negative start
             "RFScan2;000100;-00300;0100;8;\n",  // negative end
             "RFScan2;000100;000300;-100;8;\n",  // negative step
         })
        ExpectRefused(server, client, command, 0);
    EXPECT_TRUE(server.CallsNamed("RFScan2").empty());
}

// Two thousand points with step one reach the top of the end field as
// surely as twenty thousand, and pass under Wine on a loaded machine too.
TEST(RfScanLong, ASweepToTheTopOfTheFieldWithStepOneIsAllowed) {
    ServerOptions options = ScanServer();
    // The sweep makes about two thousand library calls and this test looks at none of them, so
    // they are not logged.
    options.logCalls = false;
    QuillonProcess server(options);
    Client client = Client::Connect(server);
    client.Send("RFScan2;997999;999999;0001;8;\n");
    std::string lines = client.ReceiveStreamUntil("RFScan2Done");
    // Both ends are measured: 999999 - 997999 + 1 = 2001 lines. RFScan2Done has no newline and
    // adds nothing to the count.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2001);
    // The start, 997.999, is rounded to one decimal and so appears as 998.0.
    EXPECT_EQ(lines.substr(0, 20), "RFScan2Result;998.0;");
    EXPECT_EQ(lines.substr(lines.size() - 11), "RFScan2Done");
}
