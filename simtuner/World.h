// What the simulated tuner measures when the scenario does not script it.
#ifndef QUILLON_SIMTUNER_WORLD_H
#define QUILLON_SIMTUNER_WORLD_H

#include <cstdint>
#include <string>
#include <vector>

#include "tuner/StreamReader.h"

namespace sim {

struct SimDevice {
    int index;
    std::string name;
    unsigned int caps;
};

// How the delivery thread paces packets and marks errors.
struct PacketPlan {
    double packetsPerSecond;  // 0: as fast as possible
    long long total;          // packets per registration; < 0 without end
    long long errorEvery;     // every n-th packet carries the error bit; 0: use errorShare
    double errorShare;        // share of packets with the error bit, 0..1
};

std::vector<SimDevice> WorldDevices();
void WorldStart(unsigned int device);
void WorldTune(int frequencyKhz, int bandwidthKhz);
void WorldSignal(int& figure1, int& figure2);
// Fills the record's fields at their little-endian offsets.
void WorldSignalInfo(unsigned char* record);
void WorldSignalExEx(int& level, float& extended);
void WorldIqRange(unsigned short& low, unsigned short& high);
void WorldIqSamples(int frequency, IqSample* samples, int count);
double WorldRfLevel(unsigned int frequencyKhz, int bandwidthMhz);
PacketPlan WorldPackets();

}  // namespace sim

#endif
