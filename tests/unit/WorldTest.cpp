// The simulated tuner's world on its own: the band plan, locking, the
// figures of a report, the sweep trace, IQ constellations and the packets,
// read through the program's own lookups and record readers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/SignalNames.h"
#include "commands/SignalReport.h"
#include "simtuner/PacketPump.h"
#include "simtuner/World.h"
#include "tuner/SignalInfoRecord.h"

using namespace sim;

namespace {

// Turns dBm into dBµV: -60 dBm is 48.8 dBµV, the same sum that ReportedLevel makes.
constexpr double LevelOffset = 108.8;

// The static copy lets callers keep the reference. The tests count on this device locking DVB-T,
// DVB-T2 and DVB-C, so the order of WorldDevices matters.
const SimDevice& Combo() {
    static const SimDevice device = WorldDevices()[0];
    return device;
}

// The lock cases expect this one to receive DVB-T but neither DVB-T2 nor DVB-C.
const SimDevice& Basic() {
    static const SimDevice device = WorldDevices()[1];
    return device;
}

// An unknown name marks the test as failed but still returns a multiplex, because a reference has
// to refer to something and ADD_FAILURE does not stop the caller.
const Multiplex& Channel(const std::string& name) {
    for (const Multiplex& multiplex : BandPlan())
        if (name == multiplex.channel) return multiplex;
    ADD_FAILURE() << "no channel " << name;
    return BandPlan().front();
}

// Restarting with the fixed seed before each tune keeps a test's figures independent of whatever
// ran before it.
void TuneTo(const Multiplex& multiplex, const SimDevice& device = Combo()) {
    WorldStart(device, DefaultSeed);
    WorldTune(multiplex.centreKhz, multiplex.bandwidthKhz);
}

// Holds the raw bytes and decodes them with the program's own readers, so a wrong offset or byte
// order in the world's writer shows up as a wrong figure.
struct Record {
    unsigned char bytes[SignalInfoRecordSize] = {};
    uint32_t At(int offset) const { return ReadLittleEndian32(bytes, offset); }
    // The name lookups take signed codes while the reader returns unsigned ones.
    int Code(int offset) const { return static_cast<int>(At(offset)); }
    double Figure(int offset) const { return ReadLittleEndianDouble(bytes, offset); }
};

// Each call asks the world for a new report, and successive ones may differ slightly. Keep the
// record when several fields must belong together.
Record Report() {
    Record record;
    WorldSignalInfo(record.bytes);
    return record;
}

// The tolerance is inclusive, and a NaN compares false and so fails the expectation.
bool Near(double value, double target, double tolerance) { return std::fabs(value - target) <= tolerance; }

}  // namespace

TEST(BandPlan, FitsTheProtocolAndCoversAirAndCable) {
    std::set<std::string> kinds;
    for (const Multiplex& multiplex : BandPlan()) {
        SCOPED_TRACE(multiplex.channel);
        EXPECT_GE(multiplex.centreKhz, 47000);
        // The upper edge of the channel has to fit, not just its centre.
        EXPECT_LE(multiplex.centreKhz + multiplex.bandwidthKhz / 2, 999999);  // six kHz digits
        std::string modulation = ModulationName(multiplex.modulation);
        EXPECT_TRUE(modulation == "QPSK" || modulation == "16QAM" || modulation == "64QAM" || modulation == "256QAM");
        EXPECT_GT(multiplex.snrDb, 0);
        // A channel's SNR cannot exceed its height above the noise floor.
        EXPECT_LE(multiplex.snrDb, multiplex.levelDbm - NoiseFloorDbm());
        std::string system = DeliverySystemName(multiplex.deliverySystem);
        if (system == "DVB-C") {
            EXPECT_EQ(multiplex.bandwidthKhz, 8000);
            EXPECT_TRUE(modulation == "64QAM" || modulation == "256QAM");
        } else {
            EXPECT_TRUE(system == "DVB-T" || system == "DVB-T2") << system;
            // Terrestrial entries must carry codes with real names; "?/?" and "AUTO" are what the
            // lookups return for codes they do not know.
            EXPECT_STRNE(CodeRateName(multiplex.codeRate), "?/?");
            EXPECT_STRNE(GuardIntervalName(multiplex.guardInterval), "AUTO");
        }
        // Builds keys such as "DVB-T 7 MHz QPSK", with the width cut to whole MHz. The list below
        // has to match this spelling exactly.
        kinds.insert(system + " " + std::to_string(multiplex.bandwidthKhz / 1000) + " MHz " + modulation);
    }
    for (const char* kind : {"DVB-T 7 MHz QPSK", "DVB-T 8 MHz 16QAM", "DVB-T2 8 MHz 256QAM", "DVB-C 8 MHz 64QAM",
                             "DVB-C 8 MHz 256QAM"})
        EXPECT_EQ(kinds.count(kind), 1u) << kind;
}

TEST(BandPlan, BitratesMatchTheStandardsFigures) {
    // DVB-T 8 MHz 64QAM 2/3 1/4: 19.91 Mbit/s; DVB-C 6.9 MBd 256QAM: 50.87 Mbit/s.
    EXPECT_NEAR(BitrateBitsPerSecond(Channel("UHF 27")) / 1e6, 19.91, 0.01);
    // 256QAM carries 8 bits a symbol, and Reed-Solomon coding leaves 188 of every 204 bytes: 6.9 ×
    // 8 × 188 / 204 = 50.87.
    EXPECT_NEAR(BitrateBitsPerSecond(Channel("S 26")) / 1e6, 50.87, 0.01);
    for (const Multiplex& multiplex : BandPlan()) {
        double megabits = BitrateBitsPerSecond(multiplex) / 1e6;
        EXPECT_TRUE(megabits > 3 && megabits < 52) << multiplex.channel << ": " << megabits;
    }
}

// Both sides of the range are probed: exactly LockRangeKhz above the centre still locks, and 1 kHz
// further out on the lower side does not.
TEST(Lock, NearAMultiplexTheDeviceCanReceive) {
    struct Case {
        // A reference is enough here, since Combo and Basic return statics that outlive the table.
        const SimDevice& device;
        int frequencyKhz;
        int bandwidthKhz;
        const char* locked;  // nullptr: no lock
    } cases[] = {
        {Combo(), 490000, 8000, "UHF 23"},
        {Combo(), 490000 + LockRangeKhz, 8000, "UHF 23"},
        {Combo(), 490000 - LockRangeKhz - 1, 8000, nullptr},
        {Combo(), 494000, 8000, nullptr},   // on the channel's edge
        {Combo(), 177500, 7000, "VHF 5"},
        {Combo(), 177500, 8000, nullptr},   // a terrestrial channel needs its own width
        {Combo(), 177500, 0, "VHF 5"},      // or lets the tuner find it
        {Combo(), 346000, 7000, "S 26"},    // cable finds its symbol rate at any width
        {Basic(), 522000, 8000, "UHF 27"},
        {Basic(), 490000, 8000, nullptr},   // DVB-T2
        {Basic(), 346000, 8000, nullptr},   // DVB-C
        {Combo(), 0, 8000, nullptr},
        {Combo(), -490000, 8000, nullptr},
        {Combo(), 999999, 8000, nullptr},
    };
    for (const Case& c : cases) {
        WorldStart(c.device, DefaultSeed);
        // Shows that a start clears the lock of the case before, so a lock seen below comes from
        // this tune.
        EXPECT_EQ(WorldLockedMultiplex(), nullptr);
        WorldTune(c.frequencyKhz, c.bandwidthKhz);
        const Multiplex* locked = WorldLockedMultiplex();
        std::string trace = c.device.name + " at " + std::to_string(c.frequencyKhz);
        if (c.locked == nullptr) {
            // The message is evaluated only when the expectation fails, which means locked is not
            // null, so reading its channel there is fine.
            EXPECT_EQ(locked, nullptr) << trace << " locked " << locked->channel;
        } else {
            // ASSERT rather than EXPECT, because the next line dereferences the pointer.
            ASSERT_NE(locked, nullptr) << trace;
            EXPECT_EQ(locked->channel, c.locked) << trace;
        }
    }
}

TEST(LockedReport, NamesTheMultiplexThroughTheReportsLookups) {
    TuneTo(Channel("UHF 23"));
    Record record = Report();
    EXPECT_NE(record.At(IndicatorOffset), 0u);
    EXPECT_EQ(RoundedThousands(record.At(RoundedThousandsOffset)), 490000);  // Hz, shown as kHz
    // An 8 MHz channel runs at 64/7 MHz, or 9142857 Hz. Truncation gives 9142 where rounding would
    // give 9143, so this also tells the two fields apart.
    EXPECT_EQ(TruncatedThousands(record.At(TruncatedThousandsOffset)), 9142);  // the 8 MHz OFDM rate
    EXPECT_STREQ(DeliverySystemName(record.Code(DeliverySystemOffset)), "DVB-T2");
    EXPECT_STREQ(ModulationName(record.Code(ModulationOffset)), "256QAM");
    EXPECT_STREQ(CodeRateName(record.Code(CodeRateOffset)), "2/3");
    EXPECT_STREQ(GuardIntervalName(record.Code(GuardIntervalOffset)), "19/128");

    // A cable multiplex uses the same field for its symbol rate.
    TuneTo(Channel("S 25"));
    record = Report();
    EXPECT_EQ(TruncatedThousands(record.At(TruncatedThousandsOffset)), 6900);  // kBd
    EXPECT_STREQ(DeliverySystemName(record.Code(DeliverySystemOffset)), "DVB-C");
    EXPECT_STREQ(ModulationName(record.Code(ModulationOffset)), "64QAM");
}

// The three calls take separate readings, so each is compared with the band plan, within a
// tolerance, and not with the others.
TEST(LockedReport, FiguresFollowEveryMultiplex) {
    for (const Multiplex& multiplex : BandPlan()) {
        SCOPED_TRACE(multiplex.channel);
        TuneTo(multiplex);
        Record record = Report();
        EXPECT_EQ(RoundedThousands(record.At(RoundedThousandsOffset)), multiplex.centreKhz);
        EXPECT_EQ(record.Code(DeliverySystemOffset), multiplex.deliverySystem);
        EXPECT_EQ(record.Code(ModulationOffset), multiplex.modulation);
        double snr = record.Figure(DecimalFigure1Offset);
        EXPECT_TRUE(Near(snr, multiplex.snrDb, 1.0)) << snr;
        double bitErrors = record.Figure(DecimalFigure2Offset);
        EXPECT_TRUE(bitErrors > 0 && bitErrors < 1e-3) << bitErrors;
        // Starting at -1 makes the test fail if the call leaves either value unwritten.
        int strength = -1, quality = -1;
        WorldSignal(strength, quality);
        EXPECT_TRUE(strength > 0 && strength <= 100) << strength;
        EXPECT_TRUE(quality > 0 && quality <= 100) << quality;
        int level = 0;
        float mer = 0;
        WorldSignalExEx(level, mer);
        EXPECT_TRUE(Near(level, multiplex.levelDbm, 2)) << level;
        EXPECT_TRUE(level + LevelOffset > 20 && level + LevelOffset < 80) << "dBµV " << level + LevelOffset;
        EXPECT_TRUE(Near(mer, multiplex.snrDb, 1.5)) << mer;
    }
}

TEST(LockedReport, StrongerSignalsShowMoreStrengthAndQuality) {
    int weakStrength, weakQuality, strongStrength, strongQuality;
    TuneTo(Channel("UHF 47"));  // -73 dBm, just above its threshold
    WorldSignal(weakStrength, weakQuality);
    TuneTo(Channel("UHF 35"));  // -48 dBm, 11 dB above it
    WorldSignal(strongStrength, strongQuality);
    // The gaps of 20 and 30 points ask for a clear difference, so small variations between
    // readings cannot decide the result.
    EXPECT_LT(weakStrength + 20, strongStrength);
    EXPECT_LT(weakQuality + 30, strongQuality);
}

TEST(UnlockedReport, ShowsNoiseAndTheTunedFrequency) {
    WorldStart(Combo(), DefaultSeed);
    // A valid frequency with no channel on it, so the world is tuned but has no lock.
    WorldTune(610000, 8000);  // between UHF 35 and UHF 43
    Record record = Report();
    EXPECT_EQ(record.At(IndicatorOffset), 0u);
    // The frequency is reported even without a lock, unlike the rate and the codes below.
    EXPECT_EQ(RoundedThousands(record.At(RoundedThousandsOffset)), 610000);
    EXPECT_EQ(record.At(TruncatedThousandsOffset), 0u);
    // Code 0 is the one the lookups turn into "Unknown", "?/?" or "AUTO".
    for (int offset : {DeliverySystemOffset, ModulationOffset, CodeRateOffset, GuardIntervalOffset})
        EXPECT_EQ(record.Code(offset), 0) << offset;
    EXPECT_LT(record.Figure(DecimalFigure1Offset), 3.0);
    // Half the bits wrong is what pure guessing gives. The value is fixed, and exact in binary, so
    // it can be compared for equality.
    EXPECT_EQ(record.Figure(DecimalFigure2Offset), 0.5);
    int strength, quality, level;
    float mer;
    WorldSignal(strength, quality);
    WorldSignalExEx(level, mer);
    EXPECT_EQ(quality, 0);
    EXPECT_LT(strength, 15);
    EXPECT_TRUE(Near(level, NoiseFloorDbm(), 2)) << level;
    EXPECT_LT(mer, 3.0f);
}

TEST(Sweep, ChannelShapedHumpsOverTheNoiseFloor) {
    WorldStart(Combo(), DefaultSeed);
    for (const Multiplex& multiplex : BandPlan()) {
        SCOPED_TRACE(multiplex.channel);
        // For an 8 MHz channel half is 4000, so the flat top is sampled from -3500 to +3500 kHz,
        // leaving 500 kHz at each edge for the slope.
        double half = multiplex.bandwidthKhz / 2.0;
        // Flat on top, across nearly the whole channel.
        for (double offset = -half + 500; offset <= half - 500; offset += 250)
            EXPECT_TRUE(Near(WorldRfLevel(multiplex.centreKhz + offset, 8), multiplex.levelDbm, 1.5)) << offset;
        // Down to the floor a few MHz beyond the edges, unless a neighbour is there.
        for (double offset : {-half - 3000, half + 3000}) {
            double frequency = multiplex.centreKhz + offset;
            bool neighbour = std::any_of(BandPlan().begin(), BandPlan().end(), [&](const Multiplex& other) {
                return std::fabs(other.centreKhz - frequency) < other.bandwidthKhz;
            });
            if (!neighbour) {
                EXPECT_TRUE(Near(SpectrumDbm(frequency), NoiseFloorDbm(), 1.0)) << offset;
            }
        }
    }
}

TEST(Sweep, PeaksAtEachMultiplexAndStaysInAMetersRange) {
    WorldStart(Combo(), DefaultSeed);
    // The trace is taken once and searched for every multiplex below, so all of them are judged on
    // the same readings.
    std::vector<std::pair<unsigned int, double>> trace;
    for (unsigned int frequency = 47000; frequency <= 999000; frequency += 250)
        trace.emplace_back(frequency, WorldRfLevel(frequency, 8));
    for (const auto& point : trace) {
        double dbMicrovolt = point.second + LevelOffset;
        // ASSERT stops at the first bad point; the trace has 3809 of them.
        ASSERT_TRUE(dbMicrovolt > 5 && dbMicrovolt < 100) << point.first << ": " << dbMicrovolt;
    }
    for (const Multiplex& multiplex : BandPlan()) {
        // The highest point near this channel, away from its neighbours' humps, lies in it.
        auto highest = trace.end();
        for (auto point = trace.begin(); point != trace.end(); ++point) {
            double frequency = point->first;
            // The window is wider than the channel: 12 MHz to each side for 8 MHz, where the edge
            // is at 4 MHz. A peak in the wrong place can therefore be found and fail the test.
            if (std::fabs(frequency - multiplex.centreKhz) > 1.5 * multiplex.bandwidthKhz) continue;
            // A stronger neighbour inside the window would otherwise win the search. Its channel
            // and 500 kHz beyond each edge are left out.
            bool inOther = false;
            for (const Multiplex& other : BandPlan())
                inOther |= &other != &multiplex && std::fabs(frequency - other.centreKhz) < other.bandwidthKhz / 2.0 + 500;
            if (!inOther && (highest == trace.end() || point->second > highest->second)) highest = point;
        }
        // Guards the dereferences below in case every point was skipped.
        ASSERT_NE(highest, trace.end());
        // Converting to double first keeps the difference signed for a peak below the centre.
        EXPECT_LT(std::fabs(static_cast<double>(highest->first) - multiplex.centreKhz), multiplex.bandwidthKhz / 2.0)
            << multiplex.channel;
        EXPECT_GT(highest->second, NoiseFloorDbm() + 15) << multiplex.channel;
    }
}

namespace {

// Decides each sample for the nearest point of a square constellation of
// `points` points and counts how often each point was chosen; `strays`
// counts samples more than half a cell away from their point.
std::map<std::pair<int, int>, int> Clusters(const std::vector<IqSample>& samples, int points, int& strays) {
    // Points per axis, such as 8 for 64QAM.
    int levels = static_cast<int>(std::lround(std::sqrt(points)));
    // The RMS size of a grid whose coordinates are the odd numbers: √2 for 4 points, √10 for 16,
    // √42 for 64. It links the measured power to grid units.
    double norm = std::sqrt(2.0 * (points - 1) / 3);
    double power = 0;
    for (const IqSample& sample : samples)
        power += (double(sample.First) * sample.First + double(sample.Second) * sample.Second) / samples.size();
    // The capture's own power sets the scale, so no absolute amplitude is assumed. Noise is part
    // of that power and makes the grid come out slightly small.
    double amplitude = std::sqrt(power);  // of unit mean power on the grid
    auto decide = [&](double value, bool& stray) {
        // Maps the odd coordinates to indices from 0: with 4 levels, -3 becomes 0, -1 becomes 1
        // and +3 becomes 3.
        double grid = (value / amplitude * norm + levels - 1) / 2;
        // A sample beyond the outermost point still belongs to it, so the index is clamped.
        int index = std::clamp(static_cast<int>(std::lround(grid)), 0, levels - 1);
        // Rounding alone leaves a distance of at most 0.5, so the flag is raised where the clamp
        // pulled the index back. The |= keeps a flag set by the other axis, and a sample off on
        // both counts once.
        stray |= std::fabs(grid - index) > 0.5;
        return index;
    };
    std::map<std::pair<int, int>, int> clusters;
    strays = 0;
    for (const IqSample& sample : samples) {
        bool stray = false;
        int first = decide(sample.First, stray);
        int second = decide(sample.Second, stray);
        ++clusters[{first, second}];
        strays += stray;
    }
    return clusters;
}

// The frequency is in steps of IqStepKhz, not in kHz, so callers divide the centre first.
std::vector<IqSample> Capture(int frequency, int count) {
    std::vector<IqSample> samples(count);
    WorldIqSamples(frequency, samples.data(), count);
    return samples;
}

}  // namespace

TEST(IqCapture, AQpskMultiplexShowsFourClusters) {
    const Multiplex& qpsk = Channel("VHF 5");
    TuneTo(qpsk);
    struct Quadrant {
        int count = 0;
        double sumFirst = 0, sumSecond = 0, sumSquares = 0;
    };
    std::map<int, Quadrant> quadrants;
    for (const IqSample& sample : Capture(qpsk.centreKhz / IqStepKhz, 400)) {
        // The two signs make a key from 0 to 3. A value of exactly 0 counts as negative.
        Quadrant& quadrant = quadrants[(sample.First > 0) * 2 + (sample.Second > 0)];
        ++quadrant.count;
        // Absolute values fold the four quadrants onto one, so the means are distances from the
        // axes.
        quadrant.sumFirst += std::abs(sample.First);
        quadrant.sumSecond += std::abs(sample.Second);
        quadrant.sumSquares += double(sample.First) * sample.First + double(sample.Second) * sample.Second;
    }
    ASSERT_EQ(quadrants.size(), 4u);
    for (const auto& entry : quadrants) {
        const Quadrant& quadrant = entry.second;
        // 400 samples make about 100 per quadrant, and 60 leaves room for chance.
        EXPECT_GT(quadrant.count, 60);
        // Each cluster sits on its diagonal, far from the origin compared
        // with its own spread (SNR 12 dB).
        double first = quadrant.sumFirst / quadrant.count, second = quadrant.sumSecond / quadrant.count;
        // The mean square less the squares of both means is the variance of the two axes together;
        // half of it belongs to each.
        double spreadPerAxis = std::sqrt((quadrant.sumSquares / quadrant.count - first * first - second * second) / 2);
        EXPECT_TRUE(Near(first, second, 0.1 * first)) << first << " " << second;
        // At 12 dB the distance is about 4 times the spread, since 10^(12/20) = 3.98, so 2.5
        // leaves a margin.
        EXPECT_GT(first, 2.5 * spreadPerAxis) << spreadPerAxis;
    }
}

TEST(IqCapture, EachModulationShowsItsGridOfClusters) {
    struct Case {
        const char* channel;
        int points;
    } cases[] = {{"VHF 5", 4}, {"VHF 9", 16}, {"UHF 27", 64}, {"UHF 23", 256}, {"S 26", 256}};
    for (const Case& c : cases) {
        const Multiplex& multiplex = Channel(c.channel);
        TuneTo(multiplex);
        // Twenty samples per point, 5120 for 256QAM, make it very unlikely that an evenly used
        // point is missed, which the exact cluster count below depends on.
        int count = 20 * c.points;
        int strays = 0;
        std::map<std::pair<int, int>, int> clusters = Clusters(Capture(multiplex.centreKhz / IqStepKhz, count), c.points, strays);
        EXPECT_EQ(clusters.size(), static_cast<std::size_t>(c.points)) << c.channel;
        // Nearly every sample sits inside its own cell: the noise of a good SNR.
        EXPECT_LT(strays * 100.0 / count, 1.0) << c.channel;
    }
}

TEST(IqCapture, NoiseAloneWhenUnlockedOrOutsideTheLockedChannel) {
    const Multiplex& qpsk = Channel("VHF 5");
    WorldStart(Combo(), DefaultSeed);
    // Has to be captured before TuneTo, which would give the world a lock on this very channel.
    std::vector<IqSample> unlocked = Capture(qpsk.centreKhz / IqStepKhz, 2000);
    TuneTo(qpsk);
    // Also in IqStepKhz steps, and away from the locked channel.
    std::vector<IqSample> elsewhere = Capture(4900, 2000);
    for (const std::vector<IqSample>* samples : {&unlocked, &elsewhere}) {
        // Gaussian noise: centred, and a good share close to the origin,
        // where a QPSK capture has nothing.
        double mean = 0;
        int central = 0;
        for (const IqSample& sample : *samples) {
            mean += sample.First / 2000.0;
            // Both axes must be small: a QPSK sample lies near a diagonal, well away from the
            // origin on each.
            central += std::abs(sample.First) < 1500 && std::abs(sample.Second) < 1500;
        }
        EXPECT_LT(std::fabs(mean), 300);
        EXPECT_GT(central, 200);
    }
}

TEST(Packets, ErrorShareGrowsAsTheSnrFalls) {
    double previous = 0;
    // Steps of 0.25 are exact in binary, so the loop really reaches -2. The margin is the SNR
    // above what the multiplex requires.
    for (double margin = 6; margin >= -2; margin -= 0.25) {
        double share = TransportErrorShare(margin);
        EXPECT_GE(share, previous) << margin;
        EXPECT_LE(share, 1.0);
        previous = share;
    }
    EXPECT_EQ(TransportErrorShare(4), 0.0);
    EXPECT_GT(TransportErrorShare(0.5), 0.0);
    EXPECT_EQ(TransportErrorShare(-2), 1.0);
}

TEST(Packets, PlanFollowsTheLock) {
    WorldStart(Combo(), DefaultSeed);
    // Without a lock no packets are due; this is checked before any tune.
    EXPECT_EQ(WorldPackets().packetsPerSecond, 0.0);
    for (const Multiplex& multiplex : BandPlan()) {
        TuneTo(multiplex);
        PacketPlan plan = WorldPackets();
        // A packet is 188 bytes, or 1504 bits, so 19.91 Mbit/s makes about 13,200 packets a
        // second.
        EXPECT_DOUBLE_EQ(plan.packetsPerSecond, BitrateBitsPerSecond(multiplex) / (188 * 8)) << multiplex.channel;
        EXPECT_FALSE(plan.burst);
        // A negative total means the delivery has no end, unlike the counted burst further down.
        EXPECT_LT(plan.total, 0);
        bool weak = multiplex.snrDb - RequiredSnrDb(multiplex) < 2;
        EXPECT_EQ(plan.errorShare > 0, weak) << multiplex.channel;
    }
    // The last multiplex of the loop is still locked here, so the zero rate that follows comes
    // from tuning away.
    EXPECT_GT(WorldPackets().packetsPerSecond, 0.0);
    WorldTune(0, 8000);
    EXPECT_EQ(WorldPackets().packetsPerSecond, 0.0);
}

namespace {

// Atomic because the delivery thread writes the counts while the test reads them.
std::atomic<long long> DeliveredPackets{0};
std::atomic<long long> ErrorPackets{0};

void SR_CALLBACK CountPacket(const unsigned char* packet, int) {
    ++DeliveredPackets;
    // The same bit that the program's transport-error counter tests.
    if (packet[1] & 0x80) ++ErrorPackets;
}

// Two separate stores: a packet arriving between them can stay in one count and vanish from the
// other, so tests let erroneous delivery die down first.
void ResetCounts() {
    DeliveredPackets = 0;
    ErrorPackets = 0;
}

// Waits, at most a few seconds, until `done` holds.
template <typename Condition>
bool WaitFor(Condition done) {
    // 500 waits of 10 ms make about 5 seconds. The condition is checked before each wait and again
    // at the end, so one met during the last wait still counts.
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

}  // namespace

TEST(Packets, DeliveryThreadFollowsRetunes) {
    WorldStart(Combo(), DefaultSeed);
    // The pump gets WorldPackets as a function, not a finished plan, so the retunes below take
    // effect without restarting it.
    StartPacketPump(CountPacket, WorldPackets);
    const Multiplex& weak = Channel("UHF 47");
    WorldTune(weak.centreKhz, weak.bandwidthKhz);
    // This channel sits just above its threshold, so a small share of its packets carry the error
    // bit.
    EXPECT_TRUE(WaitFor([] { return ErrorPackets >= 10; })) << ErrorPackets << " errors in " << DeliveredPackets;

    const Multiplex& strong = Channel("UHF 35");
    WorldTune(strong.centreKhz, strong.bandwidthKhz);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the batch under way ends
    ResetCounts();
    EXPECT_TRUE(WaitFor([] { return DeliveredPackets >= 10000; })) << DeliveredPackets;
    EXPECT_EQ(ErrorPackets, 0);

    // No channel here, so the rate drops to zero while the pump goes on running.
    WorldTune(610000, 8000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ResetCounts();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(DeliveredPackets, 0);
    StopPacketPump();
    EXPECT_FALSE(PacketPumpRunning());
}

TEST(Packets, ABurstOfAGivenCountEnds) {
    ResetCounts();
    // The rate of 0 does not matter for a burst. Every fourth packet is to carry the error bit, so
    // 2500 / 4 = 625 are expected.
    StartPacketPump(CountPacket, [] { return PacketPlan{0.0, true, 2500, 4, 0.0}; });
    EXPECT_TRUE(WaitFor([] { return DeliveredPackets >= 2500; }));
    StopPacketPump();
    // The wait above accepts more than 2500; this catches a burst that runs past its count.
    EXPECT_EQ(DeliveredPackets, 2500);
    EXPECT_EQ(ErrorPackets, 625);
}

namespace {

// Every figure the library hands out, in one string.
std::string AllFigures(uint32_t seed) {
    WorldStart(Combo(), seed);
    std::string figures;
    auto add = [&](double value) { figures += std::to_string(value) + " "; };
    // Two frequencies that lock and one without a channel, so the noise figures are compared too.
    // Width 0 lets the tuner find the channel's own.
    for (int frequency : {490000, 177500, 610000}) {
        WorldTune(frequency, 0);
        // Several reports for each tune, so the whole sequence has to repeat and not just its
        // first reading.
        for (int report = 0; report < 3; ++report) {
            Record record = Report();
            // The length is passed explicitly because the record contains zero bytes, which would
            // end a C string early.
            figures.append(reinterpret_cast<const char*>(record.bytes), 112);
            int strength, quality, level;
            float mer;
            WorldSignal(strength, quality);
            WorldSignalExEx(level, mer);
            for (double value : {double(strength), double(quality), double(level), double(mer)}) add(value);
        }
        for (const IqSample& sample : Capture(frequency / IqStepKhz, 20)) add(sample.First * 65536.0 + sample.Second);
        for (unsigned int point = 480000; point <= 500000; point += 1000) add(WorldRfLevel(point, 8));
    }
    return figures;
}

}  // namespace

TEST(Determinism, SameSeedSameFiguresAndOtherSeedsOthers) {
    std::string first = AllFigures(DefaultSeed);
    // The second run follows the first in the same process, so it matches only if WorldStart
    // resets everything the figures depend on.
    EXPECT_EQ(AllFigures(DefaultSeed), first);
    EXPECT_NE(AllFigures(DefaultSeed + 1), first);
}

TEST(Determinism, RepeatedReportsLookAlive) {
    TuneTo(Channel("UHF 23"));
    std::set<double> snrs;
    // No restart between reports, and the set keeps distinct values only. More than 5 of 10 must
    // differ, which leaves room for a few repeats.
    for (int report = 0; report < 10; ++report) snrs.insert(Report().Figure(DecimalFigure1Offset));
    EXPECT_GT(snrs.size(), 5u);
}
