// The tuner library on the kernel's DVB API: the twelve operations, each a
// call into the one tuner object, which works on the kernel's devices.
#include <chrono>
#include <memory>
#include <thread>

#include "dvbtuner/Frontend.h"
#include "dvbtuner/PacketReader.h"
#include "dvbtuner/Tuner.h"
#include "tuner/StreamReader.h"

using namespace dvb;

namespace {

// SignalInfo2 and GetSignalExEx work: the server gives full reports.
constexpr unsigned int ExtendedSignalCaps = 0x4000;

class KernelMachine : public Machine {
public:
    bool ReadProcessSettings(Settings& settings) override { return dvb::ReadProcessSettings(settings); }
    std::vector<DeviceEntry> ListDevices() override { return dvb::ListDevices(); }
    bool IsThere(const DeviceEntry& device) override { return dvb::IsThere(device); }
    std::unique_ptr<FrontendDevice> OpenFrontend(const DeviceEntry& device, const Settings& settings,
                                                 std::string& problem) override {
        auto frontend = std::make_unique<Frontend>();
        if (!frontend->Open(device, settings, problem)) return nullptr;
        return frontend;
    }
    std::unique_ptr<PacketStream> NewPacketStream() override { return std::make_unique<PacketReader>(); }
    std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
    void Sleep(Micros time) override { std::this_thread::sleep_for(time); }
};

// The library's operations take no context argument: one object for the
// process, made at the first call.
Tuner& TheTuner() {
    static KernelMachine machine;
    static Tuner tuner(machine);
    return tuner;
}

}  // namespace

extern "C" {

SR_API int SR_CALL CheckForDVBEx(DeviceCallbackFn cb) { return TheTuner().CheckForDevices(cb); }

SR_API int SR_CALL StartDVBEx(unsigned int device) { return TheTuner().Start(device); }

SR_API unsigned int SR_CALL GetCaps(void) { return ExtendedSignalCaps; }

// Every PID, whatever pid says: the server counts errors over the whole stream.
SR_API int SR_CALL SetFilter(int, PacketCallbackFn cb, int, int, int* handle) { return TheTuner().SetFilter(cb, handle); }

SR_API int SR_CALL DelFilter(int handle) { return TheTuner().DelFilter(handle); }

SR_API int SR_CALL GetSignal(int* figure1, int* figure2) { return TheTuner().GetSignal(figure1, figure2); }

SR_API int SR_CALL SignalInfo2(void* record) { return TheTuner().SignalInfo(static_cast<unsigned char*>(record)); }

SR_API int SR_CALL GetSignalExEx(int* out1, int* out2, int* level, float* extended, int* out5) {
    *out1 = *out2 = *out5 = 0;
    return TheTuner().GetSignalEx(level, extended);
}

SR_API int SR_CALL SetChannel2(int frequencyKhz, int bandwidthKhz) { return TheTuner().SetChannel(frequencyKhz, bandwidthKhz); }

// The DVB API has no IQ capture.
SR_API int SR_CALL IQScan2Range(int, unsigned short*, unsigned short*) { return 0; }
SR_API int SR_CALL IQScan2(int, struct IqSample*, int) { return 0; }

SR_API int SR_CALL RFScan2(unsigned int frequencyKhz, int bandwidthMhz, double* level) {
    return TheTuner().MeasurePoint(frequencyKhz, bandwidthMhz, level);
}

}  // extern "C"
