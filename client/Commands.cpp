#include "client/Commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "client/Connection.h"
#include "client/Mer.h"
#include "client/Meter.h"
#include "client/Output.h"
#include "client/Platform.h"
#include "client/Plot.h"
#include "client/Protocol.h"

namespace qc {

namespace {

using Clock = std::chrono::steady_clock;

// How long tune waits after its command before it closes.
constexpr int TuneSettleMs = 200;

// Sweeps with more points than this show their progress on standard error.
constexpr long ProgressAbove = 20;

void Print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void Note(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

// A received line made readable for a message: line ends shown as \r and \n.
std::string Shown(const std::string& line) {
    std::string shown;
    for (char c : line) {
        if (c == '\r') shown += "\\r";
        else if (c == '\n') shown += "\\n";
        else shown += c;
    }
    return shown;
}

// The positional words as whole numbers, with a clear message for a word that is none.
bool Numbers(const Options& options, const std::vector<const char*>& names, std::vector<long>& values,
             std::string& error) {
    values.clear();
    for (std::size_t i = 0; i < names.size(); ++i) {
        long value = 0;
        if (!ParseWholeNumber(options.arguments[i], value)) {
            error = std::string(names[i]) + " must be a whole number, not \"" + options.arguments[i] + "\"";
            return false;
        }
        values.push_back(value);
    }
    return true;
}

std::string ServerName(const Options& options) { return options.host + " port " + options.port; }

bool Connect(const Options& options, Connection& connection) {
    std::string error;
    if (Open(connection, options.host, options.port, error)) return true;
    Complain(error, ExitFailure);
    return false;
}

// Sends the command and reads its first reply line.
bool Ask(const Options& options, Connection& connection, const std::string& command,
         const std::vector<std::string>& endings, const std::string& waitedFor, std::string& line) {
    std::string error;
    if (!SendCommand(connection, command, error)) {
        Complain(error, ExitFailure);
        return false;
    }
    ReadResult result = ReadReply(connection, endings, options.timeoutMs, line);
    if (result == ReadResult::Line) return true;
    std::string message = ReadFailure(connection, result, options.timeoutMs, waitedFor);
    if (result == ReadResult::TimedOut) message += " (the server serves one client at a time: is another one connected?)";
    Complain(message, ExitFailure);
    return false;
}

int Unexpected(Connection& connection, const std::string& line) {
    Close(connection);
    return Complain("unexpected reply \"" + Shown(line) + "\"", ExitFailure);
}

// Fails the command (after closing) when it did not get its line.
int Ended(Connection& connection) {
    Close(connection);
    return ExitFailure;
}

bool WriteRequestedFile(const std::string& path, const std::string& text, const char* what) {
    if (path.empty()) return true;
    std::string error;
    if (!WriteTextFile(path, text, error)) {
        Complain(error, ExitFailure);
        return false;
    }
    Note(std::string(what) + " written to " + path + "\n");
    return true;
}

void ShowSweepProgress(long done, long total) {
    if (total <= ProgressAbove) return;
    char text[128];
    std::snprintf(text, sizeof text, "\rsweep: %ld of %ld points (%ld%%)%s", done, total, done * 100 / total,
                  done == total ? "\n" : "");
    Note(text);
}

void SweepSummary(const std::vector<SweepPoint>& points) {
    if (points.empty()) return;
    auto highest = std::max_element(points.begin(), points.end(),
                                    [](const SweepPoint& a, const SweepPoint& b) { return a.level < b.level; });
    char text[120];
    std::snprintf(text, sizeof text, "%zu points, highest level %.2f at %.1f MHz\n", points.size(), highest->level,
                  highest->frequencyMhz);
    Note(text);
}

// Waits one interval in short slices, so that Ctrl-C is seen at once.
void WaitInterval(int intervalMs) {
    for (int waited = 0; waited < intervalMs && !Interrupted(); waited += 50)
        SleepMillis(std::min(50, intervalMs - waited));
}

}  // namespace

int Complain(const std::string& message, int status) {
    std::fflush(stdout);
    Note("quillon-client: " + message + "\n");
    return status;
}

int RunReport(const Options& options) {
    Connection connection;
    if (!Connect(options, connection)) return ExitFailure;
    std::string line;
    // "\n" ends both report lines; the SignalInfo line has its "\r" before it.
    if (!Ask(options, connection, GetDataCommand, {"\n"}, "report", line)) return Ended(connection);
    Close(connection);
    if (options.raw) {
        UseBinaryOutput();
        Print(line);
        return ExitOk;
    }
    Report report;
    if (!ParseReport(line, report)) return Complain("unexpected reply \"" + Shown(line) + "\"", ExitFailure);
    Print(options.json ? ReportJson(report, UtcTimestamp()) : ReportTable(report));
    return ExitOk;
}

int RunWatch(const Options& options) {
    CatchInterrupt();
    EnableEscapeCodes();
    Connection connection;
    if (!Connect(options, connection)) return ExitFailure;
    LiveMeter meter;
    std::size_t drawn = 0;
    Clock::time_point previous = Clock::now();
    Print(HideCursor);
    while (!Interrupted()) {
        std::string line;
        if (!Ask(options, connection, GetDataCommand, {"\n"}, "report", line)) {
            Print(ShowCursor);
            Close(connection);
            return Complain("the meter stopped: the server went away or stopped answering", ExitFailure);
        }
        Report report;
        if (!ParseReport(line, report)) {
            Print(ShowCursor);
            return Unexpected(connection, line);
        }
        Clock::time_point now = Clock::now();
        TakeReading(meter, report, std::chrono::duration<double>(now - previous).count());
        previous = now;
        std::vector<std::string> lines = MeterLines(meter, ServerName(options), options.intervalMs);
        Print(RedrawFrom(drawn) + DrawLines(lines));
        drawn = lines.size();
        if (options.count > 0 && meter.readings >= options.count) break;
        WaitInterval(options.intervalMs);
    }
    Close(connection);
    Print(std::string(ShowCursor) + "Meter stopped after " + std::to_string(meter.readings) + " readings.\n");
    return ExitOk;
}

int RunTune(const Options& options) {
    std::vector<long> values;
    std::string command, error;
    if (!Numbers(options, {"FREQ_KHZ", "BW_MHZ"}, values, error) ||
        !FormatTune(values[0], values[1], command, error))
        return Complain(error + "; nothing was sent", ExitUsage);
    Connection connection;
    if (!Connect(options, connection)) return ExitFailure;
    if (!SendCommand(connection, command, error)) {
        Complain(error, ExitFailure);
        return Ended(connection);
    }
    // Tune has no reply. A short wait lets the command reach the server
    // before the close, and shows a connection that ends at once (a server
    // that dropped us) instead of reporting success.
    std::string unexpected;
    ReadResult result = ReadReply(connection, {"\n"}, TuneSettleMs, unexpected);
    if (result == ReadResult::Closed || result == ReadResult::Failed) {
        Complain(ReadFailure(connection, result, TuneSettleMs, "") + " just after Tune was sent", ExitFailure);
        return Ended(connection);
    }
    // The orderly close still delivers whatever is underway.
    Close(connection);
    Print("Tune sent: " + std::to_string(values[0]) + " kHz, bandwidth " + std::to_string(values[1]) +
          " MHz (the server does not reply to it)\n");
    return ExitOk;
}

int RunSweep(const Options& options) {
    std::vector<long> v;
    std::string command, error;
    if (!Numbers(options, {"START_KHZ", "END_KHZ", "STEP_KHZ", "BW_MHZ"}, v, error) ||
        !FormatSweep(v[0], v[1], v[2], v[3], command, error))
        return Complain(error + "; nothing was sent", ExitUsage);
    const long expected = SweepPointCount(v[0], v[1], v[2]);
    Connection connection;
    if (!Connect(options, connection)) return ExitFailure;
    std::vector<SweepPoint> points;
    std::string line;
    if (!Ask(options, connection, command, {"\n", SweepDone}, "sweep point", line)) return Ended(connection);
    while (line != SweepDone) {
        SweepPoint point;
        if (!ParseSweepPoint(line, point)) return Unexpected(connection, line);
        points.push_back(point);
        Print(options.json ? SweepPointJson(point, UtcTimestamp()) : SweepPointText(point));
        ShowSweepProgress(static_cast<long>(points.size()), std::max(expected, static_cast<long>(points.size())));
        ReadResult result = ReadReply(connection, {"\n", SweepDone}, options.timeoutMs, line);
        if (result != ReadResult::Line) {
            Complain(ReadFailure(connection, result, options.timeoutMs, "further sweep point"), ExitFailure);
            return Ended(connection);
        }
    }
    Close(connection);
    SweepSummary(points);
    char title[160];
    std::snprintf(title, sizeof title, "Spectrum %.1f to %.1f MHz, step %ld kHz, bandwidth %ld MHz", v[0] / 1000.0,
                  v[1] / 1000.0, v[2], v[3]);
    bool written = WriteRequestedFile(options.csvPath, SweepCsv(points), "CSV") &&
                   WriteRequestedFile(options.svgPath, SpectrumSvg(points, title), "SVG");
    return written ? ExitOk : ExitFailure;
}

int RunRange(const Options& options) {
    Connection connection;
    if (!Connect(options, connection)) return ExitFailure;
    std::string line;
    if (!Ask(options, connection, RangeCommand, {"\n"}, "IQ range", line)) return Ended(connection);
    IqRange range;
    if (!ParseIqRange(line, range)) return Unexpected(connection, line);
    Close(connection);
    Print("IQ range: " + std::to_string(range.low) + " to " + std::to_string(range.high) +
          " (a capture frequency must lie strictly between them)\n");
    return ExitOk;
}

int RunIq(const Options& options) {
    std::vector<long> v;
    std::string command, error;
    if (!Numbers(options, {"FREQ", "COUNT"}, v, error) || !FormatIqScan(v[0], v[1], command, error))
        return Complain(error + "; nothing was sent", ExitUsage);
    Connection connection;
    if (!Connect(options, connection)) return ExitFailure;
    std::string line;
    if (!SendCommand(connection, command, error)) {
        Complain(error, ExitFailure);
        return Ended(connection);
    }
    std::vector<IqPoint> samples;
    // One line per sample, as many as asked for; nothing follows the last.
    while (static_cast<long>(samples.size()) < v[1]) {
        ReadResult result = ReadReply(connection, {"\n"}, options.timeoutMs, line);
        if (result == ReadResult::TimedOut && samples.empty()) {
            Complain("no IQ samples from " + ServerName(options) + " within " + std::to_string(options.timeoutMs) +
                         " ms: the frequency " + std::to_string(v[0]) +
                         " may lie outside the server's IQ range (see \"quillon-client range\"), or the capture failed",
                     ExitFailure);
            return Ended(connection);
        }
        if (result != ReadResult::Line) {
            Complain(ReadFailure(connection, result, options.timeoutMs, "further IQ sample"), ExitFailure);
            return Ended(connection);
        }
        IqPoint sample;
        if (!ParseIqPoint(line, sample) || sample.frequency != v[0]) return Unexpected(connection, line);
        if (samples.empty() && !options.json)
            Print("IQ capture at " + std::to_string(v[0]) + ", " + std::to_string(v[1]) + " samples\n" +
                  "      I       Q\n");
        samples.push_back(sample);
        Print(options.json ? IqPointJson(sample, UtcTimestamp()) : IqPointText(sample));
    }
    Close(connection);
    double mer = 0;
    if (EstimateMer(samples, options.points, mer))
        Print(options.json ? MerJson(mer, options.points, UtcTimestamp()) : MerText(mer, options.points));
    std::string title = "IQ constellation at " + std::to_string(v[0]) + ", " + std::to_string(v[1]) + " samples";
    return WriteRequestedFile(options.svgPath, ConstellationSvg(samples, title), "SVG") ? ExitOk : ExitFailure;
}

}  // namespace qc
