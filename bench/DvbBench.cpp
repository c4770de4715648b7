// The DVB tuner library on the kernel's virtual DVB driver, in the test
// machine of tests/dvb/run (scripts/bench starts it there): the time from a
// Tune to a locked report, a report's round trip and a wide sweep's time a
// point, each against a bare loop of the same ioctls on the same frontend.
// The sweep's bare loop is the fastest that gives correct levels: the
// shortest wait for a signal after which the channel's point, and only it,
// has a level. The library sweeps with its default settings, which wait at
// an empty point only as long as the card has shown it needs.
#include <fcntl.h>
#include <linux/dvb/frontend.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "Table.h"

using namespace e2e;

namespace {

const char Frontend[] = "/dev/dvb/adapter0/frontend0";
constexpr uint32_t LockedKhz = 474000;
constexpr uint32_t OffKhz = 330000;
constexpr uint32_t BandwidthKhz = 8000;
constexpr int Runs = 15;
// The wide sweep: 170 to 862 MHz in 8 MHz steps, 87 points, one of them the
// driver's channel.
constexpr uint32_t SweepStartKhz = 170000, SweepEndKhz = 862000, SweepStepKhz = 8000;
constexpr int SweepPoints = (SweepEndKhz - SweepStartKhz) / SweepStepKhz + 1;
constexpr int SweepRuns = 3;
// The library's sweeps, each of a fresh server, alternate with the bare
// loop's at its fastest correct wait.
constexpr int SweepPairs = 7;
// The waits the bare loop tries, shortest first.
constexpr int BareWaitsMs[] = {1, 2, 3, 5, 8, 12, 20, 30, 50, 100, 300};
constexpr Millis SettleTime{300};
constexpr Millis PollInterval{1};
constexpr Millis TuneReceivePause{2};
// A level a tuner measures, in thousandths of a dBm.
constexpr long long WeakestLevel = -100000, StrongestLevel = -10000;

double Seconds(Clock::duration time) { return std::chrono::duration<double>(time).count(); }

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// The bare loop's frontend: the same calls the library makes, nothing else.
struct BareFrontend {
    int fd = open(Frontend, O_RDWR);
    ~BareFrontend() {
        if (fd >= 0) close(fd);
    }
    bool Tune(uint32_t frequencyKhz) {
        dtv_property properties[] = {{DTV_CLEAR, {}, {}, 0},
                                     {DTV_DELIVERY_SYSTEM, {}, {}, 0},
                                     {DTV_FREQUENCY, {}, {}, 0},
                                     {DTV_BANDWIDTH_HZ, {}, {}, 0},
                                     {DTV_TUNE, {}, {}, 0}};
        properties[1].u.data = SYS_DVBT;
        properties[2].u.data = frequencyKhz * 1000;
        properties[3].u.data = BandwidthKhz * 1000;
        dtv_properties list{5, properties};
        return ioctl(fd, FE_SET_PROPERTY, &list) == 0;
    }
    fe_status_t Status() {
        fe_status_t status{};
        ioctl(fd, FE_READ_STATUS, &status);
        return status;
    }
    bool Locked() { return (Status() & FE_HAS_LOCK) != 0; }
    bool HasLevel() {
        dtv_property property{};
        property.cmd = DTV_STAT_SIGNAL_STRENGTH;
        dtv_properties list{1, &property};
        if (ioctl(fd, FE_GET_PROPERTY, &list) != 0 || property.u.st.len == 0) return false;
        const dtv_stats& strength = property.u.st.stat[0];
        return strength.scale == FE_SCALE_DECIBEL && strength.svalue >= WeakestLevel && strength.svalue <= StrongestLevel;
    }
    void Statistics() {
        dtv_property properties[] = {{DTV_STAT_SIGNAL_STRENGTH, {}, {}, 0}, {DTV_STAT_CNR, {}, {}, 0},
                                     {DTV_STAT_PRE_ERROR_BIT_COUNT, {}, {}, 0}, {DTV_STAT_PRE_TOTAL_BIT_COUNT, {}, {}, 0}};
        dtv_properties list{4, properties};
        ioctl(fd, FE_GET_PROPERTY, &list);
    }
    // Until the status shows the wanted bits, at most limit.
    void WaitFor(fe_status_t wanted, Millis limit) {
        for (auto deadline = Clock::now() + limit; (Status() & wanted) == 0 && Clock::now() < deadline;)
            std::this_thread::sleep_for(PollInterval);
    }
    void WaitForLock(Millis limit) { WaitFor(FE_HAS_LOCK, limit); }
};

double BareTuneToLock() {
    std::vector<double> times;
    BareFrontend frontend;
    for (int run = 0; run < Runs; ++run) {
        frontend.Tune(OffKhz);
        frontend.WaitForLock(SettleTime);
        auto start = Clock::now();
        frontend.Tune(LockedKhz);
        while (!frontend.Locked() && Clock::now() - start < Patience) {}
        times.push_back(Seconds(Clock::now() - start) * 1000.0);
    }
    return Median(times);
}

// A report's reading of the frontend: its status and its statistics.
double BareReadingMs() {
    BareFrontend frontend;
    frontend.Tune(LockedKhz);
    frontend.WaitForLock(Patience);
    std::vector<double> times;
    for (int run = 0; run < Runs * 10; ++run) {
        auto start = Clock::now();
        frontend.Locked();
        frontend.Statistics();
        times.push_back(Seconds(Clock::now() - start) * 1000.0);
    }
    return Median(times);
}

struct SweepFigure {
    double msPerPoint = 0;
    bool correct = true;  // the channel's point, and only it, with a level
    bool channelMissed = false;  // its point without a level, and no other point with one
};

// The bare loop: tune, look at the status every millisecond until the
// frontend has a signal or the wait is over, read the strength.
SweepFigure BareSweep(Millis wait, int runs) {
    BareFrontend frontend;
    SweepFigure figure;
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        auto start = Clock::now();
        for (uint32_t khz = SweepStartKhz; khz <= SweepEndKhz; khz += SweepStepKhz) {
            frontend.Tune(khz);
            frontend.WaitFor(FE_HAS_SIGNAL, wait);
            figure.correct = figure.correct && frontend.HasLevel() == (khz == LockedKhz);
        }
        times.push_back(Seconds(Clock::now() - start) * 1000.0 / SweepPoints);
    }
    figure.msPerPoint = Median(times);
    return figure;
}

// The shortest of the waits that gives correct levels in every run.
int FastestCorrectWaitMs() {
    for (int wait : BareWaitsMs)
        if (BareSweep(Millis(wait), SweepRuns).correct) return wait;
    return 0;
}

ServerOptions OnDvbTuner() {
    ServerOptions options;
    options.libraryPath = std::string(QUILLON_BUILD_DIR) + "/dvb-tuner";
    options.logCalls = false;
    return options;
}

std::string TuneCommand(uint32_t frequencyKhz) {
    char command[32];
    std::snprintf(command, sizeof command, "Tune;%06u;8\n", frequencyKhz);
    return command;
}

// From the Tune's send to the first report that shows lock, reports asked
// for back to back.
double ServerTuneToLock(Client& client) {
    std::vector<double> times;
    for (int run = 0; run < Runs; ++run) {
        client.Send(TuneCommand(OffKhz));
        Pause(SettleTime);
        AskReport(client, "\r\n");
        auto start = Clock::now();
        client.Send(TuneCommand(LockedKhz));
        // The server takes each receive as one command: the report must not
        // join the Tune in one. The server waits in its receive, so a short
        // pause does; looking whether it has read costs more than the Tune
        // itself in an emulated machine.
        Pause(TuneReceivePause);
        while (AskReport(client, "\r\n").rfind("SignalInfo;Y;", 0) != 0 && Clock::now() - start < Patience) {}
        times.push_back(Seconds(Clock::now() - start) * 1000.0);
    }
    return Median(times);
}

double ServerReportMs(Client& client) {
    client.Send(TuneCommand(LockedKhz));
    Pause(SettleTime);
    std::vector<double> times;
    for (int run = 0; run < Runs * 10; ++run) {
        auto start = Clock::now();
        AskReport(client, "\r\n");
        times.push_back(Seconds(Clock::now() - start) * 1000.0);
    }
    return Median(times);
}

// The wide sweep through the server; correct when the channel's point, and
// only it, is above the floor (0.80 dBuV).
SweepFigure ServerSweep(Client& client, int runs) {
    SweepFigure figure;
    std::vector<double> times;
    char command[64];
    std::snprintf(command, sizeof command, "RFScan2;%06u;%06u;%04u;8;\n", SweepStartKhz, SweepEndKhz, SweepStepKhz);
    for (int run = 0; run < runs; ++run) {
        auto start = Clock::now();
        client.Send(command);
        std::string sweep = client.ReceiveUntil("RFScan2Done", Millis(120000));
        times.push_back(Seconds(Clock::now() - start) * 1000.0 / SweepPoints);
        int levels = 0;
        bool channelHasLevel = false;
        for (std::size_t at = 0, end; (end = sweep.find('\n', at)) != std::string::npos; at = end + 1) {
            std::string line = sweep.substr(at, end - at);
            bool level = line.substr(line.rfind(';') + 1) != "0.80";
            levels += level;
            channelHasLevel = channelHasLevel || (level && line.rfind("RFScan2Result;474.0;", 0) == 0);
        }
        figure.correct = figure.correct && levels == 1 && channelHasLevel;
        figure.channelMissed = figure.channelMissed || levels == 0;
    }
    figure.msPerPoint = Median(times);
    return figure;
}

// A server of its own on the library, tuned to the channel: its first
// sweep is among those measured.
SweepFigure LibrarySweep(int runs) {
    QuillonProcess server(OnDvbTuner());
    Client client = Client::Connect(server);
    SweepFigure figure;
    figure.correct = false;
    if (!client.Connected()) return figure;
    client.Send(TuneCommand(LockedKhz));
    Pause(SettleTime);
    return ServerSweep(client, runs);
}

}  // namespace

int main() {
    std::string why;
    if (!EnterPrivateNetwork(why)) {
        std::printf("SKIPPING the DVB benchmark: no private network namespace (%s).\n", why.c_str());
        return 0;
    }
    // The bare loop first: the frontend takes one writer at a time.
    double bareLock = BareTuneToLock();
    double bareReading = BareReadingMs();
    int bareWait = FastestCorrectWaitMs();
    std::vector<double> libraryTimes, bareTimes, ratios;
    int wrongSweeps = 0, missedSweeps = 0;
    for (int pair = 0; pair < SweepPairs && bareWait != 0; ++pair) {
        SweepFigure bare = BareSweep(Millis(bareWait), 1);
        SweepFigure library = LibrarySweep(1);
        bareTimes.push_back(bare.msPerPoint);
        libraryTimes.push_back(library.msPerPoint);
        ratios.push_back(library.msPerPoint / bare.msPerPoint);
        wrongSweeps += !library.correct && !library.channelMissed;
        missedSweeps += library.channelMissed;
    }
    QuillonProcess server(OnDvbTuner());
    Client client = Client::Connect(server);
    if (!client.Connected()) {
        std::printf("FAILED: the server on the DVB library did not answer\n%s", server.Errors().c_str());
        return 1;
    }
    double serverLock = ServerTuneToLock(client);
    double serverReport = ServerReportMs(client);
    PrintSection(stdout, "the DVB library on the kernel's virtual driver (in a virtual machine)");
    PrintRow(stdout, "Tune to a locked report (median)", serverLock, "ms", "bare ioctls: set, tune, status until lock",
             bareLock);
    PrintRow(stdout, "GetData round trip, locked (median)", serverReport, "ms", "bare ioctls: status and statistics",
             bareReading);
    std::string bareLabel = "bare loop, fastest correct (" + std::to_string(bareWait) + " ms wait)";
    std::string byDefault =
        std::string("RFScan2 170-862 MHz, default settings") + (wrongSweeps == 0 ? "" : " (WRONG LEVELS)");
    PrintRow(stdout, byDefault.c_str(), Median(libraryTimes), "ms/point", bareLabel.c_str(), Median(bareTimes),
             Median(ratios), "goal: 2x");
    if (bareWait == 0) std::printf("the bare loop gave wrong levels with every wait up to 300 ms\n");
    if (missedSweeps != 0)
        std::printf("the library's sweeps missed the channel (no level anywhere) in %d of %d\n", missedSweeps,
                    SweepPairs);
    return 0;
}
