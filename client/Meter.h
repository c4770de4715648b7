// The live meter's figures and its picture: what `watch` keeps between
// readings, the lines it redraws in place on a terminal, and the one plain
// line per reading it writes anywhere else. Pure; the terminal work is done
// by the caller.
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
    Extremes level, strength, quality;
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

// The narrowest terminal the meter lays itself out for.
constexpr int MeterMinColumns = 80;

// The meter's lines, without line ends, each shorter than `columns` (so
// that none wraps, even where a full line would), laid out for at least
// MeterMinColumns; `columns` 0 (not known) counts as MeterMinColumns.
std::vector<std::string> MeterLines(const LiveMeter& meter, const std::string& server, int intervalMs, int columns);

// What the meter says while the server has gone and it tries again:
// "server gone, retrying (last reading 4.2 s ago)"; before any reading,
// "no server yet, retrying (for 4.2 s)".
std::string MeterGoneLine(int readings, double secondsSinceReading);
// The picture while the server is gone: that line, the last reading's
// lock, level and quality said to be no longer current (no bars: they
// would read as a current measurement), and `why` (the failure), wrapped
// to the width.
std::vector<std::string> MeterGoneLines(const LiveMeter& meter, const std::string& server, int columns,
                                        double secondsSinceReading, const std::string& why);

// One line per reading where standard output is no terminal: the time, the
// reading's number and key=value for every field of the report, with its line end.
std::string MeterPlainLine(const LiveMeter& meter, const std::string& time);

// The escape codes that bring the cursor back over `lines` drawn lines, so
// that the next picture overwrites them.
std::string RedrawFrom(std::size_t lines);
// Each line cleared before it is written, so that shorter text leaves
// nothing behind, and whatever lay below the picture cleared after it.
std::string DrawLines(const std::vector<std::string>& lines);

constexpr const char* HideCursor = "\x1b[?25l";
constexpr const char* ShowCursor = "\x1b[?25h";

}  // namespace qc

#endif
