#include "client/Meter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qc {

namespace {

constexpr int BarWidth = 30;

std::string Printed(const char* format, double a, double b = 0, double c = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

std::string Labelled(const char* label, const std::string& value) {
    std::string padded(label);
    padded.resize(18, ' ');
    return padded + value;
}

// One value with its bar (held peak = highest since start) and extremes.
std::string GaugeLine(const char* label, double value, const Extremes& extremes, const char* format) {
    return Labelled(label, Printed(format, value) + "  [" + MeterBar(value, extremes.high, BarWidth) + "]  min " +
                               Printed(format, extremes.low) + "  max " + Printed(format, extremes.high));
}

}  // namespace

void Include(Extremes& extremes, double value) {
    if (!extremes.seen || value < extremes.low) extremes.low = value;
    if (!extremes.seen || value > extremes.high) extremes.high = value;
    extremes.seen = true;
}

void TakeReading(LiveMeter& meter, const Report& report, double seconds) {
    if (meter.readings > 0) {
        long before = meter.last.transportErrors;
        long now = report.transportErrors;
        meter.errorsThisInterval = now >= before ? now - before : now;
        meter.errorsPerSecond = seconds > 0 ? meter.errorsThisInterval / seconds : 0;
    }
    if (report.form == ReportForm::Full) Include(meter.level, report.level);
    Include(meter.quality, static_cast<double>(report.signalFigure2));
    meter.last = report;
    ++meter.readings;
}

std::string MeterBar(double value, double peak, int width) {
    auto cells = [width](double v) {
        double clamped = std::max(0.0, std::min(100.0, v));
        return static_cast<int>(std::lround(clamped / 100.0 * width));
    };
    int filled = cells(value);
    int peakCell = std::max(1, cells(peak)) - 1;
    std::string bar;
    for (int i = 0; i < width; ++i) bar += i < filled ? '#' : '-';
    if (peak > value) bar[static_cast<std::size_t>(peakCell)] = '|';
    return bar;
}

std::vector<std::string> MeterLines(const LiveMeter& meter, const std::string& server, int intervalMs) {
    const Report& r = meter.last;
    std::vector<std::string> lines;
    lines.push_back("Quillon meter, " + server + ", reading " + std::to_string(meter.readings) + " every " +
                    std::to_string(intervalMs) + " ms (Ctrl-C ends)");
    if (r.form == ReportForm::Full) {
        lines.push_back(Labelled("Lock", r.locked ? "Y (locked)" : "N (no lock)"));
        lines.push_back(GaugeLine("Level", r.level, meter.level, "%6.1f"));
    } else {
        lines.push_back(Labelled("Channel", Printed("%.1f MHz, %.0f kHz wide", r.frequencyMhz,
                                                    static_cast<double>(r.bandwidthKhz))));
        lines.push_back(Labelled("Level", "not in short reports"));
    }
    lines.push_back(GaugeLine("Quality (fig. 2)", static_cast<double>(r.signalFigure2), meter.quality, "%6.0f"));
    lines.push_back(Labelled("Signal figures", std::to_string(r.signalFigure1) + "  " + std::to_string(r.signalFigure2)));
    if (r.form == ReportForm::Full) {
        lines.push_back(Labelled("Signal", r.deliverySystem + "  " + r.modulation + "  " + r.codeRate + "  " +
                                               r.guardInterval));
        lines.push_back(Labelled("Figures", std::to_string(r.figureRounded) + "  " + std::to_string(r.figureTruncated) +
                                                "  " + r.decimalFigure1 + "  " + r.decimalFigure2 + "  " +
                                                Printed("%.1f", r.extendedFigure)));
    }
    lines.push_back(Labelled("Transport errors", std::to_string(r.transportErrors) + "  +" +
                                                     std::to_string(meter.errorsThisInterval) + " this interval  " +
                                                     Printed("%.1f/s", meter.errorsPerSecond)));
    return lines;
}

std::string RedrawFrom(std::size_t lines) {
    return lines == 0 ? "" : "\x1b[" + std::to_string(lines) + "F";
}

std::string DrawLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "\x1b[2K" + line + "\n";
    return text;
}

}  // namespace qc
