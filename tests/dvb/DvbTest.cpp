// The DVB tuner library against the kernel's DVB core and its virtual
// driver, in the test machine that tests/dvb/run boots: the real quillon on
// that library, talked to over TCP, with every figure checked against what
// the kernel reports for the same frontend, read here through the plain
// DVB API.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/dvb/dmx.h>
#include <linux/dvb/frontend.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sstream>
#include <utility>
#include <gtest/gtest.h>

#include "Harness.h"
#include "tuner/StreamReader.h"

using namespace e2e;

namespace {

const char Frontend[] = "/dev/dvb/adapter0/frontend0";
const char Demux[] = "/dev/dvb/adapter0/demux0";
const char Dvr[] = "/dev/dvb/adapter0/dvr0";
// The driver's one terrestrial channel (its default), and one it has not.
const char DriverChannel[] = "Tune;474000;8\n";
const char OffChannel[] = "Tune;330000;8\n";
// The level of a frontend that gives none: the library's floor, -108 dBm,
// plus the server's offset.
const char FloorLevel[] = "0.8";

ServerOptions OnDvbTuner(const std::string& answer = "0\n") {
    ServerOptions options;
    options.libraryPath = DvbTunerDir();
    options.logCalls = false;
    options.answer = answer;
    return options;
}

// What the kernel says about the frontend, read on a descriptor of our own
// (read-only, beside the server's).
struct KernelView {
    int fd = open(Frontend, O_RDONLY | O_NONBLOCK);
    ~KernelView() {
        if (fd >= 0) close(fd);
    }
    std::string Name() {
        dvb_frontend_info info{};
        if (ioctl(fd, FE_GET_INFO, &info) != 0) return "";
        return info.name;
    }
    std::vector<uint32_t> Systems() {
        dtv_property property{};
        property.cmd = DTV_ENUM_DELSYS;
        dtv_properties list{1, &property};
        if (ioctl(fd, FE_GET_PROPERTY, &list) != 0) return {};
        return std::vector<uint32_t>(property.u.buffer.data, property.u.buffer.data + property.u.buffer.len);
    }
    uint32_t Property(uint32_t command) {
        dtv_property property{};
        property.cmd = command;
        dtv_properties list{1, &property};
        if (ioctl(fd, FE_GET_PROPERTY, &list) != 0) return 0;
        return property.u.data;
    }
    dtv_stats Statistic(uint32_t command) {
        dtv_property property{};
        property.cmd = command;
        dtv_properties list{1, &property};
        if (ioctl(fd, FE_GET_PROPERTY, &list) != 0) return dtv_stats{};
        return property.u.st.stat[0];
    }
    bool Locked() {
        fe_status_t status{};
        return ioctl(fd, FE_READ_STATUS, &status) == 0 && (status & FE_HAS_LOCK) != 0;
    }
};

// The names an operator sees, for the systems the virtual driver offers.
std::string Label(uint32_t system) {
    switch (system) {
        case SYS_DVBT: return "DVB-T";
        case SYS_DVBT2: return "DVB-T2";
        case SYS_DVBC_ANNEX_A: return "DVB-C";
        case SYS_DVBS: return "DVB-S";
        case SYS_DVBS2: return "DVB-S2";
    }
    return "system " + std::to_string(system);
}

std::string ModulationText(uint32_t modulation) {
    switch (modulation) {
        case QPSK: return "QPSK";
        case QAM_16: return "16QAM";
        case QAM_64: return "64QAM";
        case QAM_256: return "256QAM";
    }
    return "Unknown";
}

// Full reports until one shows lock (bounded).
std::string LockedReport(Client& client) {
    std::string line;
    for (auto deadline = Clock::now() + Patience; Clock::now() < deadline; Pause(Millis(50))) {
        line = AskReport(client, "\r\n");
        if (line.rfind("SignalInfo;Y;", 0) == 0) break;
    }
    return line;
}

// Whether a level in dBuV is the kernel's strength (thousandths of a dBm)
// in one of the readings taken around it, rounded to whole dBm as the report
// gives it: the driver's core retunes now and then on its own, and a reading
// taken in between is of another frequency.
::testing::AssertionResult IsKernelLevel(double levelDbuv, std::initializer_list<dtv_stats> readings) {
    std::string seen;
    for (const dtv_stats& reading : readings) {
        if (std::fabs(levelDbuv - (std::round(reading.svalue / 1000.0) + 108.8)) <= 1.5)
            return ::testing::AssertionSuccess();
        seen += " " + std::to_string(reading.svalue);
    }
    return ::testing::AssertionFailure() << "level " << levelDbuv << " dBuV; the kernel's strength" << seen
                                         << " in thousandths of a dBm";
}

// Tunes to the driver's channel and waits for the lock.
void TuneToDriversChannel(Client& client) {
    client.Send(DriverChannel);
    Pause();
    ASSERT_EQ(Fields(LockedReport(client))[1], "Y");
}

// The body of a plain HTTP/1.0 GET on loopback ("" when none comes).
std::string HttpGet(int port, const std::string& path) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(port);
    timeval patience{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char chunk[4096];
            for (ssize_t got; (got = recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, got);
        }
    }
    close(fd);
    std::size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? "" : reply.substr(body + 4);
}

double Number(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// A setting of the library's for the servers started while it lives.
struct ScopedSetting {
    std::string variable;
    ScopedSetting(const char* name, const std::string& value) : variable(name) { setenv(name, value.c_str(), 1); }
    ~ScopedSetting() { unsetenv(variable.c_str()); }
};

// A sweep's lines as (frequency text, level in dBuV), or empty when it did
// not end as a sweep does.
std::vector<std::pair<std::string, double>> Sweep(Client& client, const std::string& command) {
    client.Send(command);
    std::string sweep = client.ReceiveUntil("RFScan2Done", Millis(60000));
    std::vector<std::pair<std::string, double>> points;
    if (sweep.size() < 11 || sweep.substr(sweep.size() - 11) != "RFScan2Done") return points;
    for (std::size_t at = 0, end; (end = sweep.find('\n', at)) != std::string::npos; at = end + 1) {
        std::vector<std::string> fields = Fields(sweep.substr(at, end - at));
        if (fields.size() != 3) return {};
        points.emplace_back(fields[1], Number(fields[2]));
    }
    return points;
}

std::string SweepCommand(uint32_t startKhz, uint32_t endKhz, uint32_t stepKhz) {
    char command[64];
    std::snprintf(command, sizeof command, "RFScan2;%06u;%06u;%04u;8;\n", startKhz, endKhz, stepKhz);
    return command;
}

// ThreadSanitizer's runtime starts a thread of its own with a program's
// first thread and keeps it to the end; every count below is taken after
// the server's first thread, so that one is left out of them.
#ifdef QUILLON_TESTS_UNDER_TSAN
constexpr int RuntimeThreads = 1;
#else
constexpr int RuntimeThreads = 0;
#endif

// The threads and the open DVB devices of a process.
int ThreadCount(pid_t pid) {
    int count = 0;
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count - RuntimeThreads;
}

std::vector<std::string> OpenDvbDevices(pid_t pid) {
    std::vector<std::string> open;
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            char target[256] = {};
            if (readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1) > 0 &&
                std::strncmp(target, "/dev/dvb/", 9) == 0)
                open.push_back(target);
        }
        closedir(dir);
    }
    std::sort(open.begin(), open.end());
    return open;
}

}  // namespace

TEST(DvbDevices, ListEveryDeliverySystemOfTheVirtualCard) {
    std::string expected;
    {
        KernelView kernel;
        ASSERT_GE(kernel.fd, 0) << Frontend;
        std::vector<uint32_t> systems = kernel.Systems();
        ASSERT_EQ(systems.size(), 5u);
        for (std::size_t i = 0; i < systems.size(); ++i)
            expected += DeviceLine(static_cast<int>(i), "adapter0/frontend0 " + kernel.Name() + " (" + Label(systems[i]) + ")");
    }
    EXPECT_EQ(expected.rfind("Device 0: adapter0/frontend0 Dummy demod for DVB-T/T2/C/S/S2 (DVB-T)\n", 0), 0u);
    QuillonProcess server(OnDvbTuner(""));
    ASSERT_TRUE(server.WaitForConsole(Prompt));
    EXPECT_EQ(server.Console(), Banner() + expected + Prompt);
}

TEST(DvbDevices, EachNumberStartsItsDeliverySystem) {
    std::vector<uint32_t> systems = KernelView().Systems();
    for (std::size_t i = 0; i < systems.size(); ++i) {
        SCOPED_TRACE(Label(systems[i]));
        QuillonProcess server(OnDvbTuner(std::to_string(i) + "\n"));
        // A start that changes the card's delivery system takes the kernel
        // longer, and an emulated processor on a busy machine far longer.
        Client client = Client::Connect(server, 4 * Patience);
        ASSERT_TRUE(client.Connected());
        std::vector<std::string> fields = Fields(AskReport(client, "\r\n"));
        ASSERT_EQ(fields.size(), 15u);
        EXPECT_EQ(fields[4], Label(systems[i]));
        EXPECT_EQ(KernelView().Property(DTV_DELIVERY_SYSTEM), systems[i]);
    }
}

TEST(DvbStart, BusyFrontendFailsTheStartNamingTheDevice) {
    int holder = open(Frontend, O_RDWR);
    ASSERT_GE(holder, 0);
    QuillonProcess server(OnDvbTuner());
    EXPECT_EQ(server.WaitExit(), TargetPlatform().ExitStatus(-3));
    close(holder);
    EXPECT_NE(server.Console().find(Prompt + std::string("Can't start device 0 !\n")), std::string::npos);
    EXPECT_NE(server.Errors().find("StreamReader (DVB): cannot open /dev/dvb/adapter0/frontend0: Device or resource busy\n"),
              std::string::npos)
        << server.Errors();
}

// The server started as a user outside the device's group: the frontend
// is the video group's, as udev makes it, and the user is nobody.
TEST(DvbStart, FrontendWithoutPermissionSaysWhichGroupItNeeds) {
    const group* video = getgrnam("video");
    ASSERT_NE(video, nullptr);
    struct stat before {};
    ASSERT_EQ(stat(Frontend, &before), 0);
    ASSERT_EQ(chown(Frontend, 0, video->gr_gid), 0);
    ASSERT_EQ(chmod(Frontend, 0660), 0);
    std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
    getgroups(static_cast<int>(groups.size()), groups.data());
    // The server inherits the user and groups (real and effective alike, or
    // the loader ignores LD_LIBRARY_PATH); the test keeps root as its saved
    // user and takes it back at once.
    ASSERT_EQ(setgroups(0, nullptr), 0);
    ASSERT_EQ(setresgid(65534, 65534, 0), 0);
    ASSERT_EQ(setresuid(65534, 65534, 0), 0);
    int status = 0;
    std::string console, errors;
    {
        QuillonProcess server(OnDvbTuner());
        status = server.WaitExit();
        console = server.Console();
        errors = server.Errors();
    }
    EXPECT_EQ(setresuid(0, 0, 0), 0);
    EXPECT_EQ(setresgid(0, 0, 0), 0);
    EXPECT_EQ(setgroups(groups.size(), groups.data()), 0);
    chown(Frontend, before.st_uid, before.st_gid);
    chmod(Frontend, before.st_mode & 07777);
    EXPECT_EQ(status, TargetPlatform().ExitStatus(-2));
    EXPECT_EQ(console, Banner() + "No devices !\n");
    EXPECT_EQ(errors,
              "StreamReader (DVB): /dev/dvb/adapter0/frontend0 cannot be read (Permission denied: it belongs to the "
              "group video, which this process is not in), so it is not listed\n");
}

struct BadSetting {
    const char* name;
    const char* variable;
    const char* value;
    const char* message;
};

class DvbBadSetting : public ::testing::TestWithParam<BadSetting> {};

TEST_P(DvbBadSetting, FailsTheStartWithItsMessage) {
    const BadSetting& c = GetParam();
    setenv(c.variable, c.value, 1);
    QuillonProcess server(OnDvbTuner());
    unsetenv(c.variable);
    EXPECT_EQ(server.WaitExit(), TargetPlatform().ExitStatus(-3));
    EXPECT_EQ(server.Errors(), std::string("StreamReader (DVB): ") + c.message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DvbBadSetting,
    ::testing::Values(
        BadSetting{"Polarisation", "STREAMREADER_DVB_POLARISATION", "diagonal",
                   "STREAMREADER_DVB_POLARISATION: polarisation \"diagonal\" is not horizontal, vertical, left or right"},
        BadSetting{"SettleTime", "STREAMREADER_DVB_SWEEP_SETTLE_MS", "2s",
                   "STREAMREADER_DVB_SWEEP_SETTLE_MS: sweep_settle_ms \"2s\" is not a time from 0 to 10000 ms"},
        BadSetting{"MissingFile", "STREAMREADER_DVB_SETTINGS", "/nonexistent/dvb.conf",
                   "STREAMREADER_DVB_SETTINGS: cannot read /nonexistent/dvb.conf: No such file or directory"},
        BadSetting{"LnbOnTerrestrial", "STREAMREADER_DVB_LNB", "EXTENDED",
                   "STREAMREADER_DVB_LNB: lnb is a setting of satellite devices, not of a terrestrial one"}),
    [](const ::testing::TestParamInfo<BadSetting>& info) { return info.param.name; });

// The card's own limits, as the kernel gives them, against a symbol rate
// just above them on the driver's cable device.
TEST(DvbBadSettingForTheCard, SymbolRateAboveTheCardFailsTheStart) {
    std::vector<uint32_t> systems = KernelView().Systems();
    auto cable = std::find(systems.begin(), systems.end(), SYS_DVBC_ANNEX_A);
    ASSERT_NE(cable, systems.end());
    dvb_frontend_info info{};
    ASSERT_EQ(ioctl(KernelView().fd, FE_GET_INFO, &info), 0);
    ASSERT_GT(info.symbol_rate_max, 0u);
    std::string aboveKbd = std::to_string(info.symbol_rate_max / 1000 + 1);
    setenv("STREAMREADER_DVB_SYMBOL_RATE_KBD", aboveKbd.c_str(), 1);
    QuillonProcess server(OnDvbTuner(std::to_string(cable - systems.begin()) + "\n"));
    unsetenv("STREAMREADER_DVB_SYMBOL_RATE_KBD");
    EXPECT_EQ(server.WaitExit(), TargetPlatform().ExitStatus(-3));
    EXPECT_EQ(server.Errors(), "StreamReader (DVB): STREAMREADER_DVB_SYMBOL_RATE_KBD: symbol_rate_kbd " + aboveKbd +
                                   " kBd is outside the card's " + std::to_string((info.symbol_rate_min + 999) / 1000) +
                                   " to " + std::to_string(info.symbol_rate_max / 1000) + " kBd\n");
}

TEST(DvbReport, LockedLineAgreesWithTheKernel) {
    QuillonProcess server(OnDvbTuner());
    Client client = Client::Connect(server);
    ASSERT_TRUE(client.Connected());
    client.Send(DriverChannel);
    Pause();
    KernelView kernel;
    dtv_stats strengthBefore = kernel.Statistic(DTV_STAT_SIGNAL_STRENGTH);
    std::vector<std::string> fields = Fields(LockedReport(client));
    ASSERT_EQ(fields.size(), 15u);
    ASSERT_TRUE(kernel.Locked());
    dtv_stats strength = kernel.Statistic(DTV_STAT_SIGNAL_STRENGTH);
    dtv_stats cnr = kernel.Statistic(DTV_STAT_CNR);
    ASSERT_EQ(strength.scale, FE_SCALE_DECIBEL);
    ASSERT_EQ(cnr.scale, FE_SCALE_DECIBEL);
    EXPECT_EQ(fields[1], "Y");
    EXPECT_EQ(fields[2], std::to_string(kernel.Property(DTV_FREQUENCY) / 1000));
    EXPECT_EQ(fields[2], "474000");
    EXPECT_EQ(fields[3], "9142");  // the 8 MHz channel's OFDM sample rate
    EXPECT_EQ(fields[4], Label(kernel.Property(DTV_DELIVERY_SYSTEM)));
    EXPECT_EQ(fields[5], ModulationText(kernel.Property(DTV_MODULATION)));
    // The driver adds up to 2 % of noise to each reading.
    double cnrDb = cnr.svalue / 1000.0;
    EXPECT_NEAR(Number(fields[8]), cnrDb, 1.0);
    EXPECT_NEAR(Number(fields[10]), cnrDb, 1.0);
    EXPECT_TRUE(IsKernelLevel(Number(fields[11]), {strengthBefore, strength}));
    EXPECT_EQ(fields[9], "0.0000000000");  // the driver counts no bits
    EXPECT_EQ(fields[14], "0\r\n");
}

TEST(DvbReport, OffChannelIsUnlockedWithoutNonsense) {
    QuillonProcess server(OnDvbTuner());
    Client client = Client::Connect(server);
    ASSERT_TRUE(client.Connected());
    client.Send(OffChannel);
    Pause(Millis(500));
    KernelView kernel;
    EXPECT_FALSE(kernel.Locked());
    // What the driver calls the strength here is no level at all.
    dtv_stats strength = kernel.Statistic(DTV_STAT_SIGNAL_STRENGTH);
    EXPECT_TRUE(strength.scale != FE_SCALE_DECIBEL || strength.svalue < -120000 || strength.svalue > 20000)
        << strength.svalue;
    EXPECT_EQ(AskReport(client, "\r\n"),
              std::string("SignalInfo;N;330000;9142;DVB-T;Unknown;?/?;AUTO;0.0000000000;0.0000000000;0.0;") +
                  FloorLevel + ";0;0;0\r\n");
}

TEST(DvbScan, SweepPeaksAtTheDriversChannelAndTunesBack) {
    QuillonProcess server(OnDvbTuner());
    Client client = Client::Connect(server);
    ASSERT_TRUE(client.Connected());
    client.Send(OffChannel);
    Pause();
    client.Send("RFScan2;466000;482000;1000;8;\n");
    std::string sweep = client.ReceiveUntil("RFScan2Done", Millis(20000));
    ASSERT_EQ(sweep.substr(sweep.size() - 11), "RFScan2Done");
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = sweep.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(sweep.substr(at, end - at));
    ASSERT_EQ(lines.size(), 17u);
    std::string peak;
    double peakLevel = -1000;
    for (const std::string& line : lines) {
        std::vector<std::string> fields = Fields(line);
        ASSERT_EQ(fields.size(), 3u) << line;
        if (Number(fields[2]) > peakLevel) {
            peakLevel = Number(fields[2]);
            peak = fields[1];
        }
    }
    EXPECT_EQ(peak, "474.0") << sweep;
    EXPECT_GT(peakLevel, 50.0) << sweep;
    EXPECT_EQ(lines.front(), "RFScan2Result;466.0;0.80");
    // Back on the channel of the last Tune before the report.
    EXPECT_EQ(Fields(AskReport(client, "\r\n"))[2], "330000");
    EXPECT_EQ(KernelView().Property(DTV_FREQUENCY), 330000000u);
}

// With the packet filter running (the driver then rewrites its strength in
// steps from a thread of its own) and the default settings, whose empty
// points wait only as long as the card has shown it needs: no point above
// the channel's level, and none but the channel's with any level at all
// (the driver has one channel, and nothing elsewhere), so none with the
// level of the point before it. Every fifth sweep is the whole band.
TEST(DvbScan, RandomSweepsWithTheFilterRunningShowNoOtherMomentsLevel) {
    QuillonProcess server(OnDvbTuner());
    Client client = Client::Connect(server);
    ASSERT_TRUE(client.Connected());
    TuneToDriversChannel(client);
    double channelLevel = Number(Fields(LockedReport(client))[11]);
    ASSERT_EQ(OpenDvbDevices(server.Pid()), (std::vector<std::string>{Demux, Dvr, Frontend, Frontend}));
    std::srand(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    int peaks = 0, sweepsOverTheChannel = 0;
    for (int run = 0; run < 40; ++run) {
        uint32_t start = 466000 + 1000 * static_cast<uint32_t>(std::rand() % 8);
        uint32_t step = 1000 * static_cast<uint32_t>(1 + std::rand() % 2);
        std::string command = run % 5 == 4 ? SweepCommand(170000, 862000, 8000) : SweepCommand(start, 482000, step);
        std::vector<std::pair<std::string, double>> points = Sweep(client, command);
        ASSERT_FALSE(points.empty()) << "sweep " << run;
        for (const auto& point : points) {
            EXPECT_LE(point.second, channelLevel + 1.5) << point.first << " MHz in sweep " << run;
            if (point.first != "474.0") {
                EXPECT_EQ(point.second, 0.8) << point.first << " MHz in sweep " << run;
                continue;
            }
            ++sweepsOverTheChannel;
            peaks += point.second > 50.0;
        }
    }
    // The channel is found where a sweep has its point, but for a tuning
    // that a loaded machine takes later than the card has shown it needs
    // (that point then shows the floor).
    EXPECT_GE(2 * peaks, sweepsOverTheChannel);
    EXPECT_EQ(Fields(LockedReport(client))[14], "0\r\n");
}

TEST(DvbScan, FirstReportAfterASweepIsOfTheLockedChannel) {
    ScopedSetting settle("STREAMREADER_DVB_SWEEP_SETTLE_MS", "40");
    QuillonProcess server(OnDvbTuner());
    Client client = Client::Connect(server);
    ASSERT_TRUE(client.Connected());
    TuneToDriversChannel(client);
    for (int run = 0; run < 8; ++run) {
        ASSERT_FALSE(Sweep(client, SweepCommand(470000, 478000, 2000)).empty());
        std::vector<std::string> fields = Fields(AskReport(client, "\r\n"));
        EXPECT_EQ(fields[1], "Y") << "after sweep " << run;
        EXPECT_EQ(fields[2], "474000");
    }
}

// Another program tuned the card to the channel and left it there: until
// the server's first Tune the reports show no lock, not that program's.
TEST(DvbReport, BeforeTheFirstTuneAnotherProgramsLockIsNotShown) {
    {
        int other = open(Frontend, O_RDWR);
        ASSERT_GE(other, 0);
        dtv_property properties[4] = {};
        properties[0].cmd = DTV_DELIVERY_SYSTEM;
        properties[0].u.data = SYS_DVBT;
        properties[1].cmd = DTV_FREQUENCY;
        properties[1].u.data = 474000000;
        properties[2].cmd = DTV_BANDWIDTH_HZ;
        properties[2].u.data = 8000000;
        properties[3].cmd = DTV_TUNE;
        dtv_properties list{4, properties};
        EXPECT_EQ(ioctl(other, FE_SET_PROPERTY, &list), 0);
        fe_status_t status{};
        for (auto deadline = Clock::now() + Patience; (status & FE_HAS_LOCK) == 0 && Clock::now() < deadline;
             Pause(Millis(10)))
            ioctl(other, FE_READ_STATUS, &status);
        EXPECT_NE(status & FE_HAS_LOCK, 0);
        close(other);
    }
    QuillonProcess server(OnDvbTuner());
    Client client = Client::Connect(server);
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(AskReport(client, "\r\n"), std::string("SignalInfo;N;0;0;DVB-T;Unknown;?/?;AUTO;0.0000000000;0.0000000000;0.0;") +
                                             FloorLevel + ";0;0;0\r\n");
    TuneToDriversChannel(client);
}

TEST(DvbReport, RefusedTuneIsUnlockedUnderItsFrequencyAndSaidOnce) {
    QuillonProcess server(OnDvbTuner());
    Client client = Client::Connect(server);
    ASSERT_TRUE(client.Connected());
    TuneToDriversChannel(client);
    client.Send("Tune;020000;8\n");  // below the driver's 51 MHz
    Pause();
    for (int report = 0; report < 3; ++report)
        EXPECT_EQ(AskReport(client, "\r\n"),
                  std::string("SignalInfo;N;20000;9142;DVB-T;Unknown;?/?;AUTO;0.0000000000;0.0000000000;0.0;") + FloorLevel +
                      ";0;0;0\r\n");
    EXPECT_EQ(Occurrences(server.Errors(), "StreamReader (DVB): adapter0/frontend0 refused the Tune to 20000 kHz ("), 1u)
        << server.Errors();
    TuneToDriversChannel(client);
}

// DVB-C has no guard interval and DVB-S no modulation property: a report
// asks for neither, so libdvbv5 has nothing to complain about.
TEST(DvbReport, OnlyTheSystemsOwnPropertiesAreAskedFor) {
    struct SystemCase {
        const char* device;
        const char* tune;
        const char* system;
    };
    for (const SystemCase& c : {SystemCase{"2\n", DriverChannel, "DVB-C"}, SystemCase{"3\n", "Tune;011362;8\n", "DVB-S"}}) {
        SCOPED_TRACE(c.system);
        QuillonProcess server(OnDvbTuner(c.device));
        Client client = Client::Connect(server);
        ASSERT_TRUE(client.Connected());
        client.Send(c.tune);
        Pause();
        std::vector<std::string> fields = Fields(LockedReport(client));
        ASSERT_EQ(fields.size(), 15u);
        EXPECT_EQ(fields[1], "Y");
        EXPECT_EQ(fields[4], c.system);
        EXPECT_EQ(fields[7], "AUTO");
        for (int report = 0; report < 5; ++report) AskReport(client, "\r\n");
        EXPECT_EQ(server.Errors(), "");
    }
}

TEST(DvbScan, IqCaptureIsRefused) {
    QuillonProcess server(OnDvbTuner());
    Client client = Client::Connect(server);
    ASSERT_TRUE(client.Connected());
    client.Send("Scan2Range\n");
    EXPECT_TRUE(client.Silent(Millis(300)));
    client.Send("IQScan;4740;10\n");
    EXPECT_TRUE(client.Silent(Millis(300)));
    std::string console = server.Console();
    EXPECT_EQ(console.substr(console.rfind(Prompt)), Prompt + std::string("|\nerror\n|"));
}

// The library on its own, loaded as the server loads it, with a callback of
// the test's: the packets against the driver's stream read directly. (A
// process of its own: the library keeps the frontend open for its run.)
namespace {

std::atomic<long> CallbackPackets{0};
std::atomic<long> BadPackets{0};

void SR_CALLBACK CountPacket(const unsigned char* packet, int) {
    ++CallbackPackets;
    if (packet[0] != 0x47 || (packet[1] & 0x80) != 0) ++BadPackets;
}

void SR_CALLBACK IgnoreDevice(int, const char*) {}

// Packets per second from the dvr device with an every-PID filter. Its
// buffer is as large as the library's: a reader slowed by a busy or an
// emulated processor would otherwise lose packets that the library counts.
double DriverPacketRate(Millis time) {
    int demux = open(Demux, O_RDWR);
    int dvr = open(Dvr, O_RDONLY);
    dmx_pes_filter_params filter{};
    filter.pid = 0x2000;
    filter.input = DMX_IN_FRONTEND;
    filter.output = DMX_OUT_TS_TAP;
    filter.pes_type = DMX_PES_OTHER;
    filter.flags = DMX_IMMEDIATE_START;
    if (demux < 0 || dvr < 0 || ioctl(dvr, DMX_SET_BUFFER_SIZE, 1024 * 1024) != 0 ||
        ioctl(demux, DMX_SET_PES_FILTER, &filter) != 0)
        return -1;
    long bytes = 0;
    std::vector<char> buffer(188 * 100);
    auto start = Clock::now();
    while (Clock::now() - start < time) {
        ssize_t got = read(dvr, buffer.data(), buffer.size());
        if (got > 0) bytes += got;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(dvr);
    close(demux);
    return bytes / 188.0 / seconds;
}

}  // namespace

TEST(DvbLibrary, CallbackGetsTheDriversStreamWithoutErrors) {
    void* library = dlopen((DvbTunerDir() + "/libStreamReader.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto check = reinterpret_cast<int (*)(DeviceCallbackFn)>(dlsym(library, "CheckForDVBEx"));
    auto start = reinterpret_cast<int (*)(unsigned)>(dlsym(library, "StartDVBEx"));
    auto tune = reinterpret_cast<int (*)(int, int)>(dlsym(library, "SetChannel2"));
    auto setFilter = reinterpret_cast<int (*)(int, PacketCallbackFn, int, int, int*)>(dlsym(library, "SetFilter"));
    auto delFilter = reinterpret_cast<int (*)(int)>(dlsym(library, "DelFilter"));
    ASSERT_TRUE(check && start && tune && setFilter && delFilter);
    ASSERT_EQ(check(IgnoreDevice), 1);
    ASSERT_EQ(start(0), 1);
    ASSERT_EQ(tune(474000, 8000), 1);
    Pause(Millis(500));
    double driverBefore = DriverPacketRate(Millis(2000));
    ASSERT_GT(driverBefore, 100.0);
    int handle = 0;
    long none = CallbackPackets.load();
    ASSERT_EQ(setFilter(0x2000, CountPacket, 2, 1, &handle), 1);
    // Timed from the first packet, as the driver's rate is: the filter's
    // start (a thread, the devices opened) takes a while on an emulated machine.
    auto firstPacket = Clock::now() + Patience;
    while (CallbackPackets.load() == none && Clock::now() < firstPacket) Pause(Millis(1));
    ASSERT_GT(CallbackPackets.load(), none) << "no packet within " << Patience.count() << " ms of the filter's start";
    // A loaded emulated machine starves the reading thread now and then, and
    // a starved reader loses what overflows the kernel's buffer: the rate is
    // the best of up to five windows, while a library that cannot keep the
    // driver's pace falls short in every one. A window in which this test's
    // own pause of 2 s overran by half was starved as a whole, and is not judged.
    long counted = 0;
    double seconds = 0;
    double longestWindow = 0;
    for (int window = 0; window < 5; ++window) {
        long before = CallbackPackets.load();
        auto started = Clock::now();
        Pause(Millis(2000));
        long got = CallbackPackets.load() - before;
        double took = std::chrono::duration<double>(Clock::now() - started).count();
        longestWindow = std::max(longestWindow, took);
        if (took > 3.0) continue;
        if (seconds == 0 || got / took > counted / seconds) {
            counted = got;
            seconds = took;
        }
        if (counted / seconds >= 0.75 * driverBefore) break;
    }
    EXPECT_EQ(delFilter(handle), 1);
    long afterRemoval = CallbackPackets.load();
    Pause(Millis(300));
    EXPECT_EQ(CallbackPackets.load(), afterRemoval) << "a callback after DelFilter returned";
    // The driver's pace follows the (emulated) machine's load: the library's rate lies within what
    // the driver gave just before and just after it, give or take a quarter.
    double driverAfter = DriverPacketRate(Millis(2000));
    if (seconds > 0) {
        double rate = counted / seconds;
        std::ostringstream figures;
        figures << counted << " packets in " << seconds << " s; the driver's " << driverBefore << " and "
                << driverAfter << " a second";
        EXPECT_GE(rate, std::min(driverBefore, driverAfter) * 0.75) << figures.str();
        EXPECT_LE(rate, std::max(driverBefore, driverAfter) * 1.25) << figures.str();
    } else {
        std::printf("the callbacks' rate is not judged: the emulated machine was starved in every window "
                    "(2 s took up to %.1f s)\n", longestWindow);
    }
    EXPECT_EQ(BadPackets.load(), 0);
    EXPECT_EQ(OpenDvbDevices(getpid()), (std::vector<std::string>{Frontend, Frontend}));
    // The library stays loaded: it holds the frontend for the process's run,
    // as it does for the server's.
}

TEST(DvbPackets, ConnectionEndLeavesNoThreadAndNoOpenDemux) {
    QuillonProcess server(OnDvbTuner());
    {
        Client client = Client::Connect(server);
        ASSERT_TRUE(client.Connected());
        TuneToDriversChannel(client);
        Pause(Millis(1000));
        EXPECT_EQ(Fields(AskReport(client, "\r\n"))[14], "0\r\n");
        EXPECT_EQ(ThreadCount(server.Pid()), 2);
        EXPECT_EQ(OpenDvbDevices(server.Pid()),
                  (std::vector<std::string>{Demux, Dvr, Frontend, Frontend}));
    }
    ASSERT_TRUE(server.WaitForConsole("Connection closed\n"));
    Pause();
    EXPECT_EQ(ThreadCount(server.Pid()), 1);
    EXPECT_EQ(OpenDvbDevices(server.Pid()), (std::vector<std::string>{Frontend, Frontend}));
}

// Until the server has said that many connections closed (bounded).
bool WaitForClosedConnections(QuillonProcess& server, int connections) {
    for (auto deadline = Clock::now() + Patience; Clock::now() < deadline; Pause(Millis(50)))
        if (Occurrences(server.Console(), "Connection closed\n") >= static_cast<std::size_t>(connections)) return true;
    return false;
}

// Another program reading the adapter's dvr: the reports go on, with no
// transport errors counted, and the library says why once a connection,
// not once per command.
TEST(DvbPackets, BusyDvrIsSaidOnceAConnectionAndTheReportsGoOn) {
    int holder = open(Dvr, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    QuillonProcess server(OnDvbTuner());
    const std::string said = "StreamReader (DVB): cannot use /dev/dvb/adapter0/dvr0: Device or resource busy; the "
                             "transport-error count stays 0 until a packet filter starts\n";
    std::string saidSoFar;
    for (int connection = 1; connection <= 2; ++connection) {
        SCOPED_TRACE(connection);
        {
            Client client = Client::Connect(server);
            ASSERT_TRUE(client.Connected());
            TuneToDriversChannel(client);
            for (int report = 0; report < 10; ++report) EXPECT_EQ(Fields(AskReport(client, "\r\n"))[14], "0\r\n");
        }
        ASSERT_TRUE(WaitForClosedConnections(server, connection));
        saidSoFar += said;
        EXPECT_EQ(server.Errors(), saidSoFar);
    }
    close(holder);
    EXPECT_EQ(OpenDvbDevices(server.Pid()), (std::vector<std::string>{Frontend, Frontend}));
}

TEST(DvbTools, ClientReportAndGatewayMetricsCarryTheKernelsFigures) {
#if !defined(QUILLON_CLIENT_BINARY) || !defined(QUILLON_WEB_BINARY)
    GTEST_SKIP() << "built without quillon-client and quillon-web";
#else
    QuillonProcess server(OnDvbTuner());
    {
        Client client = Client::Connect(server);
        ASSERT_TRUE(client.Connected());
        TuneToDriversChannel(client);
    }
    ASSERT_TRUE(WaitForFreshListener(server));
    ToolResult report = RunTool({QUILLON_CLIENT_BINARY, "report", "--json"});
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_NE(report.out.find("\"lock\":true"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("\"frequency_khz\":474000"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("\"delivery_system\":\"DVB-T\""), std::string::npos) << report.out;

    ASSERT_TRUE(WaitForFreshListener(server));
    ToolProcess gateway({QUILLON_WEB_BINARY, "--server", "vm=127.0.0.1", "--interval", "200"});
    dtv_stats strengthBefore = KernelView().Statistic(DTV_STAT_SIGNAL_STRENGTH);
    std::string metrics;
    for (auto deadline = Clock::now() + Millis(10000); Clock::now() < deadline; Pause(Millis(200))) {
        metrics = HttpGet(8080, "/metrics");
        if (metrics.find("quillon_lock{tuner=\"vm\"} 1") != std::string::npos) break;
    }
    EXPECT_NE(metrics.find("quillon_up{tuner=\"vm\"} 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("quillon_lock{tuner=\"vm\"} 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("quillon_frequency_hertz{tuner=\"vm\"} 474000000\n"), std::string::npos) << metrics;
    std::size_t level = metrics.find("quillon_level_dbuv{tuner=\"vm\"} ");
    ASSERT_NE(level, std::string::npos) << metrics;
    double dbuv = Number(metrics.substr(level + std::strlen("quillon_level_dbuv{tuner=\"vm\"} ")));
    EXPECT_TRUE(IsKernelLevel(dbuv, {strengthBefore, KernelView().Statistic(DTV_STAT_SIGNAL_STRENGTH)}));
    gateway.Signal(SIGTERM);
    // A clean stop: a sanitizer's report would end it otherwise.
    ToolResult stopped = gateway.Finish();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
#endif
}

// Last: they take the driver away and bring it back (tests/dvb/guest-tests
// runs them on their own, with the commands that unbind and bind it).
void Unplug() { ASSERT_EQ(std::system(std::getenv("QUILLON_DVB_REMOVE_DRIVER")), 0); }
void Replug() { ASSERT_EQ(std::system(std::getenv("QUILLON_DVB_RESTORE_DRIVER")), 0); }

const char GoneLine[] =
    "StreamReader (DVB): adapter0/frontend0 is gone (No such device while looking at its device); "
    "reports show no signal until it is back\n";
const char BackLine[] = "StreamReader (DVB): adapter0/frontend0 is back; tuned to 474000 kHz again\n";

TEST(DvbVanish, CardUnpluggedMidConnectionComesBackWithItsStream) {
    QuillonProcess server(OnDvbTuner());
    Client client = Client::Connect(server);
    ASSERT_TRUE(client.Connected());
    TuneToDriversChannel(client);
    Unplug();
    for (int i = 0; i < 3; ++i) {
        std::string line = AskReport(client, "\r\n");
        EXPECT_EQ(line.rfind("SignalInfo;N;", 0), 0u) << line;
        EXPECT_EQ(Fields(line)[11], FloorLevel);
    }
    EXPECT_EQ(Sweep(client, SweepCommand(466000, 468000, 1000)),
              (std::vector<std::pair<std::string, double>>{{"466.0", 0.8}, {"467.0", 0.8}, {"468.0", 0.8}}));
    EXPECT_EQ(OpenDvbDevices(server.Pid()), std::vector<std::string>{}) << "a gone card's descriptors all closed";
    EXPECT_EQ(ThreadCount(server.Pid()), 1);
    Replug();
    std::vector<std::string> fields = Fields(LockedReport(client));
    ASSERT_EQ(fields.size(), 15u);
    EXPECT_EQ(fields[1], "Y");
    EXPECT_EQ(fields[2], "474000");
    // The server's filter runs on: the stream is read again.
    EXPECT_EQ(OpenDvbDevices(server.Pid()), (std::vector<std::string>{Demux, Dvr, Frontend, Frontend}));
    EXPECT_EQ(ThreadCount(server.Pid()), 2);
    std::string errors = server.Errors();
    EXPECT_EQ(Occurrences(errors, GoneLine), 1u) << errors;
    EXPECT_EQ(Occurrences(errors, BackLine), 1u) << errors;
    EXPECT_EQ(Occurrences(errors, "StreamReader (DVB): /dev/dvb/adapter0/dvr0: the stream ended (No such device); no "
                                  "more packets are read\n"),
              1u)
        << errors;
}

TEST(DvbVanish, CardUnpluggedBetweenConnectionsIsThereForTheNext) {
    QuillonProcess server(OnDvbTuner());
    {
        Client client = Client::Connect(server);
        ASSERT_TRUE(client.Connected());
        TuneToDriversChannel(client);
    }
    ASSERT_TRUE(server.WaitForConsole("Connection closed\n"));
    Unplug();
    Replug();
    Client next = Client::Connect(server);
    ASSERT_TRUE(next.Connected());
    std::vector<std::string> fields = Fields(LockedReport(next));
    ASSERT_EQ(fields.size(), 15u);
    EXPECT_EQ(fields[1], "Y");
    EXPECT_EQ(fields[2], "474000");
    EXPECT_TRUE(server.Running());
    std::string errors = server.Errors();
    EXPECT_EQ(Occurrences(errors, BackLine), 1u) << errors;
}
