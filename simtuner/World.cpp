#include "simtuner/World.h"

#include <cmath>
#include <cstring>

namespace sim {

namespace {

int TunedFrequencyKhz = 0;

void PutLittleEndian32(unsigned char* record, int offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) record[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

void PutLittleEndianDouble(unsigned char* record, int offset, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    PutLittleEndian32(record, offset, static_cast<uint32_t>(bits));
    PutLittleEndian32(record, offset + 4, static_cast<uint32_t>(bits >> 32));
}

}  // namespace

std::vector<SimDevice> WorldDevices() {
    return {
        {0, "Quillon Sim DVB-T2/C Combo", 0x4000},
        {1, "Quillon Sim DVB-T Basic", 0x0000},
    };
}

void WorldStart(unsigned int) {}

void WorldTune(int frequencyKhz, int) { TunedFrequencyKhz = frequencyKhz; }

void WorldSignal(int& figure1, int& figure2) {
    figure1 = 80;
    figure2 = 70;
}

void WorldSignalInfo(unsigned char* record) {
    PutLittleEndian32(record, 0, 1);
    PutLittleEndian32(record, 4, static_cast<uint32_t>(TunedFrequencyKhz) * 1000u);
    PutLittleEndian32(record, 8, 6875000);
    PutLittleEndian32(record, 16, 7);
    PutLittleEndian32(record, 20, 22);
    PutLittleEndian32(record, 24, 3);
    PutLittleEndian32(record, 40, 3);
    PutLittleEndianDouble(record, 96, 28.5);
    PutLittleEndianDouble(record, 104, 0.000012);
}

void WorldSignalExEx(int& level, float& extended) {
    level = -45;
    extended = 28.5f;
}

void WorldIqRange(unsigned short& low, unsigned short& high) {
    low = 0;
    high = 10000;
}

void WorldIqSamples(int frequency, IqSample* samples, int count) {
    for (int i = 0; i < count; ++i) {
        samples[i].first = static_cast<int16_t>((frequency + i) * 97 % 20000 - 10000);
        samples[i].second = static_cast<int16_t>((frequency + i) * 61 % 20000 - 10000);
    }
}

double WorldRfLevel(unsigned int frequencyKhz, int) {
    return -90.0 + 10.0 * std::sin(frequencyKhz / 8000.0);
}

PacketPlan WorldPackets() { return PacketPlan{1000.0, -1, 0, 0.001}; }

}  // namespace sim
