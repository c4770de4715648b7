// The fields of a signal report, named once: the client's report table, its
// JSON lines and its meter take their keys, labels and units from here, and
// so do the gateway's page, API and metrics.
//
// Where the protocol leaves a figure's meaning to the tuner library, the
// name says what the figure usually holds (what the simulated tuner puts
// there too): frequency in kHz, symbol rate in kBd, SNR and MER in dB, the
// bit-error ratio, the level in dBµV. A tuner library may fill a figure
// otherwise.
#ifndef QUILLON_CLIENT_REPORTFIELDS_H
#define QUILLON_CLIENT_REPORTFIELDS_H

#include <string>
#include <vector>

#include "client/Protocol.h"

namespace qc {

enum class FieldKind { Flag, Number, Text };

struct ReportField {
    const char* key;    // snake_case, with the unit when it has one: "level_dbuv", "snr_db"; the JSON key
    const char* label;  // for people, unit included: "Level (dBµV)", "SNR (dB)"
    const char* unit;   // "dBµV"; "" when none
    FieldKind kind;
    bool inFull, inShort;  // which report forms (SignalInfo, shortInfo) carry it
    bool whole;            // a Number that is always a whole number (JSON writes it without a fraction)
};

// Every field, in the order of the reply lines: the SignalInfo line's
// fields, with the two that only shortInfo carries (its channel) before the
// three that both lines end with.
const std::vector<ReportField>& ReportFields();

// The field with this key, or nullptr.
const ReportField* FindReportField(const std::string& key);

// Whether the report's form carries the field.
bool Carries(const ReportField& field, const Report& report);

// The value as the client's table shows it; "" when the report's form does
// not carry the field.
std::string FieldText(const ReportField& field, const Report& report);

// The value as a number (Flag: 1/0); false for Text fields, for a field that
// the report's form does not carry, and for a figure that is no finite number.
bool FieldNumber(const ReportField& field, const Report& report, double& value);

}  // namespace qc

#endif
