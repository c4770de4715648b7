// The library's one object: the started frontend and the packet stream it
// owns, the channel of the last Tune and where the frontend is now. The
// twelve operations of the library are calls into it.
#ifndef QUILLON_DVBTUNER_TUNER_H
#define QUILLON_DVBTUNER_TUNER_H

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dvbtuner/Machine.h"
#include "dvbtuner/Settings.h"
#include "dvbtuner/SignalWait.h"
#include "tuner/StreamReader.h"

namespace dvb {

// Where the started frontend is.
enum class TunerState {
    NotStarted,
    Untuned,    // started, no Tune yet: reports show no lock
    OnChannel,  // on the channel of the last Tune
    SweptAway,  // a sweep left the channel; the next report tunes back
    Refused,    // the kernel refused the last Tune: no lock until one succeeds
    Gone,       // the frontend went away; looked for again while asked
};

// The figures of one report, all from one moment.
struct Reading {
    bool locked = false;
    dtv_stats strength{};  // FE_SCALE_NOT_AVAILABLE unless two reads agreed
    dtv_stats cnr{};
    std::optional<double> preCorrectionRatio;
    uint32_t deliverySystem = 0;
    bool parametersKnown = false;
    uint32_t modulation = 0, codeRate = 0, guardInterval = 0;
    uint32_t frequencyHz = 0;
    uint32_t symbolsPerSecond = 0;
};

class Tuner {
public:
    explicit Tuner(Machine& machine) : machine_(machine) {}
    Tuner(const Tuner&) = delete;
    Tuner& operator=(const Tuner&) = delete;
    ~Tuner();

    int CheckForDevices(DeviceCallbackFn callback);
    int Start(unsigned device);
    int SetFilter(PacketCallbackFn callback, int* handle);
    int DelFilter(int handle);
    int GetSignal(int* strengthPercent, int* qualityPercent);
    int SignalInfo(unsigned char* record) const;
    int GetSignalEx(int* levelDbm, float* cnrDb) const;
    int SetChannel(int frequencyKhz, int bandwidthKhz);
    int MeasurePoint(unsigned frequencyKhz, int bandwidthMhz, double* levelDbm);

    TunerState State() const { return state_; }

private:
    struct Channel {
        bool set = false;
        uint32_t frequencyKhz = 0, bandwidthKhz = 0;
    };

    bool Usable() const { return frontend_ != nullptr; }
    void ListOnce();
    std::unique_ptr<FrontendDevice> OpenFitting(const DeviceEntry& device, const Settings& settings, std::string& problem);
    bool TuneTo(const Channel& channel);
    void ReturnFromSweep();
    bool TuneToChannelAndSettle(Micros noSignalLimit);
    Micros SettleTime() const;
    // How long a sweep point, or a Tune, waits for a signal at all.
    Micros LearntWait() const;
    void CheckStillThere();
    void LookForTheCardAgain();
    uint32_t WaitAfterTune(uint32_t wanted, Micros noSignalLimit);
    std::optional<Statistics> ReadAgreeingStatistics(uint32_t& status);
    Reading ReadFrontend();
    std::optional<double> PreCorrectionRatio(const Statistics& statistics);
    void FillChannelFields(Reading& reading) const;
    // A failed call: the frontend gone, or a failure named once.
    void Fail(const char* what, int error);
    void SayOnce(const std::string& message);
    bool StartPackets();

    Machine& machine_;
    std::vector<DeviceEntry> devices_;
    bool listed_ = false;
    DeviceEntry device_{};
    Settings settings_{};
    std::unique_ptr<FrontendDevice> frontend_;
    std::unique_ptr<PacketStream> packets_;
    PacketCallbackFn filterCallback_ = nullptr;  // while the server's filter is registered
    std::string filterProblem_;  // said once a connection
    TunerState state_ = TunerState::NotStarted;
    Channel channel_;
    SignalWait signalWait_;
    std::string refusedTuning_;  // said once while the refusal lasts
    bool sweepRefusalSaid_ = false;
    Reading lastReading_;
    std::optional<Statistics> previousCounts_;
    std::chrono::steady_clock::time_point lastLook_{};
    std::set<std::string> said_;
};

}  // namespace dvb

#endif
