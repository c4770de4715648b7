// The simulated tuner library: the twelve operations, answered from the
// scenario where it scripts them and from the simulated world otherwise.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "simtuner/PacketPump.h"
#include "simtuner/Scenario.h"
#include "simtuner/World.h"
#include "tuner/SignalInfoRecord.h"
#include "tuner/StreamReader.h"

namespace sim {

namespace {

// One line per operation, for tests that check what the library was given.
void LogCall(const char* format, ...) {
    static std::mutex lock;
    const std::string path = CurrentScenario().Text("log");
    if (path.empty()) return;
    std::lock_guard<std::mutex> hold(lock);
    FILE* log = std::fopen(path.c_str(), "a");
    if (log == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(log, format, args);
    va_end(args);
    std::fputc('\n', log);
    std::fclose(log);
}

bool Unwritten(const char* key) { return CurrentScenario().Says(key, "unwritten"); }

// What the scenario makes of the world, read at the first call. The lines
// it cannot read go to standard error, the library's own channel: standard
// output is the program's console.
const ScenarioWorld& Configured() {
    static const ScenarioWorld world = [] {
        ScenarioWorld read = ReadScenarioWorld(CurrentScenario());
        std::vector<std::string> problems = CurrentScenario().problems;
        problems.insert(problems.end(), read.problems.begin(), read.problems.end());
        for (const std::string& problem : problems)
            std::fprintf(stderr, "StreamReader (simulated): scenario %s\n", problem.c_str());
        return read;
    }();
    return world;
}

// Global: the library's operations take no context argument.
const SimDevice* StartedDevice = nullptr;
int SetFilterCalls = 0;

// "signalinfo.KEY = value" overrides one field of the world's record.
void ApplyScriptedSignalInfo(unsigned char* record) {
    struct Field { const char* key; int offset; };
    static const Field integerFields[] = {
        {"signalinfo.indicator", IndicatorOffset},   {"signalinfo.rounded", RoundedThousandsOffset},
        {"signalinfo.truncated", TruncatedThousandsOffset}, {"signalinfo.delivery", DeliverySystemOffset},
        {"signalinfo.modulation", ModulationOffset}, {"signalinfo.coderate", CodeRateOffset},
        {"signalinfo.guard", GuardIntervalOffset},
    };
    static const Field doubleFields[] = {{"signalinfo.figure1", DecimalFigure1Offset},
                                         {"signalinfo.figure2", DecimalFigure2Offset}};
    const Scenario& scenario = CurrentScenario();
    for (const Field& field : integerFields)
        if (scenario.Has(field.key)) PutLittleEndian32(record, field.offset, static_cast<uint32_t>(scenario.Integer(field.key, 0)));
    for (const Field& field : doubleFields)
        if (scenario.Has(field.key)) PutLittleEndianDouble(record, field.offset, scenario.Number(field.key, 0.0));
}

// "packets.count = N" delivers N packets per registration, all at once
// unless "packets.rate" paces them; the rate and the error marking otherwise
// follow the multiplex the world is locked on.
PacketPlan ScriptedPackets() {
    const Scenario& scenario = CurrentScenario();
    PacketPlan plan = WorldPackets();
    if (scenario.Has("packets.count")) {
        plan.total = scenario.Integer("packets.count", 0);
        plan.burst = true;
    }
    if (scenario.Has("packets.rate")) {
        plan.packetsPerSecond = scenario.Number("packets.rate", 0.0);
        plan.burst = false;
    }
    plan.errorEvery = scenario.Integer("packets.error_every", plan.errorEvery);
    plan.errorShare = scenario.Number("packets.error_share", plan.errorShare);
    return plan;
}

// "rfscan.level = FREQ LEVEL" pins one frequency's level.
bool ScriptedRfLevel(unsigned int frequencyKhz, double& level) {
    for (const std::string& line : CurrentScenario().All("rfscan.level")) {
        std::vector<std::string> words = Words(line);
        if (words.size() == 2 && ToInteger(words[0], -1) == static_cast<long long>(frequencyKhz)) {
            level = ToNumber(words[1], 0.0);
            return true;
        }
    }
    return false;
}

// "iqscan.written = N N ...": how many samples each IQScan2 call writes,
// call by call, the last number for every later call, as a driver after a
// short read would; the call still reports success.
int WrittenIqSamples(int count) {
    static std::size_t calls = 0;
    std::vector<std::string> words = Words(CurrentScenario().Text("iqscan.written"));
    std::size_t call = calls++;
    if (words.empty()) return count;
    long long written = ToInteger(words[call < words.size() ? call : words.size() - 1], count);
    return static_cast<int>(written < 0 ? 0 : (written < count ? written : count));
}

bool RfLevelUnwritten(unsigned int frequencyKhz) {
    for (const std::string& word : Words(CurrentScenario().Text("rfscan.unwritten")))
        if (ToInteger(word, -1) == static_cast<long long>(frequencyKhz)) return true;
    return false;
}

}  // namespace

}  // namespace sim

using namespace sim;

extern "C" {

SR_API int SR_CALL CheckForDVBEx(DeviceCallbackFn cb) {
    LogCall("CheckForDVBEx");
    for (const SimDevice& device : Configured().devices) cb(device.index, device.name.c_str());
    return static_cast<int>(CurrentScenario().Integer("check.result", 1));
}

SR_API int SR_CALL StartDVBEx(unsigned int device) {
    LogCall("StartDVBEx %u", device);
    for (const SimDevice& candidate : Configured().devices)
        if (static_cast<unsigned int>(candidate.index) == device) StartedDevice = &candidate;
    int result = static_cast<int>(CurrentScenario().Integer("start.result", StartedDevice != nullptr));
    if (result != 0) {
        // "seed = N": another, equally repeatable, run of measurement noise.
        uint32_t seed = static_cast<uint32_t>(CurrentScenario().Integer("seed", DefaultSeed));
        WorldUseBand(Configured().plan, Configured().noiseFloorDbm);
        WorldStart(StartedDevice != nullptr ? *StartedDevice : WorldDevices().front(), seed);
    }
    return result;
}

SR_API unsigned int SR_CALL GetCaps(void) {
    LogCall("GetCaps");
    // The device's caps already follow "caps" and "device.caps".
    if (StartedDevice != nullptr) return StartedDevice->caps;
    return static_cast<unsigned int>(CurrentScenario().Integer("caps", 0x4000));
}

SR_API int SR_CALL SetFilter(int pid, PacketCallbackFn cb, int a, int b, int* handle) {
    LogCall("SetFilter %d %d %d", pid, a, b);
    if (++SetFilterCalls <= CurrentScenario().Integer("setfilter.fail", 0)) return 0;
    *handle = static_cast<int>(CurrentScenario().Integer("setfilter.handle", 7));
    StartPacketPump(cb, ScriptedPackets);
    return 1;
}

SR_API int SR_CALL DelFilter(int handle) {
    LogCall("DelFilter %d", handle);
    if (handle != CurrentScenario().Integer("setfilter.handle", 7) || !PacketPumpRunning()) return 0;
    StopPacketPump();
    return 1;
}

SR_API int SR_CALL GetSignal(int* figure1, int* figure2) {
    LogCall("GetSignal");
    // "getsignal.writes = N": only the first N calls write their outputs.
    static long long calls = 0;
    long long writes = CurrentScenario().Integer("getsignal.writes", -1);
    ++calls;
    if (Unwritten("getsignal") || (writes >= 0 && calls > writes)) return 0;
    WorldSignal(*figure1, *figure2);
    std::vector<std::string> words = Words(CurrentScenario().Text("getsignal"));
    if (words.size() == 2) {
        *figure1 = static_cast<int>(ToInteger(words[0], 0));
        *figure2 = static_cast<int>(ToInteger(words[1], 0));
    }
    return 1;
}

SR_API int SR_CALL SignalInfo2(void* record) {
    LogCall("SignalInfo2");
    if (Unwritten("signalinfo")) return 0;
    unsigned char* bytes = static_cast<unsigned char*>(record);
    WorldSignalInfo(bytes);
    ApplyScriptedSignalInfo(bytes);
    return 1;
}

SR_API int SR_CALL GetSignalExEx(int* out1, int* out2, int* level, float* extended, int* out5) {
    LogCall("GetSignalExEx");
    if (Unwritten("exex")) return 0;
    *out1 = *out2 = *out5 = 0;
    WorldSignalExEx(*level, *extended);
    *level = static_cast<int>(CurrentScenario().Integer("exex.level", *level));
    *extended = static_cast<float>(CurrentScenario().Number("exex.extended", *extended));
    return 1;
}

SR_API int SR_CALL SetChannel2(int frequencyKhz, int bandwidthKhz) {
    LogCall("SetChannel2 %d %d", frequencyKhz, bandwidthKhz);
    WorldTune(frequencyKhz, bandwidthKhz);
    return static_cast<int>(CurrentScenario().Integer("setchannel.result", 1));
}

SR_API int SR_CALL IQScan2Range(int mode, unsigned short* low, unsigned short* high) {
    LogCall("IQScan2Range %d", mode);
    WorldIqRange(*low, *high);
    std::vector<std::string> words = Words(CurrentScenario().Text("iqrange"));
    if (words.size() == 2) {
        *low = static_cast<unsigned short>(ToInteger(words[0], 0));
        *high = static_cast<unsigned short>(ToInteger(words[1], 0));
    }
    return static_cast<int>(CurrentScenario().Integer("iqrange.result", 1));
}

SR_API int SR_CALL IQScan2(int frequency, IqSample* samples, int count) {
    LogCall("IQScan2 %d %d", frequency, count);
    int result = static_cast<int>(CurrentScenario().Integer("iqscan.result", 1));
    if (result == 0) return 0;
    int written = WrittenIqSamples(count);
    WorldIqSamples(frequency, samples, written);
    // "iqscan.samples = F S F S ...": pairs used in turn, from the start again.
    std::vector<std::string> words = Words(CurrentScenario().Text("iqscan.samples"));
    std::size_t pairs = words.size() / 2;
    for (int i = 0; pairs > 0 && i < written; ++i) {
        samples[i].First = static_cast<int16_t>(ToInteger(words[2 * (i % pairs)], 0));
        samples[i].Second = static_cast<int16_t>(ToInteger(words[2 * (i % pairs) + 1], 0));
    }
    return result;
}

SR_API int SR_CALL RFScan2(unsigned int frequencyKhz, int bandwidthMhz, double* level) {
    LogCall("RFScan2 %u %d", frequencyKhz, bandwidthMhz);
    if (RfLevelUnwritten(frequencyKhz)) return 0;
    if (!ScriptedRfLevel(frequencyKhz, *level)) *level = WorldRfLevel(frequencyKhz, bandwidthMhz);
    return 1;
}

}  // extern "C"
