#include "dvbtuner/Frontend.h"

#include <dirent.h>
#include <fcntl.h>
#include <libdvbv5/dvb-fe.h>
#include <libdvbv5/dvb-sat.h>
#include <libdvbv5/dvb-v5-std.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dvbtuner/CodeMap.h"
#include "dvbtuner/Log.h"

namespace dvb {

namespace {

const char DvbFolder[] = "/dev/dvb";

// libdvbv5's warnings and errors, on the library's channel; its notes on
// what it does are left out.
void LibraryLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LibraryLog(int level, const char* format, ...) {
    if (level > LOG_WARNING) return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Say("libdvbv5: %s", text);
}

// The numbers N of the entries "<prefix>N" of a folder, in rising order.
std::vector<int> NumberedEntries(const std::string& folder, const char* prefix) {
    std::vector<int> numbers;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return numbers;
    std::size_t length = std::strlen(prefix);
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strncmp(name, prefix, length) != 0) continue;
        char* end = nullptr;
        long number = std::strtol(name + length, &end, 10);
        if (end != name + length && *end == '\0' && number >= 0 && number < 1000) numbers.push_back(static_cast<int>(number));
    }
    closedir(dir);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// The systems libdvbv5 knows, which its tables of names and of each
// system's properties cover.
constexpr std::size_t KnownSystems = sizeof delivery_system_name / sizeof delivery_system_name[0];

std::string SystemLabel(uint32_t system) {
    if (const char* label = DeliverySystemLabel(system)) return label;
    if (system < KnownSystems && delivery_system_name[system] != nullptr) return delivery_system_name[system];
    return "system " + std::to_string(system);
}

std::string DevicePath(const DeviceEntry& device) { return std::string(DvbFolder) + "/" + FrontendPath(device); }

uint32_t LibdvbPolarisation(Polarisation polarisation) {
    switch (polarisation) {
        case Polarisation::Horizontal: return POLARIZATION_H;
        case Polarisation::Vertical: return POLARIZATION_V;
        case Polarisation::Left: return POLARIZATION_L;
        case Polarisation::Right: return POLARIZATION_R;
    }
    return POLARIZATION_OFF;
}

// The OFDM sample rate of a channel: 64/7 MHz for 8 MHz, in proportion for
// the others, which is what a meter shows as the "symbol rate" of DVB-T.
uint32_t OfdmSampleRate(uint32_t bandwidthHz) { return static_cast<uint32_t>(uint64_t{bandwidthHz} * 8 / 7); }

// Whether the system has the property (libdvbv5 lists each system's).
bool SystemHas(uint32_t system, unsigned command) {
    if (system >= KnownSystems) return false;
    const unsigned int* properties = dvb_v5_delivery_system[system];
    for (; properties != nullptr && *properties != 0; ++properties)
        if (*properties == command) return true;
    return false;
}

uint32_t Parameter(dvb_v5_fe_parms* parms, unsigned command) {
    uint32_t value = 0;
    if (dvb_fe_retrieve_parm(parms, command, &value) != 0) return 0;
    return value;
}

dtv_stats Statistic(dvb_v5_fe_parms* parms, unsigned command) {
    dtv_stats* found = dvb_fe_retrieve_stats_layer(parms, command, 0);
    if (found != nullptr) return *found;
    dtv_stats none{};
    none.scale = FE_SCALE_NOT_AVAILABLE;
    return none;
}

}  // namespace

std::string FrontendPath(const DeviceEntry& device) {
    return "adapter" + std::to_string(device.adapter) + "/frontend" + std::to_string(device.frontend);
}

// Listing uses the plain calls on a read-only descriptor: libdvbv5's own
// open and close of a satellite frontend switch its LNB supply, which a
// listing must not do to a frontend that another program may be using.
static bool ReadFrontendInfo(const std::string& path, std::string& name, std::vector<uint32_t>& systems) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    dvb_frontend_info info{};
    dtv_property property{};
    property.cmd = DTV_ENUM_DELSYS;
    dtv_properties list{1, &property};
    bool read = ioctl(fd, FE_GET_INFO, &info) == 0 && ioctl(fd, FE_GET_PROPERTY, &list) == 0;
    int error = errno;
    close(fd);
    errno = error;
    if (!read) return false;
    name.assign(info.name, strnlen(info.name, sizeof info.name));
    std::size_t count = std::min<std::size_t>(property.u.buffer.len, sizeof property.u.buffer.data);
    systems.assign(property.u.buffer.data, property.u.buffer.data + count);
    return true;
}

std::vector<DeviceEntry> ListDevices() {
    std::vector<DeviceEntry> devices;
    for (int adapter : NumberedEntries(DvbFolder, "adapter")) {
        std::string folder = std::string(DvbFolder) + "/adapter" + std::to_string(adapter);
        for (int frontend : NumberedEntries(folder, "frontend")) {
            std::string path = folder + "/frontend" + std::to_string(frontend);
            std::string name;
            std::vector<uint32_t> systems;
            if (!ReadFrontendInfo(path, name, systems)) {
                Say("%s cannot be read (%s), so it is not listed", path.c_str(), std::strerror(errno));
                continue;
            }
            for (uint32_t system : systems) {
                DeviceEntry device{adapter, frontend, system, ""};
                device.name = FrontendPath(device) + " " + name + " (" + SystemLabel(system) + ")";
                devices.push_back(device);
            }
        }
    }
    return devices;
}

Frontend::~Frontend() { Close(); }

void Frontend::Close() {
    if (parms_ != nullptr) dvb_fe_close(parms_);
    if (statusFd_ >= 0) close(statusFd_);
    parms_ = nullptr;
    statusFd_ = -1;
}

bool Frontend::Open(const DeviceEntry& device, const Settings& settings, std::string& problem) {
    bool opened = OpenAndSet(device, settings, problem);
    if (!opened) Close();
    return opened;
}

bool Frontend::OpenAndSet(const DeviceEntry& device, const Settings& settings, std::string& problem) {
    device_ = device;
    settings_ = settings;
    std::string path = DevicePath(device);
    // libdvbv5 does not say why an open failed; a first open of our own
    // does (busy: another program tunes it; permission: not in the group
    // that owns the device).
    int probe = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) {
        problem = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    close(probe);
    statusFd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    parms_ = dvb_fe_open_flags(device.adapter, device.frontend, 0, 0, LibraryLog, O_RDWR);
    if (statusFd_ < 0 || parms_ == nullptr) {
        problem = "cannot open " + path + " through libdvbv5";
        return false;
    }
    if (dvb_set_sys(parms_, static_cast<fe_delivery_system_t>(device.system)) != 0) {
        problem = "cannot switch " + path + " to " + SystemLabel(device.system);
        return false;
    }
    if (DeliveryOf(device.system) == Delivery::Satellite) {
        int lnb = dvb_sat_search_lnb(settings.lnb.c_str());
        if (lnb < 0) {
            problem = "libdvbv5 knows no LNB called \"" + settings.lnb + "\" (dvbv5-zap --lnbf help lists them)";
            return false;
        }
        parms_->lnb = dvb_sat_get_lnb(lnb);
        parms_->sat_number = settings.satelliteNumber;
    }
    // The card's limits for the system just set; a driver that gives none
    // leaves them 0, which checks only what the system has no use for.
    dvb_frontend_info info{};
    ioctl(statusFd_, FE_GET_INFO, &info);
    for (const std::string& unfit : CheckForCard(settings, CardLimitsOf(info, device.system)))
        problem += (problem.empty() ? "" : "; ") + unfit;
    return problem.empty();
}

void Frontend::StoreTuning(uint32_t frequencyKhz, uint32_t bandwidthKhz) {
    // Everything the signal itself tells is left to the frontend to find.
    static const struct { unsigned command; uint32_t value; } Automatic[] = {
        {DTV_INVERSION, INVERSION_AUTO}, {DTV_CODE_RATE_HP, FEC_AUTO}, {DTV_CODE_RATE_LP, FEC_AUTO},
        {DTV_GUARD_INTERVAL, GUARD_INTERVAL_AUTO}, {DTV_TRANSMISSION_MODE, TRANSMISSION_MODE_AUTO},
        {DTV_HIERARCHY, HIERARCHY_AUTO}, {DTV_INNER_FEC, FEC_AUTO}, {DTV_ROLLOFF, ROLLOFF_AUTO},
        {DTV_PILOT, PILOT_AUTO}, {DTV_STREAM_ID, NO_STREAM_ID_FILTER},
    };
    for (const auto& parameter : Automatic)
        if (SystemHas(device_.system, parameter.command)) dvb_fe_store_parm(parms_, parameter.command, parameter.value);
    switch (DeliveryOf(device_.system)) {
        case Delivery::Terrestrial:
        case Delivery::Other:
            dvb_fe_store_parm(parms_, DTV_FREQUENCY, frequencyKhz * 1000);
            dvb_fe_store_parm(parms_, DTV_BANDWIDTH_HZ, bandwidthKhz * 1000);
            dvb_fe_store_parm(parms_, DTV_MODULATION, QAM_AUTO);
            break;
        case Delivery::Cable:
            dvb_fe_store_parm(parms_, DTV_FREQUENCY, frequencyKhz * 1000);
            dvb_fe_store_parm(parms_, DTV_SYMBOL_RATE, SymbolRateKbd() * 1000);
            dvb_fe_store_parm(parms_, DTV_MODULATION, QAM_AUTO);
            break;
        case Delivery::Satellite:
            // libdvbv5 takes the transponder's frequency in kHz and works
            // out the intermediate frequency, the voltage and the tone.
            dvb_fe_store_parm(parms_, DTV_FREQUENCY, TransponderKhz(frequencyKhz));
            dvb_fe_store_parm(parms_, DTV_SYMBOL_RATE, SymbolRateKbd() * 1000);
            dvb_fe_store_parm(parms_, DTV_POLARIZATION, LibdvbPolarisation(settings_.polarisation));
            break;
    }
}

uint32_t Frontend::SymbolRateKbd() const { return SymbolRateKbdOn(settings_, DeliveryOf(device_.system)); }

bool Frontend::Tune(uint32_t frequencyKhz, uint32_t bandwidthKhz) {
    tunedKhz_ = frequencyKhz;
    tunedBandwidthKhz_ = bandwidthKhz;
    StoreTuning(frequencyKhz, bandwidthKhz);
    return dvb_fe_set_parms(parms_) == 0;
}

bool Frontend::ReadLock(bool& locked) {
    fe_status_t status{};
    if (ioctl(statusFd_, FE_READ_STATUS, &status) != 0) return false;
    locked = (status & FE_HAS_LOCK) != 0;
    return true;
}

bool Frontend::Read(Reading& reading) {
    reading = Reading{};
    if (!ReadLock(reading.locked)) return false;
    Delivery delivery = DeliveryOf(device_.system);
    // 32 bits of Hz end at 4.29 GHz: a transponder's frequency goes into the
    // record in kHz, so that the report shows it in MHz.
    reading.frequencyHz = delivery == Delivery::Satellite ? TransponderKhz(tunedKhz_) : tunedKhz_ * 1000;
    if (delivery == Delivery::Terrestrial) reading.symbolsPerSecond = OfdmSampleRate(tunedBandwidthKhz_ * 1000);
    else if (delivery != Delivery::Other) reading.symbolsPerSecond = SymbolRateKbd() * 1000;
    reading.deliverySystem = device_.system;
    if (dvb_fe_get_stats(parms_) != 0) return true;
    reading.strength = Statistic(parms_, DTV_STAT_SIGNAL_STRENGTH);
    reading.cnr = Statistic(parms_, DTV_STAT_CNR);
    fecap_scale_params scale = FE_SCALE_NOT_AVAILABLE;
    float ber = dvb_fe_retrieve_ber(parms_, 0, &scale);
    if (scale != FE_SCALE_NOT_AVAILABLE && ber >= 0.0f && ber <= 1.0f) reading.preFecBer = ber;
    if (!reading.locked || dvb_fe_get_parms(parms_) != 0) return true;
    reading.deliverySystem = Parameter(parms_, DTV_DELIVERY_SYSTEM);
    reading.parametersKnown = true;
    reading.modulation = Parameter(parms_, DTV_MODULATION);
    reading.codeRate = Parameter(parms_, delivery == Delivery::Terrestrial ? DTV_CODE_RATE_HP : DTV_INNER_FEC);
    reading.guardInterval = Parameter(parms_, DTV_GUARD_INTERVAL);
    if (delivery == Delivery::Terrestrial || delivery == Delivery::Cable) {
        if (uint32_t frequency = Parameter(parms_, DTV_FREQUENCY)) reading.frequencyHz = frequency;
    }
    if (delivery == Delivery::Cable || delivery == Delivery::Satellite) {
        if (uint32_t rate = Parameter(parms_, DTV_SYMBOL_RATE)) reading.symbolsPerSecond = rate;
    }
    return true;
}

}  // namespace dvb
