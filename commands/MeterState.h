// The run-wide state of the entry function: each part is changed only by
// the code that owns it.
#ifndef QUILLON_COMMANDS_METERSTATE_H
#define QUILLON_COMMANDS_METERSTATE_H

#include <cstdint>

enum class ReportForm { Full, Simple };

struct Channel {
    int32_t FrequencyKhz;
    int32_t BandwidthKhz;
};

// IQ frequencies carry no unit of the program's own: they pass unchanged
// between the client and the library.
struct IqBounds {
    uint16_t Low;
    uint16_t High;
};

struct MeterState {
    ReportForm ReportMode = ReportForm::Full;  // fixed at start-up
    Channel ReportedChannel{0, 8000};          // shown by short reports, set by Tune
    IqBounds IqRange{0, 10000};                // set by Scan2Range
    int FilterHandle = 1;                      // the packet filter's, for DelFilter
    bool FilterRegistered = false;
    int32_t SignalFigure1 = 0;                 // what GetSignal wrote last
    int32_t SignalFigure2 = 0;
};

// In dB: the library's levels are dBm, the client is sent dBµV (75 ohms).
constexpr double LevelOffset = 108.8;

#endif
