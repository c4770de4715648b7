// The DVB tuner library on the kernel's virtual DVB driver, in the test
// machine of tests/dvb/run (scripts/bench starts it there): the time from a
// Tune to a locked report, a report's round trip and sweep points a second,
// each against a bare loop of the same ioctls on the same frontend.
#include <fcntl.h>
#include <linux/dvb/frontend.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
// The sweep: 466 to 482 MHz in 1 MHz steps, and the library's default
// settling time, which the bare loop waits too.
constexpr uint32_t SweepStartKhz = 466000, SweepEndKhz = 482000, SweepStepKhz = 1000;
constexpr int SweepPoints = (SweepEndKhz - SweepStartKhz) / SweepStepKhz + 1;
constexpr Millis SettleTime{300};
constexpr Millis PollInterval{10};
constexpr Millis TuneReceivePause{2};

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
    bool Locked() {
        fe_status_t status{};
        return ioctl(fd, FE_READ_STATUS, &status) == 0 && (status & FE_HAS_LOCK) != 0;
    }
    void Strength() {
        dtv_property property{};
        property.cmd = DTV_STAT_SIGNAL_STRENGTH;
        dtv_properties list{1, &property};
        ioctl(fd, FE_GET_PROPERTY, &list);
    }
    void Statistics() {
        dtv_property properties[] = {{DTV_STAT_SIGNAL_STRENGTH, {}, {}, 0}, {DTV_STAT_CNR, {}, {}, 0},
                                     {DTV_STAT_PRE_ERROR_BIT_COUNT, {}, {}, 0}, {DTV_STAT_PRE_TOTAL_BIT_COUNT, {}, {}, 0}};
        dtv_properties list{4, properties};
        ioctl(fd, FE_GET_PROPERTY, &list);
    }
    void WaitForLock(Millis limit) {
        for (auto deadline = Clock::now() + limit; !Locked() && Clock::now() < deadline;)
            std::this_thread::sleep_for(PollInterval);
    }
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

double BareSweepPointsPerSecond() {
    std::vector<double> rates;
    BareFrontend frontend;
    for (int run = 0; run < 3; ++run) {
        auto start = Clock::now();
        for (uint32_t khz = SweepStartKhz; khz <= SweepEndKhz; khz += SweepStepKhz) {
            frontend.Tune(khz);
            frontend.WaitForLock(SettleTime);
            frontend.Strength();
        }
        rates.push_back(SweepPoints / Seconds(Clock::now() - start));
    }
    return Median(rates);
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

double ServerSweepPointsPerSecond(Client& client) {
    std::vector<double> rates;
    char command[64];
    std::snprintf(command, sizeof command, "RFScan2;%06u;%06u;%04u;8;\n", SweepStartKhz, SweepEndKhz, SweepStepKhz);
    for (int run = 0; run < 3; ++run) {
        auto start = Clock::now();
        client.Send(command);
        client.ReceiveUntil("RFScan2Done", Millis(30000));
        rates.push_back(SweepPoints / Seconds(Clock::now() - start));
    }
    return Median(rates);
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
    double bareSweep = BareSweepPointsPerSecond();
    QuillonProcess server(OnDvbTuner());
    Client client = Client::Connect(server);
    if (!client.Connected()) {
        std::printf("FAILED: the server on the DVB library did not answer\n%s", server.Errors().c_str());
        return 1;
    }
    double serverLock = ServerTuneToLock(client);
    double serverReport = ServerReportMs(client);
    double serverSweep = ServerSweepPointsPerSecond(client);
    PrintSection(stdout, "the DVB library on the kernel's virtual driver (in a virtual machine)");
    PrintRow(stdout, "Tune to a locked report (median)", serverLock, "ms", "bare ioctls: set, tune, status until lock",
             bareLock);
    PrintRow(stdout, "GetData round trip, locked (median)", serverReport, "ms", "bare ioctls: status and statistics",
             bareReading);
    PrintRow(stdout, "RFScan2 points a second (466-482 MHz)", serverSweep, "points/s",
             "bare ioctls: tune, settle, strength", bareSweep);
    return 0;
}
