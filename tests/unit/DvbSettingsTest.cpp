// The DVB tuner library's settings: every refusal and its line, the checks
// against the card's own limits, and random environments and files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "dvbtuner/Settings.h"

using namespace dvb;

namespace {

using Lines = std::vector<std::string>;

// Settings from an environment of NAME=VALUE strings and, when one is
// given, a file that STREAMREADER_DVB_SETTINGS names; the file's path reads
// "FILE" in the problems.
struct SettingsRun {
    Settings settings;
    // The tests compare this whole list, so the order and number of problems count as well as
    // their wording.
    Lines problems;
};

// Returns the path of a new temporary file, which the caller must remove. mkstemp writes the final
// name over the X's, so the name has to be a writable array. A failure is recorded without ending
// the test; when no file could be made the path is empty.
std::string WrittenFile(const std::string& text) {
    char name[] = "/tmp/quillon-dvb-settings-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) {
        ADD_FAILURE() << "mkstemp";
        return "";
    }
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ADD_FAILURE() << "write";
    close(fd);
    return name;
}

// An empty file text means no settings file at all, so an existing but empty file cannot be tried
// through this helper. The environment is taken by value because the file's variable is added to
// it.
SettingsRun Read(Lines environment, const std::string& file = "") {
    std::string path;
    if (!file.empty()) {
        path = WrittenFile(file);
        environment.push_back("STREAMREADER_DVB_SETTINGS=" + path);
    }
    SettingsRun run;
    run.settings = ReadSettings(environment, run.problems);
    if (!path.empty()) {
        // The temporary name differs on each run, so expected lines could not be written without
        // this. The inner loop replaces every occurrence in a problem and ends because "FILE" does
        // not contain the path.
        for (std::string& problem : run.problems)
            for (std::size_t at; (at = problem.find(path)) != std::string::npos;) problem.replace(at, path.size(), "FILE");
        // The file may go only after ReadSettings has run, since that is what opens it.
        std::remove(path.c_str());
    }
    return run;
}

TEST(DvbSettings, DefaultsWithoutAnySetting) {
    // STREAMREADER lacks the _DVB_ part of the prefix, so it is passed over like PATH and not
    // reported as a misspelt setting.
    SettingsRun run = Read({"PATH=/usr/bin", "HOME=/root", "STREAMREADER=elsewhere"});
    EXPECT_EQ(run.problems, Lines{});
    // 0 is refused as a given value (SymbolRateZero below), so it is free to mean that no rate was
    // set. The card check then works with a default, 6900 kBd on cable.
    EXPECT_EQ(run.settings.symbolRateKbd, 0u);
    EXPECT_EQ(run.settings.lnb, "EXTENDED");
    EXPECT_EQ(run.settings.polarisation, Polarisation::Vertical);
    EXPECT_EQ(run.settings.satelliteNumber, -1);
    EXPECT_EQ(run.settings.sweepSettleMs, 300u);
    EXPECT_EQ(run.settings.sweepLeastWaitMs, 1u);
    EXPECT_EQ(run.settings.demux, 0);
    // Only settings that were given have an origin; for the others CheckForCard writes "the
    // default" where the variable or line would stand.
    EXPECT_TRUE(run.settings.origins.empty());
}

TEST(DvbSettings, FileWithEveryKeyAndTheEnvironmentWinning) {
    // The file mixes the forms the reader must take: a comment line, a comment after a value,
    // spaces around key and value, none around the equals sign, a blank line, a CR LF ending and a
    // last line without a newline.
    SettingsRun run = Read({"STREAMREADER_DVB_LNB=universal"},
                           "# a satellite dish\n"
                           "symbol_rate_kbd = 22000\n"
                           "  lnb=EXTENDED   \n"
                           "polarisation = horizontal  # the 10.7 GHz transponders\n"
                           "\n"
                           "satellite_number = 2\r\n"
                           "sweep_settle_ms = 0\n"
                           "demux = 1\n"
                           "sweep_least_wait_ms = 40");
    EXPECT_EQ(run.problems, Lines{});
    EXPECT_EQ(run.settings.symbolRateKbd, 22000u);
    // The name is kept as it was typed, not turned into the library's capitals.
    EXPECT_EQ(run.settings.lnb, "universal");
    EXPECT_EQ(run.settings.polarisation, Polarisation::Horizontal);
    EXPECT_EQ(run.settings.satelliteNumber, 2);
    EXPECT_EQ(run.settings.sweepSettleMs, 0u);
    EXPECT_EQ(run.settings.sweepLeastWaitMs, 40u);
    EXPECT_EQ(run.settings.demux, 1);
    EXPECT_EQ(run.settings.origins.at("lnb"), "STREAMREADER_DVB_LNB");
    EXPECT_NE(run.settings.origins.at("demux").find(" line 8"), std::string::npos);
}

// One input and the complete list of problems it must give. An empty file text means that the case
// has no file.
struct Refusal {
    const char* name;
    Lines environment;
    std::string file;
    Lines problems;
};

// GoogleTest finds this overload by the argument's type; without it a failing case would be shown
// as the raw bytes of the struct.
void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class DvbSettingRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(DvbSettingRefusals, NameTheSettingWhereItCameFromAndWhy) {
    const Refusal& c = GetParam();
    EXPECT_EQ(Read(c.environment, c.file).problems, c.problems);
}

const std::string NoLnb = "is not an LNB that libdvbv5 knows (dvbv5-zap --lnbf help lists them)";

// Numeric cases sit just outside a range where they can: 4 for positions up to 3, 10001 for times
// up to 10000. A problem starts with the variable, or with the file and line, that gave the value.
// The string with a NUL byte needs its length spelt out, 21 characters up to the equals sign and 9
// after it, or it would end at "EXT".
INSTANTIATE_TEST_SUITE_P(
    Values, DvbSettingRefusals,
    ::testing::Values(
        Refusal{"SymbolRateNotANumber", {"STREAMREADER_DVB_SYMBOL_RATE_KBD=6.9M"}, "",
                {"STREAMREADER_DVB_SYMBOL_RATE_KBD: symbol_rate_kbd \"6.9M\" is not a symbol rate from 1 to 100000 kBd"}},
        Refusal{"SymbolRateZero", {"STREAMREADER_DVB_SYMBOL_RATE_KBD=0"}, "",
                {"STREAMREADER_DVB_SYMBOL_RATE_KBD: symbol_rate_kbd \"0\" is not a symbol rate from 1 to 100000 kBd"}},
        Refusal{"SatelliteNumberTooHigh", {"STREAMREADER_DVB_SATELLITE_NUMBER=4"}, "",
                {"STREAMREADER_DVB_SATELLITE_NUMBER: satellite_number \"4\" is not a DiSEqC position from 0 to 3, or -1 for none"}},
        Refusal{"SettleTooLong", {"STREAMREADER_DVB_SWEEP_SETTLE_MS=10001"}, "",
                {"STREAMREADER_DVB_SWEEP_SETTLE_MS: sweep_settle_ms \"10001\" is not a time from 0 to 10000 ms"}},
        Refusal{"LeastWaitNotATime", {"STREAMREADER_DVB_SWEEP_LEAST_WAIT_MS=-1"}, "",
                {"STREAMREADER_DVB_SWEEP_LEAST_WAIT_MS: sweep_least_wait_ms \"-1\" is not a time from 0 to 10000 ms"}},
        Refusal{"DemuxNegative", {"STREAMREADER_DVB_DEMUX=-1"}, "",
                {"STREAMREADER_DVB_DEMUX: demux \"-1\" is not a demux number from 0 to 255"}},
        Refusal{"EmptyLnb", {"STREAMREADER_DVB_LNB="}, "", {"STREAMREADER_DVB_LNB: lnb \"\" " + NoLnb}},
        Refusal{"LnbLibdvbv5DoesNotKnow", {"STREAMREADER_DVB_LNB=BOGUS"}, "",
                {"STREAMREADER_DVB_LNB: lnb \"BOGUS\" " + NoLnb}},
        Refusal{"PolarisationInCapitals", {}, "polarisation = Vertical\n",
                {"FILE line 1: polarisation \"Vertical\" is not horizontal, vertical, left or right"}},
        Refusal{"NulByteInAVariable", {std::string("STREAMREADER_DVB_LNB=EXT\0ENDED", 30)}, "",
                {"STREAMREADER_DVB_LNB: lnb \"EXT\\x00ENDED\" " + NoLnb}}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// Names are matched with their case, so small letters in a variable are refused although they
// spell a real key. The bare prefix is a misspelling too, and LNB, the shortest name, is closest
// to it. A repeated name is refused instead of the last one winning. The file with two bad lines
// shows that reading goes on after the first problem.
INSTANTIATE_TEST_SUITE_P(
    Names, DvbSettingRefusals,
    ::testing::Values(
        Refusal{"MisspeltPolarisation", {"STREAMREADER_DVB_POLARIZATION=vertical"}, "",
                {"STREAMREADER_DVB_POLARIZATION: no such setting; the closest is STREAMREADER_DVB_POLARISATION"}},
        Refusal{"SymbolRateWithoutItsUnit", {"STREAMREADER_DVB_SYMBOL_RATE=6875"}, "",
                {"STREAMREADER_DVB_SYMBOL_RATE: no such setting; the closest is STREAMREADER_DVB_SYMBOL_RATE_KBD"}},
        Refusal{"VariableInSmallLetters", {"STREAMREADER_DVB_lnb=EXTENDED"}, "",
                {"STREAMREADER_DVB_lnb: no such setting; the closest is STREAMREADER_DVB_LNB"}},
        Refusal{"SettingsFileMisspelt", {"STREAMREADER_DVB_SETTING=dish.conf"}, "",
                {"STREAMREADER_DVB_SETTING: no such setting; the closest is STREAMREADER_DVB_SETTINGS"}},
        Refusal{"PrefixAlone", {"STREAMREADER_DVB_=1", "STREAMREADER_DVB_LNB=EXTENDED"}, "",
                {"STREAMREADER_DVB_: no such setting; the closest is STREAMREADER_DVB_LNB"}},
        Refusal{"VariableTwice", {"STREAMREADER_DVB_DEMUX=0", "STREAMREADER_DVB_DEMUX=1"}, "",
                {"STREAMREADER_DVB_DEMUX: given twice in the environment"}},
        Refusal{"UnknownKeyAndLineWithoutValue", {}, "symbolrate = 6900\njust words\n",
                {"FILE line 1: no setting is called \"symbolrate\"; the closest is symbol_rate_kbd",
                 "FILE line 2: not \"key = value\""}},
        Refusal{"KeyTwiceInTheFile", {}, "lnb = EXTENDED\n\nlnb = UNIVERSAL\n",
                {"FILE line 3: lnb again, after FILE line 1"}}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// Problems with the file as a whole name the variable; problems inside it name the line. The
// overlong line has 6 + 5000 characters against a limit of 4096, and the large file 70000 bytes
// against 65536. Control bytes in a path appear as \x0a and the like, which keeps each problem on
// one line. A line with a NUL byte is refused, yet the line after it is still checked.
INSTANTIATE_TEST_SUITE_P(
    Files, DvbSettingRefusals,
    ::testing::Values(
        Refusal{"MissingFile", {"STREAMREADER_DVB_SETTINGS=/nonexistent/dvb.conf"}, "",
                {"STREAMREADER_DVB_SETTINGS: cannot read /nonexistent/dvb.conf: No such file or directory"}},
        Refusal{"NoPath", {"STREAMREADER_DVB_SETTINGS="}, "", {"STREAMREADER_DVB_SETTINGS: names no file"}},
        Refusal{"NulByteInThePath", {std::string("STREAMREADER_DVB_SETTINGS=/etc\0/passwd", 38)}, "",
                {"STREAMREADER_DVB_SETTINGS: \"/etc\\x00/passwd\" holds a NUL byte"}},
        Refusal{"ControlBytesShownEscaped", {"STREAMREADER_DVB_SETTINGS=/none\nxistent"}, "",
                {"STREAMREADER_DVB_SETTINGS: cannot read /none\\x0axistent: No such file or directory"}},
        Refusal{"Folder", {"STREAMREADER_DVB_SETTINGS=/"}, "",
                {"STREAMREADER_DVB_SETTINGS: / is a folder, not a settings file"}},
        Refusal{"Device", {"STREAMREADER_DVB_SETTINGS=/dev/null"}, "",
                {"STREAMREADER_DVB_SETTINGS: /dev/null is not an ordinary file"}},
        Refusal{"NulByteInALine", {}, std::string("lnb = EXT\0ENDED\nsweep_settle_ms = 9x\n", 37),
                {"FILE line 1: holds a NUL byte",
                 "FILE line 2: sweep_settle_ms \"9x\" is not a time from 0 to 10000 ms"}},
        Refusal{"OverlongLine", {}, "lnb = " + std::string(5000, 'X') + "\n",
                {"FILE line 1: longer than 4096 characters"}},
        Refusal{"FileLargerThanASettingsFile", {}, std::string(70000, '\n'),
                {"STREAMREADER_DVB_SETTINGS: FILE is longer than 65536 bytes"}}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST(DvbSettings, UnreadableFileSaysWhy) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    std::string path = WrittenFile("lnb = EXTENDED\n");
    // Mode 0 takes the read permission from the owner as well, so the open fails for the user who
    // made the file.
    chmod(path.c_str(), 0);
    Lines problems;
    // Called directly because Read writes its own file and leaves no moment to change the mode in
    // between.
    ReadSettings({"STREAMREADER_DVB_SETTINGS=" + path}, problems);
    // Removing a file needs write permission on its folder, not on the file, so mode 0 does not
    // prevent it.
    std::remove(path.c_str());
    EXPECT_EQ(problems, Lines{"STREAMREADER_DVB_SETTINGS: cannot read " + path + ": Permission denied"});
}

// Settings against the device the start opens.
struct CardCase {
    const char* name;
    Lines environment;
    CardLimits card;
    // What CheckForCard must return; reading the environment itself must give no problems.
    Lines problems;
};

void PrintTo(const CardCase& c, std::ostream* out) { *out << c.name; }

class DvbSettingsForCard : public ::testing::TestWithParam<CardCase> {};

TEST_P(DvbSettingsForCard, AreOnesItUsesAndTakes) {
    const CardCase& c = GetParam();
    SettingsRun run = Read(c.environment);
    // A setting refused while reading would make the card check meaningless, so the case stops
    // here.
    ASSERT_EQ(run.problems, Lines{});
    EXPECT_EQ(CheckForCard(run.settings, c.card), c.problems);
}

// The numbers are the lowest and highest frequency in kHz, then the lowest and highest symbol rate
// in Bd. Settings give symbol rates in kBd, a thousand times coarser.
const CardLimits AnyTerrestrial{Delivery::Terrestrial, 42000, 870000, 0, 0};
const CardLimits AnyCable{Delivery::Cable, 42000, 870000, 870000, 11700000};
const CardLimits AnySatellite{Delivery::Satellite, 950000, 2150000, 1000000, 45000000};

// A setting is refused for the wrong kind of device only when it was given: the default LNB does
// not trouble a terrestrial card in NoneGiven. A default CardLimits is none of the three named
// kinds, hence "this one" in its problem.
INSTANTIATE_TEST_SUITE_P(
    Uses, DvbSettingsForCard,
    ::testing::Values(
        CardCase{"NoneGiven", {}, AnyTerrestrial, {}},
        CardCase{"EveryDeviceHasSettleAndDemux", {"STREAMREADER_DVB_SWEEP_SETTLE_MS=20", "STREAMREADER_DVB_DEMUX=1"},
                 AnyTerrestrial, {}},
        CardCase{"LnbOnCable", {"STREAMREADER_DVB_LNB=EXTENDED"}, AnyCable,
                 {"STREAMREADER_DVB_LNB: lnb is a setting of satellite devices, not of a cable one"}},
        CardCase{"SatelliteSettingsOnTerrestrial",
                 {"STREAMREADER_DVB_POLARISATION=left", "STREAMREADER_DVB_SATELLITE_NUMBER=1"}, AnyTerrestrial,
                 {"STREAMREADER_DVB_POLARISATION: polarisation is a setting of satellite devices, not of a terrestrial one",
                  "STREAMREADER_DVB_SATELLITE_NUMBER: satellite_number is a setting of satellite devices, not of a terrestrial one"}},
        CardCase{"SymbolRateOnOther", {"STREAMREADER_DVB_SYMBOL_RATE_KBD=6900"}, CardLimits{},
                 {"STREAMREADER_DVB_SYMBOL_RATE_KBD: symbol_rate_kbd is a setting of cable and satellite devices, not of this one"}},
        CardCase{"EverySatelliteSetting",
                 {"STREAMREADER_DVB_SYMBOL_RATE_KBD=22000", "STREAMREADER_DVB_LNB=UNIVERSAL",
                  "STREAMREADER_DVB_POLARISATION=horizontal", "STREAMREADER_DVB_SATELLITE_NUMBER=3"},
                 AnySatellite, {}}),
    [](const ::testing::TestParamInfo<CardCase>& info) { return info.param.name; });

// The lower symbol rate limit is rounded up, 7000500 Bd to 7001 kBd, so that the range shown holds
// only rates the card takes. Limits of 0 mean that the card names none, and 100000 kBd passes. For
// an LNB each band is checked after its conversion: 11700 to 12750 MHz less 10600 gives 1100 to
// 2150, which ends above a card's 1950. The C-band case has its oscillator above the band, so the
// subtraction runs the other way round.
INSTANTIATE_TEST_SUITE_P(
    Limits, DvbSettingsForCard,
    ::testing::Values(
        CardCase{"SymbolRateAboveTheCard", {"STREAMREADER_DVB_SYMBOL_RATE_KBD=50000"}, AnySatellite,
                 {"STREAMREADER_DVB_SYMBOL_RATE_KBD: symbol_rate_kbd 50000 kBd is outside the card's 1000 to 45000 kBd"}},
        CardCase{"SymbolRateAtTheCardsEdges", {"STREAMREADER_DVB_SYMBOL_RATE_KBD=870"}, AnyCable, {}},
        CardCase{"DefaultBelowTheCard", {}, CardLimits{Delivery::Cable, 42000, 870000, 7000500, 11700000},
                 {"the default symbol_rate_kbd 6900 kBd is outside the card's 7001 to 11700 kBd"}},
        CardCase{"CardWithoutSymbolRates", {"STREAMREADER_DVB_SYMBOL_RATE_KBD=100000"},
                 CardLimits{Delivery::Cable, 0, 0, 0, 0}, {}},
        CardCase{"LnbBandBeyondTheCard", {}, CardLimits{Delivery::Satellite, 950000, 1950000, 1000000, 45000000},
                 {"the default lnb \"EXTENDED\" puts 11700 to 12750 MHz at 1100 to 2150 MHz, outside the card's 950 to 1950 MHz"}},
        CardCase{"OldUniversalLnb", {"STREAMREADER_DVB_LNB=universal"},
                 CardLimits{Delivery::Satellite, 1100000, 2150000, 1000000, 45000000},
                 {"STREAMREADER_DVB_LNB: lnb \"universal\" puts 10800 to 11800 MHz at 1050 to 2050 MHz, outside the card's 1100 to 2150 MHz",
                  "STREAMREADER_DVB_LNB: lnb \"universal\" puts 11600 to 12700 MHz at 1000 to 2100 MHz, outside the card's 1100 to 2150 MHz"}},
        CardCase{"CBandOscillatorAboveTheBand", {"STREAMREADER_DVB_LNB=C-BAND"}, AnySatellite, {}}),
    [](const ::testing::TestParamInfo<CardCase>& info) { return info.param.name; });

TEST(DvbSettings, CardLimitsInTheKernelsUnits) {
    dvb_frontend_info satellite{};
    satellite.frequency_min = 950000;  // kHz
    satellite.frequency_max = 2150000;
    satellite.symbol_rate_min = 1000000;
    satellite.symbol_rate_max = 45000000;
    // The kernel gives satellite frequency limits in kHz and the other systems' in Hz, so the same
    // fields need the delivery system to be read rightly. Here they pass unchanged; below,
    // 174000000 Hz becomes 174000 kHz.
    CardLimits limits = CardLimitsOf(satellite, SYS_DVBS2);
    EXPECT_EQ(limits.frequencyMinKhz, 950000u);
    EXPECT_EQ(limits.frequencyMaxKhz, 2150000u);
    EXPECT_EQ(limits.symbolRateMinBd, 1000000u);
    EXPECT_EQ(limits.symbolRateMaxBd, 45000000u);
    dvb_frontend_info terrestrial{};
    terrestrial.frequency_min = 174000000;  // Hz
    terrestrial.frequency_max = 862000000;
    limits = CardLimitsOf(terrestrial, SYS_DVBT);
    EXPECT_EQ(limits.frequencyMinKhz, 174000u);
    EXPECT_EQ(limits.frequencyMaxKhz, 862000u);
}

// Random environments and files, near the real settings and far from them,
// as an operator's typing or a damaged file gives them: the reader never
// fails, and either every setting was taken or each problem names, in one
// line, the variable or the file's line it is about.
class RandomSettings {
public:
    explicit RandomSettings(uint32_t seed) : random_(seed) {}

    // Adds none to three variables. Names are drawn independently, so the same one can come twice
    // and be refused for that.
    Lines Environment() {
        Lines environment = {"PATH=/usr/bin"};
        for (int count = Pick(4); count > 0; --count) environment.push_back(Name(true) + "=" + Text());
        return environment;
    }

    // Writes up to seven lines: a setting, bare text, a comment, or a setting with a comment after
    // it. The result can be empty, and Read then uses no file.
    std::string File() {
        std::string file;
        for (int count = Pick(8); count > 0; --count) {
            switch (Pick(4)) {
                case 0: file += Name(false) + " = " + Text(); break;
                case 1: file += Text(); break;
                case 2: file += "# " + Text(); break;
                default: file += Name(false) + "=" + Text() + " # x"; break;
            }
            file += Pick(6) == 0 ? "\r\n" : "\n";
        }
        return file;
    }

private:
    // Gives 0 to below - 1; below must be greater than 0, as it is the divisor.
    int Pick(int below) { return static_cast<int>(random_() % static_cast<uint32_t>(below)); }

    // A setting's name, now and then with one letter changed.
    std::string Name(bool variable) {
        static const char* const Keys[] = {"symbol_rate_kbd", "lnb", "polarisation", "satellite_number",
                                           "sweep_settle_ms", "sweep_least_wait_ms", "demux", "settings"};
        // The last key, "settings", names the file itself and is drawn for variables only.
        std::string key = Keys[Pick(variable ? 8 : 7)];
        // The new letter can be the same as the old one, so slightly fewer than a quarter of the
        // names are really misspelt.
        if (Pick(4) == 0) key[Pick(static_cast<int>(key.size()))] = static_cast<char>('a' + Pick(26));
        if (!variable) return key;
        std::string name = "STREAMREADER_DVB_";
        // toupper is defined for unsigned char values and EOF only, hence the inner cast.
        // Underscores stay as they are.
        for (char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return name;
    }

    // Four times in five a word from the list, which holds good values, values just past a limit
    // such as 100001, and a number too long for 64 bits. Otherwise up to eleven bytes of any
    // value, newlines and NUL among them, so one text can break a file's line in two.
    std::string Text() {
        static const char* const Words[] = {"", "0", "1", "-1", "3", "4", "300", "10000", "27500", "100001",
                                            "99999999999999999999999", "EXTENDED", "universal", "BOGUS", "horizontal",
                                            "vertical", "diagonal", "/nonexistent", "/", "/dev/null", " = ", "#"};
        if (Pick(5) != 0) return Words[Pick(sizeof Words / sizeof Words[0])];
        std::string bytes;
        for (int count = Pick(12); count > 0; --count) bytes += static_cast<char>(Pick(256));
        return bytes;
    }

    std::mt19937 random_;
};

TEST(DvbSettings, RandomEnvironmentsAndFilesStartOrNameTheSetting) {
    const uint32_t seed = 20261219;
    RandomSettings random(seed);
    const int rounds = 3000;
    int started = 0;
    for (int round = 0; round < rounds; ++round) {
        Lines environment = random.Environment();
        // Odd rounds have no file, so that the environment is also tried alone.
        std::string file = round % 2 == 0 ? random.File() : "";
        SettingsRun run = Read(environment, file);
        // Adds seed and round to any failure below, which is enough to find the failing input
        // again.
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
        for (const std::string& problem : run.problems) {
            // rfind with position 0 can match only at the start, so this is a prefix test.
            ASSERT_TRUE(problem.rfind("STREAMREADER_DVB_", 0) == 0 || problem.rfind("FILE line ", 0) == 0) << problem;
            // The length of 3 puts the NUL byte into the searched set; a plain literal would end
            // before it.
            ASSERT_EQ(problem.find_first_of(std::string("\n\r\0", 3)), std::string::npos) << "one line: " << problem;
        }
        // The values are looked at only when nothing was refused.
        if (!run.problems.empty()) continue;
        ++started;
        const Settings& settings = run.settings;
        // There is no lower bound to check, since 0 stands for a rate that was not given.
        EXPECT_LE(settings.symbolRateKbd, 100000u);
        EXPECT_GE(settings.satelliteNumber, -1);
        EXPECT_LE(settings.satelliteNumber, 3);
        EXPECT_LE(settings.sweepSettleMs, 10000u);
        EXPECT_LE(settings.sweepLeastWaitMs, 10000u);
        EXPECT_GE(settings.demux, 0);
        for (const std::string& entry : environment) {
            // Passes over PATH and the variable that names the settings file, which is not itself
            // a setting with an origin.
            if (entry.rfind("STREAMREADER_DVB_", 0) != 0 || entry.rfind("STREAMREADER_DVB_SETTINGS=", 0) == 0) continue;
            // 17 is the length of "STREAMREADER_DVB_". In "STREAMREADER_DVB_LNB=1" the equals sign
            // is at 20, so 3 characters are taken, "LNB". The first equals sign is the right one,
            // as a value may hold more of them.
            std::string key = entry.substr(17, entry.find('=') - 17);
            for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // A misspelt variable that slipped through without a problem would be missing from the
            // origins and show up here.
            EXPECT_EQ(settings.origins.count(key), 1u) << entry << " taken, but as no setting";
        }
        CardLimits card{Delivery::Cable, 42000, 870000, 1000000, 7000000};
        std::vector<std::string> unfit = CheckForCard(settings, card);
        // The rate the card would really be given, with the default filled in when none was set.
        uint32_t rateKbd = SymbolRateKbdOn(settings, Delivery::Cable);
        // Checked in one direction only: a card without complaints must get a rate in its 1000 to
        // 7000 kBd, but a complaint may be about another setting, such as an LNB on cable.
        if (unfit.empty()) {
            EXPECT_TRUE(rateKbd >= 1000 && rateKbd <= 7000) << rateKbd;
        }
    }
    // Both outcomes, many times each: the cases reach past the first check.
    EXPECT_GT(started, rounds / 20) << started;
    // With 3000 rounds the limit is 150, so more than 150 rounds must be refused and more than 150
    // accepted.
    EXPECT_GT(rounds - started, rounds / 20) << started;
}

}  // namespace
