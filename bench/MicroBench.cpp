// In-process benchmarks: the packet counter and the command path, each
// against the plainest code that does the same unavoidable work. Prints its
// part of the benchmark table to standard output; the console output of the
// handlers (progress marks) goes to /dev/null, so that every mark still
// costs its write and flush but no terminal slows it down.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Pinning.h"
#include "Table.h"
#include "commands/Handlers.h"
#include "net/SocketLayer.h"
#include "server/Command.h"
#include "server/Dispatch.h"
#include "server/TransportErrorCounter.h"
#include "tuner/StreamReader.h"

namespace {

// --- Packet counting ---

constexpr int PacketSize = 188;
constexpr int StreamPackets = 4096;  // 770 kB: the same packets for every loop
constexpr unsigned char TransportErrorBit = 0x80;

std::vector<unsigned char> MakeStream(bool withErrors) {
    std::vector<unsigned char> stream(static_cast<std::size_t>(PacketSize) * StreamPackets, 0);
    for (int i = 0; i < StreamPackets; ++i) {
        unsigned char* packet = &stream[static_cast<std::size_t>(i) * PacketSize];
        int pid = i % 0x1FFF;
        packet[0] = 0x47;
        packet[1] = static_cast<unsigned char>((withErrors ? TransportErrorBit : 0) | (pid >> 8));
        packet[2] = static_cast<unsigned char>(pid);
    }
    return stream;
}

// The packet loop runs on one CPU, the reader and the resetter on two others.
constexpr int PacketCpu = 1;
constexpr int ReaderCpu = 2;
constexpr int ResetterCpu = 3;

// The program's own thread while the library delivers packets: reports read
// the count and Tune resets it, here as often as they can.
struct ReaderAndResetter {
    std::atomic<bool> stopping{false};
    std::thread reader;
    std::thread resetter;

    ReaderAndResetter() {
        reader = std::thread([this] {
            PinToCpu(ReaderCpu);
            while (!stopping.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(GetTransportErrorCount());
        });
        resetter = std::thread([this] {
            PinToCpu(ResetterCpu);
            while (!stopping.load(std::memory_order_relaxed)) ResetTransportErrorCount();
        });
    }
    ~ReaderAndResetter() {
        stopping = true;
        reader.join();
        resetter.join();
    }
};

// The library calls the callback through the pointer that SetFilter got.
PacketCallbackFn volatile RegisteredCallback = PacketCallback;

void PacketCallbackLoop(benchmark::State& state, bool withErrors, bool concurrent) {
    std::vector<unsigned char> stream = MakeStream(withErrors);
    ResetTransportErrorCount();
    std::unique_ptr<ReaderAndResetter> others(concurrent ? new ReaderAndResetter : nullptr);
    PacketCallbackFn callback = RegisteredCallback;
    for (auto _ : state) {
        for (int i = 0; i < StreamPackets; ++i) callback(&stream[static_cast<std::size_t>(i) * PacketSize], 0);
    }
    state.SetItemsProcessed(state.iterations() * StreamPackets);
}

// The limit: the same test and wrap on a plain variable, no atomics, no call.
void PlainCountingLoop(benchmark::State& state, bool withErrors) {
    std::vector<unsigned char> stream = MakeStream(withErrors);
    int32_t count = 0;
    for (auto _ : state) {
        for (int i = 0; i < StreamPackets; ++i) {
            if ((stream[static_cast<std::size_t>(i) * PacketSize + 1] & TransportErrorBit) == 0) continue;
            count = count >= TransportErrorCountLimit ? 0 : count + 1;
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations() * StreamPackets);
}

// --- Command path ---

// The handlers stream scan lines on the client connection: a loopback TCP
// pair whose far end a thread drains.
struct LoopbackClient {
    SocketHandle served = InvalidSocket;
    int farEnd = -1;
    std::thread drain;

    bool Open() {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return false;
        farEnd = static_cast<int>(SocketConnect("127.0.0.1", std::to_string(ntohs(address.sin_port)).c_str()));
        served = accept(listener, nullptr, nullptr);
        close(listener);
        if (farEnd < 0 || served < 0) return false;
        drain = std::thread([this] {
            char buffer[65536];
            while (recv(farEnd, buffer, sizeof buffer, 0) > 0) {
            }
        });
        return true;
    }
    void Close() {
        if (served >= 0) shutdown(static_cast<int>(served), SHUT_RDWR);
        if (drain.joinable()) drain.join();
        if (served >= 0) close(static_cast<int>(served));
        if (farEnd >= 0) SocketClose(farEnd);
    }
};

LoopbackClient Client;
MeterState State;
CommandText Command;
ReplyBuffer Reply;

void DispatchLoop(benchmark::State& state, const char* text) {
    CommandContext context{Command, State, Client.served, Reply};
    int length = static_cast<int>(std::strlen(text));
    for (auto _ : state) {
        BuildCommandText(Command, text, length);
        DispatchCommand(context);
        benchmark::DoNotOptimize(Reply.bytes[0]);
        ClearReply(Reply);
    }
}

// The least that any handler must do: one console write per progress mark
// and, per streamed line, its formatting and one send.
void WriteMark() {
    ssize_t ignored = write(STDOUT_FILENO, "|", 1);
    (void)ignored;
}

void SendLine(const char* line, int length) {
    ssize_t ignored = send(static_cast<int>(Client.served), line, static_cast<size_t>(length), MSG_NOSIGNAL);
    (void)ignored;
}

// The SignalInfo line of the simulated device, formatted once with the same
// format and values, after its one progress mark.
void GetDataLimit(benchmark::State& state) {
    char line[CommandBufferSize];
    for (auto _ : state) {
        WriteMark();
        std::snprintf(line, sizeof line, "SignalInfo;%s;%d;%d;%s;%s;%s;%s;%.10f;%.10f;%.1f;%.1f;%d;%d;%d\r\n", "Y",
                      0, 6875, "DVB-C", "256QAM", "3/4", "1/4", 28.5, 0.000012, 28.5, 63.8, 80, 70,
                      GetTransportErrorCount());
        benchmark::DoNotOptimize(line[0]);
    }
}

void MarksOnlyLimit(benchmark::State& state, int marks) {
    for (auto _ : state)
        for (int i = 0; i < marks; ++i) WriteMark();
}

void Scan2RangeLimit(benchmark::State& state) {
    char line[CommandBufferSize];
    for (auto _ : state) {
        WriteMark();
        WriteMark();
        std::snprintf(line, sizeof line, "IQScan2Range;%i;%i\n", 0, 10000);
        benchmark::DoNotOptimize(line[0]);
    }
}

constexpr int IqSamples = 99;
constexpr int SweepPoints = 11;

void IqScanLimit(benchmark::State& state) {
    char line[CommandBufferSize];
    for (auto _ : state) {
        WriteMark();
        for (int i = 0; i < IqSamples; ++i) {
            WriteMark();
            SendLine(line, std::snprintf(line, sizeof line, "IQScan;%i;%i;%i\n", 5000, 1234, -5678));
        }
    }
}

void RfScanLimit(benchmark::State& state) {
    char line[CommandBufferSize];
    for (auto _ : state) {
        for (int i = 0; i < SweepPoints; ++i) {
            WriteMark();
            SendLine(line, std::snprintf(line, sizeof line, "RFScan2Result;%.1f;%.2f\n", 470.0 + i * 0.01, 18.8));
        }
        std::snprintf(line, sizeof line, "RFScan2Done");
        benchmark::DoNotOptimize(line[0]);
    }
}

// --- Collecting the medians into the table ---

struct Measured {
    double nanoseconds = 0;
    double itemsPerSecond = 0;
};

class MedianCollector : public benchmark::BenchmarkReporter {
  public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
            Measured& measured = results[run.run_name.function_name];
            measured.nanoseconds = run.GetAdjustedRealTime();
            auto rate = run.counters.find("items_per_second");
            if (rate != run.counters.end()) measured.itemsPerSecond = rate->second.value;
        }
    }
    std::map<std::string, Measured> results;
};

struct CommandCase {
    const char* name;
    const char* text;
    void (*limit)(benchmark::State&);
};

const char* const GetDataText = "GetData\n";
const char* const TuneText = "Tune;474000;8\n";
const char* const Scan2RangeText = "Scan2Range\n";
const char* const IqScanText = "IQScan;5000;99\n";
const char* const RfScanText = "RFScan2;470000;470100;0010;8;\n";
const char* const UnmatchedText = "Hello\n";

void OneMarkLimit(benchmark::State& state) { MarksOnlyLimit(state, 1); }

const CommandCase CommandCases[] = {
    {"Dispatch GetData (SignalInfo line)", GetDataText, GetDataLimit},
    {"Dispatch Tune", TuneText, OneMarkLimit},
    {"Dispatch Scan2Range", Scan2RangeText, Scan2RangeLimit},
    {"Dispatch IQScan, 99 samples", IqScanText, IqScanLimit},
    {"Dispatch RFScan2, 11 points", RfScanText, RfScanLimit},
    {"Dispatch unmatched text", UnmatchedText, OneMarkLimit},
};

const char* const CommandLimitNames[] = {
    "limit: format + 1 write",      "limit: 1 write",   "limit: format + 2 writes",
    "limit: 100 writes, 99 sends",  "limit: 11 writes, 11 sends", "limit: 1 write",
};

void RegisterAll() {
    struct Stream {
        const char* name;
        bool withErrors;
        bool concurrent;
    };
    const Stream streams[] = {
        {"PacketCallback, no error packets", false, false},
        {"PacketCallback, all error packets", true, false},
        {"PacketCallback, no errors, reader+resetter", false, true},
        {"PacketCallback, all errors, reader+resetter", true, true},
    };
    for (const Stream& stream : streams)
        benchmark::RegisterBenchmark(stream.name, PacketCallbackLoop, stream.withErrors, stream.concurrent)
            ->UseRealTime();
    benchmark::RegisterBenchmark("plain loop, no error packets", PlainCountingLoop, false);
    benchmark::RegisterBenchmark("plain loop, all error packets", PlainCountingLoop, true);
    for (const CommandCase& row : CommandCases) {
        benchmark::RegisterBenchmark(row.name, DispatchLoop, row.text);
        benchmark::RegisterBenchmark((std::string("limit of ") + row.name).c_str(), row.limit);
    }
}

void PrintTable(FILE* out, const std::map<std::string, Measured>& results) {
    auto rate = [&](const char* name) { return results.count(name) ? results.at(name).itemsPerSecond / 1e6 : 0.0; };
    auto cost = [&](const std::string& name) { return results.count(name) ? results.at(name).nanoseconds : 0.0; };
    PrintSection(out, "Packet counting (single thread; reader+resetter: two more threads hammering the count)");
    PrintRow(out, "PacketCallback, no error packets", rate("PacketCallback, no error packets"), "Mpkt/s",
             "plain loop, no error packets", rate("plain loop, no error packets"));
    PrintRow(out, "PacketCallback, all error packets", rate("PacketCallback, all error packets"), "Mpkt/s",
             "plain loop, all error packets", rate("plain loop, all error packets"));
    PrintRow(out, "PacketCallback, no errors, reader+resetter", rate("PacketCallback, no errors, reader+resetter"),
             "Mpkt/s", "plain loop, no error packets", rate("plain loop, no error packets"));
    PrintRow(out, "PacketCallback, all errors, reader+resetter", rate("PacketCallback, all errors, reader+resetter"),
             "Mpkt/s", "plain loop, all error packets", rate("plain loop, all error packets"));
    PrintSection(out, "Command path (BuildCommandText + DispatchCommand, console to /dev/null)");
    for (std::size_t i = 0; i < sizeof CommandCases / sizeof CommandCases[0]; ++i) {
        const CommandCase& row = CommandCases[i];
        PrintRow(out, row.name, cost(row.name), "ns", CommandLimitNames[i],
                 cost(std::string("limit of ") + row.name));
    }
}

// The simulated library reads its scenario at its first call: fixed IQ
// samples, so that every IQScan line has the same size.
std::string WriteScenario() {
    char path[] = "/tmp/quillon-bench-scenario-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    const char text[] = "iqscan.samples = 1234 -5678\n";
    ssize_t ignored = write(fd, text, sizeof text - 1);
    (void)ignored;
    close(fd);
    setenv("STREAMREADER_SCENARIO", path, 1);
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    // Defaults that keep the whole part near half a minute; later flags on
    // the command line override them. Short repetitions in random order let
    // a drifting machine disturb a figure and its limit alike.
    std::vector<char*> args{argv[0]};
    std::string minTime = "--benchmark_min_time=0.02", repetitions = "--benchmark_repetitions=30",
                interleave = "--benchmark_enable_random_interleaving=true";
    args.push_back(&minTime[0]);
    args.push_back(&repetitions[0]);
    args.push_back(&interleave[0]);
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());

    std::string scenario = WriteScenario();
    FILE* table = fdopen(dup(STDOUT_FILENO), "w");
    int devNull = open("/dev/null", O_WRONLY);
    if (table == nullptr || devNull < 0 || !Client.Open()) {
        std::fprintf(stderr, "cannot set up the in-process benchmarks\n");
        return 1;
    }
    std::fflush(stdout);
    dup2(devNull, STDOUT_FILENO);
    close(devNull);

    PinToCpu(PacketCpu);
    RegisterAll();
    MedianCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    Client.Close();
    if (!scenario.empty()) std::remove(scenario.c_str());
    PrintTable(table, collector.results);
    std::fclose(table);
    return 0;
}
