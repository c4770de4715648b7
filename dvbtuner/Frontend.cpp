#include "dvbtuner/Frontend.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <libdvbv5/dvb-fe.h>
#include <libdvbv5/dvb-sat.h>
#include <libdvbv5/dvb-v5-std.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dvbtuner/CodeMap.h"
#include "dvbtuner/Log.h"
#include "dvbtuner/Tuner.h"

namespace dvb {

namespace {

const char DvbFolder[] = "/dev/dvb";

// While a call's failure is said by our own line, libdvbv5's lines about
// it are kept for that line instead of written.
std::string* HeldLibraryLines = nullptr;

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
    if (HeldLibraryLines == nullptr) {
        Say("libdvbv5: %s", text);
        return;
    }
    if (!HeldLibraryLines->empty()) *HeldLibraryLines += "; ";
    *HeldLibraryLines += text;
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

// Whether the system has the property (libdvbv5 lists each system's).
bool SystemHas(uint32_t system, unsigned command) {
    if (system >= KnownSystems) return false;
    const unsigned int* properties = dvb_v5_delivery_system[system];
    for (; properties != nullptr && *properties != 0; ++properties)
        if (*properties == command) return true;
    return false;
}

// The first layer of a statistic, or "not available" when the frontend
// gives none.
dtv_stats FirstLayer(const dtv_property& property) {
    if (property.u.st.len > 0) return property.u.st.stat[0];
    dtv_stats none{};
    none.scale = FE_SCALE_NOT_AVAILABLE;
    return none;
}

// Why a device cannot be opened: for a missing permission, the group that
// owns it, which the server's user must be in.
std::string OpenProblem(const std::string& path, int error) {
    std::string problem = std::strerror(error);
    struct stat status {};
    if ((error == EACCES || error == EPERM) && stat(path.c_str(), &status) == 0) {
        if (const group* owner = getgrgid(status.st_gid))
            problem += std::string(": it belongs to the group ") + owner->gr_name + ", which this process is not in";
    }
    return problem;
}

}  // namespace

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
                Say("%s cannot be read (%s), so it is not listed", path.c_str(), OpenProblem(path, errno).c_str());
                continue;
            }
            for (uint32_t system : systems) {
                DeviceEntry device{adapter, frontend, system, name, ""};
                device.name = FrontendPath(device) + " " + name + " (" + SystemLabel(system) + ")";
                devices.push_back(device);
            }
        }
    }
    return devices;
}

bool IsThere(const DeviceEntry& device) {
    std::string name;
    std::vector<uint32_t> systems;
    return ReadFrontendInfo(DevicePath(device), name, systems) && name == device.cardName &&
           std::find(systems.begin(), systems.end(), device.system) != systems.end();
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
        problem = "cannot open " + path + ": " + OpenProblem(path, errno);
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
        // The settings take only LNB names that libdvbv5 knows.
        int lnb = dvb_sat_search_lnb(settings.lnb.c_str());
        parms_->lnb = lnb < 0 ? nullptr : dvb_sat_get_lnb(lnb);
        parms_->sat_number = settings.satelliteNumber;
    }
    return true;
}

// libdvbv5 refuses, with an error line, a property the system lacks: only
// the system's own are stored.
void Frontend::Store(unsigned command, uint32_t value) {
    if (SystemHas(device_.system, command)) dvb_fe_store_parm(parms_, command, value);
}

void Frontend::StoreTuning(uint32_t frequencyKhz, uint32_t bandwidthKhz) {
    // Everything the signal itself tells is left to the frontend to find.
    static const struct { unsigned command; uint32_t value; } Automatic[] = {
        {DTV_INVERSION, INVERSION_AUTO}, {DTV_CODE_RATE_HP, FEC_AUTO}, {DTV_CODE_RATE_LP, FEC_AUTO},
        {DTV_GUARD_INTERVAL, GUARD_INTERVAL_AUTO}, {DTV_TRANSMISSION_MODE, TRANSMISSION_MODE_AUTO},
        {DTV_HIERARCHY, HIERARCHY_AUTO}, {DTV_INNER_FEC, FEC_AUTO}, {DTV_ROLLOFF, ROLLOFF_AUTO},
        {DTV_PILOT, PILOT_AUTO}, {DTV_STREAM_ID, NO_STREAM_ID_FILTER},
    };
    for (const auto& parameter : Automatic) Store(parameter.command, parameter.value);
    Delivery delivery = DeliveryOf(device_.system);
    switch (delivery) {
        case Delivery::Terrestrial:
        case Delivery::Other:
            Store(DTV_FREQUENCY, frequencyKhz * 1000);
            Store(DTV_BANDWIDTH_HZ, bandwidthKhz * 1000);
            Store(DTV_MODULATION, QAM_AUTO);
            break;
        case Delivery::Cable:
            Store(DTV_FREQUENCY, frequencyKhz * 1000);
            Store(DTV_SYMBOL_RATE, SymbolRateKbdOn(settings_, delivery) * 1000);
            Store(DTV_MODULATION, QAM_AUTO);
            break;
        case Delivery::Satellite:
            // libdvbv5 takes the transponder's frequency in kHz and works
            // out the intermediate frequency, the voltage and the tone.
            Store(DTV_FREQUENCY, TransponderKhz(frequencyKhz));
            Store(DTV_SYMBOL_RATE, SymbolRateKbdOn(settings_, delivery) * 1000);
            Store(DTV_POLARIZATION, LibdvbPolarisation(settings_.polarisation));
            break;
    }
}

int Frontend::Tune(uint32_t frequencyKhz, uint32_t bandwidthKhz, std::string& why) {
    StoreTuning(frequencyKhz, bandwidthKhz);
    std::string libraryLines;
    HeldLibraryLines = &libraryLines;
    errno = 0;
    int result = dvb_fe_set_parms(parms_);
    int error = errno != 0 ? errno : EINVAL;
    HeldLibraryLines = nullptr;
    if (result == 0) return 0;
    why = libraryLines.empty() ? std::strerror(error) : "libdvbv5: " + libraryLines;
    return error;
}

int Frontend::ReadStatus(uint32_t& status) {
    fe_status_t bits{};
    if (ioctl(statusFd_, FE_READ_STATUS, &bits) != 0) return errno;
    status = bits;
    return 0;
}

int Frontend::ReadStatistics(Statistics& statistics) {
    dtv_property properties[4] = {};
    properties[0].cmd = DTV_STAT_SIGNAL_STRENGTH;
    properties[1].cmd = DTV_STAT_CNR;
    properties[2].cmd = DTV_STAT_PRE_ERROR_BIT_COUNT;
    properties[3].cmd = DTV_STAT_PRE_TOTAL_BIT_COUNT;
    dtv_properties list{4, properties};
    if (ioctl(statusFd_, FE_GET_PROPERTY, &list) != 0) return errno;
    statistics.strength = FirstLayer(properties[0]);
    statistics.cnr = FirstLayer(properties[1]);
    statistics.preErrorBits = FirstLayer(properties[2]);
    statistics.preTotalBits = FirstLayer(properties[3]);
    return 0;
}

// libdvbv5 writes an error line for each property a system lacks (a guard
// interval on DVB-C, say): only the system's own are asked for, and the
// others are "automatic", which the report prints as its default text (0
// would be a value: the 1/32 guard interval, QPSK).
uint32_t Frontend::Parameter(unsigned command, uint32_t absent) const {
    uint32_t value = absent;
    bool asked = command == DTV_DELIVERY_SYSTEM || SystemHas(device_.system, command);
    if (!asked || dvb_fe_retrieve_parm(parms_, command, &value) != 0) return absent;
    return value;
}

// A descriptor of a card that went can answer for the card plugged in after
// it (seen with Debian's 6.1 kernel after an unbind and bind): the device
// node tells whether it is still the one that was opened.
int Frontend::CheckStillThere() {
    struct stat opened {}, now {};
    if (fstat(statusFd_, &opened) != 0) return errno;
    if (stat(DevicePath(device_).c_str(), &now) != 0) return errno == ENOENT ? ENODEV : errno;
    return now.st_ino == opened.st_ino && now.st_rdev == opened.st_rdev ? 0 : ENODEV;
}

// A driver that gives no limits leaves them 0, which checks only what the
// system has no use for.
int Frontend::ReadCardLimits(CardLimits& limits) {
    dvb_frontend_info info{};
    if (ioctl(statusFd_, FE_GET_INFO, &info) != 0) return errno;
    limits = CardLimitsOf(info, device_.system);
    return 0;
}

int Frontend::ReadParameters(Parameters& parameters) {
    errno = 0;
    if (dvb_fe_get_parms(parms_) != 0) return errno != 0 ? errno : EIO;
    Delivery delivery = DeliveryOf(device_.system);
    parameters.deliverySystem = Parameter(DTV_DELIVERY_SYSTEM, 0);
    parameters.modulation = Parameter(DTV_MODULATION, QAM_AUTO);
    parameters.codeRate = Parameter(delivery == Delivery::Terrestrial ? DTV_CODE_RATE_HP : DTV_INNER_FEC, FEC_AUTO);
    parameters.guardInterval = Parameter(DTV_GUARD_INTERVAL, GUARD_INTERVAL_AUTO);
    if (delivery == Delivery::Terrestrial || delivery == Delivery::Cable) parameters.frequencyHz = Parameter(DTV_FREQUENCY, 0);
    if (delivery == Delivery::Cable || delivery == Delivery::Satellite)
        parameters.symbolsPerSecond = Parameter(DTV_SYMBOL_RATE, 0);
    return 0;
}

}  // namespace dvb
