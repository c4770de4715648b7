// What the simulated tuner measures when the scenario does not script it: a
// band of multiplexes over a noise floor, as an antenna and a cable network
// would deliver them. Everything random comes from one seeded generator, so
// that a run repeats itself exactly for the same seed and calls.
#ifndef QUILLON_SIMTUNER_WORLD_H
#define QUILLON_SIMTUNER_WORLD_H

#include <cstdint>
#include <string>
#include <vector>

#include "tuner/StreamReader.h"

namespace sim {

// The codes of the signal report's lookups (delivery system, modulation,
// code rate, guard interval) that the band plan uses. 0 means "none": cable
// has neither a code rate nor a guard interval.
enum DeliveryCode { DvbT = 6, DvbT2 = 7, DvbC = 8 };
enum ModulationCode { Qpsk = 1, Qam16 = 18, Qam64 = 20, Qam256 = 22 };
enum CodeRateCode {
    NoCodeRate = 0, Rate1_2 = 1, Rate2_3 = 2, Rate3_4 = 3, Rate4_5 = 4, Rate5_6 = 5, Rate7_8 = 7, Rate3_5 = 13
};
enum GuardCode { NoGuard = 0, Guard1_32 = 1, Guard1_16 = 2, Guard1_8 = 3, Guard1_4 = 4, Guard1_128 = 5, Guard19_128 = 6 };

struct Multiplex {
    std::string channel;  // the channel's usual name, for people
    int centreKhz;
    int bandwidthKhz;
    int deliverySystem;
    int modulation;
    int codeRate;
    int guardInterval;
    double levelDbm;  // channel power at the tuner input
    double snrDb;
};

// The band without a scenario, and the band in use (the default one unless
// WorldUseBand replaced it).
const std::vector<Multiplex>& DefaultBandPlan();
const std::vector<Multiplex>& BandPlan();

constexpr double DefaultNoiseFloorDbm = -92.0;
double NoiseFloorDbm();
// A tuner set this close to a multiplex's centre locks on it.
constexpr int LockRangeKhz = 500;
constexpr uint32_t DefaultSeed = 1;
// The IQ frequency counts steps of 100 kHz (1775 is 177.5 MHz), so that its
// four digits reach as far as the six kHz digits of a Tune; captures work
// strictly between these bounds, from 45.0 to 999.9 MHz.
constexpr int IqStepKhz = 100;
constexpr unsigned short IqLowBound = 449;
constexpr unsigned short IqHighBound = 10000;

struct SimDevice {
    int index;
    std::string name;
    unsigned int caps;
    unsigned int deliverySystems;  // bit (1 << code) for each system it demodulates
};
constexpr unsigned int AllDeliverySystems = ~0u;

// Figures that follow from a multiplex's parameters.
double RequiredSnrDb(const Multiplex& multiplex);
double BitrateBitsPerSecond(const Multiplex& multiplex);
// Symbols per second: the QAM symbol rate on cable, the OFDM sample rate on air.
uint32_t SymbolRate(const Multiplex& multiplex);
// The share of transport packets with the error bit at an SNR this many dB
// above the multiplex's threshold: a steep waterfall, exactly 0 when strong.
double TransportErrorShare(double marginDb);
// The spectrum without measurement noise.
double SpectrumDbm(double frequencyKhz);

// How the delivery thread paces packets and marks errors.
struct PacketPlan {
    double packetsPerSecond;  // 0: none for now
    bool burst;               // every packet at once, unpaced
    long long total;          // packets per registration; < 0 without end
    long long errorEvery;     // every n-th packet carries the error bit; 0: use errorShare
    double errorShare;        // share of packets with the error bit, 0..1
};
std::vector<SimDevice> WorldDevices();
// Replaces the band plan and the noise floor, before a device starts (the
// delivery thread reads the plan): the tuner loses any lock.
void WorldUseBand(const std::vector<Multiplex>& plan, double noiseFloorDbm);
// Starts a device afresh: untuned, the generator seeded.
void WorldStart(const SimDevice& device, uint32_t seed);
void WorldTune(int frequencyKhz, int bandwidthKhz);
// The multiplex the tuner is locked on, or nullptr.
const Multiplex* WorldLockedMultiplex();
void WorldSignal(int& strength, int& quality);
// Fills the SignalInfo2 record's fields (tuner/SignalInfoRecord.h).
void WorldSignalInfo(unsigned char* record);
void WorldSignalExEx(int& level, float& extended);
void WorldIqRange(unsigned short& low, unsigned short& high);
void WorldIqSamples(int frequency, IqSample* samples, int count);
double WorldRfLevel(unsigned int frequencyKhz, int bandwidthMhz);
// Safe to call from the delivery thread.
PacketPlan WorldPackets();

}  // namespace sim

#endif
