/*
 * Turns the report table, reports, tuner states and error messages into JSON trees, which Dumped
 * writes as text. The field list and a report's values both walk qc::ReportFields(), so a field
 * added to that table shows up in both. TunerJson nests ReportJson and gives null for a report,
 * channel, time or error rate that the tuner does not have.
 */
#include "web/Json.h"

#include "client/ReportFields.h"

namespace qw {

using nlohmann::json;

namespace {

const char* KindName(qc::FieldKind kind) {
    switch (kind) {
    case qc::FieldKind::Flag: return "flag";
    case qc::FieldKind::Number: return "number";
    case qc::FieldKind::Text: return "text";
    }
    return "text";
}

// Texts must return first, since only flags and numbers are asked of FieldNumber; when that has no
// value the result is null. A whole number goes through long long so that 5 is written as 5 and
// not as 5.0.
json FieldValue(const qc::ReportField& field, const qc::Report& report) {
    double number = 0;
    if (field.kind == qc::FieldKind::Text) return qc::FieldText(field, report);
    if (!qc::FieldNumber(field, report, number)) return nullptr;
    if (field.kind == qc::FieldKind::Flag) return number != 0;
    if (field.whole) return static_cast<long long>(number);
    return number;
}

}  // namespace

std::string Dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json FieldsJson() {
    json fields = json::array();
    for (const qc::ReportField& field : qc::ReportFields()) {
        // Made an array at once, so that a field in neither form gets [] and not null.
        json forms = json::array();
        if (field.inFull) forms.push_back("full");
        if (field.inShort) forms.push_back("short");
        fields.push_back({{"key", field.key},
                          {"label", field.label},
                          {"unit", field.unit},
                          {"kind", KindName(field.kind)},
                          {"forms", forms}});
    }
    return fields;
}

json ReportJson(const qc::Report& report, double time) {
    json fields = json::object();
    // A field that the report does not carry is left out, while a carried one without a value
    // stays as null.
    for (const qc::ReportField& field : qc::ReportFields())
        if (qc::Carries(field, report)) fields[field.key] = FieldValue(field, report);
    return {{"form", report.form == qc::ReportForm::Full ? "full" : "short"}, {"time", time}, {"fields", fields}};
}

json TunerJson(const TunerStatus& status) {
    json tuned = nullptr;
    if (status.hasTunedChannel)
        tuned = {{"frequency_khz", status.tunedFrequencyKhz}, {"bandwidth_mhz", status.tunedBandwidthMhz}};
    return {{"name", status.name},
            {"address", status.address},
            {"state", StateName(status.state)},
            {"message", status.message},
            {"activity", ActivityName(status.activity)},
            {"slow_scan", status.slowScan},
            {"report", status.hasReport ? ReportJson(status.report, status.reportTime) : json(nullptr)},
            {"report_tunes", status.reportTunes},
            {"tunes", status.tunes},
            {"tuned", tuned},
            {"tune_lost", status.tuneLost},
            {"last_good_time", status.lastGoodTime > 0 ? json(status.lastGoodTime) : json(nullptr)},
            {"transport_errors_total", status.errorsTotal},
            {"transport_errors_per_second", status.hasErrorRate ? json(status.errorsPerSecond) : json(nullptr)}};
}

json ErrorJson(const std::string& message) { return {{"error", message}}; }

}  // namespace qw
