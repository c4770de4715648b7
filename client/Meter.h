// The live meter's figures and its picture: what `watch` keeps between
// readings, and the lines it redraws in place. Pure; the terminal work is
// done by the caller.
#ifndef QUILLON_CLIENT_METER_H
#define QUILLON_CLIENT_METER_H

#include <string>
#include <vector>

#include "client/Protocol.h"

namespace qc {

// Lowest and highest value since the meter started.
struct Extremes {
    bool seen = false;
    double low = 0, high = 0;
};
void Include(Extremes& extremes, double value);

struct LiveMeter {
    int readings = 0;
    Report last;
    Extremes level, quality;
    long errorsThisInterval = 0;
    double errorsPerSecond = 0;
};

// Takes one reading; `seconds` is the time since the reading before. The
// server starts the transport-error count again at 0 when it retunes (and
// after 1,000,000), so a count below the one before is counted from 0.
void TakeReading(LiveMeter& meter, const Report& report, double seconds);

// A bar of `width` characters for a value on the scale 0..100: '#' up to
// the value, '|' where the held peak stands, '-' for the rest.
std::string MeterBar(double value, double peak, int width);

// The meter's lines, without line ends.
std::vector<std::string> MeterLines(const LiveMeter& meter, const std::string& server, int intervalMs);

// The escape codes that bring the cursor back over `lines` drawn lines, so
// that the next picture overwrites them.
std::string RedrawFrom(std::size_t lines);
// Each line cleared before it is written, so that shorter text leaves nothing behind.
std::string DrawLines(const std::vector<std::string>& lines);

constexpr const char* HideCursor = "\x1b[?25l";
constexpr const char* ShowCursor = "\x1b[?25h";

}  // namespace qc

#endif
