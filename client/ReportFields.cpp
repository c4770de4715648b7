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

// The decimal figures come with ten decimals whatever the tuner measured;
// their text was checked when the line was parsed.
double Decimal(const std::string& sent) { return std::strtod(sent.c_str(), nullptr); }

// A decimal figure to the precision a measurement has: hundredths, or three
// significant digits for a small ratio such as a bit-error ratio (5.90e-07).
// A figure that is no finite number stays as sent.
std::string Measured(const std::string& sent) {
    double value = Decimal(sent);
    if (!std::isfinite(value)) return sent;
    char text[64];
    std::snprintf(text, sizeof text, value != 0 && std::fabs(value) < 0.01 ? "%.2e" : "%.2f", value);
    return text;
}

// How one field is read from a report: as text for the table, as a number
// for JSON and metrics (none for Text fields).
struct Entry {
    ReportField field;
    std::string (*text)(const Report&);
    double (*number)(const Report&);
};

// The readers of the usual members: a whole number, a measurement shown
// with one decimal, a decimal figure of the report line, a text kept as sent.
template <auto Member>
double AsNumber(const Report& r) {
    return static_cast<double>(r.*Member);
}
template <auto Member>
constexpr Entry Whole(const ReportField& field) {
    return {field, [](const Report& r) { return std::to_string(r.*Member); }, AsNumber<Member>};
}
template <auto Member>
constexpr Entry OneDecimal(const ReportField& field) {
    return {field, [](const Report& r) { return Fixed(r.*Member, 1); }, AsNumber<Member>};
}
template <auto Member>
constexpr Entry DecimalFigure(const ReportField& field) {
    return {field, [](const Report& r) { return Measured(r.*Member); },
            [](const Report& r) { return Decimal(r.*Member); }};
}
template <auto Member>
constexpr Entry Text(const ReportField& field) {
    return {field, [](const Report& r) { return r.*Member; }, nullptr};
}

constexpr bool Full = true, Short = true, NotFull = false, NotShort = false;

constexpr Entry Entries[] = {
    {{"lock", "Lock", "", FieldKind::Flag, Full, NotShort, true},
     [](const Report& r) { return std::string(r.locked ? "Y" : "N"); },
     [](const Report& r) { return r.locked ? 1.0 : 0.0; }},
    // The library's frequency in Hz, divided by 1000 on the server.
    Whole<&Report::figureRounded>({"frequency_khz", "Frequency (kHz)", "kHz", FieldKind::Number, Full, NotShort, true}),
    // Symbols per second divided by 1000 (for OFDM the sample rate).
    Whole<&Report::figureTruncated>(
        {"symbol_rate_kbd", "Symbol rate (kBd)", "kBd", FieldKind::Number, Full, NotShort, true}),
    Text<&Report::deliverySystem>({"delivery_system", "Delivery system", "", FieldKind::Text, Full, NotShort, false}),
    Text<&Report::modulation>({"modulation", "Modulation", "", FieldKind::Text, Full, NotShort, false}),
    Text<&Report::codeRate>({"code_rate", "Code rate", "", FieldKind::Text, Full, NotShort, false}),
    Text<&Report::guardInterval>({"guard_interval", "Guard interval", "", FieldKind::Text, Full, NotShort, false}),
    DecimalFigure<&Report::decimalFigure1>({"snr_db", "SNR (dB)", "dB", FieldKind::Number, Full, NotShort, false}),
    // Before error correction; a ratio, 0 to 1.
    DecimalFigure<&Report::decimalFigure2>({"ber", "Bit-error ratio", "", FieldKind::Number, Full, NotShort, false}),
    // The library's extended figure: the modulation error ratio.
    OneDecimal<&Report::extendedFigure>({"mer_db", "MER (dB)", "dB", FieldKind::Number, Full, NotShort, false}),
    // The library's dBm plus 108.8: dBµV at 75 ohms.
    OneDecimal<&Report::level>({"level_dbuv", "Level (dBµV)", "dBµV", FieldKind::Number, Full, NotShort, false}),
    // The channel the server was started with or last tuned to, not a measurement.
    OneDecimal<&Report::frequencyMhz>(
        {"frequency_mhz", "Channel (MHz)", "MHz", FieldKind::Number, NotFull, Short, false}),
    Whole<&Report::bandwidthKhz>({"bandwidth_khz", "Bandwidth (kHz)", "kHz", FieldKind::Number, NotFull, Short, true}),
    // The two figures of the basic measurement, 0 to 100 on the usual libraries.
    Whole<&Report::signalFigure1>({"strength_percent", "Strength (%)", "%", FieldKind::Number, Full, Short, true}),
    Whole<&Report::signalFigure2>({"quality_percent", "Quality (%)", "%", FieldKind::Number, Full, Short, true}),
    // Since the last Tune, wrapping after 1000000: a count, no unit.
    Whole<&Report::transportErrors>(
        {"transport_errors", "Transport errors", "", FieldKind::Number, Full, Short, true}),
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
