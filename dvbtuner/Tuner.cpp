#include "dvbtuner/Tuner.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "dvbtuner/CodeMap.h"
#include "dvbtuner/Figures.h"
#include "dvbtuner/Log.h"
#include "tuner/SignalInfoRecord.h"

namespace dvb {

namespace {

// The one packet filter there is.
constexpr int FilterHandle = 1;
// How often a wait looks at the frontend's status: the virtual driver
// takes a tuning within a fraction of a millisecond, and an empty point
// waits only a small multiple of that.
constexpr Micros StatusPollInterval{250};
// A card that went is looked for at most this often.
constexpr Millis LookAgainInterval{1000};
// Two strengths of one moment differ by the card's noise, well within this.
constexpr double AgreeingLevelsDb = 2.0;
constexpr int ReadsForAgreement = 4;

bool IsGone(int error) { return error == ENODEV || error == ENXIO; }

bool Agree(const dtv_stats& first, const dtv_stats& second) {
    std::optional<double> a = LevelDbm(first), b = LevelDbm(second);
    if (a.has_value() != b.has_value()) return false;
    return !a || std::fabs(*a - *b) <= AgreeingLevelsDb;
}

dtv_stats NotAvailable() {
    dtv_stats none{};
    none.scale = FE_SCALE_NOT_AVAILABLE;
    return none;
}

// The OFDM sample rate of a channel: 64/7 MHz for 8 MHz, in proportion for
// the others, which is what a meter shows as the "symbol rate" of DVB-T.
uint32_t OfdmSampleRate(uint32_t bandwidthHz) { return static_cast<uint32_t>(uint64_t{bandwidthHz} * 8 / 7); }

}  // namespace

std::string FrontendPath(const DeviceEntry& device) {
    return "adapter" + std::to_string(device.adapter) + "/frontend" + std::to_string(device.frontend);
}

Tuner::~Tuner() {
    if (packets_) packets_->Stop();
}

void Tuner::ListOnce() {
    if (listed_) return;
    devices_ = machine_.ListDevices();
    listed_ = true;
}

int Tuner::CheckForDevices(DeviceCallbackFn callback) {
    ListOnce();
    // With no device there is no start to fail on a bad setting: the
    // listing names it, before the server says it found no device.
    if (devices_.empty()) {
        Settings unused;
        machine_.ReadProcessSettings(unused);
    }
    for (std::size_t i = 0; i < devices_.size(); ++i) callback(static_cast<int>(i), devices_[i].name.c_str());
    return 1;
}

int Tuner::Start(unsigned device) {
    Settings settings;
    if (!machine_.ReadProcessSettings(settings)) return 0;
    ListOnce();
    if (device >= devices_.size()) {
        Say("there is no device %u", device);
        return 0;
    }
    if (state_ != TunerState::NotStarted) return 0;
    std::string problem;
    frontend_ = OpenFitting(devices_[device], settings, problem);
    if (!frontend_) {
        Say("%s", problem.c_str());
        return 0;
    }
    device_ = devices_[device];
    settings_ = settings;
    packets_ = machine_.NewPacketStream();
    state_ = TunerState::Untuned;
    return 1;
}

// The device's frontend, if it opens and the settings fit what the card
// takes (a symbol rate or an LNB's bands beyond the card would fail every
// Tune): problem names each that does not.
std::unique_ptr<FrontendDevice> Tuner::OpenFitting(const DeviceEntry& device, const Settings& settings,
                                                   std::string& problem) {
    std::unique_ptr<FrontendDevice> frontend = machine_.OpenFrontend(device, settings, problem);
    if (!frontend) return nullptr;
    CardLimits limits;
    if (int error = frontend->ReadCardLimits(limits)) {
        problem = FrontendPath(device) + ": reading the card's limits failed (" + std::strerror(error) + ")";
        return nullptr;
    }
    std::string unfitting;
    for (const std::string& unfit : CheckForCard(settings, limits)) unfitting += (unfitting.empty() ? "" : "; ") + unfit;
    if (unfitting.empty()) return frontend;
    problem = unfitting;
    return nullptr;
}

int Tuner::SetFilter(PacketCallbackFn callback, int* handle) {
    // A card that went while nobody asked is found out before its adapter's
    // demux is opened by name: that may already be another card's.
    CheckStillThere();
    LookForTheCardAgain();
    ReturnFromSweep();
    if (!Usable() || filterCallback_ != nullptr) return 0;
    filterCallback_ = callback;
    if (!StartPackets()) {
        filterCallback_ = nullptr;
        return 0;
    }
    *handle = FilterHandle;
    return 1;
}

// A demux or dvr that another program holds fails every SetFilter of a
// connection (the server asks again before each command): said once a
// connection, or again when the problem changes.
bool Tuner::StartPackets() {
    std::string problem;
    if (packets_->Start(device_.adapter, settings_.demux, filterCallback_, problem)) {
        filterProblem_.clear();
        return true;
    }
    if (problem != filterProblem_)
        Say("%s; the transport-error count stays 0 until a packet filter starts", problem.c_str());
    filterProblem_ = problem;
    return false;
}

// The server removes its filter at each orderly close of a connection,
// even one whose filter never started: the one end of a connection that
// the library sees, after which a filter's problem is said again.
int Tuner::DelFilter(int handle) {
    filterProblem_.clear();
    if (handle != FilterHandle || filterCallback_ == nullptr) return 0;
    packets_->Stop();
    filterCallback_ = nullptr;
    return 1;
}

int Tuner::GetSignal(int* strengthPercent, int* qualityPercent) {
    lastReading_ = ReadFrontend();
    *strengthPercent = StrengthPercent(lastReading_.strength);
    *qualityPercent = QualityPercent(lastReading_.cnr);
    return 1;
}

// SignalInfo2 and GetSignalExEx, which the server calls right after
// GetSignal for the same report, use GetSignal's reading, so that the
// figures of one line come from one moment (and the error ratio from one
// interval).
int Tuner::SignalInfo(unsigned char* record) const {
    const Reading& reading = lastReading_;
    PutLittleEndian32(record, IndicatorOffset, reading.locked ? 1 : 0);
    PutLittleEndian32(record, RoundedThousandsOffset, reading.frequencyHz);
    PutLittleEndian32(record, TruncatedThousandsOffset, reading.symbolsPerSecond);
    PutLittleEndian32(record, DeliverySystemOffset,
                      static_cast<uint32_t>(RecordCode(Property::DeliverySystem, reading.deliverySystem)));
    if (reading.parametersKnown) {
        PutLittleEndian32(record, ModulationOffset, static_cast<uint32_t>(RecordCode(Property::Modulation, reading.modulation)));
        PutLittleEndian32(record, CodeRateOffset, static_cast<uint32_t>(RecordCode(Property::CodeRate, reading.codeRate)));
        PutLittleEndian32(record, GuardIntervalOffset,
                          static_cast<uint32_t>(RecordCode(Property::GuardInterval, reading.guardInterval)));
    }
    if (std::optional<double> cnr = CnrDb(reading.cnr)) PutLittleEndianDouble(record, DecimalFigure1Offset, *cnr);
    if (reading.preCorrectionRatio) PutLittleEndianDouble(record, DecimalFigure2Offset, *reading.preCorrectionRatio);
    return 1;
}

int Tuner::GetSignalEx(int* levelDbm, float* cnrDb) const {
    *levelDbm = ReportedLevelDbm(lastReading_.strength);
    // The DVB API has no modulation error ratio: the CNR stands in for it.
    *cnrDb = static_cast<float>(CnrDb(lastReading_.cnr).value_or(0.0));
    return 1;
}

// A Tune waits for the lock as the way back from a sweep does, but gives
// up on a channel without a signal as soon as a sweep point would: the
// report after it is of the channel, and the card shows how long it takes
// to find a signal before the first sweep.
int Tuner::SetChannel(int frequencyKhz, int bandwidthKhz) {
    if (frequencyKhz < 0 || bandwidthKhz < 0) return 0;
    channel_ = Channel{true, static_cast<uint32_t>(frequencyKhz), static_cast<uint32_t>(bandwidthKhz)};
    LookForTheCardAgain();
    if (!Usable()) return 0;
    return TuneToChannelAndSettle(LearntWait()) ? 1 : 0;
}

// The DVB API has no spectrum: a sweep tunes to each point and reads its
// level once the frontend has found a signal there, as handheld meters on
// such tuners do. Until the frontend reports a signal at the point (or
// that it found none, or the wait the card has shown it needs passes)
// nothing it says is of that point: the cached strength may still be the
// previous point's.
int Tuner::MeasurePoint(unsigned frequencyKhz, int bandwidthMhz, double* levelDbm) {
    *levelDbm = LevelFloorDbm;
    LookForTheCardAgain();
    if (!Usable() || bandwidthMhz < 0) return 0;
    state_ = TunerState::SweptAway;
    std::string why;
    if (int error = frontend_->Tune(frequencyKhz, static_cast<uint32_t>(bandwidthMhz) * 1000, why)) {
        if (IsGone(error)) Fail("tuning a sweep point", error);
        else if (!sweepRefusalSaid_) {
            Say("%s refuses some sweep points (the first at %u kHz: %s); they show no signal", FrontendPath(device_).c_str(),
                frequencyKhz, why.c_str());
            sweepRefusalSaid_ = true;
        }
        return 0;
    }
    uint32_t status = WaitAfterTune(FE_HAS_SIGNAL, LearntWait());
    if (!Usable()) return 0;
    if ((status & FE_HAS_SIGNAL) == 0) return 1;
    std::optional<Statistics> statistics = ReadAgreeingStatistics(status);
    if (!statistics) return 0;
    *levelDbm = LevelDbm(statistics->strength).value_or(LevelFloorDbm);
    return 1;
}

bool Tuner::TuneTo(const Channel& channel) {
    previousCounts_.reset();
    std::string why;
    int error = frontend_->Tune(channel.frequencyKhz, channel.bandwidthKhz, why);
    if (error == 0) {
        state_ = TunerState::OnChannel;
        refusedTuning_.clear();
        return true;
    }
    if (IsGone(error)) {
        Fail("tuning", error);
        return false;
    }
    state_ = TunerState::Refused;
    uint32_t khz = DeliveryOf(device_.system) == Delivery::Satellite ? TransponderKhz(channel.frequencyKhz) : channel.frequencyKhz;
    std::string tuning = std::to_string(khz) + " kHz";
    if (tuning != refusedTuning_)
        Say("%s refused the Tune to %s (%s); reports show no lock until a Tune succeeds", FrontendPath(device_).c_str(),
            tuning.c_str(), why.c_str());
    refusedTuning_ = tuning;
    return false;
}

// A sweep's end is not announced: the next report or packet filter tunes
// back to the channel, and waits (bounded) for the frontend to lock there
// again, so that the report is of the channel and not of its first moment.
void Tuner::ReturnFromSweep() {
    if (state_ != TunerState::SweptAway || !Usable()) return;
    if (!channel_.set) {
        state_ = TunerState::Untuned;
        return;
    }
    // The whole settling time, not the sweep points' shorter wait: a card
    // slower than it has shown is seen here, and the points after it wait
    // longer.
    TuneToChannelAndSettle(SettleTime());
}

// Waits for the lock, giving up when no signal has shown within
// noSignalLimit.
bool Tuner::TuneToChannelAndSettle(Micros noSignalLimit) {
    if (!TuneTo(channel_)) return false;
    WaitAfterTune(FE_HAS_LOCK, noSignalLimit);
    return true;
}

Micros Tuner::SettleTime() const { return Millis(settings_.sweepSettleMs); }

Micros Tuner::LearntWait() const { return signalWait_.Bound(Millis(settings_.sweepLeastWaitMs), SettleTime()); }

// The status after a tuning was handed over, until it has one of the
// wanted bits, the frontend says it found nothing (FE_TIMEDOUT), or no
// signal has shown within the limit (0 when the frontend went meanwhile).
// With a signal, a wait goes on to the whole settling time. The time to the
// first signal is what the card needs, and is kept: the middle between the
// last look without it and the first with it, since on a loaded machine a
// look may come milliseconds after the sleep before it should have ended.
uint32_t Tuner::WaitAfterTune(uint32_t wanted, Micros noSignalLimit) {
    auto start = machine_.Now();
    bool signalSeen = false;
    Micros lastWithoutSignal{0};
    uint32_t status = 0;
    while (true) {
        if (int error = frontend_->ReadStatus(status)) {
            Fail("reading the status", error);
            return 0;
        }
        auto waited = std::chrono::duration_cast<Micros>(machine_.Now() - start);
        if ((status & FE_HAS_SIGNAL) == 0) {
            lastWithoutSignal = waited;
        } else if (!signalSeen) {
            signalSeen = true;
            signalWait_.Observe((lastWithoutSignal + waited) / 2);
        }
        if ((status & (wanted | FE_TIMEDOUT)) != 0 || waited >= (signalSeen ? SettleTime() : noSignalLimit)) return status;
        machine_.Sleep(StatusPollInterval);
    }
}

// The status and statistics, read until two strengths in a row agree: a
// driver that rewrites its figures in steps while they are read gives one
// reading from no moment at all. Without agreement the strength is absent.
std::optional<Statistics> Tuner::ReadAgreeingStatistics(uint32_t& status) {
    std::optional<Statistics> previous;
    for (int read = 0; read < ReadsForAgreement; ++read) {
        Statistics statistics;
        int error = frontend_->ReadStatus(status);
        if (error == 0) error = frontend_->ReadStatistics(statistics);
        if (error != 0) {
            Fail("reading the statistics", error);
            return std::nullopt;
        }
        if (previous && Agree(previous->strength, statistics.strength)) return statistics;
        previous = statistics;
    }
    previous->strength = NotAvailable();
    return previous;
}

// The channel's fields as tuned; once locked, the frontend's own figures
// replace them.
void Tuner::FillChannelFields(Reading& reading) const {
    reading.deliverySystem = device_.system;
    if (!channel_.set || state_ == TunerState::Untuned) return;
    Delivery delivery = DeliveryOf(device_.system);
    // 32 bits of Hz end at 4.29 GHz: a transponder's frequency goes into the
    // record in kHz, so that the report shows it in MHz.
    reading.frequencyHz = delivery == Delivery::Satellite ? TransponderKhz(channel_.frequencyKhz) : channel_.frequencyKhz * 1000;
    if (delivery == Delivery::Terrestrial) reading.symbolsPerSecond = OfdmSampleRate(channel_.bandwidthKhz * 1000);
    else if (delivery != Delivery::Other) reading.symbolsPerSecond = SymbolRateKbdOn(settings_, delivery) * 1000;
}

// Before the first Tune the frontend may hold another program's tuning:
// the report shows no lock and no figures rather than that program's.
Reading Tuner::ReadFrontend() {
    CheckStillThere();
    LookForTheCardAgain();
    ReturnFromSweep();
    Reading reading;
    FillChannelFields(reading);
    if (state_ != TunerState::OnChannel || !Usable()) return reading;
    uint32_t status = 0;
    std::optional<Statistics> statistics = ReadAgreeingStatistics(status);
    if (!statistics) return reading;
    reading.locked = (status & FE_HAS_LOCK) != 0;
    reading.strength = statistics->strength;
    reading.cnr = statistics->cnr;
    reading.preCorrectionRatio = PreCorrectionRatio(*statistics);
    if (!reading.locked) return reading;
    Parameters parameters;
    if (int error = frontend_->ReadParameters(parameters)) {
        Fail("reading the signal's parameters", error);
        return reading;
    }
    reading.parametersKnown = true;
    if (parameters.deliverySystem != 0) reading.deliverySystem = parameters.deliverySystem;
    reading.modulation = parameters.modulation;
    reading.codeRate = parameters.codeRate;
    reading.guardInterval = parameters.guardInterval;
    if (parameters.frequencyHz != 0) reading.frequencyHz = parameters.frequencyHz;
    if (parameters.symbolsPerSecond != 0) reading.symbolsPerSecond = parameters.symbolsPerSecond;
    return reading;
}

// The ratio of the bits found wrong before error correction to the bits
// counted, over the interval since the reading before. Only from the
// frontend's own counters: none on a tune's first reading, after a counter
// went back, or from a frontend without them.
std::optional<double> Tuner::PreCorrectionRatio(const Statistics& statistics) {
    if (statistics.preErrorBits.scale != FE_SCALE_COUNTER || statistics.preTotalBits.scale != FE_SCALE_COUNTER) {
        previousCounts_.reset();
        return std::nullopt;
    }
    std::optional<double> ratio;
    if (previousCounts_) {
        uint64_t errors = statistics.preErrorBits.uvalue, total = statistics.preTotalBits.uvalue;
        uint64_t errorsBefore = previousCounts_->preErrorBits.uvalue, totalBefore = previousCounts_->preTotalBits.uvalue;
        if (total > totalBefore && errors >= errorsBefore && errors - errorsBefore <= total - totalBefore)
            ratio = static_cast<double>(errors - errorsBefore) / static_cast<double>(total - totalBefore);
    }
    previousCounts_ = statistics;
    return ratio;
}

// A card that went (unplugged, its driver unbound) is looked for again at
// most once a second while the server asks, and reopened and tuned to the
// channel when it is the same card.
void Tuner::LookForTheCardAgain() {
    if (state_ != TunerState::Gone) return;
    auto now = machine_.Now();
    if (now - lastLook_ < LookAgainInterval) return;
    lastLook_ = now;
    if (!machine_.IsThere(device_)) return;
    std::string problem;
    frontend_ = OpenFitting(device_, settings_, problem);
    if (!frontend_) {
        SayOnce(problem);
        return;
    }
    state_ = TunerState::Untuned;
    std::string tuned;
    if (channel_.set && TuneToChannelAndSettle(SettleTime()))
        tuned = "; tuned to " + std::to_string(channel_.frequencyKhz) + " kHz again";
    Say("%s is back%s", FrontendPath(device_).c_str(), tuned.c_str());
    if (filterCallback_ != nullptr) StartPackets();
}

void Tuner::CheckStillThere() {
    if (!Usable()) return;
    if (int error = frontend_->CheckStillThere()) Fail("looking at its device", error);
}

void Tuner::Fail(const char* what, int error) {
    if (!IsGone(error)) {
        SayOnce(FrontendPath(device_) + ": " + what + " failed (" + std::strerror(error) + ")");
        return;
    }
    if (state_ != TunerState::Gone)
        Say("%s is gone (%s while %s); reports show no signal until it is back", FrontendPath(device_).c_str(),
            std::strerror(error), what);
    // Every descriptor of the card closes, so that the kernel can let it go.
    frontend_.reset();
    if (packets_) packets_->Stop();
    state_ = TunerState::Gone;
    // The first look may come at once: a card found gone at the start of a
    // connection may well be back already.
    lastLook_ = machine_.Now() - LookAgainInterval;
}

void Tuner::SayOnce(const std::string& message) {
    if (said_.insert(message).second) Say("%s", message.c_str());
}

}  // namespace dvb
