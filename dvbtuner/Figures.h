// The frontend's statistics as the figures of the reports. Each statistic
// carries its scale: decibel values come in thousandths of a dB, relative
// ones from 0 to 65535. A figure the frontend did not give, or gave outside
// anything a receiver measures, is absent: never passed on.
#ifndef QUILLON_DVBTUNER_FIGURES_H
#define QUILLON_DVBTUNER_FIGURES_H

#include <linux/dvb/frontend.h>

#include <optional>

namespace dvb {

// The level reported where the frontend gives none in dBm: below anything
// a tuner receives, so that it reads as "no signal" (0.8 dBuV at 75 ohms).
constexpr int LevelFloorDbm = -108;

// What a tuner measures at its input: below -100 dBm no card finds a
// signal, and above -10 dBm a consumer tuner is overloaded. A strength
// outside is no measurement (a driver may give 0 dBm, or minus billions,
// for a point with nothing on it, or a value caught while it rewrites it).
constexpr double WeakestLevelDbm = -100.0;
constexpr double StrongestLevelDbm = -10.0;

// The signal strength in dBm, where the frontend gives it on the decibel
// scale and between the two.
std::optional<double> LevelDbm(const dtv_stats& strength);
// The carrier-to-noise ratio in dB, on the decibel scale and between -10
// and +60 dB.
std::optional<double> CnrDb(const dtv_stats& cnr);

// Strength in percent: -100 dBm is 0 and -20 dBm is 100, linear between;
// a relative strength in proportion; 0 when absent.
int StrengthPercent(const dtv_stats& strength);
// Quality in percent: a CNR of 0 dB is 0 and 30 dB is 100, linear between;
// a relative CNR in proportion; 0 when absent.
int QualityPercent(const dtv_stats& cnr);

// The level for the reports in whole dBm, the floor when absent.
int ReportedLevelDbm(const dtv_stats& strength);

}  // namespace dvb

#endif
