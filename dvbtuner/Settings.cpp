#include "dvbtuner/Settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>

namespace dvb {

namespace {

const char SettingsFileVariable[] = "STREAMREADER_DVB_SETTINGS";
const char VariablePrefix[] = "STREAMREADER_DVB_";
const char* const Keys[] = {"symbol_rate_kbd", "lnb", "polarisation", "satellite_number", "sweep_settle_ms"};
// A settings file is a few lines: a longer line is not one of them.
constexpr std::size_t LongestLine = 4096;

struct Value {
    std::string text;
    std::string origin;  // "STREAMREADER_DVB_LNB" or "settings.txt line 3"
};

bool ToNumber(const std::string& text, long long low, long long high, long long& number) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    number = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && number >= low && number <= high;
}

std::string Trimmed(const std::string& text) {
    const char* blanks = " \t\r";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

void ReadFile(const std::string& path, std::map<std::string, Value>& values, std::vector<std::string>& problems) {
    std::ifstream file(path);
    if (!file) {
        problems.push_back(std::string(SettingsFileVariable) + ": cannot read " + path);
        return;
    }
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        std::string where = path + " line " + std::to_string(number);
        if (line.size() > LongestLine) {
            problems.push_back(where + ": longer than " + std::to_string(LongestLine) + " characters");
            continue;
        }
        line = Trimmed(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            problems.push_back(where + ": not \"key = value\"");
            continue;
        }
        std::string key = Trimmed(line.substr(0, equals));
        if (std::find(std::begin(Keys), std::end(Keys), key) == std::end(Keys)) {
            problems.push_back(where + ": no setting is called \"" + key + "\"");
            continue;
        }
        values[key] = Value{Trimmed(line.substr(equals + 1)), where};
    }
}

std::string VariableName(const std::string& key) {
    std::string name = VariablePrefix;
    for (char c : key) name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return name;
}

struct Reader {
    std::map<std::string, Value>& values;
    std::vector<std::string>& problems;

    void Refuse(const std::string& key, const std::string& expected) {
        const Value& value = values[key];
        problems.push_back(value.origin + ": " + key + " \"" + value.text + "\" is not " + expected);
    }

    void Number(const std::string& key, long long low, long long high, const std::string& expected, long long& out) {
        if (values.count(key) == 0) return;
        if (!ToNumber(values[key].text, low, high, out)) Refuse(key, expected);
    }
};

}  // namespace

Settings ReadSettings(const EnvironmentLookup& environment, std::vector<std::string>& problems) {
    std::map<std::string, Value> values;
    if (const char* path = environment(SettingsFileVariable)) ReadFile(path, values, problems);
    for (const char* key : Keys)
        if (const char* text = environment(VariableName(key).c_str())) values[key] = Value{text, VariableName(key)};

    Settings settings;
    Reader reader{values, problems};
    long long number = settings.symbolRateKbd;
    reader.Number("symbol_rate_kbd", 1, 100000, "a symbol rate from 1 to 100000 kBd", number);
    settings.symbolRateKbd = static_cast<uint32_t>(number);
    number = settings.satelliteNumber;
    reader.Number("satellite_number", -1, 3, "a DiSEqC position from 0 to 3, or -1 for none", number);
    settings.satelliteNumber = static_cast<int>(number);
    number = settings.sweepSettleMs;
    reader.Number("sweep_settle_ms", 0, 10000, "a time from 0 to 10000 ms", number);
    settings.sweepSettleMs = static_cast<uint32_t>(number);
    if (values.count("lnb") != 0) {
        if (values["lnb"].text.empty()) reader.Refuse("lnb", "an LNB name");
        else settings.lnb = values["lnb"].text;
    }
    if (values.count("polarisation") != 0) {
        static const struct { const char* name; Polarisation polarisation; } Names[] = {
            {"horizontal", Polarisation::Horizontal}, {"vertical", Polarisation::Vertical},
            {"left", Polarisation::Left}, {"right", Polarisation::Right}};
        bool found = false;
        for (const auto& name : Names)
            if (values["polarisation"].text == name.name) {
                settings.polarisation = name.polarisation;
                found = true;
            }
        if (!found) reader.Refuse("polarisation", "horizontal, vertical, left or right");
    }
    return settings;
}

}  // namespace dvb
