#include "client/Mer.h"

#include <cmath>
#include <limits>

namespace qc {

namespace {

// The nearest of the levels -(side-1), ..., -1, 1, ..., side-1.
double NearestLevel(double value, int side) {
    // With side 4, 0.4 gives round(1.7) = 2 and so level 1. A value of 5.2 gives 5, which is off
    // the grid and is held to 3 below.
    double level = 2 * std::round((value + side - 1) / 2) - (side - 1);
    if (level < -(side - 1)) return -(side - 1);
    if (level > side - 1) return side - 1;
    return level;
}

// The factor that takes the capture to the ideal constellation's mean
// power; false when the capture holds no power at all.
bool ScaleToIdeal(const std::vector<IqPoint>& samples, long points, double& scale) {
    if (samples.empty() || !IsKnownConstellation(points)) return false;
    double samplePower = 0;
    for (const IqPoint& sample : samples)
        samplePower += static_cast<double>(sample.first) * sample.first + static_cast<double>(sample.second) * sample.second;
    samplePower /= static_cast<double>(samples.size());
    if (samplePower <= 0) return false;
    // The mean power of a square constellation with levels +-1, +-3, ...
    const double idealPower = 2.0 * (points - 1) / 3.0;
    // For 16 points the ideal power is 2 * 15 / 3 = 10. The root is taken because the factor
    // applies to amplitudes, not to power.
    scale = std::sqrt(idealPower / samplePower);
    return true;
}

int Side(long points) { return static_cast<int>(std::lround(std::sqrt(static_cast<double>(points)))); }

}  // namespace

bool IsKnownConstellation(long points) { return points == 4 || points == 16 || points == 64 || points == 256; }

std::string ConstellationName(long points) { return points == 4 ? "QPSK" : std::to_string(points) + "QAM"; }

long ConstellationOfModulation(const std::string& modulation) {
    // Compares with the names made by ConstellationName, so 4 points are found only as "QPSK", not
    // as "4QAM".
    for (long points : {4L, 16L, 64L, 256L})
        if (modulation == ConstellationName(points)) return points;
    return 0;
}

bool EstimateMer(const std::vector<IqPoint>& samples, long points, double& merDb) {
    double scale = 0;
    if (!ScaleToIdeal(samples, points, scale)) return false;
    const int side = Side(points);
    double signal = 0, error = 0;
    for (const IqPoint& sample : samples) {
        double i = sample.first * scale, q = sample.second * scale;
        double idealI = NearestLevel(i, side), idealQ = NearestLevel(q, side);
        signal += idealI * idealI + idealQ * idealQ;
        error += (i - idealI) * (i - idealI) + (q - idealQ) * (q - idealQ);
    }
    // Levels are odd, so signal is above 0 here. The threshold avoids a division by zero and also
    // takes an error of mere rounding size, a ratio of 150 dB or more, as none.
    merDb = error <= signal * 1e-15 ? std::numeric_limits<double>::infinity() : 10 * std::log10(signal / error);
    return true;
}

std::vector<std::pair<double, double>> IdealPoints(const std::vector<IqPoint>& samples, long points) {
    std::vector<std::pair<double, double>> ideal;
    double scale = 0;
    if (!ScaleToIdeal(samples, points, scale)) return ideal;
    const int side = Side(points);
    for (int i = 0; i < side; ++i)
        for (int q = 0; q < side; ++q)
            ideal.emplace_back((2 * i - (side - 1)) / scale, (2 * q - (side - 1)) / scale);
    return ideal;
}

}  // namespace qc
