// The soak: 10,000 connection cycles of 20 commands each, 200,000 commands
// in all, against one server. Every reply must be exact, and the server's
// open descriptors, threads and resident memory must stay flat.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Harness.h"

using namespace e2e;

namespace {

constexpr int Cycles = 10000;
constexpr int CommandsPerCycle = 20;
constexpr int SampleEvery = 500;
// Room for the allocator's own growth; a leak of 16 bytes a command or of
// 256 bytes a connection would pass it.
constexpr long RssGrowthLimitKb = 2048;
// A bound against a hang, ten times what a slow machine needs.
constexpr auto Deadline = std::chrono::minutes(8);

const char* const SoakScenario =
    "device = 0 Basic\ncaps = 0\ngetsignal = 61 72\n"
    // The delivery thread runs, and the count stays 0.
    "packets.rate = 200\npackets.error_every = 0\npackets.error_share = 0\n"
    "iqrange = 100 200\niqscan.samples = 1 -1 2 -2 3 -3\n"
    "rfscan.level = 100 -60\nrfscan.level = 200 0\nrfscan.level = 300 -20.5\n";

struct Exchange {
    const char* command;
    const char* reply;
    std::size_t marks;  // progress marks on the console
};

// Commands with replies only, so that each reply marks the end of its
// command and the next send is a receive of its own.
const Exchange Mix[] = {
    {"GetData\n", "shortInfo;0.0;8000;61;72;0\n", 1},
    {"Scan2Range\n", "IQScan2Range;100;200\n", 2},
    {"IQScan;0150;03\n", "IQScan;150;1;-1\nIQScan;150;2;-2\nIQScan;150;3;-3\n", 4},
    {"RFScan2;000100;000300;0100;8;\n",
     "RFScan2Result;0.1;48.80\nRFScan2Result;0.2;108.80\nRFScan2Result;0.3;88.30\nRFScan2Done", 3},
};
constexpr int MixSize = sizeof Mix / sizeof Mix[0];

enum class Ending { Close, Reset, HalfClose };

// Reads exactly `expected.size()` bytes and compares them. False on a close,
// a reset or a time-out; `received` then holds what came.
bool ReceiveExactly(int fd, const std::string& expected, std::string& received) {
    received.clear();
    char buffer[512];
    while (received.size() < expected.size()) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(Patience.count())) <= 0) return false;
        ssize_t n = recv(fd, buffer, std::min(sizeof buffer, expected.size() - received.size()), 0);
        if (n <= 0) return false;
        // The server sends its lines without TCP_NODELAY: each waits for the
        // acknowledgement of the one before, so acknowledge at once instead
        // of after the delayed-acknowledgement pause.
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Connects and sends `first` until a served connection answers: between two
// listening cycles nothing listens, and a client that reaches the listener of
// a cycle that is ending waits in its backlog and is cut off unserved. Gives
// the connection, with what came back in `received`, or -1 once the server
// has ended or the time has run out.
int ConnectServed(QuillonProcess& server, const Exchange& first, std::string& received, int& lost,
                  Clock::time_point deadline) {
    while (Clock::now() < deadline && server.Running()) {
        int fd = ConnectLoopback();
        if (fd < 0) continue;
        send(fd, first.command, std::strlen(first.command), MSG_NOSIGNAL);
        if (ReceiveExactly(fd, first.reply, received) || !received.empty()) return fd;
        close(fd);
        ++lost;
    }
    return -1;
}

void End(int fd, Ending ending) {
    if (ending == Ending::Reset) {
        linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    } else if (ending == Ending::HalfClose) {
        shutdown(fd, SHUT_WR);
        char byte;
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(Patience.count())) > 0) (void)recv(fd, &byte, 1, 0);
    }
    close(fd);
}

struct Resources {
    int descriptors = 0;
    int threads = 0;
    long rssKb = 0;
};

Resources Measure(pid_t pid) {
    Resources now;
    std::string proc = "/proc/" + std::to_string(pid);
    if (DIR* fds = opendir((proc + "/fd").c_str())) {
        while (dirent* entry = readdir(fds))
            if (entry->d_name[0] != '.') ++now.descriptors;
        closedir(fds);
    }
    std::ifstream status(proc + "/status");
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "VmRSS:") fields >> now.rssKb;
        if (key == "Threads:") fields >> now.threads;
    }
    return now;
}

}  // namespace

TEST(Soak, TenThousandCyclesAndTwoHundredThousandCommandsStayExactAndFlat) {
    ServerOptions options;
    options.scenario = SoakScenario;
    options.logCalls = false;
    QuillonProcess server(options);
    ASSERT_TRUE(Client::Connect(server).Connected());  // listening; this first client just closes
    ASSERT_TRUE(server.WaitForConsole("\nConnection closed\n"));

    const auto started = Clock::now();
    const auto deadline = started + Deadline;
    int served = 0, lost = 0, commands = 0, resets = 0;
    std::size_t marks = 0;
    Resources baseline, worst;
    std::string received;
    while (served < Cycles) {
        const Exchange& first = Mix[served % MixSize];
        int fd = ConnectServed(server, first, received, lost, deadline);
        if (fd < 0) break;
        ASSERT_EQ(received, first.reply) << "cycle " << served << ", first command";
        ++commands;
        marks += first.marks;
        if (served > 0 && served % SampleEvery == 0) {
            Resources now = Measure(server.Pid());
            if (served == SampleEvery) baseline = worst = now;
            else {
                EXPECT_EQ(now.descriptors, baseline.descriptors) << "cycle " << served;
                EXPECT_EQ(now.threads, baseline.threads) << "cycle " << served;
                if (now.rssKb > worst.rssKb) worst = now;
            }
        }
        for (int i = 1; i < CommandsPerCycle; ++i) {
            // Each cycle ends with a report. After a capture the loop still
            // sends its empty reply once the client has every line, and a
            // reset that overtakes that send ends the program, as it must.
            const Exchange& next = i == CommandsPerCycle - 1 ? Mix[0] : Mix[(served + i) % MixSize];
            send(fd, next.command, std::strlen(next.command), MSG_NOSIGNAL);
            ASSERT_TRUE(ReceiveExactly(fd, next.reply, received) && received == next.reply)
                << "cycle " << served << ", command " << i << ": " << ::testing::PrintToString(received);
            ++commands;
            marks += next.marks;
        }
        Ending ending = static_cast<Ending>(served % 3);
        if (ending == Ending::Reset) ++resets;
        End(fd, ending);
        ++served;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::string console = server.Console();
    std::printf("soak: %d cycles (%d resets, %d clients cut off unserved), %d commands in %.1f s\n", served, resets,
                lost, commands, seconds);
    std::printf("soak: descriptors %d, threads %d, resident %ld kB at cycle %d; most resident %ld kB\n",
                baseline.descriptors, baseline.threads, baseline.rssKb, SampleEvery, worst.rssKb);
    ASSERT_EQ(served, Cycles) << "the soak did not finish within its bound; the console ends with "
                              << console.substr(console.size() > 300 ? console.size() - 300 : 0);
    EXPECT_EQ(commands, Cycles * CommandsPerCycle);
    EXPECT_LE(worst.rssKb - baseline.rssKb, RssGrowthLimitKb);

    // Every served connection ended as the console says, and none by a
    // failed send. A client served once more shows that the last ending is
    // done.
    int last = ConnectServed(server, Mix[0], received, lost, Clock::now() + Patience);
    ASSERT_GE(last, 0);
    EXPECT_EQ(received, Mix[0].reply);
    ASSERT_TRUE(server.WaitForMarks(marks + Mix[0].marks));
    console = server.Console();
    EXPECT_EQ(server.Marks(), marks + Mix[0].marks);
    close(last);
    EXPECT_EQ(Occurrences(console, "\nConnection closed\n"), static_cast<std::size_t>(1 + Cycles - resets));
    EXPECT_EQ(Occurrences(console, "recv failed: "), static_cast<std::size_t>(resets));
    EXPECT_EQ(Occurrences(console, "send failed"), 0u);
    EXPECT_TRUE(server.Running());
}
