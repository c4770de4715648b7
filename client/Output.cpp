/*
 * Turns reports, sweep points, IQ samples and the MER estimate into text, each as a readable form
 * and as a single-line JSON object. Reports are written from the field table in both forms, so a
 * field added there appears in both without a change here. The JSON functions begin with Start,
 * which sets the time and type, and end with Line, which adds the line end. Nothing is printed
 * here: the caller gets strings.
 */
#include "client/Output.h"

#include "client/Mer.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "client/ReportFields.h"

namespace qc {

namespace {

// Keeps the keys in the order they are set: "time" and "type" first, then
// the fields in the order of the reply line.
using Json = nlohmann::ordered_json;

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Row(const std::string& label, const std::string& value) { return PadRight(label, 24) + " " + value + "\n"; }

Json Start(const std::string& time, const char* type) { return Json{{"time", time}, {"type", type}}; }

// One line. The server's texts are not checked for UTF-8: a broken byte
// becomes U+FFFD instead of ending the program.
std::string Line(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

// Text fields are settled first, as they have no number. A number that can't be given becomes
// null, so its key still appears in the object.
Json FieldValue(const ReportField& field, const Report& report) {
    if (field.kind == FieldKind::Text) return FieldText(field, report);
    double value = 0;
    if (!FieldNumber(field, report, value)) return nullptr;  // JSON has no infinity or NaN
    if (field.kind == FieldKind::Flag) return value != 0;
    // Written as an integer, so that a count appears as 70 and not as 70.0.
    if (field.whole) return static_cast<long long>(value);
    return value;
}

}  // namespace

// Counts UTF-8 characters by skipping the continuation bytes 10xxxxxx: "dBµV" has 5 bytes but
// gives 4. Padding by bytes would shift the columns after such a label.
std::size_t DisplayWidth(const std::string& text) {
    std::size_t characters = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
    return characters;
}

// Text that is already wide enough comes back whole, never cut, so a long label pushes its value
// to the right.
std::string PadRight(const std::string& text, std::size_t width) {
    std::size_t shown = DisplayWidth(text);
    return shown >= width ? text : text + std::string(width - shown, ' ');
}

std::string ReportTable(const Report& report) {
    std::string table = Row("Report", report.form == ReportForm::Full ? "SignalInfo" : "shortInfo");
    for (const ReportField& field : ReportFields())
        if (Carries(field, report)) table += Row(field.label, FieldText(field, report));
    return table;
}

std::string ReportJson(const Report& report, const std::string& time) {
    Json json = Start(time, report.form == ReportForm::Full ? "SignalInfo" : "shortInfo");
    for (const ReportField& field : ReportFields())
        if (Carries(field, report)) json[field.key] = FieldValue(field, report);
    return Line(json);
}

std::string SweepPointText(const SweepPoint& point) {
    char text[64];
    std::snprintf(text, sizeof text, "%8.1f MHz  %8.2f dBµV\n", point.frequencyMhz, point.level);
    return text;
}

std::string SweepPointJson(const SweepPoint& point, const std::string& time) {
    Json json = Start(time, "sweep_point");
    json["frequency_mhz"] = point.frequencyMhz;
    json["level_dbuv"] = point.level;
    return Line(json);
}

std::string IqPointText(const IqPoint& point) {
    char text[64];
    std::snprintf(text, sizeof text, "%7ld %7ld\n", point.first, point.second);
    return text;
}

std::string IqPointJson(const IqPoint& point, const std::string& time) {
    Json json = Start(time, "iq_sample");
    json["frequency"] = point.frequency;
    json["i"] = point.first;
    json["q"] = point.second;
    return Line(json);
}

std::string MerText(double merDb, long points, const std::string& source) {
    // EstimateMer gives infinity for a capture without error, which printf would show as "inf dB".
    std::string figure = std::isinf(merDb) ? "no error at all (every sample on an ideal point)" : Fixed(merDb, 1) + " dB";
    return "MER estimate against " + ConstellationName(points) + " (" + source + "): " + figure + "\n";
}

// JSON has no infinity, so an error-free capture gives null for mer_db. A finite estimate is
// rounded to hundredths: 23.456 becomes 23.46.
std::string MerJson(double merDb, long points, const std::string& time) {
    Json json = Start(time, "mer");
    json["constellation_points"] = points;
    // Two decimals are more than the estimate is worth.
    json["mer_db"] = std::isfinite(merDb) ? Json(std::round(merDb * 100) / 100) : Json(nullptr);
    return Line(json);
}

}  // namespace qc
