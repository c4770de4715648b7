// The library's own settings, which the server never reads: environment
// variables STREAMREADER_DVB_<KEY>, or "key = value" lines of the file that
// STREAMREADER_DVB_SETTINGS names (an environment variable wins over the
// file's line for the same key). A setting that is wrong is never ignored:
// it fails the start with a line that names it.
#ifndef QUILLON_DVBTUNER_SETTINGS_H
#define QUILLON_DVBTUNER_SETTINGS_H

#include <linux/dvb/frontend.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dvbtuner/CodeMap.h"

namespace dvb {

enum class Polarisation { Horizontal, Vertical, Left, Right };

struct Settings {
    // Cable and satellite symbol rate in kBd; 0 takes the default of the
    // delivery system (SymbolRateKbdOn).
    uint32_t symbolRateKbd = 0;
    // An LNB name as libdvbv5 knows them (dvbv5-zap --lnbf help lists them):
    // by default the universal LNB sold today, 10.70-11.70 and
    // 11.70-12.75 GHz.
    std::string lnb = "EXTENDED";
    Polarisation polarisation = Polarisation::Vertical;
    // The DiSEqC position of the LNB, 0 to 3, or -1 for none.
    int satelliteNumber = -1;
    // The longest a sweep point waits for the frontend to find a signal, and
    // a Tune or the way back from a sweep for the lock, in milliseconds.
    uint32_t sweepSettleMs = 300;
    // The least a sweep point waits for a signal, however fast the card has
    // found its recent ones, in milliseconds: a card finds a weak channel's
    // signal later than a strong one's.
    uint32_t sweepLeastWaitMs = 1;
    // The demux of the adapter whose filter and dvr carry the stream
    // (demux<N>, dvr<N>): 0, which the frontends of an adapter share on most
    // cards.
    int demux = 0;
    // Where each setting that was given came from, by its key
    // ("STREAMREADER_DVB_LNB", "dish.conf line 3"), so that the checks
    // against the device can name it.
    std::map<std::string, std::string> origins;
};

constexpr uint32_t CableSymbolRateKbd = 6900;
constexpr uint32_t SatelliteSymbolRateKbd = 27500;

// The symbol rate that tunes on a device of that delivery system.
uint32_t SymbolRateKbdOn(const Settings& settings, Delivery delivery);

// Reads the settings from an environment of "NAME=VALUE" strings (and the
// file that it names); each setting that cannot be used adds one line to
// problems, naming the setting, where it came from and what it may be.
Settings ReadSettings(const std::vector<std::string>& environment, std::vector<std::string>& problems);

// The process's own environment, for ReadSettings.
std::vector<std::string> ProcessEnvironment();

// Reads the process's settings and says each problem on standard error;
// false when there was one.
bool ReadProcessSettings(Settings& settings);

// What a frontend takes, from its FE_GET_INFO; a limit of 0 is one that
// the driver does not give.
struct CardLimits {
    Delivery delivery = Delivery::Other;
    uint32_t frequencyMinKhz = 0, frequencyMaxKhz = 0;  // on satellite the intermediate frequency
    uint32_t symbolRateMinBd = 0, symbolRateMaxBd = 0;
};

// The limits of a frontend set to that system (fe_delivery_system): the
// kernel gives the frequencies of the satellite systems in kHz, of the
// others in Hz.
CardLimits CardLimitsOf(const dvb_frontend_info& info, uint32_t system);

// The settings that a device of the card's delivery system has no use for,
// and the values outside what the card takes, one line each.
std::vector<std::string> CheckForCard(const Settings& settings, const CardLimits& card);

}  // namespace dvb

#endif
