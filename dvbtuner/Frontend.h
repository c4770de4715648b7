// One frontend of the kernel's DVB API, through libdvbv5: listing the
// frontends with their delivery systems, tuning, and reading the status,
// the statistics and what the frontend reports about the signal it locked.
#ifndef QUILLON_DVBTUNER_FRONTEND_H
#define QUILLON_DVBTUNER_FRONTEND_H

#include <linux/dvb/frontend.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dvbtuner/Settings.h"

struct dvb_v5_fe_parms;

namespace dvb {

// One device of the list: a frontend with one of its delivery systems.
struct DeviceEntry {
    int adapter;
    int frontend;
    uint32_t system;   // fe_delivery_system
    std::string name;  // "adapter0/frontend0 <the frontend's name> (DVB-T2)"
};

// Every frontend under /dev/dvb with each of its systems, in the order of
// adapter, frontend and the systems as the frontend lists them.
std::vector<DeviceEntry> ListDevices();

// "adapter0/frontend0"
std::string FrontendPath(const DeviceEntry& device);

// What one reading of the frontend gave.
struct Reading {
    bool locked = false;
    dtv_stats strength{};
    dtv_stats cnr{};
    std::optional<double> preFecBer;
    uint32_t deliverySystem = 0;
    // Reported by the frontend once locked (parametersKnown).
    bool parametersKnown = false;
    uint32_t modulation = 0, codeRate = 0, guardInterval = 0;
    uint32_t frequencyHz = 0;
    uint32_t symbolsPerSecond = 0;
};

class Frontend {
public:
    Frontend() = default;
    Frontend(const Frontend&) = delete;
    Frontend& operator=(const Frontend&) = delete;
    ~Frontend();

    // Opens the frontend for the run and sets its delivery system; on
    // failure problem says why.
    bool Open(const DeviceEntry& device, const Settings& settings, std::string& problem);
    bool IsOpen() const { return parms_ != nullptr; }
    uint32_t SweepSettleMs() const { return settings_.sweepSettleMs; }

    // Tunes and returns without waiting for lock.
    bool Tune(uint32_t frequencyKhz, uint32_t bandwidthKhz);
    // One FE_READ_STATUS; false when the call fails (errno says why).
    bool ReadLock(bool& locked);
    // The status, the statistics and, when locked, the signal's parameters.
    bool Read(Reading& reading);

private:
    bool OpenAndSet(const DeviceEntry& device, const Settings& settings, std::string& problem);
    void Close();
    void StoreTuning(uint32_t frequencyKhz, uint32_t bandwidthKhz);
    uint32_t SymbolRateKbd() const;

    dvb_v5_fe_parms* parms_ = nullptr;
    // A second, read-only descriptor for the plain status call: one ioctl,
    // where libdvbv5 reads every statistic.
    int statusFd_ = -1;
    DeviceEntry device_{};
    Settings settings_{};
    uint32_t tunedKhz_ = 0;
    uint32_t tunedBandwidthKhz_ = 0;
};

}  // namespace dvb

#endif
