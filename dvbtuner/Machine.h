// What the tuner object reaches of the machine: the process's settings, the
// DVB devices, one open frontend, the packet stream of an adapter and the
// clock. The library's own implementation goes to the process's
// environment and the kernel (StreamReaderDvb.cpp, Frontend.cpp,
// PacketReader.cpp); the unit tests put a fake card in its place.
#ifndef QUILLON_DVBTUNER_MACHINE_H
#define QUILLON_DVBTUNER_MACHINE_H

#include <linux/dvb/frontend.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dvbtuner/Settings.h"
#include "tuner/StreamReader.h"

namespace dvb {

// One device of the list: a frontend with one of its delivery systems.
struct DeviceEntry {
    int adapter = 0;
    int frontend = 0;
    uint32_t system = 0;   // fe_delivery_system
    std::string cardName;  // the frontend's own name (FE_GET_INFO)
    std::string name;      // "adapter0/frontend0 <cardName> (DVB-T2)"
};

// "adapter0/frontend0"
std::string FrontendPath(const DeviceEntry& device);

// The statistics of one reading, each on the scale the frontend gives it.
struct Statistics {
    dtv_stats strength{};
    dtv_stats cnr{};
    dtv_stats preErrorBits{};  // counters, growing while locked
    dtv_stats preTotalBits{};
};

// What the frontend says about the signal it locked; 0 where it does not.
struct Parameters {
    uint32_t deliverySystem = 0, modulation = 0, codeRate = 0, guardInterval = 0;
    uint32_t frequencyHz = 0;       // terrestrial and cable
    uint32_t symbolsPerSecond = 0;  // cable and satellite
};

// One open frontend. Each call returns 0, or the errno of the call that
// failed (ENODEV and ENXIO: the frontend is gone).
class FrontendDevice {
public:
    virtual ~FrontendDevice() = default;
    // Hands the tuning to the kernel without waiting for it to be taken;
    // on failure why says what refused it.
    virtual int Tune(uint32_t frequencyKhz, uint32_t bandwidthKhz, std::string& why) = 0;
    // The status bits (fe_status): FE_HAS_SIGNAL, FE_HAS_LOCK, FE_TIMEDOUT...
    virtual int ReadStatus(uint32_t& status) = 0;
    virtual int ReadStatistics(Statistics& statistics) = 0;
    // Only the properties the delivery system has.
    virtual int ReadParameters(Parameters& parameters) = 0;
    // What the card takes on the delivery system it was opened on.
    virtual int ReadCardLimits(CardLimits& limits) = 0;
    // ENODEV when the card that was opened is no longer there, even where
    // its descriptors still answer.
    virtual int CheckStillThere() = 0;
};

// The transport stream of an adapter, handed packet by packet to a callback
// from a thread of its own.
class PacketStream {
public:
    virtual ~PacketStream() = default;
    virtual bool Start(int adapter, int demux, PacketCallbackFn callback, std::string& problem) = 0;
    // No callback runs after it; every descriptor is closed.
    virtual void Stop() = 0;
};

using Millis = std::chrono::milliseconds;
using Micros = std::chrono::microseconds;

class Machine {
public:
    virtual ~Machine() = default;
    // The settings the process was given; each problem is said, and any
    // makes it false.
    virtual bool ReadProcessSettings(Settings& settings) = 0;
    virtual std::vector<DeviceEntry> ListDevices() = 0;
    // Whether the device is there again: the same adapter and frontend with
    // the same name and delivery system. Says nothing.
    virtual bool IsThere(const DeviceEntry& device) = 0;
    virtual std::unique_ptr<FrontendDevice> OpenFrontend(const DeviceEntry& device, const Settings& settings,
                                                         std::string& problem) = 0;
    virtual std::unique_ptr<PacketStream> NewPacketStream() = 0;
    virtual std::chrono::steady_clock::time_point Now() = 0;
    virtual void Sleep(Micros time) = 0;
};

}  // namespace dvb

#endif
