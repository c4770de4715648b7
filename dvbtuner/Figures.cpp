/*
 * Turns a kernel statistic into dBm, dB or percent. Decibels checks the scale and the range first,
 * and the percent figures and the whole-dBm level build on that checked value, so an implausible
 * reading counts as absent in them too.
 */
#include "dvbtuner/Figures.h"

#include <cmath>

namespace dvb {

namespace {

constexpr double RelativeFullScale = 65535.0;

std::optional<double> Decibels(const dtv_stats& statistic, double low, double high) {
    if (statistic.scale != FE_SCALE_DECIBEL) return std::nullopt;
    double decibels = static_cast<double>(statistic.svalue) / 1000.0;
    if (decibels < low || decibels > high) return std::nullopt;
    return decibels;
}

// Clamps before rounding; full must differ from zero. With -100 and -20 as the ends, -60 gives 40
// * 100 / 80 = 50.
int Percent(double value, double zero, double full) {
    double percent = (value - zero) * 100.0 / (full - zero);
    if (percent < 0.0) return 0;
    if (percent > 100.0) return 100;
    return static_cast<int>(std::lround(percent));
}

int PercentOf(const dtv_stats& statistic, const std::optional<double>& decibels, double zeroDb, double fullDb) {
    if (decibels) return Percent(*decibels, zeroDb, fullDb);
    // A decibel reading out of range still carries the decibel scale, so it falls through to 0.
    if (statistic.scale == FE_SCALE_RELATIVE) return Percent(static_cast<double>(statistic.uvalue), 0.0, RelativeFullScale);
    return 0;
}

}  // namespace

std::optional<double> LevelDbm(const dtv_stats& strength) { return Decibels(strength, WeakestLevelDbm, StrongestLevelDbm); }

std::optional<double> CnrDb(const dtv_stats& cnr) { return Decibels(cnr, -10.0, 60.0); }

int StrengthPercent(const dtv_stats& strength) { return PercentOf(strength, LevelDbm(strength), -100.0, -20.0); }

int QualityPercent(const dtv_stats& cnr) { return PercentOf(cnr, CnrDb(cnr), 0.0, 30.0); }

int ReportedLevelDbm(const dtv_stats& strength) {
    std::optional<double> level = LevelDbm(strength);
    return level ? static_cast<int>(std::lround(*level)) : LevelFloorDbm;
}

}  // namespace dvb
