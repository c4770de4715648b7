// The library's own settings, which the server never reads: environment
// variables STREAMREADER_DVB_<KEY>, or "key = value" lines of the file that
// STREAMREADER_DVB_SETTINGS names (an environment variable wins over the
// file's line for the same key).
#ifndef QUILLON_DVBTUNER_SETTINGS_H
#define QUILLON_DVBTUNER_SETTINGS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dvb {

enum class Polarisation { Horizontal, Vertical, Left, Right };

struct Settings {
    // Cable and satellite symbol rate in kBd; 0 takes the default of the
    // delivery system (CableSymbolRateKbd, SatelliteSymbolRateKbd).
    uint32_t symbolRateKbd = 0;
    // An LNB name as libdvbv5 knows them (dvbv5-zap --lnbf help lists them).
    std::string lnb = "UNIVERSAL";
    Polarisation polarisation = Polarisation::Vertical;
    // The DiSEqC position of the LNB, 0 to 3, or -1 for none.
    int satelliteNumber = -1;
    // How long a sweep point waits at most for the frontend to lock before
    // its level is read, in milliseconds.
    uint32_t sweepSettleMs = 300;
    // The demux of the adapter whose filter and dvr carry the stream: 0,
    // which the frontends of an adapter share on most cards.
    int demux = 0;
};

constexpr uint32_t CableSymbolRateKbd = 6900;
constexpr uint32_t SatelliteSymbolRateKbd = 27500;

// Returns the value of an environment variable, or nullptr.
using EnvironmentLookup = std::function<const char*(const char*)>;

// Reads the settings; each value that cannot be used adds one line to
// problems, naming the setting, where it came from and what it may be.
Settings ReadSettings(const EnvironmentLookup& environment, std::vector<std::string>& problems);

}  // namespace dvb

#endif
