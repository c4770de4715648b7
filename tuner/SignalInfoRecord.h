// The layout of the record that SignalInfo2 fills: 1120 bytes, every value
// little-endian whatever the host's byte order. The program reads the fields
// below (the other bytes are the library's); the simulated library writes
// them.
#ifndef QUILLON_TUNER_SIGNALINFORECORD_H
#define QUILLON_TUNER_SIGNALINFORECORD_H

#include <cstdint>
#include <cstring>

constexpr int SignalInfoRecordSize = 1120;

// Byte offsets from the start of the record.
enum SignalInfoOffset {
    IndicatorOffset = 0,           // 32-bit: locked when nonzero
    RoundedThousandsOffset = 4,    // unsigned 32-bit
    TruncatedThousandsOffset = 8,  // unsigned 32-bit
    DeliverySystemOffset = 16,     // 32-bit code
    ModulationOffset = 20,         // 32-bit code
    CodeRateOffset = 24,           // 32-bit code
    GuardIntervalOffset = 40,      // 32-bit code
    DecimalFigure1Offset = 96,     // IEEE 754 double
    DecimalFigure2Offset = 104,    // IEEE 754 double
};

inline uint32_t ReadLittleEndian32(const unsigned char* record, int offset) {
    const unsigned char* at = record + offset;
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

inline double ReadLittleEndianDouble(const unsigned char* record, int offset) {
    uint64_t bits = static_cast<uint64_t>(ReadLittleEndian32(record, offset)) |
                    static_cast<uint64_t>(ReadLittleEndian32(record, offset + 4)) << 32;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline void PutLittleEndian32(unsigned char* record, int offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) record[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

inline void PutLittleEndianDouble(unsigned char* record, int offset, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    PutLittleEndian32(record, offset, static_cast<uint32_t>(bits));
    PutLittleEndian32(record, offset + 4, static_cast<uint32_t>(bits >> 32));
}

#endif
