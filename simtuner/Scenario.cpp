/*
 * Reads a text of "key = value" lines into a Scenario and builds from it the devices, band plan
 * and noise floor of a simulated world. ParseScenario keeps the entries in file order with their
 * line numbers, and the lookups search that list, so a later line can override an earlier one.
 * ReadScenarioWorld then interprets the entries that describe the world. A bad line does not stop
 * the reading: it is left out and described in a list of problems, one in the Scenario for syntax
 * and one in the ScenarioWorld for values.
 */
#include "simtuner/Scenario.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace sim {

namespace {

// Every key the library reads; README.md in this folder describes each.
const char* const Keys[] = {
    "log",
    "devices", "device", "device.caps", "device.systems", "caps", "check.result", "start.result",
    "seed", "multiplex", "noise_floor",
    "setfilter.fail", "setfilter.handle",
    "packets.count", "packets.rate", "packets.error_every", "packets.error_share",
    "getsignal", "getsignal.writes",
    "signalinfo", "signalinfo.indicator", "signalinfo.rounded", "signalinfo.truncated", "signalinfo.delivery",
    "signalinfo.modulation", "signalinfo.coderate", "signalinfo.guard", "signalinfo.figure1", "signalinfo.figure2",
    "exex", "exex.level", "exex.extended",
    "setchannel.result",
    "iqrange", "iqrange.result", "iqscan.result", "iqscan.samples", "iqscan.written",
    "rfscan.level", "rfscan.unwritten",
};

// The names a multiplex line uses, as the signal report shows them, and
// the record codes behind them.
struct NamedCode {
    const char* name;
    int code;
};
// SetDeviceSystems uses these codes as bit positions in an unsigned int, so each must stay below
// the width of that type.
const NamedCode DeliverySystemCodes[] = {{"DVB-T", DvbT}, {"DVB-T2", DvbT2}, {"DVB-C", DvbC}};
const NamedCode ModulationCodes[] = {{"QPSK", Qpsk}, {"16QAM", Qam16}, {"64QAM", Qam64}, {"256QAM", Qam256}};
const NamedCode CodeRateCodes[] = {{"1/2", Rate1_2}, {"3/5", Rate3_5}, {"2/3", Rate2_3}, {"3/4", Rate3_4},
                                   {"4/5", Rate4_5}, {"5/6", Rate5_6}, {"7/8", Rate7_8}};
const NamedCode GuardCodes[] = {{"1/4", Guard1_4},   {"1/8", Guard1_8},     {"1/16", Guard1_16},
                                {"1/32", Guard1_32}, {"1/128", Guard1_128}, {"19/128", Guard19_128}};
// Cable has neither a code rate nor a guard interval.
const char* const NoneWord = "-";

// Given to devices that come from "device" lines, and used when the value of "caps" does not start
// with a number.
constexpr unsigned int DefaultCaps = 0x4000;

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    // The search from the end cannot fail here, because a non-blank character was found above. For
    // " a b " it gives positions 1 and 3, hence three characters, "a b"; blanks inside stay.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

Scenario LoadScenario() {
    const char* path = std::getenv(ScenarioVariable);
    // An unset variable and an empty one both mean an empty scenario, without a problem noted.
    if (path == nullptr || *path == '\0') return Scenario{};
    std::ifstream file(path);
    if (!file) {
        Scenario scenario;
        scenario.problems.push_back(std::string("cannot read ") + path + ": the simulated world alone answers");
        return scenario;
    }
    std::stringstream text;
    // An empty file makes this insertion set the stream's fail bit, but the string stays empty and
    // parses to a scenario without entries.
    text << file.rdbuf();
    return ParseScenario(text.str());
}

// Returns false in every case, so that a reader can record the reason and give up in one return
// statement.
bool Fail(std::string& problem, const std::string& why) {
    problem = why;
    return false;
}

std::string Quoted(const std::string& word) { return "\"" + word + "\""; }

// Looks a name up by exact, case-sensitive comparison. On a miss `code` keeps its old value, so
// the caller must test the result before using it.
template <std::size_t N>
bool CodeNamed(const NamedCode (&codes)[N], const std::string& name, int& code) {
    for (const NamedCode& entry : codes) {
        if (name != entry.name) continue;
        code = entry.code;
        return true;
    }
    return false;
}

// A whole word that is a number within [low, high] (and whole, if asked).
bool ReadFigure(const std::string& word, double low, double high, bool whole, double& value) {
    // strtod leaves `end` at the first character it could not use: at the start when there is no
    // number, before the x in "8x". Both are refused, as are infinities and NaN, which strtod
    // accepts as words.
    char* end = nullptr;
    value = std::strtod(word.c_str(), &end);
    if (end == word.c_str() || *end != '\0' || !std::isfinite(value)) return false;
    return value >= low && value <= high && (!whole || value == std::floor(value));
}

// Needs at least six words and the delivery system already set, both of which ReadMultiplex sees
// to. Cable must write "-" in both places, so that the later words keep their positions.
bool ReadCodeRateAndGuard(const std::vector<std::string>& words, Multiplex& multiplex, std::string& problem) {
    if (multiplex.deliverySystem == DvbC) {
        multiplex.codeRate = NoCodeRate;
        multiplex.guardInterval = NoGuard;
        if (words[4] != NoneWord || words[5] != NoneWord)
            return Fail(problem, "cable takes \"-\" for code rate and guard");
        return true;
    }
    if (!CodeNamed(CodeRateCodes, words[4], multiplex.codeRate))
        return Fail(problem, "unknown code rate " + Quoted(words[4]));
    if (!CodeNamed(GuardCodes, words[5], multiplex.guardInterval))
        return Fail(problem, "unknown guard interval " + Quoted(words[5]));
    return true;
}

std::string Problem(const ScenarioEntry& entry, const std::string& why) {
    return "line " + std::to_string(entry.line) + ": " + entry.key + " = " + entry.value + ": " + why;
}

// Returns a pointer into the vector, valid only while no device is added or removed. The upper
// limit of 1e9 keeps the conversion to int in range; when an index is listed twice, the first
// device is the one found.
SimDevice* DeviceIndexed(std::vector<SimDevice>& devices, const std::string& word) {
    double index = 0;
    if (!ReadFigure(word, 0, 1e9, true, index)) return nullptr;
    for (SimDevice& device : devices)
        if (device.index == static_cast<int>(index)) return &device;
    return nullptr;
}

// Devices from "device = INDEX NAME" lines ("devices = none" for none), the
// world's devices otherwise; "caps" then sets every device's caps.
std::vector<SimDevice> ListedDevices(const Scenario& scenario) {
    // Tested first, so "none" wins over any "device" lines in the same scenario.
    if (scenario.Says("devices", "none")) return {};
    std::vector<SimDevice> devices;
    for (const std::string& line : scenario.All("device")) {
        // Only the first space separates, so "2 My Tuner" gives index 2 and the name "My Tuner".
        // Without a space the whole line is the index and the name is empty.
        std::size_t blank = line.find(' ');
        devices.push_back({static_cast<int>(ToInteger(line.substr(0, blank), 0)),
                           blank == std::string::npos ? "" : line.substr(blank + 1), DefaultCaps,
                           AllDeliverySystems});
    }
    if (devices.empty()) devices = WorldDevices();
    // The test for the key matters: without it the fallback would overwrite the caps that the
    // world's own devices come with.
    if (scenario.Has("caps"))
        for (SimDevice& device : devices)
            device.caps = static_cast<unsigned int>(scenario.Integer("caps", DefaultCaps));
    return devices;
}

// "device.caps = INDEX CAPS": one device's caps, over "caps".
void SetDeviceCaps(const Scenario& scenario, ScenarioWorld& world) {
    for (const ScenarioEntry& entry : scenario.Entries("device.caps")) {
        std::vector<std::string> words = Words(entry.value);
        SimDevice* device = words.size() == 2 ? DeviceIndexed(world.devices, words[0]) : nullptr;
        char* end = nullptr;
        // Base 0 takes decimal, octal with a leading 0, and hexadecimal with 0x, so "0x10" and
        // "16" are the same caps.
        unsigned long caps = words.size() == 2 ? std::strtoul(words[1].c_str(), &end, 0) : 0;
        // With a wrong number of words `device` is null, and the test ends there before words[1]
        // is touched.
        if (device == nullptr || end == nullptr || end == words[1].c_str() || *end != '\0') {
            world.problems.push_back(Problem(entry, "needs the INDEX of a listed device and its CAPS"));
            continue;
        }
        device->caps = static_cast<unsigned int>(caps);
    }
}

// "device.systems = INDEX SYSTEM...": the delivery systems one device demodulates.
void SetDeviceSystems(const Scenario& scenario, ScenarioWorld& world) {
    for (const ScenarioEntry& entry : scenario.Entries("device.systems")) {
        std::vector<std::string> words = Words(entry.value);
        SimDevice* device = words.size() >= 2 ? DeviceIndexed(world.devices, words[0]) : nullptr;
        unsigned int systems = 0;
        bool known = device != nullptr;
        // Stops at the first unknown name. One bad name refuses the whole line, and the device
        // keeps the systems it had.
        for (std::size_t i = 1; known && i < words.size(); ++i) {
            int code = 0;
            known = CodeNamed(DeliverySystemCodes, words[i], code);
            // Also runs once for an unknown name, with code still 0, but the set is then thrown
            // away below.
            systems |= 1u << code;
        }
        if (!known) {
            world.problems.push_back(Problem(entry, "needs the INDEX of a listed device and DVB-T, DVB-T2 or DVB-C"));
            continue;
        }
        device->deliverySystems = systems;
    }
}

// Any "multiplex" line replaces the default band plan.
void ReadBandPlan(const Scenario& scenario, ScenarioWorld& world) {
    std::vector<ScenarioEntry> entries = scenario.Entries("multiplex");
    // The default plan depends on there being no "multiplex" lines, not on how many were good: if
    // every line is refused, the plan stays empty.
    if (entries.empty()) {
        world.plan = DefaultBandPlan();
        return;
    }
    for (const ScenarioEntry& entry : entries) {
        // A fresh record for each line, because ReadMultiplex may have filled some fields before
        // it refuses a line.
        Multiplex multiplex{};
        std::string why;
        if (ReadMultiplex(entry.value, multiplex, why)) {
            world.plan.push_back(multiplex);
        } else {
            world.problems.push_back(Problem(entry, why));
        }
    }
}

void ReadNoiseFloor(const Scenario& scenario, ScenarioWorld& world) {
    for (const ScenarioEntry& entry : scenario.Entries("noise_floor")) {
        double level = 0;
        if (ReadFigure(entry.value, -130, -30, false, level)) {
            // The last valid line decides; a refused one leaves the level as it was.
            world.noiseFloorDbm = level;
        } else {
            world.problems.push_back(Problem(entry, "needs a level of -130..-30 dBm"));
        }
    }
}

}  // namespace

// Loaded at the first call and kept until the process ends, so later changes to the file or the
// environment variable have no effect. The language makes this initialization happen once even
// when several threads call at the same time.
const Scenario& CurrentScenario() {
    static const Scenario scenario = LoadScenario();
    return scenario;
}

Scenario ParseScenario(const std::string& text) {
    Scenario scenario;
    std::istringstream lines(text);
    std::string line;
    // Blank and comment lines are counted too, so the number matches what an editor shows.
    for (int number = 1; std::getline(lines, line); ++number) {
        // Without a "#" find returns npos and substr keeps the whole line. The cut is made before
        // anything else is looked at, so a value cannot contain "#".
        line = Trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        std::size_t equals = line.find('=');
        std::string key = Trim(line.substr(0, equals));
        if (equals == std::string::npos) {
            scenario.problems.push_back("line " + std::to_string(number) + ": no \"=\" in " + Quoted(line));
        } else if (!IsScenarioKey(key)) {
            scenario.problems.push_back("line " + std::to_string(number) + ": unknown key " + Quoted(key));
        } else {
            // Only the first "=" separates: "log = a=b" gives the key "log" and the value "a=b".
            // An empty value is kept as an entry.
            scenario.entries.push_back({key, Trim(line.substr(equals + 1)), number});
        }
    }
    return scenario;
}

bool IsScenarioKey(const std::string& key) {
    for (const char* known : Keys)
        if (key == known) return true;
    return false;
}

std::vector<std::string> ScenarioKeys() { return std::vector<std::string>(std::begin(Keys), std::end(Keys)); }

bool Scenario::Has(const std::string& key) const {
    for (const auto& entry : entries)
        if (entry.key == key) return true;
    return false;
}

// Runs through all entries so that the last one with the key wins. An entry with an empty value
// still replaces the fallback.
std::string Scenario::Text(const std::string& key, const std::string& fallback) const {
    std::string value = fallback;
    for (const auto& entry : entries)
        if (entry.key == key) value = entry.value;
    return value;
}

// The fallback serves two cases: the key is absent, or its last value does not start with a
// number.
long long Scenario::Integer(const std::string& key, long long fallback) const {
    return Has(key) ? ToInteger(Text(key), fallback) : fallback;
}

double Scenario::Number(const std::string& key, double fallback) const {
    return Has(key) ? ToNumber(Text(key), fallback) : fallback;
}

std::vector<std::string> Scenario::All(const std::string& key) const {
    std::vector<std::string> values;
    for (const auto& entry : entries)
        if (entry.key == key) values.push_back(entry.value);
    return values;
}

std::vector<ScenarioEntry> Scenario::Entries(const std::string& key) const {
    std::vector<ScenarioEntry> found;
    for (const auto& entry : entries)
        if (entry.key == key) found.push_back(entry);
    return found;
}

std::vector<std::string> Words(const std::string& value) {
    std::istringstream stream(value);
    std::vector<std::string> words;
    std::string word;
    while (stream >> word) words.push_back(word);
    return words;
}

// Reads as much of the word as is a number: "12ab" gives 12 and "0x1F" gives 31, while "ab" gives
// the fallback. Values out of range become the largest or smallest long long.
long long ToInteger(const std::string& word, long long fallback) {
    char* end = nullptr;
    long long value = std::strtoll(word.c_str(), &end, 0);
    return end == word.c_str() ? fallback : value;
}

namespace {

// "bits:" and 16 hex digits give a double by its bits, 8 a float (widened
// exactly): any NaN with its sign, or a value one unit off a decimal, which
// no decimal text gives alike on every C library.
bool ReadBits(const std::string& word, double& value) {
    const std::string prefix = "bits:";
    if (word.compare(0, prefix.size(), prefix) != 0) return false;
    std::string digits = word.substr(prefix.size());
    // strtoull would also accept blanks, a sign or a 0x prefix, so the digits are checked first.
    // An empty string passes this test and is refused by the length test below.
    bool hex = digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (!hex || (digits.size() != 16 && digits.size() != 8)) return false;
    uint64_t bits = std::strtoull(digits.c_str(), nullptr, 16);
    if (digits.size() == 16) {
        std::memcpy(&value, &bits, sizeof value);
    } else {
        // Eight digits must go through a float: "bits:3F800000" is the float 1.0 and becomes the
        // double 1.0, whereas the same bits copied straight into a double would give a tiny
        // number.
        uint32_t floatBits = static_cast<uint32_t>(bits);
        float single;
        std::memcpy(&single, &floatBits, sizeof single);
        value = single;
    }
    return true;
}

}  // namespace

double ToNumber(const std::string& word, double fallback) {
    double exact;
    // Tried before strtod, which finds no number in "bits:" and would lead to the fallback.
    // `exact` is read only when ReadBits has set it.
    if (ReadBits(word, exact)) return exact;
    char* end = nullptr;
    double value = std::strtod(word.c_str(), &end);
    return end == word.c_str() ? fallback : value;
}

// Reads one multiplex from eight words and an optional channel name. The delivery system is read
// early because it decides which bandwidths, modulations, code rates and guards are allowed. On
// false, `problem` holds the reason and `multiplex` may be partly filled.
bool ReadMultiplex(const std::string& value, Multiplex& multiplex, std::string& problem) {
    std::vector<std::string> words = Words(value);
    if (words.size() < 8)
        return Fail(problem, "needs FREQ_KHZ SYSTEM BANDWIDTH_MHZ MODULATION CODERATE GUARD LEVEL_DBM SNR_DB");
    double frequencyKhz = 0, bandwidthMhz = 0;
    if (!ReadFigure(words[0], 1, 999999, true, frequencyKhz))
        return Fail(problem, "frequency " + Quoted(words[0]) + " is not 1..999999 kHz");
    if (!CodeNamed(DeliverySystemCodes, words[1], multiplex.deliverySystem))
        return Fail(problem, "unknown delivery system " + Quoted(words[1]));
    bool cable = multiplex.deliverySystem == DvbC;
    // For cable the lower and upper limits are both 8, which leaves 8 MHz as the only choice.
    if (!ReadFigure(words[2], cable ? 8 : 5, 8, true, bandwidthMhz))
        return Fail(problem, "bandwidth " + Quoted(words[2]) + " is not 5..8 MHz (cable: 8)");
    if (!CodeNamed(ModulationCodes, words[3], multiplex.modulation) || (cable && multiplex.modulation == Qpsk))
        return Fail(problem, "unknown modulation " + Quoted(words[3]) + " for " + words[1]);
    if (!ReadCodeRateAndGuard(words, multiplex, problem)) return false;
    if (!ReadFigure(words[6], -130, 20, false, multiplex.levelDbm))
        return Fail(problem, "level " + Quoted(words[6]) + " is not -130..20 dBm");
    if (!ReadFigure(words[7], 0, 60, false, multiplex.snrDb))
        return Fail(problem, "SNR " + Quoted(words[7]) + " is not 0..60 dB");
    multiplex.centreKhz = static_cast<int>(frequencyKhz);
    // The bandwidth is given in MHz and kept in kHz: 8 becomes 8000.
    multiplex.bandwidthKhz = static_cast<int>(bandwidthMhz) * 1000;
    multiplex.channel.clear();
    // The words from the ninth on form the channel name, joined by single spaces whatever blanks
    // stood between them; with exactly eight words it stays empty.
    for (std::size_t i = 8; i < words.size(); ++i) multiplex.channel += (i > 8 ? " " : "") + words[i];
    return true;
}

// The devices must be listed first, since the next two steps look them up by index and change them
// in place. SetDeviceCaps has to follow ListedDevices for another reason: that is where "caps" is
// applied to every device, and the setting for a single device must override it.
ScenarioWorld ReadScenarioWorld(const Scenario& scenario) {
    ScenarioWorld world;
    world.devices = ListedDevices(scenario);
    SetDeviceCaps(scenario, world);
    SetDeviceSystems(scenario, world);
    ReadBandPlan(scenario, world);
    ReadNoiseFloor(scenario, world);
    return world;
}

}  // namespace sim
