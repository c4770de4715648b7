// The tuner library on the kernel's DVB API: the twelve operations, each on
// the frontend started by StartDVBEx.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dvbtuner/CodeMap.h"
#include "dvbtuner/Figures.h"
#include "dvbtuner/Frontend.h"
#include "dvbtuner/Log.h"
#include "dvbtuner/PacketReader.h"
#include "dvbtuner/Settings.h"
#include "tuner/SignalInfoRecord.h"
#include "tuner/StreamReader.h"

using namespace dvb;

namespace {

// SignalInfo2 and GetSignalExEx work: the server gives full reports.
constexpr unsigned int ExtendedSignalCaps = 0x4000;
// The one packet filter there is.
constexpr int FilterHandle = 1;
// How often a sweep point looks whether the frontend has locked.
constexpr std::chrono::milliseconds LockPollInterval{10};

// Global: the library's operations take no context argument.
std::vector<DeviceEntry> Devices;
bool DevicesListed = false;
DeviceEntry Started{};
Frontend StartedFrontend;
PacketReader Packets;
Reading LastReading;
bool FrontendGone = false;

// The channel of the last SetChannel2, which a sweep leaves; the next report
// or packet filter tunes back to it (a sweep's end is not announced).
struct Channel {
    bool set = false;
    uint32_t frequencyKhz = 0;
    uint32_t bandwidthKhz = 0;
};
Channel LastChannel;
bool SweptAway = false;

void ListDevicesOnce() {
    if (DevicesListed) return;
    Devices = ListDevices();
    DevicesListed = true;
}

// A frontend that vanished (a USB adapter unplugged) answers every later
// call as unlocked; this says so once.
void NoteFailure(const char* what) {
    if (errno != ENODEV && errno != ENXIO) return;
    if (!FrontendGone)
        Say("%s is gone (%s while %s); reports show no signal from now on", FrontendPath(Started).c_str(),
            std::strerror(errno), what);
    FrontendGone = true;
}

bool Usable() { return StartedFrontend.IsOpen() && !FrontendGone; }

void ReturnFromSweep() {
    if (!SweptAway || !Usable()) return;
    SweptAway = false;
    if (LastChannel.set && !StartedFrontend.Tune(LastChannel.frequencyKhz, LastChannel.bandwidthKhz))
        NoteFailure("tuning back after a sweep");
}

// GetSignal reads the frontend; SignalInfo2 and GetSignalExEx, which the
// server calls right after it for the same report, use that reading, so
// that the figures of one line come from one moment (and the error ratio
// from one interval).
const Reading& ReadFrontend() {
    ReturnFromSweep();
    if (!Usable() || !StartedFrontend.Read(LastReading)) {
        if (Usable()) NoteFailure("reading the frontend");
        LastReading = Reading{};
    }
    return LastReading;
}

// Until the frontend locks, at most settleMs: a point with a signal is read
// as soon as it is there, one without waits the whole time for one.
void WaitForLock(uint32_t settleMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settleMs);
    bool locked = false;
    while (StartedFrontend.ReadLock(locked) && !locked && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(LockPollInterval);
}

}  // namespace

extern "C" {

SR_API int SR_CALL CheckForDVBEx(DeviceCallbackFn cb) {
    ListDevicesOnce();
    // With no device there is no start to fail on a bad setting: the
    // listing names it, before the server says it found no device.
    if (Devices.empty()) {
        Settings unused;
        ReadProcessSettings(unused);
    }
    for (std::size_t i = 0; i < Devices.size(); ++i) cb(static_cast<int>(i), Devices[i].name.c_str());
    return 1;
}

SR_API int SR_CALL StartDVBEx(unsigned int device) {
    Settings settings;
    if (!ReadProcessSettings(settings)) return 0;
    ListDevicesOnce();
    if (device >= Devices.size()) {
        Say("there is no device %u", device);
        return 0;
    }
    if (StartedFrontend.IsOpen()) return 0;
    Started = Devices[device];
    std::string problem;
    if (!StartedFrontend.Open(Started, settings, problem)) {
        Say("%s", problem.c_str());
        return 0;
    }
    return 1;
}

SR_API unsigned int SR_CALL GetCaps(void) { return ExtendedSignalCaps; }

SR_API int SR_CALL SetFilter(int pid, PacketCallbackFn cb, int, int, int* handle) {
    (void)pid;  // every PID: the server counts errors over the whole stream
    ReturnFromSweep();
    if (!Usable() || Packets.Running()) return 0;
    std::string problem;
    if (!Packets.Start(Started.adapter, Started.frontend, cb, problem)) {
        Say("%s", problem.c_str());
        return 0;
    }
    *handle = FilterHandle;
    return 1;
}

SR_API int SR_CALL DelFilter(int handle) {
    if (handle != FilterHandle || !Packets.Running()) return 0;
    Packets.Stop();
    return 1;
}

SR_API int SR_CALL GetSignal(int* figure1, int* figure2) {
    const Reading& reading = ReadFrontend();
    *figure1 = StrengthPercent(reading.strength);
    *figure2 = QualityPercent(reading.cnr);
    return 1;
}

SR_API int SR_CALL SignalInfo2(void* record) {
    const Reading& reading = LastReading;
    unsigned char* bytes = static_cast<unsigned char*>(record);
    PutLittleEndian32(bytes, IndicatorOffset, reading.locked ? 1 : 0);
    PutLittleEndian32(bytes, RoundedThousandsOffset, reading.frequencyHz);
    PutLittleEndian32(bytes, TruncatedThousandsOffset, reading.symbolsPerSecond);
    PutLittleEndian32(bytes, DeliverySystemOffset, static_cast<uint32_t>(RecordCode(Property::DeliverySystem, reading.deliverySystem)));
    if (reading.parametersKnown) {
        PutLittleEndian32(bytes, ModulationOffset, static_cast<uint32_t>(RecordCode(Property::Modulation, reading.modulation)));
        PutLittleEndian32(bytes, CodeRateOffset, static_cast<uint32_t>(RecordCode(Property::CodeRate, reading.codeRate)));
        PutLittleEndian32(bytes, GuardIntervalOffset, static_cast<uint32_t>(RecordCode(Property::GuardInterval, reading.guardInterval)));
    }
    if (std::optional<double> cnr = CnrDb(reading.cnr)) PutLittleEndianDouble(bytes, DecimalFigure1Offset, *cnr);
    if (reading.preFecBer) PutLittleEndianDouble(bytes, DecimalFigure2Offset, *reading.preFecBer);
    return 1;
}

SR_API int SR_CALL GetSignalExEx(int* out1, int* out2, int* level, float* extended, int* out5) {
    const Reading& reading = LastReading;
    *out1 = *out2 = *out5 = 0;
    *level = ReportedLevelDbm(reading.strength);
    // The DVB API has no modulation error ratio: the CNR stands in for it.
    *extended = static_cast<float>(CnrDb(reading.cnr).value_or(0.0));
    return 1;
}

SR_API int SR_CALL SetChannel2(int frequencyKhz, int bandwidthKhz) {
    if (frequencyKhz < 0 || bandwidthKhz < 0) return 0;
    LastChannel = Channel{true, static_cast<uint32_t>(frequencyKhz), static_cast<uint32_t>(bandwidthKhz)};
    SweptAway = false;
    if (!Usable()) return 0;
    if (StartedFrontend.Tune(LastChannel.frequencyKhz, LastChannel.bandwidthKhz)) return 1;
    NoteFailure("tuning");
    return 0;
}

// The DVB API has no IQ capture.
SR_API int SR_CALL IQScan2Range(int, unsigned short*, unsigned short*) { return 0; }
SR_API int SR_CALL IQScan2(int, struct IqSample*, int) { return 0; }

// The DVB API has no spectrum either: a sweep tunes to each point, waits
// for the frontend to settle and reads its level, as handheld meters on
// such tuners do.
SR_API int SR_CALL RFScan2(unsigned int frequencyKhz, int bandwidthMhz, double* level) {
    *level = LevelFloorDbm;
    if (!Usable() || bandwidthMhz < 0) return 0;
    SweptAway = true;
    if (!StartedFrontend.Tune(frequencyKhz, static_cast<uint32_t>(bandwidthMhz) * 1000)) {
        NoteFailure("tuning a sweep point");
        return 0;
    }
    WaitForLock(StartedFrontend.SweepSettleMs());
    Reading reading;
    if (!StartedFrontend.Read(reading)) {
        NoteFailure("reading a sweep point");
        return 0;
    }
    *level = LevelDbm(reading.strength).value_or(LevelFloorDbm);
    return 1;
}

}  // extern "C"
