#include "client/ReportFields.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qc {

namespace {

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The decimal figures are kept as sent (ten decimals); their text was
// checked when the line was parsed.
double Decimal(const std::string& sent) { return std::strtod(sent.c_str(), nullptr); }

// How one field is read from a report: as text for the table, as a number
// for JSON and metrics (none for Text fields).
struct Entry {
    ReportField field;
    std::string (*text)(const Report&);
    double (*number)(const Report&);
};

constexpr bool Full = true, Short = true, NotFull = false, NotShort = false;

const Entry Entries[] = {
    {{"lock", "Lock", "", FieldKind::Flag, Full, NotShort, true},
     [](const Report& r) { return std::string(r.locked ? "Y" : "N"); },
     [](const Report& r) { return r.locked ? 1.0 : 0.0; }},
    // The library's frequency in Hz, divided by 1000 on the server.
    {{"frequency_khz", "Frequency (kHz)", "kHz", FieldKind::Number, Full, NotShort, true},
     [](const Report& r) { return std::to_string(r.figureRounded); },
     [](const Report& r) { return static_cast<double>(r.figureRounded); }},
    // Symbols per second divided by 1000 (for OFDM the sample rate).
    {{"symbol_rate_kbd", "Symbol rate (kBd)", "kBd", FieldKind::Number, Full, NotShort, true},
     [](const Report& r) { return std::to_string(r.figureTruncated); },
     [](const Report& r) { return static_cast<double>(r.figureTruncated); }},
    {{"delivery_system", "Delivery system", "", FieldKind::Text, Full, NotShort, false},
     [](const Report& r) { return r.deliverySystem; }, nullptr},
    {{"modulation", "Modulation", "", FieldKind::Text, Full, NotShort, false},
     [](const Report& r) { return r.modulation; }, nullptr},
    {{"code_rate", "Code rate", "", FieldKind::Text, Full, NotShort, false},
     [](const Report& r) { return r.codeRate; }, nullptr},
    {{"guard_interval", "Guard interval", "", FieldKind::Text, Full, NotShort, false},
     [](const Report& r) { return r.guardInterval; }, nullptr},
    {{"snr_db", "SNR (dB)", "dB", FieldKind::Number, Full, NotShort, false},
     [](const Report& r) { return r.decimalFigure1; },
     [](const Report& r) { return Decimal(r.decimalFigure1); }},
    // Before error correction; a ratio, 0 to 1.
    {{"ber", "Bit-error ratio", "", FieldKind::Number, Full, NotShort, false},
     [](const Report& r) { return r.decimalFigure2; },
     [](const Report& r) { return Decimal(r.decimalFigure2); }},
    // The library's extended figure: the modulation error ratio.
    {{"mer_db", "MER (dB)", "dB", FieldKind::Number, Full, NotShort, false},
     [](const Report& r) { return Fixed(r.extendedFigure, 1); },
     [](const Report& r) { return r.extendedFigure; }},
    // The library's dBm plus 108.8: dBµV at 75 ohms.
    {{"level_dbuv", "Level (dBµV)", "dBµV", FieldKind::Number, Full, NotShort, false},
     [](const Report& r) { return Fixed(r.level, 1); },
     [](const Report& r) { return r.level; }},
    // The channel the server was started with or last tuned to, not a measurement.
    {{"frequency_mhz", "Channel (MHz)", "MHz", FieldKind::Number, NotFull, Short, false},
     [](const Report& r) { return Fixed(r.frequencyMhz, 1); },
     [](const Report& r) { return r.frequencyMhz; }},
    {{"bandwidth_khz", "Bandwidth (kHz)", "kHz", FieldKind::Number, NotFull, Short, true},
     [](const Report& r) { return std::to_string(r.bandwidthKhz); },
     [](const Report& r) { return static_cast<double>(r.bandwidthKhz); }},
    // The two figures of the basic measurement, 0 to 100 on the usual libraries.
    {{"strength_percent", "Strength (%)", "%", FieldKind::Number, Full, Short, true},
     [](const Report& r) { return std::to_string(r.signalFigure1); },
     [](const Report& r) { return static_cast<double>(r.signalFigure1); }},
    {{"quality_percent", "Quality (%)", "%", FieldKind::Number, Full, Short, true},
     [](const Report& r) { return std::to_string(r.signalFigure2); },
     [](const Report& r) { return static_cast<double>(r.signalFigure2); }},
    // Since the last Tune, wrapping after 1000000: a count, no unit.
    {{"transport_errors", "Transport errors", "", FieldKind::Number, Full, Short, true},
     [](const Report& r) { return std::to_string(r.transportErrors); },
     [](const Report& r) { return static_cast<double>(r.transportErrors); }},
};

const Entry* EntryOf(const ReportField& field) {
    for (const Entry& entry : Entries)
        if (std::strcmp(entry.field.key, field.key) == 0) return &entry;
    return nullptr;
}

}  // namespace

const std::vector<ReportField>& ReportFields() {
    static const std::vector<ReportField> fields = [] {
        std::vector<ReportField> all;
        for (const Entry& entry : Entries) all.push_back(entry.field);
        return all;
    }();
    return fields;
}

const ReportField* FindReportField(const std::string& key) {
    for (const ReportField& field : ReportFields())
        if (key == field.key) return &field;
    return nullptr;
}

bool Carries(const ReportField& field, const Report& report) {
    return report.form == ReportForm::Full ? field.inFull : field.inShort;
}

std::string FieldText(const ReportField& field, const Report& report) {
    const Entry* entry = EntryOf(field);
    return entry != nullptr && Carries(field, report) ? entry->text(report) : "";
}

bool FieldNumber(const ReportField& field, const Report& report, double& value) {
    const Entry* entry = EntryOf(field);
    if (entry == nullptr || entry->number == nullptr || !Carries(field, report)) return false;
    double number = entry->number(report);
    if (!std::isfinite(number)) return false;
    value = number;
    return true;
}

}  // namespace qc
