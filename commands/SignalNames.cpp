/*
 * Turns numeric signal codes into report text by position: code n is entry n - 1 of its table, so
 * inserting or reordering entries changes what the codes after them mean. The four public lookups
 * share one bounds-checked helper and differ only in table and default text.
 */
#include "commands/SignalNames.h"

#include <cstddef>

namespace {

template <std::size_t N>
const char* LookUp(const char* const (&names)[N], const char* fallback, int32_t code) {
    // N comes from the table itself, so adding an entry widens the accepted range. Code rate 14
    // reads index 13, "5/11", while 0 and 15 give "?/?".
    if (code < 1 || code > static_cast<int32_t>(N)) return fallback;
    return names[code - 1];
}

// Index 0 holds code 1.
const char* const DeliverySystems[] = {
    "DVB-S", "DVB-S2", "DSS",  "DVB-Turbo", "DCII",   "DVB-T",
    "DVB-T2", "DVB-C", "DVB-C2", "ATSC",    "ISDB-T", "ISDB-S",
};

// The library's codes repeat some texts (QPSK for 1, 5, 6 and 9).
const char* const Modulations[] = {
    "QPSK",  "8PSK",  "16APSK", "32APSK", "QPSK",   "QPSK",   "8PSK",   "16APSK",
    "QPSK",  "DVB-S/BPSK", "OQPSK", "Combo", "Split(I)", "Split(Q)", "OQPSK", "8VSB",
    "16VSB", "16QAM", "32QAM",  "64QAM",  "128QAM", "256QAM", "512QAM", "1024QAM",
};

// Codes 10 to 14 follow 9/10 in the library's order, not by value.
const char* const CodeRates[] = {
    "1/2", "2/3", "3/4", "4/5", "5/6", "6/7", "7/8", "8/9", "9/10", "1/4", "1/3", "2/5", "3/5", "5/11",
};

const char* const GuardIntervals[] = {
    "1/32", "1/16", "1/8", "1/4", "1/128", "19/128", "19/128",
};

}  // namespace

const char* DeliverySystemName(int32_t code) { return LookUp(DeliverySystems, "Unknown", code); }
const char* ModulationName(int32_t code) { return LookUp(Modulations, "Unknown", code); }
const char* CodeRateName(int32_t code) { return LookUp(CodeRates, "?/?", code); }
const char* GuardIntervalName(int32_t code) { return LookUp(GuardIntervals, "AUTO", code); }
