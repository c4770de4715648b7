// Signal reports and the transport-error counter, as a client sees them.
#include <gtest/gtest.h>

#include "Harness.h"

using namespace e2e;

namespace {

// The caps value decides the form of the report: the tests on this device expect the SignalInfo
// line, which ends in "\r\n", and those on SimpleDevice the shortInfo line, which ends in "\n".
const char* const FullDevice = "device = 0 Combo\ncaps = 0x4000\n";
const char* const SimpleDevice = "device = 0 Basic\ncaps = 0\n";

// Reports until the count field (the last one) reaches `count`.
std::string ReportWithCount(Client& client, int count, const std::string& end) {
    std::string line;
    // Each round is a full GetData command, so the number of reports, console marks and GetSignal
    // calls varies from run to run; tests that count those call AskReport directly. The count must
    // match exactly: one that has gone past the target is never accepted.
    for (auto deadline = Clock::now() + Patience; Clock::now() < deadline;) {
        line = AskReport(client, end);
        std::size_t last = line.rfind(';');
        // The atoi call stops at the line ending, so ";25\n" and ";25\r\n" both read as 25. A
        // reply without a semicolon, such as an empty one, is asked for again.
        if (last != std::string::npos && std::atoi(line.c_str() + last + 1) == count) return line;
        Pause(Millis(20));
    }
    // On time-out the last reply is handed back, so that the caller's comparison fails showing the
    // count that was reached.
    return line;
}

}  // namespace

// The scripted values are picked to show each conversion: 474500 is rounded to 475 while 6875999
// is cut to 6875, 0.0000012345678 is rounded at ten decimals to 0.0000012346, and a negative
// indicator still counts as "Y".
TEST(Report, FullLineCarriesEveryScriptedField) {
    QuillonProcess server(WithScenario(std::string(FullDevice) +
                                       "signalinfo.indicator = -5\n"
                                       "signalinfo.rounded = 474500\n"
                                       "signalinfo.truncated = 6875999\n"
                                       "signalinfo.delivery = 7\n"
                                       "signalinfo.modulation = 22\n"
                                       "signalinfo.coderate = 11\n"
                                       "signalinfo.guard = 6\n"
                                       "signalinfo.figure1 = 31.25\n"
                                       "signalinfo.figure2 = 0.0000012345678\n"
                                       "exex.level = -60\n"
                                       "exex.extended = 12.5\n"
                                       "getsignal = 87 -3\n"
                                       "packets.count = 0\n"));
    Client client = Client::Connect(server);
    EXPECT_EQ(AskReport(client, "\r\n"),
              "SignalInfo;Y;475;6875;DVB-T2;256QAM;1/3;19/128;31.2500000000;0.0000012346;12.5;48.8;87;-3;0\r\n");
    // The reply does not prove that the mark has reached the console yet, so wait for it before
    // comparing the whole text.
    ASSERT_TRUE(server.WaitForMarks(1));
    EXPECT_EQ(server.Console(), Banner() + DeviceLine(0, "Combo") + Prompt + "|");
    // Only the last three calls belong to the report; those from start-up and from registering the
    // filter come before them.
    std::vector<std::string> calls = server.Calls();
    std::vector<std::string> reportCalls(calls.end() - 3, calls.end());
    EXPECT_EQ(reportCalls, (std::vector<std::string>{"GetSignal", "SignalInfo2", "GetSignalExEx"}));
}

// Fields 8 and 9 (doubles) and 10 (a float) carry each of NaN and infinity
// of both signs once in four reports, spelled alike on every platform.
TEST(Report, FullLineSpellsNaNAndInfinityByTheirSign) {
    struct NotFinite {
        const char* doubleBits;
        const char* floatBits;
        const char* text;
    } values[] = {
        {"7ff8000000000000", "7fc00000", "nan"},
        {"fff8000000000000", "ffc00000", "-nan"},  // what 0/0 gives on x86
        {"7ff0000000000000", "7f800000", "inf"},
        {"fff0000000000000", "ff800000", "-inf"},
    };
    // The three fields step through the table one apart, wrapping at the end: for i = 3 they are
    // -inf, nan and -nan. Each round needs a new server, because the scenario is fixed when the
    // process starts.
    for (int i = 0; i < 4; ++i) {
        const NotFinite& first = values[i];
        const NotFinite& second = values[(i + 1) % 4];
        const NotFinite& extended = values[(i + 2) % 4];
        QuillonProcess server(WithScenario(std::string(FullDevice) + "signalinfo.indicator = 1\n" +
                                           "signalinfo.figure1 = bits:" + first.doubleBits + "\n" +
                                           "signalinfo.figure2 = bits:" + second.doubleBits + "\n" +
                                           "exex.extended = bits:" + extended.floatBits + "\n" +
                                           "exex.level = -60\ngetsignal = 1 2\npackets.count = 0\n"));
        Client client = Client::Connect(server);
        EXPECT_EQ(AskReport(client, "\r\n"), std::string("SignalInfo;Y;0;0;Unknown;Unknown;?/?;AUTO;") + first.text +
                                                 ";" + second.text + ";" + extended.text + ";48.8;1;2;0\r\n");
    }
}

// When the library leaves its outputs untouched, the line must still be complete and predictable:
// "N", zeros and the fallback names, not whatever the memory held.
TEST(Report, FullLineForALibraryThatWritesNothing) {
    QuillonProcess server(WithScenario(std::string(FullDevice) +
                                       "signalinfo = unwritten\nexex = unwritten\ngetsignal = unwritten\n"
                                       "packets.count = 0\n"));
    Client client = Client::Connect(server);
    EXPECT_EQ(AskReport(client, "\r\n"),
              "SignalInfo;N;0;0;Unknown;Unknown;?/?;AUTO;0.0000000000;0.0000000000;0.0;0.0;0;0;0\r\n");
}

TEST(Report, FiguresKeepTheirLastValueWhenTheLibraryStopsWriting) {
    // Only the first report's GetSignal writes; later ones find their outputs unwritten.
    QuillonProcess server(
        WithScenario(std::string(SimpleDevice) + "getsignal = 5 6\ngetsignal.writes = 1\npackets.count = 0\n"));
    Client client = Client::Connect(server);
    EXPECT_EQ(AskReport(client), "shortInfo;0.0;8000;5;6;0\n");
    EXPECT_EQ(AskReport(client), "shortInfo;0.0;8000;5;6;0\n");
    // Two logged calls show that the second report did ask the library again, and that 5 and 6
    // were kept although nothing was written.
    EXPECT_EQ(server.CallsNamed("GetSignal").size(), 2u);
}

// The channel width reads 8000 without arguments too, so it is the 474.0, otherwise 0.0, that
// shows the command line was used. With caps 0 the two calls behind the full line must not be made
// at all.
TEST(Report, ShortLineShowsTheCommandLineChannel) {
    ServerOptions options = WithScenario(std::string(SimpleDevice) + "getsignal = 40 50\npackets.count = 0\n");
    options.args = {"474", "8"};
    QuillonProcess server(options);
    Client client = Client::Connect(server);
    EXPECT_EQ(AskReport(client), "shortInfo;474.0;8000;40;50;0\n");
    EXPECT_TRUE(server.CallsNamed("SignalInfo2").empty());
    EXPECT_TRUE(server.CallsNamed("GetSignalExEx").empty());
}

TEST(Report, CountFollowsDeliveredErrorPacketsAndSurvivesConnections) {
    // 100 packets, every fourth with the error bit: 25 errors.
    QuillonProcess server(WithScenario(std::string(SimpleDevice) +
                                       "getsignal = 1 2\npackets.count = 100\npackets.error_every = 4\n"));
    {
        Client client = Client::Connect(server);
        // Polling is needed because a report may be answered before all 100 packets have been
        // delivered.
        EXPECT_EQ(ReportWithCount(client, 25, "\n"), "shortInfo;0.0;8000;1;2;25\n");
    }
    // The first connection must be over before the next client comes, so that the second
    // registration follows a finished close. The counter is not reset between them: 25 + 25 = 50.
    ASSERT_TRUE(server.WaitForConsole("Connection closed"));
    Client next = Client::Connect(server);
    // The new connection registers again and the library delivers 25 more.
    EXPECT_EQ(ReportWithCount(next, 50, "\n"), "shortInfo;0.0;8000;1;2;50\n");
}

TEST(Report, FullLineEndsWithTheCountToo) {
    QuillonProcess server(WithScenario(std::string(FullDevice) + "packets.count = 30\npackets.error_every = 3\n"));
    Client client = Client::Connect(server);
    std::string line = ReportWithCount(client, 10, "\r\n");
    // The five characters compared include the semicolon, so a count such as 110 could not pass
    // for 10.
    EXPECT_EQ(line.substr(line.size() - 5), ";10\r\n");
}

TEST(Report, FilterRegisteredOnceAtTheFirstCommandAndRemovedOnClose) {
    QuillonProcess server(WithScenario(std::string(SimpleDevice) + "setfilter.handle = 42\npackets.count = 0\n"));
    Client client = Client::Connect(server);
    AskReport(client);
    client.Send("Hello\n");
    // The second mark shows that "Hello" has been handled, which keeps it from sharing a receive
    // with the next GetData.
    ASSERT_TRUE(server.WaitForMarks(2));
    AskReport(client);
    // Comparing the whole list proves a single registration across three commands, as well as its
    // arguments.
    EXPECT_EQ(server.CallsNamed("SetFilter"), std::vector<std::string>{"SetFilter 8192 2 1"});
    EXPECT_TRUE(server.CallsNamed("DelFilter").empty());
    client.Close();
    ASSERT_TRUE(server.WaitForConsole("Connection closed"));
    // The console line alone does not show that the removal is already in the call log, so allow
    // it a moment.
    Pause(Millis(50));
    EXPECT_EQ(server.CallsNamed("DelFilter"), std::vector<std::string>{"DelFilter 42"});
}

// The first two registrations fail, the third command's succeeds and the fourth command needs
// none, which makes three SetFilter calls for four reports. The replies are the same throughout.
TEST(Report, FailedRegistrationIsRetriedSilentlyAtEachCommand) {
    QuillonProcess server(WithScenario(std::string(SimpleDevice) +
                                       "getsignal = 1 2\nsetfilter.fail = 2\npackets.count = 0\n"));
    Client client = Client::Connect(server);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(AskReport(client), "shortInfo;0.0;8000;1;2;0\n");
    EXPECT_EQ(server.CallsNamed("SetFilter").size(), 3u);
    ASSERT_TRUE(server.WaitForMarks(4));
    std::string console = server.Console();
    // Four marks in a row at the end mean that no message about a failed registration was printed
    // between them.
    EXPECT_EQ(console.substr(console.size() - 4), "||||") << console;
}

// The removal on close does not depend on an earlier registration: with no command sent, DelFilter
// is still called, with the handle's starting value 1.
TEST(Report, CloseWithoutCommandsRemovesTheInitialHandle) {
    QuillonProcess server(WithScenario(SimpleDevice));
    Client::Connect(server).Close();
    ASSERT_TRUE(server.WaitForConsole("Connection closed"));
    Pause(Millis(50));
    EXPECT_TRUE(server.CallsNamed("SetFilter").empty());
    EXPECT_EQ(server.CallsNamed("DelFilter"), std::vector<std::string>{"DelFilter 1"});
}

// A reset takes another path than an orderly close: the filter and its handle 9 outlive the
// connection, and the second client's command finds them in place and does not register again.
TEST(Report, FilterStaysRegisteredAfterAReceiveFailure) {
    QuillonProcess server(WithScenario(std::string(SimpleDevice) + "setfilter.handle = 9\npackets.count = 0\n"));
    Client first = Client::Connect(server);
    AskReport(first);
    first.Reset();
    ASSERT_TRUE(server.WaitForConsole("recv failed"));
    Client second = Client::Connect(server);
    AskReport(second);
    EXPECT_EQ(server.CallsNamed("SetFilter").size(), 1u);
    EXPECT_TRUE(server.CallsNamed("DelFilter").empty());
    second.Close();
    ASSERT_TRUE(server.WaitForConsole("Connection closed"));
    Client third = Client::Connect(server);
    AskReport(third);
    // The second client's orderly close removes the filter, so the third has to register anew,
    // giving two SetFilter calls in all. Its reply comes after that removal, so no pause is needed
    // before reading the log.
    EXPECT_EQ(server.CallsNamed("DelFilter"), std::vector<std::string>{"DelFilter 9"});
    EXPECT_EQ(server.CallsNamed("SetFilter").size(), 2u);
}
