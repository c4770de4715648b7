/*
 * Builds the tuner's settings from environment variables and an optional settings file, then tests
 * them against a card's limits. ReadVariables and ReadFile collect raw text together with its
 * origin, and Parser turns that text into typed settings. Problems are gathered as lines of text
 * instead of ending the work at the first one, and a refused value leaves its setting at the
 * default. The origins recorded while parsing serve CheckForCard later, to tell a setting that was
 * given from a default.
 */
#include "dvbtuner/Settings.h"

#include <fcntl.h>
#include <libdvbv5/dvb-sat.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dvbtuner/Log.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace dvb {

namespace {

const char VariablePrefix[] = "STREAMREADER_DVB_";
const char FileKey[] = "settings";  // STREAMREADER_DVB_SETTINGS: no key of the file
// A key added here is accepted in both sources, but has no effect until ReadSettings also parses
// it. The order matters only to ClosestKey, where the earlier key wins a tie.
const char* const Keys[] = {"symbol_rate_kbd", "lnb", "polarisation", "satellite_number", "sweep_settle_ms",
                            "sweep_least_wait_ms", "demux"};
// A settings file is a few lines: a longer line or file is not one.
constexpr std::size_t LongestLine = 4096;
// ReadWholeFile stops reading once the text is past this size; a file of exactly 65536 bytes still
// passes.
constexpr std::size_t LargestFile = 65536;

// The text is unchecked until Parser reads it. The origin opens each message about the value and
// ends up in Settings::origins.
struct Value {
    std::string text;
    std::string origin;  // "STREAMREADER_DVB_LNB" or "settings.txt line 3"
};
using Values = std::map<std::string, Value>;

// Case counts: "LNB" in a settings file is no key, and the message then names "lnb" as the
// closest.
bool IsKey(const std::string& key) { return std::find(std::begin(Keys), std::end(Keys), key) != std::end(Keys); }

// Shifts ASCII letters only, so the result does not depend on the process's locale.
std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return text;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

// "sweep_settle_ms" becomes STREAMREADER_DVB_SWEEP_SETTLE_MS.
std::string VariableName(const std::string& key) { return VariablePrefix + Upper(key); }

// The number of single-character edits between two names; a misspelt name
// is a few edits from the one meant.
std::size_t EditDistance(const std::string& a, const std::string& b) {
    // Levenshtein distance with a single row kept: after round i, row[j] is the distance between
    // the first i characters of a and the first j of b. Swapped letters cost two edits, so "lbn"
    // is 2 from "lnb".
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // The previous round's value at j - 1, saved because the row is overwritten in place.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            // The cheapest of dropping a character of a, inserting one of b, or replacing one by
            // the other, which is free where they match.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The key closest to a name that is none, compared without regard to case;
// the file's name is a candidate only among the variables.
std::string ClosestKey(const std::string& name, bool withFile) {
    // The cut bounds the work, which grows with the product of both lengths; a variable's name can
    // be far longer than any key.
    std::string wanted = Lower(name.substr(0, LongestLine));
    std::vector<std::string> candidates(std::begin(Keys), std::end(Keys));
    if (withFile) candidates.push_back(FileKey);
    std::string closest;
    // npos is the largest size_t, so the first candidate is always taken and the result is never
    // empty.
    std::size_t best = std::string::npos;
    for (const std::string& key : candidates) {
        std::size_t distance = EditDistance(wanted, key);
        if (distance < best) {
            best = distance;
            closest = key;
        }
    }
    return closest;
}

// A name or value as a message shows it: on one line, control bytes as
// \xNN, and cut short where it is longer than any setting.
std::string Shown(const std::string& text) {
    constexpr std::size_t Longest = 100;
    std::string shown;
    for (std::size_t i = 0; i < text.size() && i < Longest; ++i) {
        // Unsigned, so that bytes from 0x80 up, such as those of UTF-8 text, pass as they are
        // instead of comparing as negative.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7f) {
            shown += static_cast<char>(c);
            continue;
        }
        // Backslash, x, two digits and the closing NUL.
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        shown += escaped;
    }
    return text.size() > Longest ? shown + "..." : shown;
}

// Writes number only on success, so a caller's value survives a refusal. Both bounds are included.
bool ToNumber(const std::string& text, long long low, long long high, long long& number) {
    // The longest long long, -9223372036854775808, has 20 characters. An embedded NUL would end
    // strtoll early and make "5", NUL, "x" look like a plain 5.
    if (text.empty() || text.size() > 20 || text.find('\0') != std::string::npos) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // otherwise refuse a good number.
    errno = 0;
    long long read = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || read < low || read > high) return false;
    number = read;
    return true;
}

std::string Trimmed(const std::string& text) {
    // The carriage return is a blank here, so files with CRLF line ends read the same.
    const char* blanks = " \t\r";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The whole file, if it is an ordinary file of a settings file's size.
bool ReadWholeFile(const std::string& path, std::string& text, std::string& problem) {
    // The caller must pass problem empty: the result at the end is simply whether it still is.
    const std::string variable = VariableName(FileKey) + ": ";
    const std::string cannotRead = variable + "cannot read " + Shown(path) + ": ";
    if (path.empty() || path.find('\0') != std::string::npos) {
        problem = variable + (path.empty() ? "names no file" : "\"" + Shown(path) + "\" holds a NUL byte");
        return false;
    }
    // Not blocking: a FIFO or a device in its place is refused, not waited on.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        problem = cannotRead + std::strerror(errno);
        return false;
    }
    // Asks the open descriptor and not the path, so the file checked is the file read. If fstat
    // fails, the zeroed mode is no folder and the second message is used.
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        problem = variable + Shown(path) +
                  (S_ISDIR(status.st_mode) ? " is a folder, not a settings file" : " is not an ordinary file");
        close(fd);
        return false;
    }
    char buffer[4096];
    // read returns 0 at the end of the file and a negative count on failure, which is how the two
    // are told apart after the loop. At most 65536 + 4096 bytes are gathered.
    ssize_t count = 0;
    text.clear();
    while (text.size() <= LargestFile && (count = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, count);
    // Saved first, because close may change errno.
    int error = errno;
    close(fd);
    if (count < 0) problem = cannotRead + std::strerror(error);
    else if (text.size() > LargestFile)
        problem = variable + Shown(path) + " is longer than " + std::to_string(LargestFile) + " bytes";
    return problem.empty();
}

// One "key = value" line of the file into values, or a problem.
void ReadLine(std::string line, const std::string& where, Values& values, std::vector<std::string>& problems) {
    // Length and NUL bytes are checked on the raw line, so they count inside a comment as well.
    if (line.size() > LongestLine) {
        problems.push_back(where + ": longer than " + std::to_string(LongestLine) + " characters");
        return;
    }
    if (line.find('\0') != std::string::npos) {
        problems.push_back(where + ": holds a NUL byte");
        return;
    }
    // A # starts a comment anywhere in the line, so no value can contain one. Without a # the
    // whole line is kept.
    line = Trimmed(line.substr(0, line.find('#')));
    if (line.empty()) return;
    // The first equals sign splits the line; later ones belong to the value.
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
        problems.push_back(where + ": not \"key = value\"");
        return;
    }
    std::string key = Trimmed(line.substr(0, equals));
    if (!IsKey(key)) {
        problems.push_back(where + ": no setting is called \"" + Shown(key) + "\"; the closest is " + ClosestKey(key, false));
        return;
    }
    auto earlier = values.find(key);
    // The earlier line's value stays, and the repetition is a problem even if both values are
    // equal.
    if (earlier != values.end()) {
        problems.push_back(where + ": " + key + " again, after " + earlier->second.origin);
        return;
    }
    // An empty value is stored too: "demux =" counts as given, and is refused when it is parsed as
    // a number.
    values[key] = Value{Trimmed(line.substr(equals + 1)), where};
}

void ReadFile(const std::string& path, Values& values, std::vector<std::string>& problems) {
    std::string text, problem;
    if (!ReadWholeFile(path, text, problem)) {
        problems.push_back(problem);
        return;
    }
    std::size_t start = 0;
    // Blank and comment lines are counted as well, so the number matches what an editor shows.
    for (int number = 1; start < text.size(); ++number) {
        // A last line without a newline ends at the text's size; start then passes it and the loop
        // ends.
        std::size_t end = std::min(text.find('\n', start), text.size());
        ReadLine(text.substr(start, end - start), Shown(path) + " line " + std::to_string(number), values, problems);
        start = end + 1;
    }
}

// The STREAMREADER_DVB_ variables of the environment, by key (the settings
// file's path under FileKey); each variable that is no setting is a problem.
Values ReadVariables(const std::vector<std::string>& environment, std::vector<std::string>& problems) {
    Values values;
    const std::size_t prefixLength = std::strlen(VariablePrefix);
    for (const std::string& entry : environment) {
        if (entry.compare(0, prefixLength, VariablePrefix) != 0) continue;
        // An entry without an equals sign gives npos: the whole entry is the name and the value is
        // empty.
        std::size_t equals = entry.find('=');
        std::string name = entry.substr(0, equals);
        std::string key = Lower(name.substr(prefixLength));
        // The last test demands the exact upper-case spelling: STREAMREADER_DVB_lnb lowers to a
        // known key but is still refused, with the right spelling as the closest.
        if ((!IsKey(key) && key != FileKey) || name != VariableName(key)) {
            problems.push_back(Shown(name) + ": no such setting; the closest is " +
                               VariableName(ClosestKey(name.substr(prefixLength), true)));
            continue;
        }
        // An environment is a plain array of strings and may hold a name twice; the first one is
        // kept.
        if (values.count(key) != 0) {
            problems.push_back(name + ": given twice in the environment");
            continue;
        }
        values[key] = Value{equals == std::string::npos ? "" : entry.substr(equals + 1), name};
    }
    return values;
}

// Turns each value given into its setting, or a problem.
class Parser {
public:
    // Keeps references only, so all three objects must outlive the parser. A key that was not
    // given leaves its setting untouched.
    Parser(const Values& values, Settings& settings, std::vector<std::string>& problems)
        : values_(values), settings_(settings), problems_(problems) {}

    // The bounds must fit Number, because the cast after the range check does no check of its own.
    template <typename Number>
    void ReadNumber(const char* key, long long low, long long high, const std::string& expected, Number& out) {
        const Value* value = Given(key);
        long long number = 0;
        if (value == nullptr) return;
        if (ToNumber(value->text, low, high, number)) out = static_cast<Number>(number);
        else Refuse(key, expected);
    }

    void ReadLnb() {
        const Value* value = Given("lnb");
        if (value == nullptr) return;
        // The library takes a C string, so a name with a NUL inside would be looked up by its
        // first part alone.
        if (value->text.find('\0') == std::string::npos && dvb_sat_search_lnb(value->text.c_str()) >= 0)
            settings_.lnb = value->text;
        else Refuse("lnb", "an LNB that libdvbv5 knows (dvbv5-zap --lnbf help lists them)");
    }

    void ReadPolarisation() {
        static const struct { const char* name; Polarisation polarisation; } Names[] = {
            {"horizontal", Polarisation::Horizontal}, {"vertical", Polarisation::Vertical},
            {"left", Polarisation::Left}, {"right", Polarisation::Right}};
        const Value* value = Given("polarisation");
        if (value == nullptr) return;
        // The match is exact, so "Horizontal" is refused.
        for (const auto& name : Names)
            if (value->text == name.name) {
                settings_.polarisation = name.polarisation;
                return;
            }
        Refuse("polarisation", "horizontal, vertical, left or right");
    }

private:
    // Records the origin even if the value is refused afterwards. The pointer stays valid because
    // the map is not changed while parsing.
    const Value* Given(const char* key) {
        auto found = values_.find(key);
        if (found == values_.end()) return nullptr;
        settings_.origins[key] = found->second.origin;
        return &found->second;
    }

    // Call it only after Given has found the key: at() throws for one that is missing.
    void Refuse(const char* key, const std::string& expected) {
        const Value& value = values_.at(key);
        problems_.push_back(value.origin + ": " + key + " \"" + Shown(value.text) + "\" is not " + expected);
    }

    const Values& values_;
    Settings& settings_;
    std::vector<std::string>& problems_;
};

}  // namespace

// A rate of 0 stands for "not given", which no parsed value can be, since the smallest accepted is
// 1. Frontend::StoreTuning and CheckSymbolRate both ask here, so the rate checked is the rate
// tuned.
uint32_t SymbolRateKbdOn(const Settings& settings, Delivery delivery) {
    if (settings.symbolRateKbd != 0) return settings.symbolRateKbd;
    return delivery == Delivery::Satellite ? SatelliteSymbolRateKbd : CableSymbolRateKbd;
}

// Returns settings even when there are problems, with defaults in place of the refused values, so
// the caller must look at the list.
Settings ReadSettings(const std::vector<std::string>& environment, std::vector<std::string>& problems) {
    Values values = ReadVariables(environment, problems);
    if (values.count(FileKey) != 0) {
        // Kept apart from the variables so that ReadLine's check for repeated keys sees only the
        // file's own lines; a key in both sources is no problem.
        Values fromFile;
        ReadFile(values[FileKey].text, fromFile, problems);
        values.erase(FileKey);
        // insert skips keys that are already present, so the file's value for such a key is
        // dropped without being parsed.
        values.insert(fromFile.begin(), fromFile.end());  // a variable wins
    }

    Settings settings;
    Parser parser(values, settings, problems);
    parser.ReadNumber("symbol_rate_kbd", 1, 100000, "a symbol rate from 1 to 100000 kBd", settings.symbolRateKbd);
    parser.ReadLnb();
    parser.ReadPolarisation();
    // The only range that goes below zero: -1 is a value in its own right, not an error.
    parser.ReadNumber("satellite_number", -1, 3, "a DiSEqC position from 0 to 3, or -1 for none",
                      settings.satelliteNumber);
    parser.ReadNumber("sweep_settle_ms", 0, 10000, "a time from 0 to 10000 ms", settings.sweepSettleMs);
    parser.ReadNumber("sweep_least_wait_ms", 0, 10000, "a time from 0 to 10000 ms", settings.sweepLeastWaitMs);
    parser.ReadNumber("demux", 0, 255, "a demux number from 0 to 255", settings.demux);
    return settings;
}

std::vector<std::string> ProcessEnvironment() {
    std::vector<std::string> environment;
    // Copies each string, so later changes to the environment do not reach the result. The pointer
    // itself can be null, as after clearenv.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environment.emplace_back(*entry);
    return environment;
}

bool ReadProcessSettings(Settings& settings) {
    std::vector<std::string> problems;
    settings = ReadSettings(ProcessEnvironment(), problems);
    // Passed as an argument, not as the format, since a problem quotes user text that may contain
    // a percent sign.
    for (const std::string& problem : problems) Say("%s", problem.c_str());
    return problems.empty();
}

// The kernel gives frequency limits in kHz for satellite systems and in Hz for the others; both
// leave here in kHz, so 174000000 Hz becomes 174000. A limit of 0 stays 0, and a maximum of 0
// turns the matching check off.
CardLimits CardLimitsOf(const dvb_frontend_info& info, uint32_t system) {
    bool inKhz = system == SYS_DVBS || system == SYS_DVBS2 || system == SYS_TURBO || system == SYS_ISDBS;
    uint32_t perKhz = inKhz ? 1 : 1000;
    return CardLimits{DeliveryOf(system), info.frequency_min / perKhz, info.frequency_max / perKhz,
                      info.symbol_rate_min, info.symbol_rate_max};
}

namespace {

// Worded to stand before "one" in CheckUse's message: "not of a cable one", or "not of this one".
const char* DeliveryName(Delivery delivery) {
    switch (delivery) {
        case Delivery::Terrestrial: return "a terrestrial";
        case Delivery::Cable: return "a cable";
        case Delivery::Satellite: return "a satellite";
        case Delivery::Other: break;
    }
    return "this";
}

// "STREAMREADER_DVB_LNB: lnb" for a setting given, "the default lnb" else.
std::string Named(const Settings& settings, const std::string& key) {
    auto origin = settings.origins.find(key);
    return origin == settings.origins.end() ? "the default " + key : origin->second + ": " + key;
}

// The settings of one delivery system that a device of another was given.
void CheckUse(const Settings& settings, Delivery delivery, std::vector<std::string>& problems) {
    static const struct { const char* key; bool cable, satellite; const char* devices; } OnlyFor[] = {
        {"symbol_rate_kbd", true, true, "cable and satellite devices"},
        {"lnb", false, true, "satellite devices"},
        {"polarisation", false, true, "satellite devices"},
        {"satellite_number", false, true, "satellite devices"},
    };
    // Terrestrial and other devices use none of these. Only settings that were given are
    // complained about; otherwise the default LNB alone would fail each cable device.
    for (const auto& only : OnlyFor) {
        bool used = (delivery == Delivery::Cable && only.cable) || (delivery == Delivery::Satellite && only.satellite);
        if (!used && settings.origins.count(only.key) != 0)
            problems.push_back(Named(settings, only.key) + " is a setting of " + only.devices + ", not of " +
                               DeliveryName(delivery) + " one");
    }
}

// The card's range in the setting's unit, rounded inwards so that a value
// shown inside it is one the card takes.
std::string Range(uint64_t low, uint64_t high, uint64_t perUnit, const char* unit) {
    // 950500 to 2150900 kHz reads "951 to 2150 MHz": the lower end is rounded up, the upper one
    // down.
    return std::to_string((low + perUnit - 1) / perUnit) + " to " + std::to_string(high / perUnit) + " " + unit;
}

void CheckSymbolRate(const Settings& settings, const CardLimits& card, std::vector<std::string>& problems) {
    if (card.delivery != Delivery::Cable && card.delivery != Delivery::Satellite) return;
    if (card.symbolRateMaxBd == 0) return;
    // Compared in Bd, the card's own unit, so that its limits need no rounding: 30000 kBd is
    // 30000000 Bd, above a maximum of 7000000.
    uint64_t rateBd = uint64_t{SymbolRateKbdOn(settings, card.delivery)} * 1000;
    if (rateBd < card.symbolRateMinBd || rateBd > card.symbolRateMaxBd)
        problems.push_back(Named(settings, "symbol_rate_kbd") + " " + std::to_string(rateBd / 1000) +
                           " kBd is outside the card's " + Range(card.symbolRateMinBd, card.symbolRateMaxBd, 1000, "kBd"));
}

// Each band of the LNB reaches the card at transponder minus oscillator
// (oscillator minus transponder on C band): that must be a frequency the
// card tunes.
void CheckLnbBands(const Settings& settings, const CardLimits& card, std::vector<std::string>& problems) {
    if (card.delivery != Delivery::Satellite || card.frequencyMaxKhz == 0) return;
    int index = dvb_sat_search_lnb(settings.lnb.c_str());
    const dvb_sat_lnb* lnb = index < 0 ? nullptr : dvb_sat_get_lnb(index);
    if (lnb == nullptr) return;
    const unsigned oscillatorMhz[2] = {lnb->lowfreq, lnb->highfreq};
    // A plain unsigned subtraction would wrap where the oscillator lies above the transponder, as
    // on C band.
    auto distance = [](unsigned a, unsigned b) { return a > b ? a - b : b - a; };
    for (int band = 0; band < 2; ++band) {
        const auto& range = lnb->freqrange[band];
        if (range.high == 0 || oscillatorMhz[band] == 0) continue;  // no such band, or one libdvbv5 keeps elsewhere
        // A band of 10700 to 11700 MHz with its oscillator at 9750 arrives at 950 to 1950. On C
        // band the order turns round: 3700 to 4200 with 5150 gives 1450 and 950, hence the min and
        // max below.
        unsigned fromLowMhz = distance(range.low, oscillatorMhz[band]);
        unsigned fromHighMhz = distance(range.high, oscillatorMhz[band]);
        uint64_t lowestKhz = uint64_t{std::min(fromLowMhz, fromHighMhz)} * 1000;
        uint64_t highestKhz = uint64_t{std::max(fromLowMhz, fromHighMhz)} * 1000;
        // Both ends must fit; a band that only overlaps the card's range is reported.
        if (lowestKhz >= card.frequencyMinKhz && highestKhz <= card.frequencyMaxKhz) continue;
        problems.push_back(Named(settings, "lnb") + " \"" + settings.lnb + "\" puts " + std::to_string(range.low) + " to " +
                           std::to_string(range.high) + " MHz at " + Range(lowestKhz, highestKhz, 1000, "MHz") +
                           ", outside the card's " + Range(card.frequencyMinKhz, card.frequencyMaxKhz, 1000, "MHz"));
    }
}

}  // namespace

std::vector<std::string> CheckForCard(const Settings& settings, const CardLimits& card) {
    std::vector<std::string> problems;
    CheckUse(settings, card.delivery, problems);
    // The limits are compared only once each given setting belongs to this kind of device. An
    // empty list means that nothing was objected to.
    if (problems.empty()) {
        CheckSymbolRate(settings, card, problems);
        CheckLnbBands(settings, card, problems);
    }
    return problems;
}

}  // namespace dvb
