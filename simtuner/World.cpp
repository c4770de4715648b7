#include "simtuner/World.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>

#include "tuner/SignalInfoRecord.h"

namespace sim {

namespace {

constexpr double Pi = 3.14159265358979323846;
constexpr double TransportPacketBits = 188 * 8;
// The OFDM sample rate of an 8 MHz channel, 64/7 MHz; other widths scale.
constexpr double OfdmSampleRate8Mhz = 64e6 / 7;
constexpr double CableSymbolRate = 6.9e6;
constexpr double CableRollOff = 0.15;
// Beyond its occupied band a channel falls steeply over the skirt, then
// fades slowly on its shoulders.
constexpr double SkirtKhz = 250;
constexpr double SkirtDropDb = 35;
constexpr double ShoulderDbPerMhz = 8;
// Measurement noise, as standard deviations.
constexpr double LevelJitterDb = 0.3;
constexpr double SnrJitterDb = 0.2;
constexpr double FloorJitterDb = 0.8;
constexpr int CarrierOffsetHz = 60;
// The modulation error ratio reads a little below the SNR.
constexpr double MerLossDb = 0.5;
// Without a lock the demodulator sees only noise, and bits are guesses.
constexpr double UnlockedSnrDb = 0.8;
constexpr double UnlockedBitErrorRate = 0.5;
// Bit errors before error correction at the threshold, falling tenfold
// every 4 dB above it.
constexpr double ThresholdBitErrorRate = 2e-4;
// Constellations of unit mean power are drawn at this amplitude, well inside
// int16 even with noise; unlocked captures are noise of this deviation.
constexpr double IqAmplitude = 8000;
constexpr double UnlockedIqDeviation = 3000;

// A plausible mix: Band III with 7 MHz channels, cable in the hyperband,
// and UHF with 8 MHz channels (one of them weak, just above its threshold).
const std::vector<Multiplex> TheDefaultBandPlan = {
    {"VHF 5", 177500, 7000, DvbT, Qpsk, Rate1_2, Guard1_4, -70, 12.0},
    {"VHF 9", 205500, 7000, DvbT, Qam16, Rate3_4, Guard1_8, -64, 20.0},
    {"VHF 12", 226500, 7000, DvbT2, Qam64, Rate3_5, Guard1_16, -60, 24.0},
    {"S 25", 338000, 8000, DvbC, Qam64, NoCodeRate, NoGuard, -47, 37.0},
    {"S 26", 346000, 8000, DvbC, Qam256, NoCodeRate, NoGuard, -46, 38.0},
    {"S 27", 354000, 8000, DvbC, Qam256, NoCodeRate, NoGuard, -48, 36.5},
    {"UHF 23", 490000, 8000, DvbT2, Qam256, Rate2_3, Guard19_128, -52, 30.0},
    {"UHF 27", 522000, 8000, DvbT, Qam64, Rate2_3, Guard1_4, -58, 26.0},
    {"UHF 35", 586000, 8000, DvbT2, Qam256, Rate3_4, Guard1_128, -48, 32.0},
    {"UHF 43", 650000, 8000, DvbT, Qam16, Rate1_2, Guard1_8, -68, 18.0},
    {"UHF 47", 682000, 8000, DvbT, Qam64, Rate3_4, Guard1_32, -73, 18.0},
};

int BitsPerSymbol(int modulation) {
    switch (modulation) {
        case Qpsk: return 2;
        case Qam16: return 4;
        case Qam64: return 6;
        case Qam256: return 8;
        default: return 0;
    }
}

double CodeRateValue(int codeRate) {
    switch (codeRate) {
        case Rate1_2: return 1.0 / 2;
        case Rate3_5: return 3.0 / 5;
        case Rate2_3: return 2.0 / 3;
        case Rate3_4: return 3.0 / 4;
        case Rate4_5: return 4.0 / 5;
        case Rate5_6: return 5.0 / 6;
        case Rate7_8: return 7.0 / 8;
        default: return 1.0;
    }
}

double GuardValue(int guard) {
    switch (guard) {
        case Guard1_32: return 1.0 / 32;
        case Guard1_16: return 1.0 / 16;
        case Guard1_8: return 1.0 / 8;
        case Guard1_4: return 1.0 / 4;
        case Guard1_128: return 1.0 / 128;
        case Guard19_128: return 19.0 / 128;
        default: return 0.0;
    }
}

// How much more SNR each code rate needs than rate 1/2.
double CodeRateCostDb(int codeRate) {
    switch (codeRate) {
        case Rate3_5: return 1.1;
        case Rate2_3: return 2.1;
        case Rate3_4: return 3.1;
        case Rate4_5: return 3.7;
        case Rate5_6: return 4.4;
        case Rate7_8: return 5.0;
        default: return 0.0;
    }
}

double OccupiedKhz(const Multiplex& multiplex) {
    if (multiplex.deliverySystem == DvbC) return CableSymbolRate * (1 + CableRollOff) / 1000;
    return multiplex.bandwidthKhz * 0.951;  // the share of an OFDM channel that carriers fill
}

double HumpDbm(const Multiplex& multiplex, double frequencyKhz) {
    double beyondEdge = std::fabs(frequencyKhz - multiplex.centreKhz) - OccupiedKhz(multiplex) / 2;
    if (beyondEdge <= 0) return multiplex.levelDbm;
    if (beyondEdge <= SkirtKhz) return multiplex.levelDbm - SkirtDropDb * beyondEdge / SkirtKhz;
    return multiplex.levelDbm - SkirtDropDb - ShoulderDbPerMhz * (beyondEdge - SkirtKhz) / 1000;
}

double DbmToMilliwatts(double dbm) { return std::pow(10.0, dbm / 10); }

uint32_t FrequencyHz(int frequencyKhz) {
    long long hz = 1000LL * std::max(frequencyKhz, 0);
    return static_cast<uint32_t>(std::min<long long>(hz, UINT32_MAX));
}

int16_t ToSample(double value) { return static_cast<int16_t>(std::lround(std::clamp(value, -32768.0, 32767.0))); }

int Percent(double value) { return static_cast<int>(std::lround(std::clamp(value, 0.0, 100.0))); }

struct WorldState {
    SimDevice device;
    std::vector<Multiplex> plan = TheDefaultBandPlan;
    double noiseFloorDbm = DefaultNoiseFloorDbm;
    int tunedKhz = 0;
    const Multiplex* locked = nullptr;
    // mt19937 gives the same numbers on every platform; the distributions
    // below are our own for the same reason.
    std::mt19937 random{DefaultSeed};
};

std::mutex& WorldLock() {
    static std::mutex lock;
    return lock;
}

WorldState& State() {
    static WorldState state{WorldDevices().front()};
    return state;
}

double Uniform(WorldState& state) { return (state.random() + 0.5) / 4294967296.0; }

// Box-Muller: one standard normal value from two uniform ones.
double Gaussian(WorldState& state) {
    double radius = std::sqrt(-2 * std::log(Uniform(state)));
    return radius * std::cos(2 * Pi * Uniform(state));
}

bool Receives(const SimDevice& device, const Multiplex& multiplex) {
    return multiplex.deliverySystem < 32 && (device.deliverySystems >> multiplex.deliverySystem & 1u) != 0;
}

// A terrestrial demodulator needs the channel's own width (0 leaves it to
// the tuner); cable finds its symbol rate whatever the width.
bool BandwidthFits(const Multiplex& multiplex, int bandwidthKhz) {
    return multiplex.deliverySystem == DvbC || bandwidthKhz == 0 || bandwidthKhz == multiplex.bandwidthKhz;
}

const Multiplex* FindLock(const SimDevice& device, int frequencyKhz, int bandwidthKhz) {
    for (const Multiplex& multiplex : State().plan) {
        bool near = std::abs(static_cast<long long>(frequencyKhz) - multiplex.centreKhz) <= LockRangeKhz;
        if (near && Receives(device, multiplex) && BandwidthFits(multiplex, bandwidthKhz)) return &multiplex;
    }
    return nullptr;
}

double MeasuredLevelDbm(WorldState& state) { return SpectrumDbm(state.tunedKhz) + LevelJitterDb * Gaussian(state); }

double MeasuredSnrDb(WorldState& state) {
    double snr = state.locked != nullptr ? state.locked->snrDb : UnlockedSnrDb;
    return snr + SnrJitterDb * Gaussian(state);
}

// A meter's bar: -100 dBm empty, -30 dBm full.
int StrengthPercent(double levelDbm) { return Percent((levelDbm + 100) * 100 / 70); }

int QualityPercent(double marginDb) { return Percent(10 + 6 * marginDb); }

double BitErrorRate(double marginDb) {
    return std::min(UnlockedBitErrorRate, ThresholdBitErrorRate * std::pow(10.0, -marginDb / 4));
}

void FillLockedRecord(WorldState& state, unsigned char* record) {
    const Multiplex& multiplex = *state.locked;
    double snr = MeasuredSnrDb(state);
    int offsetHz = static_cast<int>(std::lround((2 * Uniform(state) - 1) * CarrierOffsetHz));
    PutLittleEndian32(record, IndicatorOffset, 1);
    PutLittleEndian32(record, RoundedThousandsOffset, FrequencyHz(multiplex.centreKhz) + offsetHz);
    PutLittleEndian32(record, TruncatedThousandsOffset, SymbolRate(multiplex));
    PutLittleEndian32(record, DeliverySystemOffset, multiplex.deliverySystem);
    PutLittleEndian32(record, ModulationOffset, multiplex.modulation);
    PutLittleEndian32(record, CodeRateOffset, multiplex.codeRate);
    PutLittleEndian32(record, GuardIntervalOffset, multiplex.guardInterval);
    PutLittleEndianDouble(record, DecimalFigure1Offset, snr);
    PutLittleEndianDouble(record, DecimalFigure2Offset, BitErrorRate(snr - RequiredSnrDb(multiplex)));
}

// Unlocked: the tuner knows only where it is set; indicator and codes stay 0.
void FillUnlockedRecord(WorldState& state, unsigned char* record) {
    PutLittleEndian32(record, RoundedThousandsOffset, FrequencyHz(state.tunedKhz));
    PutLittleEndianDouble(record, DecimalFigure1Offset, MeasuredSnrDb(state));
    PutLittleEndianDouble(record, DecimalFigure2Offset, UnlockedBitErrorRate);
}

// One point of the locked constellation: a square QAM grid (QPSK is its
// smallest case) of unit mean power.
void ConstellationPoint(WorldState& state, int modulation, double& first, double& second) {
    int levels = 1 << (BitsPerSymbol(modulation) / 2);
    double norm = std::sqrt(2.0 * (levels * levels - 1) / 3);
    auto axis = [&]() {
        int index = static_cast<int>(Uniform(state) * levels);
        return (2 * index - (levels - 1)) / norm;
    };
    first = axis();
    second = axis();
}

}  // namespace

const std::vector<Multiplex>& DefaultBandPlan() { return TheDefaultBandPlan; }

const std::vector<Multiplex>& BandPlan() { return State().plan; }

double NoiseFloorDbm() { return State().noiseFloorDbm; }

double RequiredSnrDb(const Multiplex& multiplex) {
    if (multiplex.deliverySystem == DvbC) {
        switch (multiplex.modulation) {
            case Qam16: return 17.5;
            case Qam64: return 23.5;
            default: return 29.5;
        }
    }
    double halfRate = 0;
    switch (multiplex.modulation) {
        case Qpsk: halfRate = 3.1; break;
        case Qam16: halfRate = 8.8; break;
        case Qam64: halfRate = 14.4; break;
        case Qam256: halfRate = 19.5; break;
    }
    double ldpcGain = multiplex.deliverySystem == DvbT2 ? 2.0 : 0.0;
    return halfRate + CodeRateCostDb(multiplex.codeRate) - ldpcGain;
}

uint32_t SymbolRate(const Multiplex& multiplex) {
    if (multiplex.deliverySystem == DvbC) return static_cast<uint32_t>(CableSymbolRate);
    return static_cast<uint32_t>(OfdmSampleRate8Mhz * multiplex.bandwidthKhz / 8000);
}

double BitrateBitsPerSecond(const Multiplex& multiplex) {
    int bits = BitsPerSymbol(multiplex.modulation);
    if (multiplex.deliverySystem == DvbC) return CableSymbolRate * bits * 188 / 204;
    // Data carriers per FFT point: 6048 of 8192 in DVB-T, about 0.86 with the
    // large FFT and fewer pilots of DVB-T2, whose code has no 188/204 outer code.
    double carriers = multiplex.deliverySystem == DvbT2 ? 0.86 : 6048.0 / 8192 * 188 / 204;
    return SymbolRate(multiplex) * carriers * bits * CodeRateValue(multiplex.codeRate) /
           (1 + GuardValue(multiplex.guardInterval));
}

double TransportErrorShare(double marginDb) {
    double share = std::pow(10.0, -2 - 2 * marginDb);
    if (share < 1e-9) return 0.0;
    return std::min(share, 1.0);
}

double SpectrumDbm(double frequencyKhz) {
    double milliwatts = DbmToMilliwatts(NoiseFloorDbm());
    for (const Multiplex& multiplex : BandPlan()) milliwatts += DbmToMilliwatts(HumpDbm(multiplex, frequencyKhz));
    return 10 * std::log10(milliwatts);
}

std::vector<SimDevice> WorldDevices() {
    return {
        {0, "Quillon Sim DVB-T2/C Combo", 0x4000, AllDeliverySystems},
        {1, "Quillon Sim DVB-T Basic", 0x0000, 1u << DvbT},
    };
}

void WorldUseBand(const std::vector<Multiplex>& plan, double noiseFloorDbm) {
    std::lock_guard<std::mutex> hold(WorldLock());
    WorldState& state = State();
    state.locked = nullptr;
    state.plan = plan;
    state.noiseFloorDbm = noiseFloorDbm;
}

void WorldStart(const SimDevice& device, uint32_t seed) {
    std::lock_guard<std::mutex> hold(WorldLock());
    WorldState& state = State();
    state.device = device;
    state.tunedKhz = 0;
    state.locked = nullptr;
    state.random.seed(seed);
}

void WorldTune(int frequencyKhz, int bandwidthKhz) {
    std::lock_guard<std::mutex> hold(WorldLock());
    WorldState& state = State();
    state.tunedKhz = frequencyKhz;
    state.locked = FindLock(state.device, frequencyKhz, bandwidthKhz);
}

const Multiplex* WorldLockedMultiplex() {
    std::lock_guard<std::mutex> hold(WorldLock());
    return State().locked;
}

void WorldSignal(int& strength, int& quality) {
    std::lock_guard<std::mutex> hold(WorldLock());
    WorldState& state = State();
    strength = StrengthPercent(MeasuredLevelDbm(state));
    quality = state.locked != nullptr ? QualityPercent(MeasuredSnrDb(state) - RequiredSnrDb(*state.locked)) : 0;
}

void WorldSignalInfo(unsigned char* record) {
    std::lock_guard<std::mutex> hold(WorldLock());
    WorldState& state = State();
    if (state.locked != nullptr) {
        FillLockedRecord(state, record);
    } else {
        FillUnlockedRecord(state, record);
    }
}

void WorldSignalExEx(int& level, float& extended) {
    std::lock_guard<std::mutex> hold(WorldLock());
    WorldState& state = State();
    level = static_cast<int>(std::lround(MeasuredLevelDbm(state)));
    double mer = MeasuredSnrDb(state) - (state.locked != nullptr ? MerLossDb : 0.0);
    extended = static_cast<float>(mer);
}

void WorldIqRange(unsigned short& low, unsigned short& high) {
    low = IqLowBound;
    high = IqHighBound;
}

// The locked multiplex's constellation when the capture lies inside its
// channel, noise alone anywhere else.
void WorldIqSamples(int frequency, IqSample* samples, int count) {
    std::lock_guard<std::mutex> hold(WorldLock());
    WorldState& state = State();
    const Multiplex* locked = state.locked;
    bool inChannel = locked != nullptr &&
                     std::abs(static_cast<long long>(IqStepKhz) * frequency - locked->centreKhz) <= locked->bandwidthKhz / 2;
    double deviation = UnlockedIqDeviation;
    if (inChannel) deviation = IqAmplitude * std::sqrt(0.5 / std::pow(10.0, MeasuredSnrDb(state) / 10));
    for (int i = 0; i < count; ++i) {
        double first = 0, second = 0;
        if (inChannel) ConstellationPoint(state, locked->modulation, first, second);
        samples[i].First = ToSample(IqAmplitude * first + deviation * Gaussian(state));
        samples[i].Second = ToSample(IqAmplitude * second + deviation * Gaussian(state));
    }
}

// The trace a spectrum meter shows; the measurement bandwidth does not
// change it.
double WorldRfLevel(unsigned int frequencyKhz, int) {
    std::lock_guard<std::mutex> hold(WorldLock());
    double level = SpectrumDbm(frequencyKhz);
    double jitter = level - NoiseFloorDbm() < 6 ? FloorJitterDb : LevelJitterDb;
    return level + jitter * Gaussian(State());
}

PacketPlan WorldPackets() {
    std::lock_guard<std::mutex> hold(WorldLock());
    const Multiplex* locked = State().locked;
    if (locked == nullptr) return PacketPlan{0.0, false, -1, 0, 0.0};
    double rate = BitrateBitsPerSecond(*locked) / TransportPacketBits;
    return PacketPlan{rate, false, -1, 0, TransportErrorShare(locked->snrDb - RequiredSnrDb(*locked))};
}

}  // namespace sim
