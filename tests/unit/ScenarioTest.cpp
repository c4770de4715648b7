// The scenario keys that reshape the simulated world: multiplex lines and
// their names, the noise floor, each device's caps and delivery systems, the
// lines the library leaves out, and the shipped example scenarios and the
// key table of the simulated tuner's README.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/SignalNames.h"
#include "commands/SignalReport.h"
#include "simtuner/Scenario.h"
#include "simtuner/World.h"
#include "tuner/SignalInfoRecord.h"

#ifndef QUILLON_SIMTUNER_DIR
#error "QUILLON_SIMTUNER_DIR must name the simulated tuner's source folder"
#endif

using namespace sim;

namespace {

// Scenario text is parsed into lines, then read into a world of devices, multiplexes and a noise
// floor, with a list of the lines that were refused. Some tests stop there and compare the result;
// others start that world, tune it and look at the lock, the signal record, the levels and the
// spectrum. The running world is shared by the whole process, so a test has to start its own
// before it tunes. This helper keeps only the problems found while reading values, not those of
// the parser.
ScenarioWorld Read(const std::string& text) { return ReadScenarioWorld(ParseScenario(text)); }

// A file that cannot be opened gives an empty string and no error, so the callers need checks that
// an empty text would fail.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The signal record as raw bytes. Fields are read by offset as 32-bit little-endian numbers, so
// the result does not depend on the byte order of the machine; the cast gives back negative
// values.
struct Record {
    unsigned char bytes[SignalInfoRecordSize] = {};
    int Code(int offset) const { return static_cast<int>(ReadLittleEndian32(bytes, offset)); }
};

// Takes a copy of the state at this moment, so it has to be called again after each WorldTune.
Record Report() {
    Record record;
    WorldSignalInfo(record.bytes);
    return record;
}

// Starts the world as the library does with a scenario; the default band
// comes back afterwards for the other tests of this process.
class ScenarioWorldTest : public ::testing::Test {
  protected:
    // GoogleTest calls this even when an ASSERT has ended the test early, so a failing test does
    // not leave its band to the next one.
    void TearDown() override { WorldUseBand(DefaultBandPlan(), DefaultNoiseFloorDbm); }
    // The device is chosen by its position in the list, not by the index written in the scenario.
    // A position past the end throws, which fails the test instead of starting a device that does
    // not exist.
    void Start(const ScenarioWorld& world, std::size_t device = 0) {
        WorldUseBand(world.plan, world.noiseFloorDbm);
        WorldStart(world.devices.at(device), DefaultSeed);
    }
};

}  // namespace

TEST(MultiplexLine, EveryNameBecomesACodeThatTheReportShowsAsTheSameText) {
    const std::vector<std::string> base = Words("500000 DVB-T 8 16QAM 2/3 1/8 -60 25");
    // Positions in the split line, counted from 0 for the frequency. Position 2 is the bandwidth,
    // which this test leaves alone.
    enum Word { System = 1, Modulation = 3, CodeRate = 4, Guard = 5 };
    struct Case {
        Word word;
        const char* name;
    } cases[] = {
        {System, "DVB-T"},   {System, "DVB-T2"},   {Modulation, "QPSK"},  {Modulation, "16QAM"},
        {Modulation, "64QAM"}, {Modulation, "256QAM"}, {CodeRate, "1/2"},    {CodeRate, "3/5"},
        {CodeRate, "2/3"},   {CodeRate, "3/4"},    {CodeRate, "4/5"},     {CodeRate, "5/6"},
        {CodeRate, "7/8"},   {Guard, "1/4"},       {Guard, "1/8"},        {Guard, "1/16"},
        {Guard, "1/32"},     {Guard, "1/128"},     {Guard, "19/128"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = base;
        // One word changes at a time and the rest stays valid, so a refusal can only come from the
        // name under test.
        words[c.word] = c.name;
        std::string line;
        for (const std::string& word : words) line += word + " ";
        Multiplex multiplex;
        std::string problem;
        ASSERT_TRUE(ReadMultiplex(line, multiplex, problem)) << line << ": " << problem;
        // The code goes back through the name function that belongs to the changed word. No code
        // number is written here: the test holds as long as the scenario reader and the reply
        // texts agree, and fails if one of them is renumbered alone.
        const char* shown = c.word == System       ? DeliverySystemName(multiplex.deliverySystem)
                            : c.word == Modulation ? ModulationName(multiplex.modulation)
                            : c.word == CodeRate   ? CodeRateName(multiplex.codeRate)
                                                   : GuardIntervalName(multiplex.guardInterval);
        EXPECT_STREQ(shown, c.name) << line;
    }
}

TEST(MultiplexLine, CableTakesDashesAndAnyTrailingWordsNameTheMultiplex) {
    Multiplex multiplex;
    std::string problem;
    // Two blanks after the frequency count as one separator. The first eight words are fixed
    // fields, and what follows them is joined into the name "S 26".
    ASSERT_TRUE(ReadMultiplex("346000  DVB-C 8 256QAM - - -46.5 38.25 S 26", multiplex, problem)) << problem;
    EXPECT_EQ(multiplex.centreKhz, 346000);
    EXPECT_EQ(multiplex.bandwidthKhz, 8000);
    EXPECT_STREQ(DeliverySystemName(multiplex.deliverySystem), "DVB-C");
    EXPECT_STREQ(ModulationName(multiplex.modulation), "256QAM");
    // The dashes must give the codes that are shown as not known, not those of a real rate or
    // guard interval.
    EXPECT_STREQ(CodeRateName(multiplex.codeRate), "?/?");
    EXPECT_STREQ(GuardIntervalName(multiplex.guardInterval), "AUTO");
    // Both numbers have an exact binary form, so they can be compared without a tolerance.
    EXPECT_EQ(multiplex.levelDbm, -46.5);
    EXPECT_EQ(multiplex.snrDb, 38.25);
    EXPECT_EQ(multiplex.channel, "S 26");
    ASSERT_TRUE(ReadMultiplex("177500 DVB-T 7 QPSK 1/2 1/4 -70 12", multiplex, problem)) << problem;
    // The same object is filled a second time, so this also shows that the earlier name "S 26"
    // does not survive a line without one.
    EXPECT_EQ(multiplex.channel, "");
}

// The limits are tried from just outside: 0 and 1000000 kHz, 4 and 9 MHz, 61 dB. Some words are
// valid only for certain systems: QPSK is accepted for DVB-T but not for cable, and 7 MHz is
// refused for cable alone. "nan" needs its own row because it compares false with both limits, so
// a plain test for too small or too large would let it through.
TEST(MultiplexLine, RefusesWhatItCannotReadAndSaysWhy) {
    struct Case {
        const char* value;
        const char* why;
    } cases[] = {
        {"", "needs FREQ_KHZ SYSTEM"},
        {"490000 DVB-T2 8 256QAM 2/3 19/128 -52", "needs FREQ_KHZ SYSTEM"},
        {"1000000 DVB-T 8 64QAM 2/3 1/4 -58 26", "frequency \"1000000\" is not 1..999999 kHz"},
        {"0 DVB-T 8 64QAM 2/3 1/4 -58 26", "frequency \"0\""},
        {"490000.5 DVB-T 8 64QAM 2/3 1/4 -58 26", "frequency \"490000.5\""},
        {"490MHz DVB-T 8 64QAM 2/3 1/4 -58 26", "frequency \"490MHz\""},
        {"490000 DVB-S 8 QPSK 2/3 1/4 -58 26", "unknown delivery system \"DVB-S\""},
        {"490000 dvb-t 8 64QAM 2/3 1/4 -58 26", "unknown delivery system \"dvb-t\""},
        {"490000 DVB-T 9 64QAM 2/3 1/4 -58 26", "bandwidth \"9\" is not 5..8 MHz (cable: 8)"},
        {"490000 DVB-T 4 64QAM 2/3 1/4 -58 26", "bandwidth \"4\""},
        {"346000 DVB-C 7 64QAM - - -46 38", "bandwidth \"7\""},
        {"490000 DVB-T 8 65QAM 2/3 1/4 -58 26", "unknown modulation \"65QAM\" for DVB-T"},
        {"346000 DVB-C 8 QPSK - - -46 38", "unknown modulation \"QPSK\" for DVB-C"},
        {"346000 DVB-C 8 64QAM 2/3 - -46 38", "cable takes \"-\" for code rate and guard"},
        {"346000 DVB-C 8 64QAM - 1/4 -46 38", "cable takes \"-\""},
        {"490000 DVB-T 8 64QAM - 1/4 -58 26", "unknown code rate \"-\""},
        {"490000 DVB-T 8 64QAM 2/3 1/64 -58 26", "unknown guard interval \"1/64\""},
        {"490000 DVB-T 8 64QAM 2/3 1/4 loud 26", "level \"loud\" is not -130..20 dBm"},
        {"490000 DVB-T 8 64QAM 2/3 1/4 -140 26", "level \"-140\""},
        {"490000 DVB-T 8 64QAM 2/3 1/4 -58 nan", "SNR \"nan\" is not 0..60 dB"},
        {"490000 DVB-T 8 64QAM 2/3 1/4 -58 61", "SNR \"61\""},
    };
    for (const Case& c : cases) {
        Multiplex multiplex;
        std::string problem;
        EXPECT_FALSE(ReadMultiplex(c.value, multiplex, problem)) << c.value;
        // Position 0 means that the message begins with the expected text, so a row may give just
        // the start of it. A message that is missing or names another field fails.
        EXPECT_EQ(problem.find(c.why), 0u) << c.value << ": " << problem;
    }
}

TEST_F(ScenarioWorldTest, AScriptedMultiplexLocksAtItsFrequencyWithItsCodesAndFigures) {
    ScenarioWorld world = Read(
        "multiplex = 474000 DVB-T2 8 256QAM 3/5 1/16 -55 28.0 K 21\n"
        "multiplex = 306000 DVB-C 8 64QAM - - -44 39 S 21\n");
    // The streamed part is evaluated only when the assertion fails, and then the list has a first
    // entry.
    ASSERT_TRUE(world.problems.empty()) << world.problems.front();
    ASSERT_EQ(world.plan.size(), 2u);
    Start(world);
    EXPECT_EQ(BandPlan().size(), 2u);

    // Both arguments are in kHz, while the scenario line gives the width in MHz.
    WorldTune(474000, 8000);
    ASSERT_NE(WorldLockedMultiplex(), nullptr);
    EXPECT_EQ(WorldLockedMultiplex()->channel, "K 21");
    Record record = Report();
    EXPECT_EQ(record.Code(IndicatorOffset), 1);
    EXPECT_EQ(RoundedThousands(ReadLittleEndian32(record.bytes, RoundedThousandsOffset)), 474000);
    EXPECT_EQ(TruncatedThousands(ReadLittleEndian32(record.bytes, TruncatedThousandsOffset)), 9142);
    EXPECT_STREQ(DeliverySystemName(record.Code(DeliverySystemOffset)), "DVB-T2");
    EXPECT_STREQ(ModulationName(record.Code(ModulationOffset)), "256QAM");
    EXPECT_STREQ(CodeRateName(record.Code(CodeRateOffset)), "3/5");
    EXPECT_STREQ(GuardIntervalName(record.Code(GuardIntervalOffset)), "1/16");
    // The scripted SNR comes back in the record as a double. Measured figures are compared with a
    // tolerance, the codes above exactly.
    EXPECT_NEAR(ReadLittleEndianDouble(record.bytes, DecimalFigure1Offset), 28.0, 1.0);
    int level = 0;
    float mer = 0;
    WorldSignalExEx(level, mer);
    EXPECT_NEAR(level, -55, 2);
    EXPECT_NEAR(SpectrumDbm(474000), -55, 0.1);
    // A transport packet has 188 bytes, or 1504 bits, so a multiplex of 30080000 bits per second
    // would bring 20000 packets each second.
    EXPECT_DOUBLE_EQ(WorldPackets().packetsPerSecond, BitrateBitsPerSecond(world.plan[0]) / (188 * 8));

    WorldTune(306000, 7000);  // cable, at any width
    ASSERT_NE(WorldLockedMultiplex(), nullptr);
    EXPECT_EQ(WorldLockedMultiplex()->channel, "S 21");
    EXPECT_STREQ(ModulationName(Report().Code(ModulationOffset)), "64QAM");

    WorldTune(490000, 8000);  // UHF 23 of the default band, which the scenario replaced
    EXPECT_EQ(WorldLockedMultiplex(), nullptr);
    EXPECT_NEAR(SpectrumDbm(490000), DefaultNoiseFloorDbm, 0.5);
}

TEST_F(ScenarioWorldTest, TheNoiseFloorMovesTheSweepFloorAndTheUnlockedLevel) {
    struct Case {
        const char* scenario;
        double floorDbm;
    } cases[] = {{"", DefaultNoiseFloorDbm}, {"noise_floor = -80\n", -80}, {"noise_floor = -104.5\n", -104.5}};
    for (const Case& c : cases) {
        ScenarioWorld world = Read(c.scenario);
        EXPECT_EQ(world.noiseFloorDbm, c.floorDbm);
        Start(world);
        WorldTune(900000, 8000);  // far from every multiplex of the default band
        double sum = 0;
        // Single readings may scatter around the floor, so the mean of 100 is tested, taken in
        // steps of 1 MHz from 900 to 999 MHz. That allows a limit of 0.5 dB, where the single
        // level below needs 2.
        for (int i = 0; i < 100; ++i) sum += WorldRfLevel(900000 + 1000 * i, 8);
        EXPECT_NEAR(sum / 100, c.floorDbm, 0.5) << c.scenario;
        int level = 0;
        float mer = 0;
        WorldSignalExEx(level, mer);
        EXPECT_NEAR(level, c.floorDbm, 2) << c.scenario;
        // Raising the floor to -80 or lowering it to -104.5 must not shift the multiplexes with
        // it: this one keeps its -52 dBm.
        EXPECT_NEAR(SpectrumDbm(490000), -52, 0.1) << "a multiplex stays where it was";
    }
}

TEST(DeviceLines, CapsAndSystemsPerDevice) {
    // Delivery systems are held as a mask with one bit each, so a device that takes several has
    // them joined with "|".
    const unsigned int dvbT = 1u << DvbT, dvbT2 = 1u << DvbT2, dvbC = 1u << DvbC;
    const std::string combo = WorldDevices()[0].name, basic = WorldDevices()[1].name;
    // A "device" line replaces the whole default list, and a device named that way starts with
    // caps 0x4000 and all systems. "caps" applies to the devices that have no line of their own.
    // "device.systems" sets the mask anew instead of adding to it: device 0 loses DVB-C when only
    // the other two are listed. "devices = none" wins even over a device that is listed.
    struct Case {
        const char* scenario;
        std::vector<SimDevice> devices;
    } cases[] = {
        {"", {{0, combo, 0x4000, AllDeliverySystems}, {1, basic, 0, dvbT}}},
        {"caps = 0\n", {{0, combo, 0, AllDeliverySystems}, {1, basic, 0, dvbT}}},
        {"device.caps = 1 0x4000\ndevice.systems = 0 DVB-T DVB-T2\n",
         {{0, combo, 0x4000, dvbT | dvbT2}, {1, basic, 0x4000, dvbT}}},
        {"device = 0 Full tuner\n", {{0, "Full tuner", 0x4000, AllDeliverySystems}}},
        {"device = 0 Full tuner\ndevice = 3 Cable box\ncaps = 0\ndevice.caps = 0 0x4000\ndevice.systems = 3 DVB-C\n",
         {{0, "Full tuner", 0x4000, AllDeliverySystems}, {3, "Cable box", 0, dvbC}}},
        // One device's caps win over "caps" wherever the lines stand.
        {"device.caps = 0 0x4001\ndevice = 0 A\ncaps = 0\n", {{0, "A", 0x4001, AllDeliverySystems}}},
        {"devices = none\ndevice = 0 A\n", {}},
    };
    for (const Case& c : cases) {
        ScenarioWorld world = Read(c.scenario);
        EXPECT_TRUE(world.problems.empty()) << c.scenario;
        // Ends the test on a wrong count, since the loop below indexes both lists by the same
        // position.
        ASSERT_EQ(world.devices.size(), c.devices.size()) << c.scenario;
        for (std::size_t i = 0; i < c.devices.size(); ++i) {
            // Position and index differ: the cable box has index 3 but stands second in the list.
            const SimDevice &got = world.devices[i], &want = c.devices[i];
            EXPECT_EQ(got.index, want.index) << c.scenario;
            EXPECT_EQ(got.name, want.name) << c.scenario;
            EXPECT_EQ(got.caps, want.caps) << c.scenario << got.name;
            EXPECT_EQ(got.deliverySystems, want.deliverySystems) << c.scenario << got.name;
        }
    }
}

TEST_F(ScenarioWorldTest, ADeviceLocksOnlyOnTheSystemsItDemodulates) {
    ScenarioWorld world = Read("device = 0 Cable box\ndevice.systems = 0 DVB-C\n");
    // The scenario has no multiplex line, so the default band stays in use and offers all three
    // systems.
    Start(world);
    WorldTune(346000, 8000);  // S 26, DVB-C
    ASSERT_NE(WorldLockedMultiplex(), nullptr);
    EXPECT_EQ(WorldLockedMultiplex()->channel, "S 26");
    // Both multiplexes are in the band and are tuned at their centre, so only the device's mask
    // can prevent the lock.
    for (int frequencyKhz : {490000, 522000}) {  // DVB-T2, DVB-T
        WorldTune(frequencyKhz, 8000);
        EXPECT_EQ(WorldLockedMultiplex(), nullptr) << frequencyKhz;
    }
}

// After "bits:" exactly 16 hex digits are the bits of a double, in upper or lower case, and
// exactly 8 those of a float, which is then widened: 3f800000 is 1.0f and becomes
// 3ff0000000000000. Any other length, or a character too many, makes the whole word unreadable,
// and the fallback of 100.0 is returned.
TEST(ScenarioNumbers, DecimalsOrBitsExactlyAndWhatIsNoNumberCountsAsNotGiven) {
    struct Case {
        const char* word;
        uint64_t bits;  // of the double read
    } cases[] = {
        {"58.8", 0x404d666666666666},
        {"-1e-3", 0xbf50624dd2f1a9fc},
        {"bits:fff8000000000000", 0xfff8000000000000},
        {"bits:7FF0000000000000", 0x7ff0000000000000},
        {"bits:3f747ae147ae1fff", 0x3f747ae147ae1fff},
        {"bits:ffc00000", 0xfff8000000000000},  // a float's NaN, widened
        {"bits:3f800000", 0x3ff0000000000000},  // 1.0f
        {"bits:ff800000", 0xfff0000000000000},  // -inf as a float
        {"bits:fff800000000000", 0x4059000000000000},  // 15 digits: not bits, no number
        {"bits:fff8000000000000x", 0x4059000000000000},
        {"bits:", 0x4059000000000000},
        {"nothing", 0x4059000000000000},
    };
    for (const Case& c : cases) {
        double value = ToNumber(c.word, 100.0);  // 100.0 has the bits 0x4059000000000000
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        // Bits are compared, not values, because a NaN is unequal even to itself and its sign and
        // payload matter here.
        EXPECT_EQ(bits, c.bits) << c.word;
    }
}

TEST(ScenarioProblems, EachUnreadableLineIsNamedAndLeftOut) {
    ScenarioWorld world;
    // Problems are found in two steps: the parser refuses lines without "=" and unknown keys, and
    // ReadScenarioWorld refuses values it cannot use. Each step has its own list, and one bad line
    // does not stop the lines after it from being read.
    Scenario scenario = ParseScenario(
        "# comments and blank lines count as lines\n"
        "\n"
        "device = 0 Tuner\n"
        "device.caps = 3 0x4000\n"
        "device.caps = 0\n"
        "device.systems = 0 DVB-S\n"
        "multiplx = 474000\n"
        "just words\n"
        "noise_floor = -85\n"
        "noise_floor = loud\n"
        "multiplex = 562000 DVB-T 8 65QAM 3/4 1/32 -81 17.9   # a typo\n"
        "multiplex = 522000 DVB-T 8 64QAM 2/3 1/4 -58 26\n");
    world = ReadScenarioWorld(scenario);
    EXPECT_EQ(scenario.problems, (std::vector<std::string>{
                                     "line 7: unknown key \"multiplx\"",
                                     "line 8: no \"=\" in \"just words\"",
                                 }));
    EXPECT_EQ(world.problems,
              (std::vector<std::string>{
                  "line 4: device.caps = 3 0x4000: needs the INDEX of a listed device and its CAPS",
                  "line 5: device.caps = 0: needs the INDEX of a listed device and its CAPS",
                  "line 6: device.systems = 0 DVB-S: needs the INDEX of a listed device and DVB-T, DVB-T2 or DVB-C",
                  "line 11: multiplex = 562000 DVB-T 8 65QAM 3/4 1/32 -81 17.9: unknown modulation \"65QAM\" for DVB-T",
                  "line 10: noise_floor = loud: needs a level of -130..-30 dBm",
              }));
    ASSERT_EQ(world.devices.size(), 1u);
    // The refused device lines leave no trace: the tuner keeps the caps and systems it would have
    // without them.
    EXPECT_EQ(world.devices[0].caps, 0x4000u);
    EXPECT_EQ(world.devices[0].deliverySystems, AllDeliverySystems);
    ASSERT_EQ(world.plan.size(), 1u);
    EXPECT_EQ(world.plan[0].centreKhz, 522000);
    EXPECT_EQ(world.noiseFloorDbm, -85) << "the last readable line counts";
}

namespace {

// The files come in no particular order, and a missing folder throws instead of giving an empty
// list. Other file types in the folder are passed over.
std::vector<std::string> ShippedScenarios() {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::directory_iterator(QUILLON_SIMTUNER_DIR "/scenarios"))
        if (entry.path().extension() == ".txt") paths.push_back(entry.path().string());
    return paths;
}

}  // namespace

TEST(ShippedScenarios, LoadWithoutProblemsAndDescribeAPlausibleBand) {
    std::vector<std::string> paths = ShippedScenarios();
    // Without a least number the loop would pass on an empty folder without having checked
    // anything.
    EXPECT_GE(paths.size(), 3u);
    for (const std::string& path : paths) {
        // Adds the file's path to each failure reported inside the loop, since the checks
        // themselves do not name it.
        SCOPED_TRACE(path);
        Scenario scenario = ParseScenario(ReadFile(path));
        ScenarioWorld world = ReadScenarioWorld(scenario);
        for (const std::string& problem : scenario.problems) ADD_FAILURE() << problem;
        for (const std::string& problem : world.problems) ADD_FAILURE() << problem;
        EXPECT_FALSE(world.devices.empty());
        for (const Multiplex& multiplex : world.plan) {
            // The upper edge counts, not just the centre: 474000 kHz with a width of 8000 reaches
            // up to 478000.
            EXPECT_LE(multiplex.centreKhz + multiplex.bandwidthKhz / 2, 999999) << multiplex.channel;
            // A signal cannot stand further above the noise than its level does above the floor:
            // at -55 dBm over a floor of -85, an SNR of up to 30 dB is possible.
            EXPECT_LE(multiplex.snrDb, multiplex.levelDbm - world.noiseFloorDbm) << multiplex.channel;
        }
    }
}

// The comparison works both ways: a key missing from the table fails, and so does a row for a key
// the library no longer reads.
TEST(ScenarioDocs, TheReadmeTableListsEveryKeyTheLibraryReads) {
    std::istringstream readme(ReadFile(QUILLON_SIMTUNER_DIR "/README.md"));
    std::set<std::string> documented;
    std::string line;
    bool inTable = false;
    std::regex key("`([a-z0-9_.]+)`");
    while (std::getline(readme, line)) {
        if (line.rfind("| Key |", 0) == 0) inTable = true;
        if (!inTable) continue;
        // The table ends at the first line that does not start with "|", so key-like words further
        // down are not collected.
        if (line.empty() || line[0] != '|') break;
        // Only the first cell is searched, because the descriptions may have words in back quotes
        // too. For "| `caps` | text" the next bar is at position 9, so 8 characters are taken from
        // position 1. A cell may name several keys.
        std::string firstCell = line.substr(1, line.find('|', 1) - 1);
        // The matches point into firstCell and the iterator keeps a pointer to the expression, so
        // both have to be named variables that outlive the loop.
        for (std::sregex_iterator match(firstCell.begin(), firstCell.end(), key), end; match != end; ++match)
            documented.insert((*match)[1]);
    }
    std::vector<std::string> keys = ScenarioKeys();
    EXPECT_EQ(documented, std::set<std::string>(keys.begin(), keys.end()));
}
