// The script that tests give the simulated tuner: a text file named by the
// environment variable STREAMREADER_SCENARIO, one "key = value" per line,
// "#" starting a comment. A key may repeat (device, rfscan.level). Whatever
// the scenario leaves out, the simulated world answers.
#ifndef QUILLON_SIMTUNER_SCENARIO_H
#define QUILLON_SIMTUNER_SCENARIO_H

#include <string>
#include <vector>

namespace sim {

constexpr const char* ScenarioVariable = "STREAMREADER_SCENARIO";

// Loaded once, at the first call into the library.
const struct Scenario& CurrentScenario();

struct Scenario {
    bool Has(const std::string& key) const;
    // The last value given for key, or fallback.
    std::string Text(const std::string& key, const std::string& fallback = "") const;
    long long Integer(const std::string& key, long long fallback) const;
    double Number(const std::string& key, double fallback) const;
    // Every value given for key, in file order.
    std::vector<std::string> All(const std::string& key) const;
    bool Says(const std::string& key, const std::string& word) const { return Text(key) == word; }

    std::vector<std::pair<std::string, std::string>> entries;
};

Scenario ParseScenario(const std::string& text);
// Whitespace-separated words of a value.
std::vector<std::string> Words(const std::string& value);
long long ToInteger(const std::string& word, long long fallback);
double ToNumber(const std::string& word, double fallback);

}  // namespace sim

#endif
