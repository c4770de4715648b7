// An estimate of the modulation error ratio of an IQ capture against the
// nearest points of an ideal square constellation.
#ifndef QUILLON_CLIENT_MER_H
#define QUILLON_CLIENT_MER_H

#include <string>
#include <utility>
#include <vector>

#include "client/Protocol.h"

namespace qc {

// Whether `points` names a square constellation the estimate knows: 4, 16, 64, 256.
bool IsKnownConstellation(long points);

// "QPSK", "16QAM", ...: the constellation's name, for a known one.
std::string ConstellationName(long points);
// The points of the constellation that a report's modulation names ("QPSK",
// "64QAM"), or 0 when it names no square constellation ("Unknown", "8PSK").
long ConstellationOfModulation(const std::string& modulation);

// The capture carries no gain of its own, so it is scaled to the ideal
// constellation's mean power first; each sample then counts against its
// nearest ideal point. Gives false when the capture holds no power at all;
// an error-free capture gives +infinity.
bool EstimateMer(const std::vector<IqPoint>& samples, long points, double& merDb);

// The ideal points that EstimateMer measures against, in the capture's own
// units (I, Q); empty when it would give false.
std::vector<std::pair<double, double>> IdealPoints(const std::vector<IqPoint>& samples, long points);

}  // namespace qc

#endif
