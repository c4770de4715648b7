#include "simtuner/Scenario.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

Scenario LoadScenario() {
    const char* path = std::getenv(ScenarioVariable);
    if (path == nullptr || *path == '\0') return Scenario{};
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return ParseScenario(text.str());
}

}  // namespace

const Scenario& CurrentScenario() {
    static const Scenario scenario = LoadScenario();
    return scenario;
}

Scenario ParseScenario(const std::string& text) {
    Scenario scenario;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        line = Trim(line.substr(0, line.find('#')));
        std::size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        scenario.entries.emplace_back(Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)));
    }
    return scenario;
}

bool Scenario::Has(const std::string& key) const {
    for (const auto& entry : entries)
        if (entry.first == key) return true;
    return false;
}

std::string Scenario::Text(const std::string& key, const std::string& fallback) const {
    std::string value = fallback;
    for (const auto& entry : entries)
        if (entry.first == key) value = entry.second;
    return value;
}

long long Scenario::Integer(const std::string& key, long long fallback) const {
    return Has(key) ? ToInteger(Text(key), fallback) : fallback;
}

double Scenario::Number(const std::string& key, double fallback) const {
    return Has(key) ? ToNumber(Text(key), fallback) : fallback;
}

std::vector<std::string> Scenario::All(const std::string& key) const {
    std::vector<std::string> values;
    for (const auto& entry : entries)
        if (entry.first == key) values.push_back(entry.second);
    return values;
}

std::vector<std::string> Words(const std::string& value) {
    std::istringstream stream(value);
    std::vector<std::string> words;
    std::string word;
    while (stream >> word) words.push_back(word);
    return words;
}

long long ToInteger(const std::string& word, long long fallback) {
    char* end = nullptr;
    long long value = std::strtoll(word.c_str(), &end, 0);
    return end == word.c_str() ? fallback : value;
}

double ToNumber(const std::string& word, double fallback) {
    char* end = nullptr;
    double value = std::strtod(word.c_str(), &end);
    return end == word.c_str() ? fallback : value;
}

}  // namespace sim
