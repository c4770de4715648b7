/*
 * Keeps the running figures of a live signal meter and turns them into text for a terminal or a
 * plain log. TakeReading updates the LiveMeter with each report; MeterLines, MeterGoneLines and
 * MeterPlainLine only read it. The terminal pictures are held to one character less than the
 * terminal's width, because a wrapped line would upset the line count that RedrawFrom is given. A
 * caller redraws by writing RedrawFrom with the count of lines drawn last, then DrawLines with the
 * new ones.
 */
#include "client/Meter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "client/Output.h"
#include "client/ReportFields.h"

namespace qc {

namespace {

constexpr std::size_t LabelWidth = 18;
// The label 18, three figures of 6, and " [", "] min " and " max " with 2, 6 and 5 make 49. Change
// it along with LabelWidth, the formats or the text in GaugeLine.
constexpr int GaugeFixedWidth = 49;  // a gauge line without its bar
constexpr int CellWidth = 38;        // one "label value" cell of the figures
constexpr int CellGap = 2;

// Formats may use fewer than three values, as snprintf ignores surplus arguments, but each one
// must be a double.
std::string Printed(const char* format, double a, double b = 0, double c = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// The longest line for a terminal of `columns` (0: not known): one short of
// it, so that none wraps.
std::size_t WidestLine(int columns) { return static_cast<std::size_t>((columns > 0 ? columns : MeterMinColumns) - 1); }

// The text in lines of at most `width` bytes (it is a message, in ASCII),
// broken at blanks where it can be; a word longer than a line is cut.
std::vector<std::string> Wrapped(const std::string& text, std::size_t width) {
    std::vector<std::string> lines;
    std::string rest = text;
    while (rest.size() > width) {
        // The search includes position `width` itself: a blank there means that the text before it
        // fills the line exactly.
        std::size_t blank = rest.rfind(' ', width);
        std::size_t end = blank == std::string::npos || blank == 0 ? width : blank;
        lines.push_back(rest.substr(0, end));
        // Only the blank broken at is dropped; a word cut in the middle loses nothing.
        rest = rest.substr(end == blank ? end + 1 : end);
    }
    lines.push_back(rest);
    return lines;
}

std::string Labelled(const std::string& label, const std::string& value) { return PadRight(label, LabelWidth) + value; }

// The first `width` characters of `text` (UTF-8 counted as characters).
std::string Cut(const std::string& text, std::size_t width) {
    std::size_t characters = 0;
    // Bytes of the form 10xxxxxx continue a character and aren't counted. The cut falls where the
    // next character starts, so none is split: "dBµV" cut to 3 gives "dBµ", which is 4 bytes.
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && characters++ == width) return text.substr(0, i);
    return text;
}

// The result of the search is used unchecked, so `key` must be one that the field table holds.
const char* LabelOf(const char* key) { return FindReportField(key)->label; }

// One value with its bar (held peak = highest since start) and extremes.
std::string GaugeLine(const char* key, double value, const Extremes& extremes, const char* format, int barWidth) {
    return Labelled(LabelOf(key), Printed(format, value) + " [" + MeterBar(value, extremes.high, barWidth) + "] min " +
                                      Printed(format, extremes.low) + " max " + Printed(format, extremes.high));
}

// A figure as the report table shows it; the lock spelled out.
std::string CompactValue(const ReportField& field, const Report& report) {
    if (field.kind == FieldKind::Flag) return report.locked ? "Y (locked)" : "N (no lock)";
    return FieldText(field, report);
}

// These are drawn by MeterLines itself, as gauges and as the last line, and would otherwise appear
// twice.
bool OnItsOwnLine(const std::string& key) {
    return key == "level_dbuv" || key == "quality_percent" || key == "transport_errors";
}

// The fields without a line of their own, as cells side by side.
std::vector<std::string> FigureLines(const Report& report, int columns) {
    const bool full = report.form == ReportForm::Full;
    // The gap is added because the last cell of a line needs none after it. 80 columns give 81 /
    // 40 = 2 cells; 3 fit from 119 columns on.
    const int perLine = std::max(1, std::min(3, (columns - 1 + CellGap) / (CellWidth + CellGap)));
    std::vector<std::string> lines;
    std::string line;
    int inLine = 0;
    for (const ReportField& field : ReportFields()) {
        std::string key = field.key;
        // A short report has its strength on the gauge line. In a full one the level takes that
        // place, so strength is shown as a cell.
        if (!Carries(field, report) || OnItsOwnLine(key) || (!full && key == "strength_percent")) continue;
        std::string cell = Labelled(field.label, CompactValue(field, report));
        if (inLine > 0) line += std::string(CellGap, ' ');
        line += inLine + 1 < perLine ? PadRight(cell, CellWidth) : cell;
        if (++inLine == perLine) {
            lines.push_back(line);
            line.clear();
            inLine = 0;
        }
    }
    if (inLine > 0) lines.push_back(line);
    // Removes the padding left after the last cell when a line isn't filled.
    for (std::string& each : lines) each.erase(each.find_last_not_of(' ') + 1);
    return lines;
}

// The gauges' figures of a reading, without bars: "Lock Y, Level (dBµV)
// 56.8, Quality (%) 70".
std::string LastFigures(const Report& report) {
    const std::vector<const char*> keys = report.form == ReportForm::Full
                                              ? std::vector<const char*>{"lock", "level_dbuv", "quality_percent"}
                                              : std::vector<const char*>{"strength_percent", "quality_percent"};
    std::string text;
    for (const char* key : keys)
        text += (text.empty() ? "" : ", ") + std::string(LabelOf(key)) + " " + FieldText(*FindReportField(key), report);
    return text;
}

}  // namespace

// The first value sets both ends; without `seen`, the initial 0 would remain as the lowest value
// of a meter that never reads that low.
void Include(Extremes& extremes, double value) {
    if (!extremes.seen || value < extremes.low) extremes.low = value;
    if (!extremes.seen || value > extremes.high) extremes.high = value;
    extremes.seen = true;
}

void TakeReading(LiveMeter& meter, const Report& report, double seconds) {
    if (meter.readings > 0) {
        long before = meter.last.transportErrors;
        long now = report.transportErrors;
        // After 120 errors a count of 7 means a restarted counter, and 7 is taken for the interval
        // instead of -113.
        meter.errorsThisInterval = now >= before ? now - before : now;
        meter.errorsPerSecond = seconds > 0 ? meter.errorsThisInterval / seconds : 0;
    }
    // Only a full report has a level; including it from a short one would spoil the extremes.
    if (report.form == ReportForm::Full) Include(meter.level, report.level);
    Include(meter.strength, static_cast<double>(report.signalFigure1));
    Include(meter.quality, static_cast<double>(report.signalFigure2));
    // Replaced only now, since the error count above is compared with the previous reading.
    // `readings` is raised last for the same reason: at 0 there is nothing to compare with.
    meter.last = report;
    ++meter.readings;
}

// Value 50 with peak 70 at width 30 fills 15 cells and puts the '|' at index 20, the 21st cell.
// Values outside 0 to 100 are clamped to the ends of the bar. The width must be at least 1.
std::string MeterBar(double value, double peak, int width) {
    auto cells = [width](double v) {
        double clamped = std::max(0.0, std::min(100.0, v));
        return static_cast<int>(std::lround(clamped / 100.0 * width));
    };
    int filled = cells(value);
    // A peak that rounds to no cells still gets index 0 rather than -1.
    int peakCell = std::max(1, cells(peak)) - 1;
    std::string bar;
    for (int i = 0; i < width; ++i) bar += i < filled ? '#' : '-';
    // No mark while the value is itself the highest. If both fall in the same cell, the mark
    // replaces its '#'.
    if (peak > value) bar[static_cast<std::size_t>(peakCell)] = '|';
    return bar;
}

std::vector<std::string> MeterLines(const LiveMeter& meter, const std::string& server, int intervalMs, int columns) {
    // Laid out for 80 columns at least; a narrower terminal sees the lines
    // cut, so that none wraps and the redraw still lands on its own lines.
    const std::size_t widest = WidestLine(columns);
    columns = std::max(columns, MeterMinColumns);
    // 80 columns leave 79 - 49 = 30 for the bar; it stops growing at 60, reached with 110 columns.
    const int barWidth = std::max(10, std::min(60, columns - 1 - GaugeFixedWidth));
    const Report& r = meter.last;
    const bool full = r.form == ReportForm::Full;
    std::vector<std::string> lines;
    lines.push_back("Quillon meter, " + server + ", reading " + std::to_string(meter.readings) + " every " +
                    std::to_string(intervalMs) + " ms (Ctrl-C ends)");
    if (full) lines.push_back(GaugeLine("level_dbuv", r.level, meter.level, "%6.1f", barWidth));
    else lines.push_back(GaugeLine("strength_percent", r.signalFigure1, meter.strength, "%6.0f", barWidth));
    lines.push_back(GaugeLine("quality_percent", static_cast<double>(r.signalFigure2), meter.quality, "%6.0f", barWidth));
    lines.push_back(std::string("Bars from 0 to 100: ") + (full ? "level in dBµV" : "strength in %") +
                    ", quality in %; '|' marks the highest");
    for (const std::string& line : FigureLines(r, columns)) lines.push_back(line);
    lines.push_back(Labelled(LabelOf("transport_errors"),
                             std::to_string(r.transportErrors) + "  +" + std::to_string(meter.errorsThisInterval) +
                                 " this interval  " + Printed("%.1f/s", meter.errorsPerSecond)));
    // Uses the width of the real terminal, taken before `columns` was raised to the minimum. It
    // counts characters, so the two bytes of "µ" take one place.
    for (std::string& line : lines) line = Cut(line, widest);
    return lines;
}

// The seconds mean the age of the last reading, or the time spent trying when there has been none.
std::string MeterGoneLine(int readings, double secondsSinceReading) {
    return Printed(readings > 0 ? "server gone, retrying (last reading %.1f s ago)" : "no server yet, retrying (for %.1f s)",
                   secondsSinceReading);
}

std::vector<std::string> MeterGoneLines(const LiveMeter& meter, const std::string& server, int columns,
                                        double secondsSinceReading, const std::string& why) {
    const std::size_t widest = WidestLine(columns);
    std::vector<std::string> lines = {
        Cut("Quillon meter, " + server + ": " + MeterGoneLine(meter.readings, secondsSinceReading) + " (Ctrl-C ends)",
            widest)};
    // Before the first reading `last` holds only default values, which must not be shown as
    // figures.
    if (meter.readings > 0)
        for (const std::string& line : Wrapped("No current figures; the last reading had " + LastFigures(meter.last) + ".",
                                               widest))
            lines.push_back(line);
    for (const std::string& line : Wrapped(why, widest)) lines.push_back(line);
    return lines;
}

std::string MeterPlainLine(const LiveMeter& meter, const std::string& time) {
    std::string line = time + " reading=" + std::to_string(meter.readings);
    // Fields that this form of report doesn't carry are left out, so the set of keys can differ
    // from line to line.
    for (const ReportField& field : ReportFields())
        if (Carries(field, meter.last)) line += std::string(" ") + field.key + "=" + FieldText(field, meter.last);
    return line + Printed(" errors_per_second=%.1f\n", meter.errorsPerSecond);
}

// ESC[nF moves to the start of the line n lines up. Nothing is sent for 0, because terminals take
// a 0 there as 1.
std::string RedrawFrom(std::size_t lines) {
    return lines == 0 ? "" : "\x1b[" + std::to_string(lines) + "F";
}

// Every line ends with a line feed, which leaves the cursor just below the picture, where
// RedrawFrom with this number of lines expects it.
std::string DrawLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "\x1b[2K" + line + "\n";
    return text + "\x1b[J";
}

}  // namespace qc
