// In-process benchmarks: the packet counter and the command path, each
// against the plainest code that does the same unavoidable work. Prints its
// part of the benchmark table to standard output; the console output of the
// handlers (progress marks) goes to /dev/null, so that every mark still
// costs its write and flush but no terminal slows it down.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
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
#include "net/SocketLayer.h"
#include "commands/CommandTable.h"
#include "tuner/StreamReader.h"
#include "tuner/TransportErrorCounter.h"

namespace {

using Clock = std::chrono::steady_clock;

// --- Packet counting ---

constexpr int PacketSize = 188;
// 48 kB, whose packet headers (one cache line each) stay in the first-level
// cache: both loops then measure their own work, not memory.
constexpr int StreamPackets = 256;
constexpr int PassesPerBlock = 128;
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
// the count and Tune resets it. Each acts, then sleeps for the shortest time
// the system grants (tens of microseconds here), about as often as the
// fastest client can ask. Threads that spin instead would measure how this
// machine shares a core between two spinning threads, not the counter.
struct ReaderAndResetter {
    std::atomic<bool> stopping{false};
    std::thread reader;
    std::thread resetter;

    ReaderAndResetter() {
        reader = std::thread([this] {
            PinToCpu(ReaderCpu);
            while (!stopping.load(std::memory_order_relaxed)) {
                benchmark::DoNotOptimize(GetTransportErrorCount());
                std::this_thread::sleep_for(std::chrono::microseconds(1));
            }
        });
        resetter = std::thread([this] {
            PinToCpu(ResetterCpu);
            while (!stopping.load(std::memory_order_relaxed)) {
                ResetTransportErrorCount();
                std::this_thread::sleep_for(std::chrono::microseconds(1));
            }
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

const std::vector<unsigned char> CleanStream = MakeStream(false);
const std::vector<unsigned char> ErrorStream = MakeStream(true);

// Both passes read the packets through a local pointer: the vectors may sit
// in the same cache line as the count, which the reader and the resetter
// keep taking away, and an opaque call forces a reload of anything global.
void CallbackPass(const unsigned char* packets) {
    PacketCallbackFn callback = RegisteredCallback;
    for (int i = 0; i < StreamPackets; ++i) callback(packets + static_cast<std::size_t>(i) * PacketSize, 0);
}

// The limit: the same test and wrap on a plain variable, no atomics, no call.
void PlainPass(const unsigned char* packets) {
    int32_t count = 0;
    for (int i = 0; i < StreamPackets; ++i) {
        if ((packets[static_cast<std::size_t>(i) * PacketSize + 1] & TransportErrorBit) == 0) continue;
        count = count >= TransportErrorCountLimit ? 0 : count + 1;
    }
    benchmark::DoNotOptimize(count);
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
        farEnd = static_cast<int>(SocketConnect("127.0.0.1", std::to_string(ntohs(address.sin_port)).c_str(), 3000));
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

// One command as the connection loop handles it, without the receive and
// the send of the reply.
void DispatchOnce(const char* text) {
    CommandContext context{Command, State, Client.served, Reply};
    BuildCommandText(Command, text, static_cast<int>(std::strlen(text)));
    DispatchCommand(context);
    benchmark::DoNotOptimize(Reply.Bytes[0]);
    ClearReply(Reply);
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

// The SignalInfo line of the simulated device, formatted with the same
// format and values, after its one progress mark.
void GetDataLimit() {
    char line[CommandBufferSize];
    WriteMark();
    std::snprintf(line, sizeof line, "SignalInfo;%s;%d;%d;%s;%s;%s;%s;%.10f;%.10f;%.1f;%.1f;%d;%d;%d\r\n", "Y", 0,
                  6875, "DVB-C", "256QAM", "3/4", "1/4", 28.5, 0.000012, 28.5, 63.8, 80, 70, GetTransportErrorCount());
    benchmark::DoNotOptimize(line[0]);
}

void OneMarkLimit() { WriteMark(); }

void Scan2RangeLimit() {
    char line[CommandBufferSize];
    WriteMark();
    WriteMark();
    std::snprintf(line, sizeof line, "IQScan2Range;%i;%i\n", 0, 10000);
    benchmark::DoNotOptimize(line[0]);
}

constexpr int IqSamples = 99;
constexpr int SweepPoints = 11;

void IqScanLimit() {
    char line[CommandBufferSize];
    WriteMark();
    for (int i = 0; i < IqSamples; ++i) {
        WriteMark();
        SendLine(line, std::snprintf(line, sizeof line, "IQScan;%i;%i;%i\n", 5000, 1234, -5678));
    }
}

void RfScanLimit() {
    char line[CommandBufferSize];
    for (int i = 0; i < SweepPoints; ++i) {
        WriteMark();
        SendLine(line, std::snprintf(line, sizeof line, "RFScan2Result;%.1f;%.2f\n", 470.0 + i * 0.01, 18.8));
    }
    std::snprintf(line, sizeof line, "RFScan2Done");
    benchmark::DoNotOptimize(line[0]);
}

// --- Figure and limit, measured in alternating blocks ---

using Work = std::function<void()>;

double Seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

// Each iteration runs `block` calls of the figure and then of its limit, so
// that whatever slows the machine down slows both alike. The repetition's
// time is the figure's; its counters hold both costs per call and their
// ratio.
void PairedLoop(benchmark::State& state, const Work& figure, const Work& limit, int block, bool concurrent) {
    ResetTransportErrorCount();
    std::unique_ptr<ReaderAndResetter> others(concurrent ? new ReaderAndResetter : nullptr);
    double figureSeconds = 0, limitSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < block; ++i) figure();
        auto middle = Clock::now();
        for (int i = 0; i < block; ++i) limit();
        auto end = Clock::now();
        figureSeconds += Seconds(start, middle);
        limitSeconds += Seconds(middle, end);
        state.SetIterationTime(Seconds(start, middle));
    }
    double calls = static_cast<double>(state.iterations()) * block;
    state.counters["figure_ns"] = figureSeconds * 1e9 / calls;
    state.counters["limit_ns"] = limitSeconds * 1e9 / calls;
    state.counters["ratio"] = limitSeconds > 0 ? figureSeconds / limitSeconds : 0;
}

struct Paired {
    double figureNs = 0;
    double limitNs = 0;
    double ratio = 0;  // time of the figure over time of the limit
};

// Keeps the median of each counter over the repetitions.
class MedianCollector : public benchmark::BenchmarkReporter {
  public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
            Paired& paired = results[run.run_name.function_name];
            paired.figureNs = Counter(run, "figure_ns");
            paired.limitNs = Counter(run, "limit_ns");
            paired.ratio = Counter(run, "ratio");
        }
    }
    std::map<std::string, Paired> results;

  private:
    static double Counter(const Run& run, const char* name) {
        auto found = run.counters.find(name);
        return found != run.counters.end() ? found->second.value : 0.0;
    }
};

struct PacketCase {
    const char* name;
    bool withErrors;
    bool concurrent;
};

const PacketCase PacketCases[] = {
    {"PacketCallback, no error packets", false, false},
    {"PacketCallback, all error packets", true, false},
    {"PacketCallback, no errors, reader+resetter", false, true},
    {"PacketCallback, all errors, reader+resetter", true, true},
};

struct CommandCase {
    const char* name;
    const char* text;
    void (*limit)();
    const char* limitName;
    int block;
};

const CommandCase CommandCases[] = {
    {"Dispatch GetData (SignalInfo line)", "GetData\n", GetDataLimit, "limit: format + 1 write", 20},
    {"Dispatch Tune", "Tune;474000;8\n", OneMarkLimit, "limit: 1 write", 20},
    {"Dispatch Scan2Range", "Scan2Range\n", Scan2RangeLimit, "limit: format + 2 writes", 20},
    {"Dispatch IQScan, 99 samples", "IQScan;5000;99\n", IqScanLimit, "limit: 100 writes, 99 sends", 1},
    {"Dispatch RFScan2, 11 points", "RFScan2;470000;470100;0010;8;\n", RfScanLimit, "limit: 11 writes, 11 sends", 2},
    {"Dispatch unmatched text", "Hello\n", OneMarkLimit, "limit: 1 write", 20},
};

void RegisterAll() {
    for (const PacketCase& row : PacketCases) {
        const unsigned char* packets = (row.withErrors ? ErrorStream : CleanStream).data();
        Work figure = [packets] { CallbackPass(packets); };
        Work limit = [packets] { PlainPass(packets); };
        bool concurrent = row.concurrent;
        benchmark::RegisterBenchmark(row.name, [=](benchmark::State& state) {
            PairedLoop(state, figure, limit, PassesPerBlock, concurrent);
        })->UseManualTime();
    }
    for (const CommandCase& row : CommandCases) {
        const char* text = row.text;
        Work figure = [text] { DispatchOnce(text); };
        Work limit = row.limit;
        int block = row.block;
        benchmark::RegisterBenchmark(row.name, [=](benchmark::State& state) {
            PairedLoop(state, figure, limit, block, false);
        })->UseManualTime();
    }
}

void PrintTable(FILE* out, const std::map<std::string, Paired>& results) {
    auto find = [&](const char* name) { return results.count(name) ? results.at(name) : Paired{}; };
    auto rate = [](double nanoseconds) { return nanoseconds > 0 ? StreamPackets / nanoseconds * 1e3 : 0.0; };
    PrintSection(out, "Packet counting (single thread; reader+resetter: two more threads, each acting once per shortest sleep)");
    for (const PacketCase& row : PacketCases) {
        Paired paired = find(row.name);
        PrintRow(out, row.name, rate(paired.figureNs), "Mpkt/s",
                 row.withErrors ? "plain loop, all error packets" : "plain loop, no error packets",
                 rate(paired.limitNs), paired.ratio > 0 ? 1.0 / paired.ratio : 0.0);
    }
    PrintSection(out, "Command path (BuildCommandText + DispatchCommand, console to /dev/null)");
    for (const CommandCase& row : CommandCases) {
        Paired paired = find(row.name);
        PrintRow(out, row.name, paired.figureNs, "ns", row.limitName, paired.limitNs, paired.ratio);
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
    // Defaults that keep the whole part near twenty seconds; later flags on
    // the command line override them. An odd number of repetitions makes
    // the median one of them.
    std::vector<char*> args{argv[0]};
    std::string minTime = "--benchmark_min_time=0.05", repetitions = "--benchmark_repetitions=31";
    args.push_back(&minTime[0]);
    args.push_back(&repetitions[0]);
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());

    std::string scenario = WriteScenario();
    FILE* table = fdopen(dup(STDOUT_FILENO), "w");
    int devNull = open("/dev/null", O_WRONLY);
    PinToCpu(PacketCpu);
    if (table == nullptr || devNull < 0 || !Client.Open()) {
        std::fprintf(stderr, "cannot set up the in-process benchmarks\n");
        return 1;
    }
    std::fflush(stdout);
    dup2(devNull, STDOUT_FILENO);
    close(devNull);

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
