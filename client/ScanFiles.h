// The files that sweeps and IQ captures leave behind: CSV tables and SVG
// plots. Each writer builds the whole text, so that it can be checked
// without touching the disk.
#ifndef QUILLON_CLIENT_SCANFILES_H
#define QUILLON_CLIENT_SCANFILES_H

#include <string>
#include <vector>

#include "client/Protocol.h"

namespace qc {

// The first point of the highest level; `points` must not be empty.
const SweepPoint& HighestPoint(const std::vector<SweepPoint>& points);

// "frequency_mhz,level_dbuv", then one row per point as the server sent it.
std::string SweepCsv(const std::vector<SweepPoint>& points);

// Sweeps with more points than this are drawn as their envelope.
constexpr std::size_t EnvelopeAbove = 2000;
// Level over frequency, with a marker at the highest point and the numbers
// of the TV channels along the top. Up to EnvelopeAbove points: a line
// through them, one circle per point; above: the lowest and highest level
// of each pixel column, as one shaded band.
std::string SpectrumSvg(const std::vector<SweepPoint>& points, const std::string& title);

// The TV channels whose centre lies between the two frequencies (European
// numbering: VHF band III 5 to 12, cable S21 to S41, UHF 21 to 69).
struct Channel {
    std::string name;  // "5", "S25", "21"
    double centreMhz;
};
std::vector<Channel> ChannelsBetween(double lowMhz, double highMhz);

// First value (I) across, second value (Q) up: one circle per sample, the
// ideal points of a square constellation of `constellation` points (4, 16,
// 64, 256) at the capture's own scale, and its MER estimate. `subtitle`
// goes under the title (the unit of the IQ frequency).
std::string ConstellationSvg(const std::vector<IqPoint>& samples, const std::string& title,
                             const std::string& subtitle, long constellation);

// Evenly spaced round values (1, 2 or 5 times a power of ten) that cover
// low..high with about `wanted` steps.
std::vector<double> AxisTicks(double low, double high, int wanted);

bool WriteTextFile(const std::string& path, const std::string& text, std::string& error);

}  // namespace qc

#endif
