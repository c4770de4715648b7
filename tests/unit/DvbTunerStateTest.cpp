// The DVB library's tuner object on a fake card: sweeps and the way back,
// refused tunes, a card that goes and comes back, the error ratio and the
// reports before the first Tune. The fake behaves as the kernel's DVB core
// does: a tuning is taken a little after it is handed over, and until then
// the status is 0 and the statistics are still the previous tuning's. The
// settings come from the fake's own environment, checked against the
// card's limits as on a real card.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "dvbtuner/Figures.h"
#include "dvbtuner/Log.h"
#include "dvbtuner/SignalWait.h"
#include "dvbtuner/Tuner.h"
#include "tuner/SignalInfoRecord.h"

using namespace dvb;

namespace {

using Clock = std::chrono::steady_clock;

// The card and the kernel behind it, shared by the fake's objects.
struct FakeCard {
    Clock::time_point now{};
    std::vector<std::string> environment;
    bool listed = true;
    uint32_t system = SYS_DVBT;
    bool present = true;
    uint32_t lowestKhz = 51000, highestKhz = 2150000;
    uint32_t lowestSymbolRateBd = 1000000, highestSymbolRateBd = 7000000;
    int limitsError = 0;
    std::map<uint32_t, double> channelsDbm{{474000, -34.0}};
    Micros takesTuningAfter{3000};
    // Readings caught while the driver rewrites its strength: 0 dBm.
    int tornReadings = 0;
    int statisticsError = 0;
    dtv_stats preErrors{}, preTotal{};
    bool lockedBeforeAnyTune = false;

    // What the kernel holds.
    uint32_t pendingKhz = 0;
    Clock::time_point takenAt{};
    bool tuned = false;
    uint32_t tunedKhz = 0;
    double strengthDbm = -2.5e6;  // a driver's nonsense for "nothing"
    int openFrontends = 0, looks = 0;
    int packetStarts = 0;
    bool packetsRunning = false;
    std::string packetProblem;

    bool Taken() const { return now >= takenAt; }
    bool HasSignal() const { return channelsDbm.count(tunedKhz) != 0; }
};

dtv_stats Decibels(double value) {
    dtv_stats stat{};
    stat.scale = FE_SCALE_DECIBEL;
    stat.svalue = static_cast<long long>(value * 1000);
    return stat;
}

class FakeFrontend : public FrontendDevice {
public:
    explicit FakeFrontend(FakeCard& card) : card_(card) { ++card_.openFrontends; }
    ~FakeFrontend() override { --card_.openFrontends; }

    int Tune(uint32_t frequencyKhz, uint32_t, std::string& why) override {
        if (!card_.present) return ENODEV;
        if (frequencyKhz < card_.lowestKhz || frequencyKhz > card_.highestKhz) {
            why = "Invalid argument";
            return EINVAL;
        }
        card_.pendingKhz = frequencyKhz;
        card_.takenAt = card_.now + card_.takesTuningAfter;
        card_.tuned = false;
        return 0;
    }
    int ReadStatus(uint32_t& status) override {
        if (!card_.present) return ENODEV;
        status = 0;
        if (!card_.tuned && card_.pendingKhz == 0) {
            if (card_.lockedBeforeAnyTune) status = FE_HAS_SIGNAL | FE_HAS_LOCK;
            return 0;
        }
        if (!card_.Taken()) return 0;
        card_.tuned = true;
        card_.tunedKhz = card_.pendingKhz;
        card_.strengthDbm = card_.HasSignal() ? card_.channelsDbm[card_.tunedKhz] : -2.5e6;
        if (card_.HasSignal()) status = FE_HAS_SIGNAL | FE_HAS_CARRIER | FE_HAS_VITERBI | FE_HAS_SYNC | FE_HAS_LOCK;
        return 0;
    }
    int ReadStatistics(Statistics& statistics) override {
        if (!card_.present) return ENODEV;
        if (card_.statisticsError != 0) return card_.statisticsError;
        statistics.strength = Decibels(card_.strengthDbm);
        if (card_.tornReadings > 0) {
            --card_.tornReadings;
            statistics.strength = Decibels(0.0);
        }
        statistics.cnr = Decibels(30.0);
        statistics.preErrorBits = card_.preErrors;
        statistics.preTotalBits = card_.preTotal;
        return 0;
    }
    int CheckStillThere() override { return card_.present ? 0 : ENODEV; }
    int ReadCardLimits(CardLimits& limits) override {
        if (card_.limitsError != 0) return card_.limitsError;
        limits = CardLimits{DeliveryOf(card_.system), card_.lowestKhz, card_.highestKhz, card_.lowestSymbolRateBd,
                            card_.highestSymbolRateBd};
        return 0;
    }
    int ReadParameters(Parameters& parameters) override {
        if (!card_.present) return ENODEV;
        parameters.deliverySystem = SYS_DVBT;
        parameters.modulation = QAM_64;
        parameters.frequencyHz = card_.tunedKhz * 1000;
        return 0;
    }

private:
    FakeCard& card_;
};

class FakePackets : public PacketStream {
public:
    explicit FakePackets(FakeCard& card) : card_(card) {}
    bool Start(int, int, PacketCallbackFn, std::string& problem) override {
        if (!card_.packetProblem.empty()) {
            problem = card_.packetProblem;
            return false;
        }
        ++card_.packetStarts;
        card_.packetsRunning = true;
        return true;
    }
    void Stop() override { card_.packetsRunning = false; }

private:
    FakeCard& card_;
};

class FakeMachine : public Machine {
public:
    explicit FakeMachine(FakeCard& card) : card_(card) {}
    bool ReadProcessSettings(Settings& settings) override {
        std::vector<std::string> problems;
        settings = ReadSettings(card_.environment, problems);
        for (const std::string& problem : problems) Say("%s", problem.c_str());
        return problems.empty();
    }
    std::vector<DeviceEntry> ListDevices() override {
        if (!card_.listed) return {};
        return {DeviceEntry{0, 0, card_.system, "Fake card", "adapter0/frontend0 Fake card"}};
    }
    bool IsThere(const DeviceEntry&) override {
        ++card_.looks;
        return card_.present;
    }
    std::unique_ptr<FrontendDevice> OpenFrontend(const DeviceEntry&, const Settings&, std::string& problem) override {
        if (!card_.present) {
            problem = "cannot open /dev/dvb/adapter0/frontend0: No such file or directory";
            return nullptr;
        }
        return std::make_unique<FakeFrontend>(card_);
    }
    std::unique_ptr<PacketStream> NewPacketStream() override { return std::make_unique<FakePackets>(card_); }
    Clock::time_point Now() override { return card_.now; }
    void Sleep(Micros time) override { card_.now += time; }

private:
    FakeCard& card_;
};

void SR_CALLBACK IgnorePacket(const unsigned char*, int) {}
void SR_CALLBACK IgnoreDevice(int, const char*) {}

// A started tuner on the fake card, with what it said on standard error.
struct Meter {
    FakeCard card;
    FakeMachine machine{card};
    Tuner tuner{machine};

    explicit Meter(std::vector<std::string> environment = {}) {
        card.environment = std::move(environment);
        testing::internal::CaptureStderr();
        EXPECT_EQ(tuner.Start(0), 1);
    }
    ~Meter() { testing::internal::GetCapturedStderr(); }
    std::string Said() {
        std::string said = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return said;
    }

    struct Report {
        bool locked;
        uint32_t frequencyKhz;
        int levelDbm;
        double ratio;
    };
    Report Ask() {
        int strength = 0, quality = 0, level = 0;
        float cnr = 0;
        unsigned char record[SignalInfoRecordSize] = {};
        tuner.GetSignal(&strength, &quality);
        tuner.SignalInfo(record);
        tuner.GetSignalEx(&level, &cnr);
        return Report{ReadLittleEndian32(record, IndicatorOffset) != 0, ReadLittleEndian32(record, RoundedThousandsOffset) / 1000,
                      level, ReadLittleEndianDouble(record, DecimalFigure2Offset)};
    }
    // A Tune, and the time for the card to lock.
    int Tune(uint32_t frequencyKhz) {
        int result = tuner.SetChannel(static_cast<int>(frequencyKhz), 8000);
        card.now += Millis(10);
        return result;
    }
    double Point(uint32_t frequencyKhz) {
        double level = 12345;
        tuner.MeasurePoint(frequencyKhz, 8, &level);
        return level;
    }
};

TEST(DvbTunerSweep, EachPointHasItsOwnLevelAndTheWayBackLocksAtOnce) {
    Meter meter;
    ASSERT_EQ(meter.Tune(474000), 1);
    EXPECT_TRUE(meter.Ask().locked);
    for (uint32_t khz = 466000; khz <= 482000; khz += 1000) {
        SCOPED_TRACE(khz);
        // The point after the channel must not show the channel's level,
        // which the frontend's cache holds until the new tuning is taken.
        EXPECT_EQ(meter.Point(khz), khz == 474000 ? -34.0 : LevelFloorDbm);
        EXPECT_EQ(meter.tuner.State(), TunerState::SweptAway);
    }
    Meter::Report back = meter.Ask();
    EXPECT_TRUE(back.locked) << "the first report after a sweep";
    EXPECT_EQ(back.frequencyKhz, 474000u);
    EXPECT_EQ(back.levelDbm, -34);
    EXPECT_EQ(meter.tuner.State(), TunerState::OnChannel);
    EXPECT_EQ(meter.Said(), "");
}

// The time an empty point waits, after the card took the Tune's tuning in
// tuneTakes (a Tune to nothing shows no time at all). The fake's clock
// moves by the library's own looks at the status, 250 us apart: the card's
// time is the middle between the last look without its signal and the
// first with it.
struct EmptyPointCase {
    const char* name;
    std::vector<std::string> environment;
    uint32_t tunedKhz;
    Micros tuneTakes;
    Micros emptyPointWaits;
};

void PrintTo(const EmptyPointCase& c, std::ostream* out) { *out << c.name; }

class DvbTunerEmptyPoint : public ::testing::TestWithParam<EmptyPointCase> {};

TEST_P(DvbTunerEmptyPoint, WaitsTwiceTheCardsTimeToASignalWithinTheSettleTime) {
    const EmptyPointCase& c = GetParam();
    Meter meter(c.environment);
    meter.card.takesTuningAfter = c.tuneTakes;
    meter.Tune(c.tunedKhz);
    auto start = meter.card.now;
    EXPECT_EQ(meter.Point(466000), LevelFloorDbm);
    EXPECT_EQ(meter.card.now - start, c.emptyPointWaits);
    start = meter.card.now;
    EXPECT_EQ(meter.Point(474000), -34.0);
    EXPECT_EQ(meter.card.now - start, c.tuneTakes) << "a signal is read as soon as it is there";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DvbTunerEmptyPoint,
    ::testing::Values(EmptyPointCase{"NoSignalSeenYet", {}, 330000, Micros(3000), Micros(300000)},
                      EmptyPointCase{"AfterATuneToTheChannel", {}, 474000, Micros(3000), Micros(5750)},
                      EmptyPointCase{"NeverBelowTheLeastWait", {}, 474000, Micros(250), Micros(1000)},
                      EmptyPointCase{"NeverBeyondTheSettleTime", {"STREAMREADER_DVB_SWEEP_SETTLE_MS=5"}, 474000,
                                     Micros(3000), Micros(5000)},
                      EmptyPointCase{"LeastWaitOfTheSettings", {"STREAMREADER_DVB_SWEEP_LEAST_WAIT_MS=50"}, 474000,
                                     Micros(3000), Micros(50000)},
                      EmptyPointCase{"SettleTimeBeforeTheLeastWait",
                                     {"STREAMREADER_DVB_SWEEP_LEAST_WAIT_MS=500"}, 474000, Micros(3000), Micros(300000)},
                      EmptyPointCase{"SlowCard", {}, 474000, Micros(120000), Micros(239750)}),
    [](const ::testing::TestParamInfo<EmptyPointCase>& info) { return info.param.name; });

// A Tune returns once the card locks, so that the report after it is of
// the channel, and on a channel without a signal as soon as a sweep point
// would.
TEST(DvbTunerTune, WaitsForTheLockAndGivesUpOnNothingAsASweepPointWould) {
    Meter meter;
    auto start = meter.card.now;
    ASSERT_EQ(meter.tuner.SetChannel(474000, 8000), 1);
    EXPECT_EQ(meter.card.now - start, Millis(3));
    EXPECT_TRUE(meter.Ask().locked);
    start = meter.card.now;
    ASSERT_EQ(meter.tuner.SetChannel(330000, 8000), 1);
    EXPECT_EQ(meter.card.now - start, Micros(5750));
    EXPECT_FALSE(meter.Ask().locked);
}

// A card slower than it has shown: its channel shows no level (never the
// point before's), the way back waits for the lock as long as the settle
// time allows and learns the new time, and the next sweep finds the
// channel.
TEST(DvbTunerSweep, LateTuningShowsNoLevelAndTheWayBackLearnsIt) {
    Meter meter;
    meter.card.takesTuningAfter = Millis(2);
    ASSERT_EQ(meter.Tune(474000), 1);
    meter.card.takesTuningAfter = Millis(40);
    EXPECT_EQ(meter.Point(470000), LevelFloorDbm);
    EXPECT_EQ(meter.Point(474000), LevelFloorDbm) << "tuned too late for the wait the card had shown";
    EXPECT_EQ(meter.Point(478000), LevelFloorDbm) << "the channel, taken late, is not this point's";
    EXPECT_TRUE(meter.Ask().locked) << "the way back";
    auto start = meter.card.now;
    EXPECT_EQ(meter.Point(470000), LevelFloorDbm);
    EXPECT_EQ(meter.card.now - start, Micros(79750));
    EXPECT_EQ(meter.Point(474000), -34.0);
}

// The wait rests on the last eight times the card showed: a slow tuning
// long ago no longer holds sweeps back.
TEST(DvbTunerSweep, OnlyTheRecentTimesToASignalCount) {
    SignalWait wait;
    Micros settle(300000);
    Micros least(1000);
    EXPECT_EQ(wait.Bound(least, settle), settle);
    wait.Observe(Micros(50000));
    for (int fast = 0; fast < 7; ++fast) wait.Observe(Micros(2000));
    EXPECT_EQ(wait.Bound(least, settle), Micros(100000));
    wait.Observe(Micros(2000));
    EXPECT_EQ(wait.Bound(least, settle), Micros(4000));
}

TEST(DvbTunerSweep, SettleTimeIsTheSettingsAndAStartWithABadOneFails) {
    {
        Meter meter({"STREAMREADER_DVB_SWEEP_SETTLE_MS=5"});
        auto start = meter.card.now;
        meter.Point(466000);
        EXPECT_EQ(meter.card.now - start, Millis(5));
    }
    FakeCard card;
    FakeMachine machine(card);
    Tuner tuner(machine);
    card.environment = {"STREAMREADER_DVB_SWEEP_SETTLE_MS=soon"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(tuner.Start(0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "StreamReader (DVB): STREAMREADER_DVB_SWEEP_SETTLE_MS: sweep_settle_ms \"soon\" is not a time from 0 to "
              "10000 ms\n");
    EXPECT_EQ(tuner.State(), TunerState::NotStarted);
    EXPECT_EQ(card.openFrontends, 0);
    card.environment.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(tuner.Start(7), 0) << "no such device";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "StreamReader (DVB): there is no device 7\n");
    EXPECT_EQ(tuner.Start(0), 1);
    EXPECT_EQ(tuner.Start(0), 0) << "started once";
    EXPECT_EQ(card.openFrontends, 1);
}

// Settings that do not fit the card fail the start with the frontend
// closed, all of them on one line; so does a card whose limits cannot be
// read.
struct UnfitCase {
    const char* name;
    uint32_t system;
    std::vector<std::string> environment;
    int limitsError;
    std::string said;
};

void PrintTo(const UnfitCase& c, std::ostream* out) { *out << c.name; }

class DvbTunerUnfitSettings : public ::testing::TestWithParam<UnfitCase> {};

TEST_P(DvbTunerUnfitSettings, FailTheStartNamingEach) {
    const UnfitCase& c = GetParam();
    FakeCard card;
    card.system = c.system;
    card.environment = c.environment;
    card.limitsError = c.limitsError;
    FakeMachine machine(card);
    Tuner tuner(machine);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tuner.Start(0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "StreamReader (DVB): " + c.said + "\n");
    EXPECT_EQ(tuner.State(), TunerState::NotStarted);
    EXPECT_EQ(card.openFrontends, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DvbTunerUnfitSettings,
    ::testing::Values(
        UnfitCase{"SymbolRateAboveTheCard", SYS_DVBC_ANNEX_A, {"STREAMREADER_DVB_SYMBOL_RATE_KBD=7200"}, 0,
                  "STREAMREADER_DVB_SYMBOL_RATE_KBD: symbol_rate_kbd 7200 kBd is outside the card's 1000 to 7000 kBd"},
        UnfitCase{"SatelliteSettingsOnTerrestrial", SYS_DVBT,
                  {"STREAMREADER_DVB_LNB=EXTENDED", "STREAMREADER_DVB_POLARISATION=horizontal"}, 0,
                  "STREAMREADER_DVB_LNB: lnb is a setting of satellite devices, not of a terrestrial one; "
                  "STREAMREADER_DVB_POLARISATION: polarisation is a setting of satellite devices, not of a terrestrial one"},
        UnfitCase{"LimitsUnreadable", SYS_DVBT, {}, EIO,
                  "adapter0/frontend0: reading the card's limits failed (Input/output error)"}),
    [](const ::testing::TestParamInfo<UnfitCase>& info) { return info.param.name; });

// Without any device the settings are read all the same, so that a wrong
// one is named before the server's "No devices"; with one, at the start.
TEST(DvbTunerDevices, WithoutAnyDeviceAWrongSettingIsNamedAtTheListing) {
    for (bool listed : {false, true}) {
        SCOPED_TRACE(listed);
        FakeCard card;
        card.listed = listed;
        card.environment = {"STREAMREADER_DVB_POLARIZATION=horizontal"};
        FakeMachine machine(card);
        Tuner tuner(machine);
        testing::internal::CaptureStderr();
        EXPECT_EQ(tuner.CheckForDevices(IgnoreDevice), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  listed ? "" : "StreamReader (DVB): STREAMREADER_DVB_POLARIZATION: no such setting; the closest is "
                                "STREAMREADER_DVB_POLARISATION\n");
    }
}

TEST(DvbTunerSweep, ReadingsCaughtMidRewriteAreNeverLevels) {
    Meter meter;
    meter.card.tornReadings = 1;
    EXPECT_EQ(meter.Point(474000), -34.0);
    meter.card.tornReadings = 100;
    EXPECT_EQ(meter.Point(474000), LevelFloorDbm) << "no two readings agree: no level";
    meter.card.tornReadings = 0;
    meter.card.channelsDbm[474000] = 5.0;  // beyond what a tuner measures
    EXPECT_EQ(meter.Point(474000), LevelFloorDbm);
}

TEST(DvbTunerRefusal, RefusedTuneReportsUnlockedUntilATuneSucceeds) {
    Meter meter;
    ASSERT_EQ(meter.Tune(474000), 1);
    ASSERT_TRUE(meter.Ask().locked);
    EXPECT_EQ(meter.Tune(20000), 0);
    EXPECT_EQ(meter.tuner.State(), TunerState::Refused);
    for (int report = 0; report < 3; ++report) {
        Meter::Report refused = meter.Ask();
        EXPECT_FALSE(refused.locked);
        EXPECT_EQ(refused.frequencyKhz, 20000u);
        EXPECT_EQ(refused.levelDbm, LevelFloorDbm);
    }
    // A sweep and the way back leave it refused, and say nothing again.
    meter.Point(474000);
    EXPECT_FALSE(meter.Ask().locked);
    EXPECT_EQ(meter.Tune(20000), 0);
    EXPECT_EQ(meter.Said(),
              "StreamReader (DVB): adapter0/frontend0 refused the Tune to 20000 kHz (Invalid argument); "
              "reports show no lock until a Tune succeeds\n");
    ASSERT_EQ(meter.Tune(474000), 1);
    EXPECT_TRUE(meter.Ask().locked);
    EXPECT_EQ(meter.Tune(20000), 0);
    EXPECT_NE(meter.Said(), "") << "a new refusal is said again";
}

TEST(DvbTunerRefusal, RefusedSweepPointsShowNoSignalAndAreSaidOnce) {
    Meter meter;
    EXPECT_EQ(meter.Point(20000), LevelFloorDbm);
    EXPECT_EQ(meter.Point(30000), LevelFloorDbm);
    EXPECT_EQ(meter.Said(),
              "StreamReader (DVB): adapter0/frontend0 refuses some sweep points (the first at 20000 kHz: Invalid "
              "argument); they show no signal\n");
}

TEST(DvbTunerReports, BeforeTheFirstTuneNoOtherProgramsLockIsShown) {
    Meter meter;
    meter.card.lockedBeforeAnyTune = true;
    Meter::Report report = meter.Ask();
    EXPECT_FALSE(report.locked);
    EXPECT_EQ(report.frequencyKhz, 0u);
    EXPECT_EQ(report.levelDbm, LevelFloorDbm);
    EXPECT_EQ(meter.tuner.State(), TunerState::Untuned);
}

dtv_stats Counter(uint64_t value) {
    dtv_stats stat{};
    stat.scale = FE_SCALE_COUNTER;
    stat.uvalue = value;
    return stat;
}

TEST(DvbTunerReports, ErrorRatioIsOverTheLastIntervalFromTheCounters) {
    Meter meter;
    ASSERT_EQ(meter.Tune(474000), 1);
    meter.card.preErrors = Counter(100);
    meter.card.preTotal = Counter(1000000);
    EXPECT_EQ(meter.Ask().ratio, 0.0) << "no interval yet";
    meter.card.preErrors = Counter(300);
    meter.card.preTotal = Counter(3000000);
    EXPECT_DOUBLE_EQ(meter.Ask().ratio, 1e-4);
    meter.card.preTotal = Counter(3000000);
    EXPECT_EQ(meter.Ask().ratio, 0.0) << "no bits counted meanwhile";
    // A frontend with the old counter alone gives no ratio.
    dtv_stats relative{};
    relative.scale = FE_SCALE_RELATIVE;
    relative.uvalue = 1;
    meter.card.preErrors = relative;
    meter.Ask();
    EXPECT_EQ(meter.Ask().ratio, 0.0);
}

TEST(DvbTunerReports, FailedStatisticsAreNamedOnceAndShowNoFigures) {
    Meter meter;
    ASSERT_EQ(meter.Tune(474000), 1);
    meter.card.statisticsError = EIO;
    for (int report = 0; report < 3; ++report) EXPECT_EQ(meter.Ask().levelDbm, LevelFloorDbm);
    EXPECT_EQ(meter.Said(), "StreamReader (DVB): adapter0/frontend0: reading the statistics failed (Input/output error)\n");
}

// The server asks for the filter before each command while it has none,
// and removes it at each connection's orderly close, started or not.
TEST(DvbTunerPackets, BusyDemuxIsSaidOnceAConnection) {
    Meter meter;
    meter.card.packetProblem = "cannot open /dev/dvb/adapter0/demux0: Device or resource busy";
    const std::string said = "StreamReader (DVB): cannot open /dev/dvb/adapter0/demux0: Device or resource busy; "
                             "the transport-error count stays 0 until a packet filter starts\n";
    int handle = 1;
    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection);
        for (int command = 0; command < 5; ++command) EXPECT_EQ(meter.tuner.SetFilter(IgnorePacket, &handle), 0);
        EXPECT_EQ(meter.tuner.DelFilter(handle), 0);
        EXPECT_EQ(meter.Said(), said);
    }
    meter.card.packetProblem.clear();
    EXPECT_EQ(meter.tuner.SetFilter(IgnorePacket, &handle), 1);
    EXPECT_EQ(meter.tuner.SetFilter(IgnorePacket, &handle), 0) << "one filter at a time";
    EXPECT_EQ(meter.tuner.DelFilter(handle), 1);
    EXPECT_EQ(meter.tuner.DelFilter(handle), 0);
}

struct ComeBackCase {
    const char* name;
    bool filterRegistered;
};

class DvbTunerComeBack : public ::testing::TestWithParam<ComeBackCase> {};

TEST_P(DvbTunerComeBack, CardThatGoesIsClosedAndReopenedOnTheChannel) {
    Meter meter;
    ASSERT_EQ(meter.Tune(474000), 1);
    int handle = 0;
    if (GetParam().filterRegistered) {
        ASSERT_EQ(meter.tuner.SetFilter(IgnorePacket, &handle), 1);
    }
    ASSERT_TRUE(meter.Ask().locked);
    meter.card.present = false;
    EXPECT_FALSE(meter.Ask().locked);
    EXPECT_EQ(meter.tuner.State(), TunerState::Gone);
    EXPECT_EQ(meter.card.openFrontends, 0) << "every descriptor of a gone card closes";
    EXPECT_FALSE(meter.card.packetsRunning);
    // Looked for at the next call, then not again within the second.
    for (int report = 0; report < 5; ++report) EXPECT_EQ(meter.Ask().levelDbm, LevelFloorDbm);
    EXPECT_EQ(meter.Point(474000), LevelFloorDbm);
    EXPECT_EQ(meter.card.looks, 1);
    meter.card.now += Millis(1000);
    meter.Ask();
    EXPECT_EQ(meter.card.looks, 2);
    meter.card.present = true;
    meter.card.pendingKhz = 0;
    meter.Ask();
    EXPECT_EQ(meter.card.looks, 2) << "at most once a second";
    meter.card.now += Millis(1000);
    Meter::Report back = meter.Ask();
    EXPECT_TRUE(back.locked);
    EXPECT_EQ(back.frequencyKhz, 474000u);
    EXPECT_EQ(meter.card.openFrontends, 1);
    EXPECT_EQ(meter.card.packetsRunning, GetParam().filterRegistered) << "the server's filter runs on";
    EXPECT_EQ(meter.tuner.State(), TunerState::OnChannel);
    EXPECT_EQ(meter.Said(),
              "StreamReader (DVB): adapter0/frontend0 is gone (No such device while looking at its device); "
              "reports show no signal until it is back\n"
              "StreamReader (DVB): adapter0/frontend0 is back; tuned to 474000 kHz again\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, DvbTunerComeBack,
                         ::testing::Values(ComeBackCase{"WithoutClient", false}, ComeBackCase{"WithFilterRegistered", true}),
                         [](const ::testing::TestParamInfo<ComeBackCase>& info) { return info.param.name; });

// A bounded random run: sweeps over random ranges with a random tuning
// delay and torn readings; no point above the channel and none with the
// level of the point before.
TEST(DvbTunerSweep, RandomSweepsNeverShowAnotherPointsLevel) {
    Meter meter;
    ASSERT_EQ(meter.Tune(474000), 1);
    std::srand(25);
    for (int sweep = 0; sweep < 50; ++sweep) {
        meter.card.takesTuningAfter = Millis(std::rand() % 20);
        uint32_t start = 466000 + 1000 * static_cast<uint32_t>(std::rand() % 8);
        double before = 0;
        for (uint32_t khz = start; khz <= 482000; khz += 1000) {
            meter.card.tornReadings = std::rand() % 2;
            double level = meter.Point(khz);
            EXPECT_LE(level, -34.0) << khz;
            if (khz != 474000) {
                EXPECT_EQ(level, LevelFloorDbm) << khz << " after " << before;
            }
            before = level;
        }
        EXPECT_TRUE(meter.Ask().locked);
    }
}

}  // namespace
