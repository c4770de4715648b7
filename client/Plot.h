// The files that sweeps and IQ captures leave behind: CSV tables and SVG
// plots. Each writer builds the whole text, so that it can be checked
// without touching the disk.
#ifndef QUILLON_CLIENT_PLOT_H
#define QUILLON_CLIENT_PLOT_H

#include <string>
#include <vector>

#include "client/Protocol.h"

namespace qc {

// "frequency_mhz,level", then one row per point as the server sent it.
std::string SweepCsv(const std::vector<SweepPoint>& points);
// Level over frequency: a line through the points, one circle per point.
std::string SpectrumSvg(const std::vector<SweepPoint>& points, const std::string& title);
// First value (I) across, second value (Q) up: one circle per sample.
std::string ConstellationSvg(const std::vector<IqPoint>& samples, const std::string& title);

// Evenly spaced round values (1, 2 or 5 times a power of ten) that cover
// low..high with about `wanted` steps.
std::vector<double> AxisTicks(double low, double high, int wanted);

bool WriteTextFile(const std::string& path, const std::string& text, std::string& error);

}  // namespace qc

#endif
