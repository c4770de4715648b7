// What the frontend reports (the DVB API's enumerations) as the codes of the
// signal record's delivery system, modulation, code rate and guard interval
// fields. A value with no row gives 0, which the server prints as its
// default text ("Unknown", "?/?", "AUTO").
#ifndef QUILLON_DVBTUNER_CODEMAP_H
#define QUILLON_DVBTUNER_CODEMAP_H

#include <cstdint>

namespace dvb {

enum class Property { DeliverySystem, Modulation, CodeRate, GuardInterval };

// The record's code for the frontend's value of that property.
int32_t RecordCode(Property property, uint32_t frontendValue);

// How an operator knows the delivery system in a device name ("DVB-T2"),
// or nullptr for a system with no row.
const char* DeliverySystemLabel(uint32_t frontendSystem);

// Systems the library tunes by bandwidth, by symbol rate on cable, and by
// transponder frequency through an LNB.
enum class Delivery { Terrestrial, Cable, Satellite, Other };
Delivery DeliveryOf(uint32_t frontendSystem);

// The frequency fields of the commands hold six digits of kHz, short of any
// satellite band: for satellite systems a frequency below 100000 is read
// as MHz (11362 is the transponder at 11.362 GHz), a larger one as kHz.
uint32_t TransponderKhz(uint32_t frequency);

}  // namespace dvb

#endif
