// Clients and tuner libraries that misbehave. In every case the server ends
// only in the ways the program allows (status 1 after a failed reply send,
// never by a signal) and otherwise goes on answering.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Harness.h"

using namespace e2e;

namespace {

const std::string Scenario = "device = 0 Basic\ncaps = 0\ngetsignal = 61 72\npackets.count = 0\n";
const std::string Reply = "shortInfo;0.0;8000;61;72;0\n";
const std::string Start = Banner() + DeviceLine(0, "Basic") + Prompt +
                          "Simple mode available only. Waiting for client requests.\n";

ServerOptions FaultServer(const std::string& extra = "") {
    ServerOptions options;
    options.scenario = Scenario + extra;
    return options;
}

// The server still serves: the client gets an exact report.
void ExpectAnswers(Client& client) {
    client.Send("GetData\n");
    EXPECT_EQ(client.ReceiveUntil("\n"), Reply);
}

std::string SweepCommand(int firstKhz, int lastKhz) {
    char command[64];
    std::snprintf(command, sizeof command, "RFScan2;%06d;%06d;0001;8;\n", firstKhz, lastKhz);
    return command;
}

// A sweep whose every level the library leaves unwritten: each line then
// carries 0.0 + 108.8.
std::string UnwrittenSweepLines(int firstKhz, int lastKhz) {
    std::string lines;
    char line[64];
    for (int khz = firstKhz; khz <= lastKhz; ++khz) {
        std::snprintf(line, sizeof line, "RFScan2Result;%.1f;108.80\n", khz / 1000.0);
        lines += line;
    }
    return lines;
}

std::string UnwrittenLevels(int firstKhz, int lastKhz) {
    std::string keys = "rfscan.unwritten =";
    for (int khz = firstKhz; khz <= lastKhz; ++khz) keys += " " + std::to_string(khz);
    return keys + "\n";
}

std::size_t CountLines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

// --- A reset while a scan streams its lines ---

struct ResetCase {
    const char* name;
    int prefillPoints;       // a sweep that fills most of the held console pipe first
    std::string command;
    std::size_t linesBeforeBlock;
    std::size_t handlerMarks;
    const char* libraryCall;
    std::size_t libraryCalls;
};

void PrintTo(const ResetCase& c, std::ostream* out) { *out << c.name; }

class ResetWhileStreaming : public ::testing::TestWithParam<ResetCase> {};

// The console pipe is held full, so the server stops at a known point in
// the middle of the scan; the client resets there. The handler still goes
// through every remaining point, the lines fail unnoticed, and the loop's own
// send of the reply ends the program with status 1.
TEST_P(ResetWhileStreaming, HandlerFinishesAndTheReplySendEndsTheRun) {
    const ResetCase& c = GetParam();
    ServerOptions options = FaultServer("iqscan.samples = 5 -5\n");
    options.consolePipeBytes = 4096;
    QuillonProcess server(options);
    // A 4096-byte pipe that is empty when held takes exactly 4096 one-byte
    // progress marks; other sizes do not divide so plainly.
    if (server.ConsolePipeBytes() != 4096) GTEST_SKIP() << "the console pipe cannot be made 4096 bytes";
    Client client = Client::Connect(server);
    ASSERT_TRUE(client.Connected());
    ExpectAnswers(client);
    ASSERT_TRUE(server.WaitForConsole(Start + "|"));
    server.HoldConsole();
    if (c.prefillPoints > 0) {
        client.Send(SweepCommand(0, c.prefillPoints - 1));
        std::string lines = client.ReceiveStreamUntil("RFScan2Done");
        ASSERT_EQ(CountLines(lines), static_cast<std::size_t>(c.prefillPoints));
    }
    client.Send(c.command);
    std::string streamed;
    auto deadline = Clock::now() + Millis(30000);
    while (CountLines(streamed) < c.linesBeforeBlock && Clock::now() < deadline)
        streamed += client.ReceiveUntil("\n", Millis(100));
    ASSERT_EQ(CountLines(streamed), c.linesBeforeBlock);
    ASSERT_TRUE(client.Silent(Millis(200))) << "the server did not stop at the full console";
    client.Reset();
    server.ReleaseConsole();
    EXPECT_EQ(server.WaitExit(Millis(30000)), TargetPlatform().ExitStatus(1));
    std::string console = server.Console();
    std::size_t at = console.find("\nsend failed: ");
    ASSERT_NE(at, std::string::npos) << console.substr(console.size() > 200 ? console.size() - 200 : 0);
    int error = std::stoi(console.substr(at + 14));
    EXPECT_TRUE(TargetPlatform().IsSendFailure(error)) << console.substr(at);
    EXPECT_EQ(console.substr(at), "\nsend failed: " + std::to_string(error) + "\n");
    EXPECT_EQ(server.Marks(), 1 + c.prefillPoints + c.handlerMarks);
    EXPECT_EQ(server.CallsNamed(c.libraryCall).size(), c.libraryCalls);
}

INSTANTIATE_TEST_SUITE_P(
    Scans, ResetWhileStreaming,
    ::testing::Values(
        // 4096 marks fit: the 4097th, before the line of the 4097th point, blocks.
        ResetCase{"RFScan2", 0, SweepCommand(0, 9999), 4096, 10000, "RFScan2", 10000},
        // 4055 sweep marks and the capture's first mark leave room for 40
        // samples: the mark of the 41st blocks.
        ResetCase{"IQScan", 4055, "IQScan;0500;99\n", 40, 100, "IQScan2", 1}),
    [](const ::testing::TestParamInfo<ResetCase>& info) { return info.param.name; });

// --- Half-closed connections ---

struct HalfCloseCase {
    const char* name;
    std::string command;  // "" for none
    std::string replies;
    std::string console;  // after the start-up text
};

void PrintTo(const HalfCloseCase& c, std::ostream* out) { *out << c.name; }

class HalfClose : public ::testing::TestWithParam<HalfCloseCase> {};

// A client that shuts down its sending side is an orderly close: it still
// gets every reply of what it sent, then the server's own close.
TEST_P(HalfClose, IsAnOrderlyCloseAfterTheLastReply) {
    const HalfCloseCase& c = GetParam();
    QuillonProcess server(FaultServer(UnwrittenLevels(1000, 1999)));
    Client client = Client::Connect(server);
    ASSERT_TRUE(client.Connected());
    if (!c.command.empty()) client.Send(c.command);
    client.ShutdownWrite();
    EXPECT_EQ(client.Receive(c.replies.size() + 1, Millis(20000)), c.replies);
    EXPECT_TRUE(client.ClosedByPeer());
    ASSERT_TRUE(server.WaitForConsole(Start + c.console));
    Client next = Client::Connect(server);
    ExpectAnswers(next);
    EXPECT_EQ(server.CallsNamed("DelFilter").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HalfClose,
    ::testing::Values(
        HalfCloseCase{"BeforeAnyCommand", "", "", "\nConnection closed\n"},
        HalfCloseCase{"RightAfterAReport", "GetData\n", Reply, "|\nConnection closed\n"},
        HalfCloseCase{"DuringASweep", SweepCommand(1000, 1999), UnwrittenSweepLines(1000, 1999) + "RFScan2Done",
                      std::string(1000, '|') + "\nConnection closed\n"}),
    [](const ::testing::TestParamInfo<HalfCloseCase>& info) { return info.param.name; });

// --- A command in several pieces ---

struct PiecesCase {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::size_t> marks;  // progress marks each piece makes
    const char* untouchedCall;       // the library call that no piece may reach
};

void PrintTo(const PiecesCase& c, std::ostream* out) { *out << c.name; }

class Pieces : public ::testing::TestWithParam<PiecesCase> {};

// Each receive is a command of its own: the pieces of a command are each
// matched (or refused) alone, and none of them does what the whole would.
TEST_P(Pieces, AreEachACommandOfTheirOwn) {
    const PiecesCase& c = GetParam();
    QuillonProcess server(FaultServer());
    Client client = Client::Connect(server);
    ASSERT_TRUE(client.Connected());
    std::size_t marks = 0;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        client.Send(c.pieces[i]);
        marks += c.marks[i];
        // A piece that makes no mark is read before the next is sent, so
        // that the two never share a receive; a stray mark it made shows in
        // the count of the later pieces.
        if (c.marks[i] > 0) {
            ASSERT_TRUE(server.WaitForMarks(marks)) << "piece " << i;
        } else {
            ASSERT_TRUE(client.WaitUntilServerRead()) << "piece " << i;
        }
    }
    EXPECT_TRUE(client.Silent());
    EXPECT_EQ(server.Marks(), marks);
    EXPECT_TRUE(server.CallsNamed(c.untouchedCall).empty());
    ExpectAnswers(client);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pieces,
    ::testing::Values(
        PiecesCase{"ReportByteByByte", {"G", "e", "t", "D", "a", "t", "a", "\n"}, {1, 1, 1, 1, 1, 1, 1, 1}, "GetSignal"},
        PiecesCase{"TuneCutInTheFrequency", {"Tune;47", "4000;8\n"}, {0, 1}, "SetChannel2"},
        PiecesCase{"SweepCutBeforeTheStep", {"RFScan2;000100;000300", ";0100;8;\n"}, {0, 1}, "RFScan2"},
        PiecesCase{"CaptureCutBeforeTheCount", {"IQScan;0500;", "03\n"}, {0, 1}, "IQScan2"},
        PiecesCase{"RangeCutInTheKeyword", {"Scan2", "Range\n"}, {1, 1}, "IQScan2Range"}),
    [](const ::testing::TestParamInfo<PiecesCase>& info) { return info.param.name; });

// --- Receives that fill the whole buffer ---

struct FullReceiveCase {
    const char* name;
    std::string bytes;  // sent in one write
    std::size_t marks;
    std::string reply;
    const char* untouchedCall;
};

void PrintTo(const FullReceiveCase& c, std::ostream* out) { *out << c.name; }

class FullReceive : public ::testing::TestWithParam<FullReceiveCase> {};

// A receive of 512 bytes without a zero byte is cut to its first 511
// characters; whatever follows in the same write is the next receive.
TEST_P(FullReceive, IsCutTo511CharactersAndTheRestIsTheNextCommand) {
    const FullReceiveCase& c = GetParam();
    QuillonProcess server(FaultServer());
    Client client = Client::Connect(server);
    ASSERT_TRUE(client.Connected());
    client.Send(c.bytes);
    if (!c.reply.empty()) {
        EXPECT_EQ(client.Receive(c.reply.size()), c.reply);
    }
    if (c.marks > 0) {
        ASSERT_TRUE(server.WaitForMarks(c.marks));
    } else {
        Pause();
    }
    EXPECT_TRUE(client.Silent());
    EXPECT_EQ(server.Marks(), c.marks);
    EXPECT_TRUE(server.CallsNamed(c.untouchedCall).empty());
    ExpectAnswers(client);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullReceive,
    ::testing::Values(
        FullReceiveCase{"Letters", std::string(512, 'A'), 1, "", "GetSignal"},
        FullReceiveCase{"ReportWithTrailingBytes", "GetData\n" + std::string(504, 'x'), 1, "", "GetSignal"},
        FullReceiveCase{"TuneWithTrailingBytes", "Tune;474000;8\n" + std::string(498, 'x'), 0, "", "SetChannel2"},
        FullReceiveCase{"ReportInTheSecond512Bytes", std::string(512, 'x') + "GetData\n" + std::string(504, '\0'), 2,
                        Reply, "SetChannel2"}),
    [](const ::testing::TestParamInfo<FullReceiveCase>& info) { return info.param.name; });

// --- A crowd in the backlog ---

namespace {

// True when the peer ends the connection (close or reset) before a byte
// arrives and within the time.
bool EndsWithoutAByte(int fd, Millis timeout) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char byte;
    return recv(fd, &byte, 1, 0) <= 0;
}

}  // namespace

// 200 clients connect at once while one is served: the served one goes on
// getting exact replies, none of the 200 gets a byte, all are cut off when
// the served connection ends, and the next client is served as usual.
TEST(Backlog, TwoHundredWaitingClientsChangeNothingAndAreCutOff) {
    constexpr int Crowd = 200;
    QuillonProcess server(FaultServer());
    Client served = Client::Connect(server);
    ASSERT_TRUE(served.Connected());
    ExpectAnswers(served);

    std::vector<int> crowd(Crowd, -1);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> connecting;
    for (int i = 0; i < Crowd; ++i)
        connecting.emplace_back([&, i] {
            ++ready;
            while (!go) std::this_thread::yield();
            crowd[i] = ConnectLoopback();
            if (crowd[i] >= 0) send(crowd[i], "GetData\n", 8, MSG_NOSIGNAL);
        });
    while (ready < Crowd) std::this_thread::yield();
    go = true;
    for (std::thread& thread : connecting) thread.join();
    EXPECT_EQ(std::count(crowd.begin(), crowd.end(), -1), 0) << "the backlog refused some clients";

    for (int i = 0; i < 20; ++i) ExpectAnswers(served);
    served.Close();
    ASSERT_TRUE(server.WaitForConsole("\nConnection closed\n"));
    int cutOff = 0;
    for (int fd : crowd) {
        if (fd >= 0 && EndsWithoutAByte(fd, Patience)) ++cutOff;
        if (fd >= 0) close(fd);
    }
    EXPECT_EQ(cutOff, Crowd);
    Client next = Client::Connect(server);
    ExpectAnswers(next);
    const std::string console = Start + std::string(21, '|') + "\nConnection closed\n|";
    ASSERT_TRUE(server.WaitForConsole(console));
    EXPECT_EQ(server.Console(), console);
}

// --- A tuner library that fails whatever it may fail ---

struct FailingLibraryCase {
    const char* name;
    const char* caps;
    std::string startLine;  // after the prompt
    std::string report;
    std::string retunedReport;
};

void PrintTo(const FailingLibraryCase& c, std::ostream* out) { *out << c.name; }

class FailingLibrary : public ::testing::TestWithParam<FailingLibraryCase> {};

// Every result the program examines says failure and every output is left
// unwritten. The server answers what it can, refuses the rest silently, and
// serves connection after connection.
TEST_P(FailingLibrary, EveryCommandIsAnsweredOrRefusedAcrossConnections) {
    const FailingLibraryCase& c = GetParam();
    ServerOptions options;
    options.scenario = std::string("device = 0 Failing\ncaps = ") + c.caps +
                       "\nsetfilter.fail = 1000000\ngetsignal = unwritten\nsignalinfo = unwritten\n"
                       "exex = unwritten\niqrange.result = 0\niqscan.result = 0\nsetchannel.result = 0\n"
                       "rfscan.unwritten = 100 200 300\npackets.count = 0\n";
    QuillonProcess server(options);
    std::string console = Banner() + DeviceLine(0, "Failing") + Prompt + c.startLine;
    struct Step {
        std::string command;
        std::string reply;
        std::string console;
    };
    const std::string sweep = "RFScan2Result;0.1;108.80\nRFScan2Result;0.2;108.80\nRFScan2Result;0.3;108.80\nRFScan2Done";
    std::size_t sent = 0;
    for (int connection = 0; connection < 2; ++connection) {
        // The channel of the first connection's Tune stays for the second.
        const std::vector<Step> steps = {
            {"GetData\n", connection == 0 ? c.report : c.retunedReport, "|"},
            {"Scan2Range\n", "", "|\nerror\n"},
            {"IQScan;0500;05\n", "", "|"},
            {"RFScan2;000100;000300;0100;8;\n", sweep, "|||"},
            {"Tune;474000;8\n", "", "|"},
            {"GetData\n", c.retunedReport, "|"},
        };
        Client client = Client::Connect(server);
        ASSERT_TRUE(client.Connected());
        for (const Step& step : steps) {
            client.Send(step.command);
            ++sent;
            console += step.console;
            if (!step.reply.empty()) {
                EXPECT_EQ(client.Receive(step.reply.size()), step.reply) << step.command;
            }
            ASSERT_TRUE(server.WaitForConsole(console)) << step.command << server.Console();
            EXPECT_TRUE(client.Silent(Millis(50))) << step.command;
        }
        client.Close();
        console += "\nConnection closed\n";
        ASSERT_TRUE(server.WaitForConsole(console));
    }
    Client last = Client::Connect(server);  // served only once the last close is done
    ASSERT_TRUE(last.Connected());
    EXPECT_EQ(server.Console(), console);
    // Registration is retried at every command; every close hands over the
    // handle that no registration ever wrote.
    EXPECT_EQ(server.CallsNamed("SetFilter").size(), sent);
    EXPECT_EQ(server.CallsNamed("DelFilter"), (std::vector<std::string>{"DelFilter 1", "DelFilter 1"}));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FailingLibrary,
    ::testing::Values(
        FailingLibraryCase{"Full", "0x4000", "",
                           "SignalInfo;N;0;0;Unknown;Unknown;?/?;AUTO;0.0000000000;0.0000000000;0.0;0.0;0;0;0\r\n",
                           "SignalInfo;N;0;0;Unknown;Unknown;?/?;AUTO;0.0000000000;0.0000000000;0.0;0.0;0;0;0\r\n"},
        FailingLibraryCase{"Simple", "0", "Simple mode available only. Waiting for client requests.\n",
                           "shortInfo;0.0;8000;0;0;0\n", "shortInfo;474.0;8000;0;0;0\n"}),
    [](const ::testing::TestParamInfo<FailingLibraryCase>& info) { return info.param.name; });

// --- A console whose reader goes away ---

// `quillon | tee log`, and tee ends: the console writes fail from then on,
// and the server goes on serving as if nobody watched.
TEST(ConsoleReaderGone, TheServerGoesOnServing) {
    QuillonProcess server(FaultServer(UnwrittenLevels(100, 104)));
    Client client = Client::Connect(server);
    ExpectAnswers(client);
    ASSERT_TRUE(server.WaitForConsole(Start + "|"));
    server.CloseConsole();
    for (int round = 0; round < 3; ++round) {
        ExpectAnswers(client);
        client.Send(SweepCommand(100, 104));
        EXPECT_EQ(client.ReceiveUntil("RFScan2Done"), UnwrittenSweepLines(100, 104) + "RFScan2Done")
            << "round " << round;
    }
    ASSERT_TRUE(server.Running()) << "ended with " << server.WaitExit(Millis(0));
    client.Close();
    Client next = Client::Connect(server);
    ExpectAnswers(next);
    EXPECT_TRUE(server.Running());
}
