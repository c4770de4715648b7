// Benchmarks of the real quillon binary over loopback: round trips,
// streaming and footprint, each against a baseline server of the same shape
// (one thread, blocking, one receive and one send per request, a listening
// cycle per connection) on the same socket layer, run side by side.
//
// Port 23 is privileged and may be taken, so the program first enters a
// network namespace of its own, where only loopback exists. The baseline
// server is this program started again with --baseline-server.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ExecChild.h"
#include "Pinning.h"
#include "PrivateNetwork.h"
#include "Table.h"
#include "net/SocketLayer.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- Counts and limits: every loop is bounded in count and in time ---

constexpr int RoundTripRounds = 20;
constexpr int RoundTripsPerRound = 5000;
constexpr int SweepRounds = 7;
constexpr int IqScanRounds = 25;
constexpr int IqScansPerRound = 20;
constexpr int WarmUpCommands = 1000;
constexpr int FootprintCommands = 100000;
constexpr int ConnectionCycles = 1000;
constexpr int CycleRounds = 5;
constexpr int StartRounds = 5;
// A connect on loopback is answered at once (accepted or refused); the bound
// only keeps a wedged run from hanging.
constexpr int LoopbackConnectTimeoutMs = 3000;
constexpr int IqSamplesPerCommand = 99;
constexpr double PhaseTimeLimitSeconds = 20.0;
constexpr int ReplyTimeoutMs = 2000;
constexpr int StartTimeoutMs = 5000;

const char* const ServerPort = "23";
const char* const BaselinePort = "2323";
const char* const GetDataText = "GetData\n";
// 40,001 points from 470 to 870 MHz in 10 kHz steps.
const char* const LongSweepText = "RFScan2;470000;870000;0010;8;\n";
constexpr int LongSweepLines = 40001;
const char* const IqScanText = "IQScan;5000;99\n";
const char* const SweepEnd = "RFScan2Done";

// --- The baseline server ---

// "Lines;COUNT;SIZE;END\n" asks for COUNT lines of SIZE bytes, one send
// each, followed by the sweep's end text when END is 1. Every other request
// gets one reply of the fixed size after a 1-byte console write, the system
// calls of a GetData: one receive, one write, one send.
void ServeBaselineRequest(SocketHandle client, const char* request, int length, const char* reply, int replySize) {
    if (length > 6 && std::strncmp(request, "Lines;", 6) == 0) {
        int count = 0, size = 0, end = 0;
        std::sscanf(request + 6, "%d;%d;%d", &count, &size, &end);
        size = std::max(1, std::min(size, 511));
        char line[512];
        std::memset(line, 'x', sizeof line);
        line[size - 1] = '\n';
        for (int i = 0; i < count; ++i) SocketSend(client, line, size);
        SocketSend(client, end == 1 ? SweepEnd : "", end == 1 ? static_cast<int>(std::strlen(SweepEnd)) : 0);
        return;
    }
    ssize_t ignored = write(STDOUT_FILENO, "|", 1);
    (void)ignored;
    SocketSend(client, reply, replySize);
}

int RunBaselineServer(int replySize) {
    replySize = std::max(1, std::min(replySize, 511));
    char reply[512];
    std::memset(reply, 'x', sizeof reply);
    reply[replySize - 1] = '\n';
    char request[512];
    for (;;) {
        if (SocketLayerStart() != 0) return 1;
        ListenAddress* address = nullptr;
        if (ResolveListenAddress(BaselinePort, &address) != 0) return 1;
        SocketHandle listener = SocketCreate(address);
        if (listener == InvalidSocket || SocketAllowAddressReuse(listener) != 0 || SocketBind(listener, address) != 0 ||
            SocketListen(listener) != 0)
            return 1;
        ReleaseListenAddress(address);
        SocketHandle client = SocketAccept(listener);
        if (client == InvalidSocket) return 1;
        for (;;) {
            int received = SocketReceive(client, request, static_cast<int>(sizeof request) - 1);
            if (received <= 0) break;
            request[received] = '\0';
            ServeBaselineRequest(client, request, received, reply, replySize);
        }
        SocketClose(listener);
        SocketLayerStop();
    }
}

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    return static_cast<bool>(file);
}

// --- Processes ---

// The client on one CPU, each server in turn on another.
constexpr int ClientCpu = 1;
constexpr int ServerCpu = 2;

struct Process {
    pid_t pid = -1;
    Clock::time_point started;
};

// Starts argv with the scenario in the environment, the answer on standard
// input and the console discarded.
Process Launch(const std::vector<std::string>& argv, const std::string& scenarioPath, const std::string& answer) {
    int input[2];
    if (pipe(input) != 0) return Process{};
    Process process;
    process.started = Clock::now();
    process.pid = fork();
    if (process.pid == 0) {
        int devNull = open("/dev/null", O_WRONLY);
        dup2(input[0], STDIN_FILENO);
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
        close(input[0]);
        close(input[1]);
        close(devNull);
        // Nothing else of this process reaches the child: an inherited client
        // socket would keep that connection open after the client closed it,
        // and inherited descriptors would count as the child's own.
        for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) close(fd);
        PinToCpu(ServerCpu);
        setenv("STREAMREADER_SCENARIO", scenarioPath.c_str(), 1);
        ExecChild(argv);
    }
    close(input[0]);
    ssize_t ignored = write(input[1], answer.data(), answer.size());
    (void)ignored;
    close(input[1]);
    return process;
}

void Stop(Process& process) {
    if (process.pid <= 0) return;
    kill(process.pid, SIGKILL);
    int status = 0;
    waitpid(process.pid, &status, 0);
    process.pid = -1;
}

long StatusField(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length);
    return 0;
}

long OpenDescriptors(pid_t pid) {
    DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (folder == nullptr) return 0;
    long count = 0;
    while (dirent* entry = readdir(folder))
        if (entry->d_name[0] != '.') ++count;
    closedir(folder);
    return count;
}

// --- The load client ---

// Neither server sets TCP_NODELAY, so a burst of short lines ends with a
// segment that waits for the acknowledgement of the previous one; a client
// that delays its acknowledgements (Linux does, up to 40 ms) would then
// measure that timer instead of the server. The option resets itself after
// each receive, hence after every one.
void AcknowledgeAtOnce(SocketHandle socket) {
    int on = 1;
    setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// Reads until `lines` line breaks have arrived and then, when endText is
// given, until the data ends with it. Returns the bytes read, or -1 on a
// time-out, failure or close.
long ReadReply(SocketHandle socket, int lines, const char* endText) {
    static char buffer[65536];
    std::size_t endLength = endText != nullptr ? std::strlen(endText) : 0;
    std::string tail;
    long total = 0;
    int seen = 0;
    for (;;) {
        bool endSeen = endLength == 0 || (tail.size() >= endLength && tail.compare(tail.size() - endLength, endLength, endText) == 0);
        if (seen >= lines && endSeen) return total;
        if (SocketWaitReadable(socket, ReplyTimeoutMs) != 1) return -1;
        int received = SocketReceive(socket, buffer, static_cast<int>(sizeof buffer));
        if (received <= 0) return -1;
        AcknowledgeAtOnce(socket);
        total += received;
        seen += static_cast<int>(std::count(buffer, buffer + received, '\n'));
        if (endLength > 0) {
            tail.append(buffer + std::max(0, received - static_cast<int>(endLength)),
                        static_cast<std::size_t>(std::min(received, static_cast<int>(endLength))));
            if (tail.size() > endLength) tail.erase(0, tail.size() - endLength);
        }
    }
}

bool Request(SocketHandle socket, const char* text, int lines, const char* endText, long* bytes = nullptr) {
    if (SocketSend(socket, text, static_cast<int>(std::strlen(text))) == SocketError) return false;
    long received = ReadReply(socket, lines, endText);
    if (bytes != nullptr) *bytes = received;
    return received >= 0;
}

// Connects and has one request answered, retrying while the server is
// between two listening cycles (refused, or reset from a closing backlog).
SocketHandle ConnectServed(const char* port, const char* text, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        SocketHandle socket = SocketConnect("127.0.0.1", port, LoopbackConnectTimeoutMs);
        if (socket != InvalidSocket && Request(socket, text, 1, nullptr)) return socket;
        if (socket != InvalidSocket) SocketClose(socket);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return InvalidSocket;
}

// Seconds from the process start to the first accepted connection.
double TimeToAccept(const Process& process, const char* port) {
    auto deadline = process.started + std::chrono::milliseconds(StartTimeoutMs);
    while (Clock::now() < deadline) {
        SocketHandle socket = SocketConnect("127.0.0.1", port, LoopbackConnectTimeoutMs);
        if (socket != InvalidSocket) {
            double seconds = SecondsSince(process.started);
            SocketClose(socket);
            return seconds;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return -1;
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double StartUpMilliseconds(const std::vector<std::string>& argv, const char* port, const std::string& scenario,
                           const std::string& answer) {
    Process process = Launch(argv, scenario, answer);
    double seconds = TimeToAccept(process, port);
    Stop(process);
    return seconds * 1000;
}

struct Latencies {
    std::vector<double> microseconds;

    void Append(const Latencies& other) {
        microseconds.insert(microseconds.end(), other.microseconds.begin(), other.microseconds.end());
    }

    double Percentile(double share) {
        if (microseconds.empty()) return 0;
        std::vector<double> sorted = microseconds;
        std::size_t at = std::min(sorted.size() - 1, static_cast<std::size_t>(share * sorted.size()));
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(at), sorted.end());
        return sorted[at];
    }
};

// Requests per second of one round.
double RoundTripRound(SocketHandle socket, const char* text, Latencies& latencies) {
    auto start = Clock::now();
    int done = 0;
    for (; done < RoundTripsPerRound && SecondsSince(start) < PhaseTimeLimitSeconds; ++done) {
        auto sent = Clock::now();
        if (!Request(socket, text, 1, nullptr)) break;
        latencies.microseconds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    return done / SecondsSince(start);
}

// Lines per second of `repeats` requests of `lines` lines each.
double StreamRate(SocketHandle socket, const char* text, int lines, const char* endText, int repeats,
                  long* bytesPerRequest = nullptr) {
    auto start = Clock::now();
    long total = 0;
    int done = 0;
    for (; done < repeats && SecondsSince(start) < PhaseTimeLimitSeconds; ++done) {
        long bytes = 0;
        if (!Request(socket, text, lines, endText, &bytes)) break;
        total += bytes;
    }
    if (bytesPerRequest != nullptr) *bytesPerRequest = done > 0 ? total / done : 0;
    return static_cast<double>(done) * lines / SecondsSince(start);
}

// A figure and its baseline, measured in alternating rounds.
struct Paired {
    std::vector<double> figures, baselines, ratios;

    void Add(double figure, double baseline) {
        figures.push_back(figure);
        baselines.push_back(baseline);
        ratios.push_back(baseline != 0.0 ? figure / baseline : 0.0);
    }
    void Print(FILE* out, const char* figure, const char* unit, const char* baseline, const char* goal = "") const {
        PrintRow(out, figure, Median(figures), unit, baseline, Median(baselines), Median(ratios), goal);
    }
};

// Connection cycles per second: connect, one GetData answered, close.
double CycleRate(const char* port, int cycles) {
    auto start = Clock::now();
    auto deadline = start + std::chrono::seconds(static_cast<int>(PhaseTimeLimitSeconds));
    int done = 0;
    for (; done < cycles; ++done) {
        SocketHandle socket = ConnectServed(port, GetDataText, deadline);
        if (socket == InvalidSocket) break;
        SocketClose(socket);
    }
    return done / SecondsSince(start);
}

// A mix of every command that gets a reply, in turn.
bool RunCommandMix(SocketHandle socket, int count) {
    struct Mixed {
        const char* text;
        const char* endText;
    };
    const Mixed mix[] = {
        {GetDataText, nullptr},
        {"Scan2Range\n", nullptr},
        {"IQScan;5000;01\n", nullptr},
        {"RFScan2;470000;470000;0010;8;\n", SweepEnd},
    };
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const Mixed& command = mix[i % 4];
        if (SecondsSince(start) > PhaseTimeLimitSeconds) {
            std::fprintf(stderr, "time limit after %d commands\n", i);
            return false;
        }
        if (!Request(socket, command.text, 1, command.endText)) {
            std::fprintf(stderr, "command %d (%s) unanswered\n", i, command.text);
            return false;
        }
    }
    return true;
}

std::string WriteScenario(const std::string& folder) {
    // Fixed values and no error packets, so that every reply of a kind has
    // the same size; the packet delivery thread still runs.
    std::string path = folder + "/scenario.txt";
    WriteFile(path,
              "packets.error_share = 0\n"
              "iqscan.samples = 1234 -5678\n");
    return path;
}

std::string ProgramFolder() {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    path[length] = '\0';
    std::string text = path;
    return text.substr(0, text.rfind('/'));
}

std::string SelfPath() { return ProgramFolder() + "/quillon_bench_net"; }

// --- Instructions per request: each server under callgrind ---

constexpr int CountedRequests = 1000;
constexpr int CountedScans = 100;
constexpr int InstructionWarmUps = 10;
constexpr int ValgrindTimeoutSeconds = 60;

std::string FindProgram(const char* name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// The receive queue of the server's end of the connection on `port` is
// empty: the server has taken in what was sent, so a command without a
// reply has been read as one command of its own.
bool WaitUntilTaken(const char* port, Clock::time_point deadline) {
    unsigned wanted = static_cast<unsigned>(std::atoi(port));
    while (Clock::now() < deadline) {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);
        bool pending = false;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;  // queues: "TX:RX" in hexadecimal
            fields >> slot >> local >> remote >> state >> queues;
            unsigned localPort = static_cast<unsigned>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
            unsigned long unread = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
            if (localPort == wanted && state == "01" && unread != 0) pending = true;  // 01: established
        }
        if (!pending) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// One request of a counted run: `lines` reply lines, or none at all.
struct Counted {
    std::string text;
    int lines;
    const char* endText;
};

bool Answered(SocketHandle socket, const char* port, const Counted& request, long* bytes) {
    if (request.lines > 0) return Request(socket, request.text.c_str(), request.lines, request.endText, bytes);
    *bytes = 0;
    if (SocketSend(socket, request.text.c_str(), static_cast<int>(request.text.size())) == SocketError) return false;
    return WaitUntilTaken(port, Clock::now() + std::chrono::seconds(ValgrindTimeoutSeconds));
}

// A server started under callgrind, given a warm-up (every request of
// `warmUp`, each several times) and then `count` times `counted`.
struct CountedServer {
    std::vector<std::string> argv;
    const char* port;
    std::string answer;
    std::vector<Counted> warmUp;
};

// The user-space instructions of the whole run, or -1; the mean reply
// size of the counted requests goes to `bytesPerRequest`.
double InstructionsOfRun(const CountedServer& server, const std::string& folder, const Counted& counted, int count,
                         long* bytesPerRequest = nullptr) {
    std::string outFile = folder + "/callgrind.out";
    std::remove(outFile.c_str());
    std::vector<std::string> argv = {"/usr/bin/env", "LD_LIBRARY_PATH=" + ProgramFolder() + "/null-tuner",
                                     FindProgram("valgrind"), "--tool=callgrind", "--callgrind-out-file=" + outFile};
    argv.insert(argv.end(), server.argv.begin(), server.argv.end());
    Process process = Launch(argv, "", server.answer);
    auto deadline = Clock::now() + std::chrono::seconds(ValgrindTimeoutSeconds);
    SocketHandle socket = ConnectServed(server.port, GetDataText, deadline);
    bool served = socket != InvalidSocket;
    long bytes = 0, total = 0;
    for (int i = 0; served && i < InstructionWarmUps; ++i)
        for (const Counted& request : server.warmUp) served = served && Answered(socket, server.port, request, &bytes);
    for (int i = 0; served && i < count; ++i) {
        served = Answered(socket, server.port, counted, &bytes);
        total += bytes;
    }
    if (bytesPerRequest != nullptr) *bytesPerRequest = count > 0 ? total / count : 0;
    // Ended while it waits for the next command, so that every run ends at
    // the same point; callgrind writes its counts on the way out.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(process.pid, SIGTERM);
    int status = 0;
    waitpid(process.pid, &status, 0);
    if (socket != InvalidSocket) SocketClose(socket);
    std::ifstream counts(outFile);
    std::string line;
    while (served && std::getline(counts, line))
        if (line.compare(0, 7, "totals:") == 0) return std::atof(line.c_str() + 7);
    return -1;
}

// Instructions of `count` more requests, per request (or per line, given
// the lines that `more` has over `fewer`).
double InstructionsPer(const CountedServer& server, const std::string& folder, const Counted& more,
                       const Counted& fewer, int count, int unitsPerRequest, long* bytesOfUnit = nullptr) {
    long moreBytes = 0, fewerBytes = 0;
    double moreRun = InstructionsOfRun(server, folder, more, count, &moreBytes);
    double fewerRun = InstructionsOfRun(server, folder, fewer, fewer.text.empty() ? 0 : count, &fewerBytes);
    if (bytesOfUnit != nullptr) *bytesOfUnit = (moreBytes - fewerBytes) / unitsPerRequest;
    if (moreRun < 0 || fewerRun < 0) return 0;
    return (moreRun - fewerRun) / (static_cast<double>(count) * unitsPerRequest);
}

void PrintInstructionRows(FILE* out, const std::string& quillonPath, const std::string& folder) {
    PrintSection(out, "Instructions per request (callgrind, user space, after warm-up, do-nothing tuner library)");
    if (FindProgram("valgrind").empty()) {
        std::fprintf(out, "SKIPPING the instruction counts: valgrind is not installed.\n");
        return;
    }
    const Counted nothing{"", 0, nullptr};
    const Counted getData{GetDataText, 1, nullptr};
    const Counted unmatched{"Hello\n", 0, nullptr};
    const Counted longSweep{"RFScan2;470000;471000;0010;8;\n", 101, SweepEnd};
    const Counted shortSweep{"RFScan2;470000;470000;0010;8;\n", 1, SweepEnd};
    const Counted longCapture{"IQScan;5000;99\n", 99, nullptr};
    const Counted shortCapture{"IQScan;5000;01\n", 1, nullptr};
    CountedServer quillon{{quillonPath}, ServerPort, "0\n",
                          {getData, unmatched, longSweep, shortSweep, longCapture, shortCapture}};

    long replySize = 0, sweepLineSize = 0, captureLineSize = 0;
    double perGetData = InstructionsPer(quillon, folder, getData, nothing, CountedRequests, 1, &replySize);
    double perUnmatched = InstructionsPer(quillon, folder, unmatched, nothing, CountedRequests, 1);
    double perSweepLine = InstructionsPer(quillon, folder, longSweep, shortSweep, CountedScans, 100, &sweepLineSize);
    double perCaptureLine =
        InstructionsPer(quillon, folder, longCapture, shortCapture, CountedScans, 98, &captureLineSize);

    auto lines = [](int count, long size, int end) {
        return "Lines;" + std::to_string(count) + ";" + std::to_string(size) + ";" + std::to_string(end) + "\n";
    };
    const Counted echo{GetDataText, 1, nullptr};
    const Counted longLoop{lines(101, sweepLineSize, 1), 101, SweepEnd};
    const Counted shortLoop{lines(1, sweepLineSize, 1), 1, SweepEnd};
    const Counted longIqLoop{lines(99, captureLineSize, 0), 99, nullptr};
    const Counted shortIqLoop{lines(1, captureLineSize, 0), 1, nullptr};
    CountedServer baseline{{SelfPath(), "--baseline-server", std::to_string(replySize)}, BaselinePort, "",
                           {echo, longLoop, shortLoop, longIqLoop, shortIqLoop}};
    double perEcho = InstructionsPer(baseline, folder, echo, nothing, CountedRequests, 1);
    double perLoopLine = InstructionsPer(baseline, folder, longLoop, shortLoop, CountedScans, 100);
    double perIqLoopLine = InstructionsPer(baseline, folder, longIqLoop, shortIqLoop, CountedScans, 98);

    PrintRow(out, "GetData (Full) instructions a request", perGetData, "instr", "echo server: receive, write, send",
             perEcho, -1.0, "<= 4000");
    PrintRow(out, "RFScan2 instructions a line", perSweepLine, "instr", "send loop, same line size", perLoopLine,
             -1.0, "<= 1500");
    PrintRow(out, "IQScan instructions a line", perCaptureLine, "instr", "send loop, same line size", perIqLoopLine,
             -1.0, "<= 1000");
    PrintRow(out, "unmatched command instructions", perUnmatched, "instr", "echo server: receive, write, send",
             perEcho, -1.0, "<= 300");
}

// Round trips, then streaming, the two servers in turn so that drift hits
// both alike. `tuner` names the library behind quillon; the goals are the
// program's own, so they stand beside the rows of the do-nothing library.
void PrintRoundTripsAndStreaming(FILE* out, SocketHandle toServer, SocketHandle toBaseline, long replySize,
                                 const char* tuner, bool withGoals) {
    auto goal = [withGoals](const char* text) { return withGoals ? text : ""; };
    Latencies serverTrips, baselineTrips;
    Paired tripRates, medians, tails;
    for (int round = 0; round < RoundTripRounds; ++round) {
        Latencies serverRound, baselineRound;
        tripRates.Add(RoundTripRound(toServer, GetDataText, serverRound),
                      RoundTripRound(toBaseline, GetDataText, baselineRound));
        medians.Add(serverRound.Percentile(0.50), baselineRound.Percentile(0.50));
        tails.Add(serverRound.Percentile(0.99), baselineRound.Percentile(0.99));
        serverTrips.Append(serverRound);
        baselineTrips.Append(baselineRound);
    }
    PrintSection(out, (std::string("Round trips (one connection, GetData as fast as replies come back; ") + tuner +
                       ")").c_str());
    std::string replyNote = "echo server, " + std::to_string(replySize) + "-byte reply";
    tripRates.Print(out, "GetData requests/s", "req/s", replyNote.c_str(), goal("ratio >= 0.952"));
    PrintRow(out, "GetData latency p50", serverTrips.Percentile(0.50), "us", "echo server p50",
             baselineTrips.Percentile(0.50), Median(medians.ratios), goal("ratio <= 1.05"));
    PrintRow(out, "GetData latency p99", serverTrips.Percentile(0.99), "us", "echo server p99",
             baselineTrips.Percentile(0.99), Median(tails.ratios));

    // Streaming: each sweep first tells the baseline its mean line size.
    Paired sweeps, iqScans;
    for (int round = 0; round < SweepRounds; ++round) {
        long sweepBytes = 0;
        double sweepRate = StreamRate(toServer, LongSweepText, LongSweepLines, SweepEnd, 1, &sweepBytes);
        long lineSize = (sweepBytes - static_cast<long>(std::strlen(SweepEnd)) + LongSweepLines / 2) / LongSweepLines;
        std::string ask = "Lines;" + std::to_string(LongSweepLines) + ";" + std::to_string(lineSize) + ";1\n";
        sweeps.Add(sweepRate, StreamRate(toBaseline, ask.c_str(), LongSweepLines, SweepEnd, 1));
    }
    for (int round = 0; round < IqScanRounds; ++round) {
        long iqBytes = 0;
        double iqRate = StreamRate(toServer, IqScanText, IqSamplesPerCommand, nullptr, IqScansPerRound, &iqBytes);
        std::string ask = "Lines;" + std::to_string(IqSamplesPerCommand) + ";" +
                          std::to_string(iqBytes / IqSamplesPerCommand) + ";0\n";
        iqScans.Add(iqRate, StreamRate(toBaseline, ask.c_str(), IqSamplesPerCommand, nullptr, IqScansPerRound));
    }
    PrintSection(out, (std::string("Streaming (lines/s on one connection; ") + tuner + ")").c_str());
    sweeps.Print(out, "RFScan2 lines/s, 40,001-point sweep", "lines/s", "send loop, same line size",
                 goal("ratio >= 0.9"));
    iqScans.Print(out, "IQScan lines/s, 99 samples a command", "lines/s", "send loop, same line size",
                  goal("ratio >= 0.9"));
}

// The same rows with quillon on the do-nothing tuner library: what the
// program itself costs, without a simulation's work.
bool PrintRowsOnNullTuner(FILE* out, const std::string& quillonPath) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    Process server = Launch({"/usr/bin/env", "LD_LIBRARY_PATH=" + ProgramFolder() + "/null-tuner", quillonPath}, "",
                            "0\n");
    SocketHandle toServer = ConnectServed(ServerPort, GetDataText, deadline);
    long replySize = 0;
    if (toServer != InvalidSocket) Request(toServer, GetDataText, 1, nullptr, &replySize);
    Process baseline = Launch({SelfPath(), "--baseline-server", std::to_string(replySize)}, "", "");
    SocketHandle toBaseline = ConnectServed(BaselinePort, GetDataText, deadline);
    bool started = toServer != InvalidSocket && toBaseline != InvalidSocket;
    if (started) PrintRoundTripsAndStreaming(out, toServer, toBaseline, replySize, "do-nothing tuner library", true);
    if (toServer != InvalidSocket) SocketClose(toServer);
    if (toBaseline != InvalidSocket) SocketClose(toBaseline);
    Stop(server);
    Stop(baseline);
    if (!started) std::fprintf(stderr, "quillon on the do-nothing tuner library did not start serving\n");
    return started;
}

// A folder of its own for the run's files.
std::string MakeFolder() {
    char folderTemplate[] = "/tmp/quillon-bench-XXXXXX";
    return mkdtemp(folderTemplate) != nullptr ? folderTemplate : "";
}

int RunBenchmarks(const std::string& quillonPath) {
    FILE* out = stdout;
    std::string folder = MakeFolder();
    if (folder.empty()) return 1;
    std::string scenario = WriteScenario(folder);
    auto deadline = [] { return Clock::now() + std::chrono::seconds(5); };

    Process server = Launch({quillonPath}, scenario, "0\n");
    double serverStart = TimeToAccept(server, ServerPort);
    SocketHandle toServer = ConnectServed(ServerPort, GetDataText, deadline());
    if (serverStart < 0 || toServer == InvalidSocket) {
        std::fprintf(stderr, "quillon did not start serving on port 23\n");
        Stop(server);
        return 1;
    }
    long rssAtStart = StatusField(server.pid, "VmRSS:");
    long fdsAtStart = OpenDescriptors(server.pid);
    long replySize = 0;
    Request(toServer, GetDataText, 1, nullptr, &replySize);

    Process baseline = Launch({SelfPath(), "--baseline-server", std::to_string(replySize)}, scenario, "");
    double baselineStart = TimeToAccept(baseline, BaselinePort);
    SocketHandle toBaseline = ConnectServed(BaselinePort, GetDataText, deadline());
    if (baselineStart < 0 || toBaseline == InvalidSocket) {
        std::fprintf(stderr, "the baseline server did not start\n");
        Stop(server);
        Stop(baseline);
        return 1;
    }

    PrintRoundTripsAndStreaming(out, toServer, toBaseline, replySize, "simulated tuner", false);

    // Footprint: memory after many commands, descriptors after many cycles.
    bool mixDone = RunCommandMix(toServer, WarmUpCommands);
    long rssWarm = StatusField(server.pid, "VmRSS:");
    mixDone = mixDone && RunCommandMix(toServer, FootprintCommands - WarmUpCommands);
    long rssAfter = StatusField(server.pid, "VmRSS:");
    SocketClose(toServer);
    SocketClose(toBaseline);
    Paired cycles;
    for (int round = 0; round < CycleRounds; ++round)
        cycles.Add(CycleRate(ServerPort, ConnectionCycles / CycleRounds),
                   CycleRate(BaselinePort, ConnectionCycles / CycleRounds));
    toServer = ConnectServed(ServerPort, GetDataText, deadline());
    long fdsAfter = OpenDescriptors(server.pid);
    if (toServer != InvalidSocket) SocketClose(toServer);
    Stop(server);
    Stop(baseline);

    // Start-up again a few times each, now that both ports are free.
    Paired starts;
    starts.Add(serverStart * 1000, baselineStart * 1000);
    for (int round = 1; round < StartRounds; ++round)
        starts.Add(StartUpMilliseconds({quillonPath}, ServerPort, scenario, "0\n"),
                   StartUpMilliseconds({SelfPath(), "--baseline-server", std::to_string(replySize)}, BaselinePort,
                                       scenario, ""));

    PrintSection(out, "Footprint");
    const char* afterAll = mixDone ? "VmRSS after 100,000 commands" : "VmRSS after the mix (cut short)";
    PrintRow(out, afterAll, rssAfter, "kB", "VmRSS after start-up", rssAtStart);
    PrintRow(out, afterAll, rssAfter, "kB", "VmRSS after the first 1,000 commands", rssWarm);
    PrintRow(out, "open descriptors after 1,000 cycles", fdsAfter, "fds", "open descriptors after start-up", fdsAtStart);
    cycles.Print(out, "connection cycles/s", "cycles/s", "echo server, same listening cycle");
    starts.Print(out, "start to accepting on port 23", "ms", "echo server start to accepting");

    bool nullTunerServed = PrintRowsOnNullTuner(out, quillonPath);
    PrintInstructionRows(out, quillonPath, folder);

    std::remove(scenario.c_str());
    std::remove((folder + "/callgrind.out").c_str());
    rmdir(folder.c_str());
    return nullTunerServed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--baseline-server") return RunBaselineServer(std::atoi(argv[2]));
    if (argc == 2 && std::string(argv[1]) == "--table-header") {
        PrintTableHeader(stdout);
        return 0;
    }
    std::string why;
    if (!UnsharePrivateNetwork(why)) {
        std::printf("SKIPPING round trips, streaming and footprint: no private network namespace (%s).\n", why.c_str());
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    PinToCpu(ClientCpu);
    // --instructions: only the callgrind rows, which need no quiet machine.
    if (argc == 2 && std::string(argv[1]) == "--instructions") {
        std::string folder = MakeFolder();
        if (folder.empty()) return 1;
        PrintInstructionRows(stdout, ProgramFolder() + "/quillon", folder);
        std::remove((folder + "/callgrind.out").c_str());
        rmdir(folder.c_str());
        return 0;
    }
    return RunBenchmarks(argc > 1 ? argv[1] : ProgramFolder() + "/quillon");
}
