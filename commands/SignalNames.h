// Code-to-text lookups for the signal report. Codes from 1 to each table's
// last code have a text; every other code gives the table's default.
#ifndef QUILLON_COMMANDS_SIGNALNAMES_H
#define QUILLON_COMMANDS_SIGNALNAMES_H

#include <cstdint>

const char* DeliverySystemName(int32_t code);
const char* ModulationName(int32_t code);
const char* CodeRateName(int32_t code);
const char* GuardIntervalName(int32_t code);

#endif
