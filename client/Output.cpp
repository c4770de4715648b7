#include "client/Output.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qc {

namespace {

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Row(const char* label, const std::string& value) {
    char text[128];
    std::snprintf(text, sizeof text, "%-24s %s\n", label, value.c_str());
    return text;
}

// A decimal figure passes as it was sent, unless JSON cannot carry it.
std::string JsonFigure(const std::string& sent) {
    double value = std::strtod(sent.c_str(), nullptr);
    return std::isfinite(value) ? sent : "null";
}

std::string JsonField(const char* name, const std::string& value) {
    return std::string(",\"") + name + "\":" + value;
}

std::string JsonStart(const std::string& time, const char* type) {
    return "{\"time\":" + JsonString(time) + ",\"type\":" + JsonString(type);
}

}  // namespace

std::string JsonString(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::string ReportTable(const Report& r) {
    if (r.form == ReportForm::Short)
        return Row("Report", "shortInfo") + Row("Frequency (MHz)", Fixed(r.frequencyMhz, 1)) +
               Row("Bandwidth (kHz)", std::to_string(r.bandwidthKhz)) +
               Row("Signal figure 1", std::to_string(r.signalFigure1)) +
               Row("Signal figure 2", std::to_string(r.signalFigure2)) +
               Row("Transport errors", std::to_string(r.transportErrors));
    return Row("Report", "SignalInfo") + Row("Lock", r.locked ? "Y" : "N") +
           Row("Figure 1 (/1000)", std::to_string(r.figureRounded)) +
           Row("Figure 2 (/1000)", std::to_string(r.figureTruncated)) + Row("Delivery system", r.deliverySystem) +
           Row("Modulation", r.modulation) + Row("Code rate", r.codeRate) + Row("Guard interval", r.guardInterval) +
           Row("Decimal figure 1", r.decimalFigure1) + Row("Decimal figure 2", r.decimalFigure2) +
           Row("Extended figure", Fixed(r.extendedFigure, 1)) + Row("Level", Fixed(r.level, 1)) +
           Row("Signal figure 1", std::to_string(r.signalFigure1)) +
           Row("Signal figure 2", std::to_string(r.signalFigure2)) +
           Row("Transport errors", std::to_string(r.transportErrors));
}

std::string ReportJson(const Report& r, const std::string& time) {
    std::string json = JsonStart(time, r.form == ReportForm::Full ? "SignalInfo" : "shortInfo");
    if (r.form == ReportForm::Short) {
        json += JsonField("frequency_mhz", Fixed(r.frequencyMhz, 1)) +
                JsonField("bandwidth_khz", std::to_string(r.bandwidthKhz));
    } else {
        json += JsonField("lock", r.locked ? "true" : "false") +
                JsonField("figure1_thousands", std::to_string(r.figureRounded)) +
                JsonField("figure2_thousands", std::to_string(r.figureTruncated)) +
                JsonField("delivery_system", JsonString(r.deliverySystem)) +
                JsonField("modulation", JsonString(r.modulation)) + JsonField("code_rate", JsonString(r.codeRate)) +
                JsonField("guard_interval", JsonString(r.guardInterval)) +
                JsonField("decimal_figure1", JsonFigure(r.decimalFigure1)) +
                JsonField("decimal_figure2", JsonFigure(r.decimalFigure2)) +
                JsonField("extended_figure", Fixed(r.extendedFigure, 1)) + JsonField("level", Fixed(r.level, 1));
    }
    return json + JsonField("signal_figure1", std::to_string(r.signalFigure1)) +
           JsonField("signal_figure2", std::to_string(r.signalFigure2)) +
           JsonField("transport_errors", std::to_string(r.transportErrors)) + "}\n";
}

std::string SweepPointText(const SweepPoint& point) {
    char text[64];
    std::snprintf(text, sizeof text, "%8.1f MHz  %8.2f\n", point.frequencyMhz, point.level);
    return text;
}

std::string SweepPointJson(const SweepPoint& point, const std::string& time) {
    return JsonStart(time, "sweep_point") + JsonField("frequency_mhz", Fixed(point.frequencyMhz, 1)) +
           JsonField("level", Fixed(point.level, 2)) + "}\n";
}

std::string IqPointText(const IqPoint& point) {
    char text[64];
    std::snprintf(text, sizeof text, "%7ld %7ld\n", point.first, point.second);
    return text;
}

std::string IqPointJson(const IqPoint& point, const std::string& time) {
    return JsonStart(time, "iq_sample") + JsonField("frequency", std::to_string(point.frequency)) +
           JsonField("i", std::to_string(point.first)) + JsonField("q", std::to_string(point.second)) + "}\n";
}

std::string MerText(double merDb, long points) {
    std::string figure = std::isinf(merDb) ? "no error at all (every sample on an ideal point)" : Fixed(merDb, 1) + " dB";
    return "MER estimate against " + std::to_string(points) + " points: " + figure + "\n";
}

std::string MerJson(double merDb, long points, const std::string& time) {
    return JsonStart(time, "mer") + JsonField("constellation_points", std::to_string(points)) +
           JsonField("mer_db", std::isfinite(merDb) ? Fixed(merDb, 2) : "null") + "}\n";
}

}  // namespace qc
