// Pieces of the signal report that are worth testing on their own.
#ifndef QUILLON_COMMANDS_SIGNALREPORT_H
#define QUILLON_COMMANDS_SIGNALREPORT_H

#include <cstdint>

// Byte offsets in the 1120-byte record that SignalInfo2 fills; every value
// is little-endian whatever the host's byte order.
enum SignalInfoOffset {
    IndicatorOffset = 0,
    RoundedThousandsOffset = 4,
    TruncatedThousandsOffset = 8,
    DeliverySystemOffset = 16,
    ModulationOffset = 20,
    CodeRateOffset = 24,
    GuardIntervalOffset = 40,
    DecimalFigure1Offset = 96,
    DecimalFigure2Offset = 104,
};

uint32_t ReadLittleEndian32(const unsigned char* record, int offset);
double ReadLittleEndianDouble(const unsigned char* record, int offset);

// Field 2: value / 1000 rounded half up, never negative.
int32_t RoundedThousands(uint32_t value);
// Field 3: value / 1000 truncated.
int32_t TruncatedThousands(uint32_t value);
// Field 11: a negative raw level plus LevelOffset, in single precision; 0
// for 0 and every positive level.
float ReportedLevel(int32_t rawLevel);

#endif
