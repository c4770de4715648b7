// The run-wide state of the entry function, and the process-wide values
// that the tuner library's callbacks reach without a context argument.
#ifndef QUILLON_SERVER_METERSTATE_H
#define QUILLON_SERVER_METERSTATE_H

#include <atomic>
#include <cstdint>

enum class ReportForm { Full, Simple };

struct Channel {
    int32_t frequencyKhz;
    int32_t bandwidthKhz;
};

// IQ frequencies carry no unit of the program's own: they pass unchanged
// between the client and the library.
struct IqBounds {
    uint16_t low;
    uint16_t high;
};

struct MeterState {
    ReportForm ReportMode = ReportForm::Full;
    Channel ReportedChannel{0, 8000};
    IqBounds IqRange{0, 10000};
    int FilterHandle = 1;
    bool FilterRegistered = false;
    int32_t SignalFigure1 = 0;
    int32_t SignalFigure2 = 0;
};

// Added to the levels the library reports before they reach the client.
constexpr double LevelOffset = 108.8;

#endif
