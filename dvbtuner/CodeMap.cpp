/*
 * Translates DVB frontend values by searching two constant tables. One maps a property and its
 * value to a signal record code, the other maps a delivery system to its label and tuning family.
 * Both list the same eleven systems, so a new one needs a row in each. The frequency helper uses
 * neither table and does not check the system, so callers must apply it to satellite frequencies
 * only.
 */
#include "dvbtuner/CodeMap.h"

#include <linux/dvb/frontend.h>

namespace dvb {

namespace {

struct CodeRow {
    // Part of the key, because the DVB enumerations overlap: the value 1 is FEC_1_2, QAM_16 and
    // SYS_DVBC_ANNEX_A at once.
    Property property;
    uint32_t frontendValue;
    // Counts from 1 in the order of the server's name tables: FEC_3_5 has 13, and the thirteenth
    // code rate text there is "3/5".
    int32_t recordCode;
};

// The one table of the library. Systems and values the record has no code
// for (ATSC-M/H, DTMB, DVB-C Annex B, DQPSK, the 19/256 and PN guard
// intervals, ...) have no row; nor have those the record knows but this
// system's DVB API does not (DVB-C2, 512 and 1024QAM, code rates 1/4, 1/3
// and 5/11).
const CodeRow Codes[] = {
    {Property::DeliverySystem, SYS_DVBS, 1},
    {Property::DeliverySystem, SYS_DVBS2, 2},
    {Property::DeliverySystem, SYS_DSS, 3},
    {Property::DeliverySystem, SYS_TURBO, 4},
    {Property::DeliverySystem, SYS_DVBT, 6},
    {Property::DeliverySystem, SYS_DVBT2, 7},
    {Property::DeliverySystem, SYS_DVBC_ANNEX_A, 8},
    {Property::DeliverySystem, SYS_DVBC_ANNEX_C, 8},
    {Property::DeliverySystem, SYS_ATSC, 10},
    {Property::DeliverySystem, SYS_ISDBT, 11},
    {Property::DeliverySystem, SYS_ISDBS, 12},

    {Property::Modulation, QPSK, 1},
    {Property::Modulation, PSK_8, 2},
    {Property::Modulation, APSK_16, 3},
    {Property::Modulation, APSK_32, 4},
    {Property::Modulation, VSB_8, 16},
    {Property::Modulation, VSB_16, 17},
    {Property::Modulation, QAM_16, 18},
    {Property::Modulation, QAM_32, 19},
    {Property::Modulation, QAM_64, 20},
    {Property::Modulation, QAM_128, 21},
    {Property::Modulation, QAM_256, 22},

    {Property::CodeRate, FEC_1_2, 1},
    {Property::CodeRate, FEC_2_3, 2},
    {Property::CodeRate, FEC_3_4, 3},
    {Property::CodeRate, FEC_4_5, 4},
    {Property::CodeRate, FEC_5_6, 5},
    {Property::CodeRate, FEC_6_7, 6},
    {Property::CodeRate, FEC_7_8, 7},
    {Property::CodeRate, FEC_8_9, 8},
    {Property::CodeRate, FEC_9_10, 9},
    {Property::CodeRate, FEC_2_5, 12},
    {Property::CodeRate, FEC_3_5, 13},

    {Property::GuardInterval, GUARD_INTERVAL_1_32, 1},
    {Property::GuardInterval, GUARD_INTERVAL_1_16, 2},
    {Property::GuardInterval, GUARD_INTERVAL_1_8, 3},
    {Property::GuardInterval, GUARD_INTERVAL_1_4, 4},
    {Property::GuardInterval, GUARD_INTERVAL_1_128, 5},
    {Property::GuardInterval, GUARD_INTERVAL_19_128, 6},
};

struct SystemRow {
    uint32_t frontendSystem;
    const char* label;
    Delivery delivery;
};

// Annex A and Annex C share record code 8 but keep separate labels here.
const SystemRow Systems[] = {
    {SYS_DVBT, "DVB-T", Delivery::Terrestrial},
    {SYS_DVBT2, "DVB-T2", Delivery::Terrestrial},
    {SYS_ISDBT, "ISDB-T", Delivery::Terrestrial},
    {SYS_DVBC_ANNEX_A, "DVB-C", Delivery::Cable},
    {SYS_DVBC_ANNEX_C, "DVB-C (Annex C)", Delivery::Cable},
    {SYS_DVBS, "DVB-S", Delivery::Satellite},
    {SYS_DVBS2, "DVB-S2", Delivery::Satellite},
    {SYS_TURBO, "DVB-Turbo", Delivery::Satellite},
    {SYS_ISDBS, "ISDB-S", Delivery::Satellite},
    {SYS_DSS, "DSS", Delivery::Satellite},
    {SYS_ATSC, "ATSC", Delivery::Other},
};

const SystemRow* FindSystem(uint32_t frontendSystem) {
    for (const SystemRow& row : Systems)
        if (row.frontendSystem == frontendSystem) return &row;
    return nullptr;
}

}  // namespace

int32_t RecordCode(Property property, uint32_t frontendValue) {
    for (const CodeRow& row : Codes)
        if (row.property == property && row.frontendValue == frontendValue) return row.recordCode;
    // 0 cannot be mistaken for a match, since the record codes in the table start at 1. As a
    // frontend value, though, 0 is a real one, such as QPSK.
    return 0;
}

const char* DeliverySystemLabel(uint32_t frontendSystem) {
    const SystemRow* row = FindSystem(frontendSystem);
    return row != nullptr ? row->label : nullptr;
}

Delivery DeliveryOf(uint32_t frontendSystem) {
    const SystemRow* row = FindSystem(frontendSystem);
    // Other stands both for ATSC and for a system with no row; DeliverySystemLabel tells them
    // apart, giving nullptr only for the latter.
    return row != nullptr ? row->delivery : Delivery::Other;
}

uint32_t TransponderKhz(uint32_t frequency) {
    constexpr uint32_t LowestKhzReading = 100000;
    // The product cannot overflow: the largest value that is scaled, 99999, gives 99999000, while
    // 100000 is returned unchanged.
    return frequency < LowestKhzReading ? frequency * 1000 : frequency;
}

}  // namespace dvb
