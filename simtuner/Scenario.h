// The script that tests and users give the simulated tuner: a text file
// named by the environment variable STREAMREADER_SCENARIO, one "key = value"
// per line, "#" starting a comment. A key may repeat (device, multiplex,
// rfscan.level, ...). Whatever the scenario leaves out, the simulated world
// answers. README.md in this folder lists every key.
#ifndef QUILLON_SIMTUNER_SCENARIO_H
#define QUILLON_SIMTUNER_SCENARIO_H

#include <string>
#include <vector>

#include "simtuner/World.h"

namespace sim {

constexpr const char* ScenarioVariable = "STREAMREADER_SCENARIO";

// Loaded once, at the first call into the library.
const struct Scenario& CurrentScenario();

struct ScenarioEntry {
    std::string key;
    std::string value;
    int line;  // in the file, from 1
};

struct Scenario {
    bool Has(const std::string& key) const;
    // The last value given for key, or fallback.
    std::string Text(const std::string& key, const std::string& fallback = "") const;
    long long Integer(const std::string& key, long long fallback) const;
    double Number(const std::string& key, double fallback) const;
    // Every value given for key, in file order.
    std::vector<std::string> All(const std::string& key) const;
    std::vector<ScenarioEntry> Entries(const std::string& key) const;
    bool Says(const std::string& key, const std::string& word) const { return Text(key) == word; }

    std::vector<ScenarioEntry> entries;
    // Lines that were left out: no "=", or a key that nothing reads.
    std::vector<std::string> problems;
};

Scenario ParseScenario(const std::string& text);
bool IsScenarioKey(const std::string& key);
std::vector<std::string> ScenarioKeys();
// Whitespace-separated words of a value.
std::vector<std::string> Words(const std::string& value);
long long ToInteger(const std::string& word, long long fallback);
double ToNumber(const std::string& word, double fallback);

// The parts of the world that a scenario may replace: the devices with their
// capabilities, the band plan and the noise floor. A line these parts cannot
// read is left out and named in problems.
struct ScenarioWorld {
    std::vector<SimDevice> devices;
    std::vector<Multiplex> plan;
    double noiseFloorDbm = DefaultNoiseFloorDbm;
    std::vector<std::string> problems;
};

ScenarioWorld ReadScenarioWorld(const Scenario& scenario);
// "FREQ_KHZ SYSTEM BANDWIDTH_MHZ MODULATION CODERATE GUARD LEVEL_DBM SNR_DB [NAME]";
// false with the reason in problem when the value does not describe one.
bool ReadMultiplex(const std::string& value, Multiplex& multiplex, std::string& problem);

}  // namespace sim

#endif
