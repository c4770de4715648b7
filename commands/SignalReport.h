// Pieces of the signal report that are worth testing on their own.
#ifndef QUILLON_COMMANDS_SIGNALREPORT_H
#define QUILLON_COMMANDS_SIGNALREPORT_H

#include <cstdint>

// Field 2: value / 1000 rounded half up, never negative.
int32_t RoundedThousands(uint32_t value);
// Field 3: value / 1000 truncated.
int32_t TruncatedThousands(uint32_t value);
// Field 11: a negative raw level plus LevelOffset, in single precision; 0
// for 0 and every positive level.
float ReportedLevel(int32_t rawLevel);

#endif
