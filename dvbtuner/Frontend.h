// The kernel's DVB frontends through libdvbv5: listing them with their
// delivery systems, and one open frontend that tunes and reads its status,
// statistics and what it reports about the signal it locked.
#ifndef QUILLON_DVBTUNER_FRONTEND_H
#define QUILLON_DVBTUNER_FRONTEND_H

#include <string>
#include <vector>

#include "dvbtuner/Machine.h"
#include "dvbtuner/Settings.h"

struct dvb_v5_fe_parms;

namespace dvb {

// Every frontend under /dev/dvb with each of its systems, in the order of
// adapter, frontend and the systems as the frontend lists them.
std::vector<DeviceEntry> ListDevices();

// Whether the device's frontend is there with the same name and system.
bool IsThere(const DeviceEntry& device);

class Frontend : public FrontendDevice {
public:
    Frontend() = default;
    Frontend(const Frontend&) = delete;
    Frontend& operator=(const Frontend&) = delete;
    ~Frontend() override;

    // Opens the frontend for the run and sets its delivery system; on
    // failure problem says why.
    bool Open(const DeviceEntry& device, const Settings& settings, std::string& problem);

    int Tune(uint32_t frequencyKhz, uint32_t bandwidthKhz, std::string& why) override;
    int ReadStatus(uint32_t& status) override;
    int ReadStatistics(Statistics& statistics) override;
    int ReadParameters(Parameters& parameters) override;
    int ReadCardLimits(CardLimits& limits) override;
    int CheckStillThere() override;

private:
    bool OpenAndSet(const DeviceEntry& device, const Settings& settings, std::string& problem);
    void Close();
    void StoreTuning(uint32_t frequencyKhz, uint32_t bandwidthKhz);
    void Store(unsigned command, uint32_t value);
    uint32_t Parameter(unsigned command, uint32_t absent) const;

    dvb_v5_fe_parms* parms_ = nullptr;
    // A second, read-only descriptor for the plain status and statistics
    // calls: one ioctl each.
    int statusFd_ = -1;
    DeviceEntry device_{};
    Settings settings_{};
};

}  // namespace dvb

#endif
