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

// The lowest frequency that the client sends without --force: every
// television band lies above it (the lowest, band I, starts at 47 MHz).
constexpr long LowestTvKhz = 30000;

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

// The progress of a long sweep: one line at the foot of the terminal on
// standard error, taken away before each table row and drawn again after
// it, so that the rows stay clean. Nothing where standard error is no
// terminal.
class SweepProgress {
  public:
    explicit SweepProgress(long expected) : shown_(expected > ProgressAbove && IsTerminal(stderr)), expected_(expected) {
        if (shown_) EnableEscapeCodes();
    }
    void Clear() {
        if (shown_ && drawn_) Note("\r\x1b[K");
        drawn_ = false;
    }
    void Show(long done) {
        if (!shown_) return;
        long total = std::max(expected_, done);
        char text[128];
        std::snprintf(text, sizeof text, "sweep: %ld of %ld points (%ld%%)", done, total, done * 100 / total);
        Note(text);
        drawn_ = true;
    }

  private:
    bool shown_;
    long expected_;
    bool drawn_ = false;
};

// Below every TV band: a frequency there is most likely given in MHz.
std::string BelowTvBands(long frequencyKhz) {
    std::string message = std::to_string(frequencyKhz) + " kHz is below every TV band";
    if (frequencyKhz > 0 && frequencyKhz * 1000 <= MaxFrequencyKhz)
        message += ": did you mean " + std::to_string(frequencyKhz * 1000) + "?";
    return message + " (frequencies are in kHz; --force sends it as it is)";
}

// Refuses a frequency below the TV bands unless --force says it is meant.
bool PlausibleFrequencies(const Options& options, const std::vector<long>& frequenciesKhz, std::string& error) {
    if (options.force) return true;
    for (long frequency : frequenciesKhz)
        if (frequency >= 0 && frequency < LowestTvKhz) {
            error = BelowTvBands(frequency);
            return false;
        }
    return true;
}

void SweepSummary(const std::vector<SweepPoint>& points) {
    if (points.empty()) return;
    const SweepPoint* highest = &HighestPoint(points);
    char text[120];
    std::snprintf(text, sizeof text, "%zu points, highest level %.2f dBµV at %.1f MHz\n", points.size(), highest->level,
                  highest->frequencyMhz);
    Note(text);
}

// After a scan: whether standard output was closed while it ran. The scan
// was read to its end all the same, so that the server lives on.
bool OutputLost() {
    if (!std::ferror(stdout)) return false;
    Complain("standard output was closed during the scan; it was read to its end all the same", ExitFailure);
    return true;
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
    // On a terminal the picture is redrawn in place; anywhere else (a pipe,
    // a file) each reading is one plain line, without escape codes.
    const bool inPlace = IsTerminal(stdout);
    if (inPlace) EnableEscapeCodes();
    Connection connection;
    if (!Connect(options, connection)) return ExitFailure;
    LiveMeter meter;
    std::size_t drawn = 0;
    Clock::time_point previous = Clock::now();
    const std::string restore = inPlace ? ShowCursor : "";
    if (inPlace) Print(HideCursor);
    while (!Interrupted()) {
        std::string line;
        if (!Ask(options, connection, GetDataCommand, {"\n"}, "report", line)) {
            Print(restore);
            Close(connection);
            return Complain("the meter stopped: the server went away or stopped answering", ExitFailure);
        }
        Report report;
        if (!ParseReport(line, report)) {
            Print(restore);
            return Unexpected(connection, line);
        }
        Clock::time_point now = Clock::now();
        TakeReading(meter, report, std::chrono::duration<double>(now - previous).count());
        previous = now;
        if (inPlace) {
            std::vector<std::string> lines = MeterLines(meter, ServerName(options), options.intervalMs, TerminalColumns());
            Print(RedrawFrom(drawn) + DrawLines(lines));
            drawn = lines.size();
        } else {
            Print(MeterPlainLine(meter, UtcTimestamp()));
        }
        if (options.count > 0 && meter.readings >= options.count) break;
        WaitInterval(options.intervalMs);
    }
    Close(connection);
    const std::string stopped = "Meter stopped after " + std::to_string(meter.readings) + " readings.\n";
    if (inPlace) Print(restore + stopped);
    else Note(stopped);  // standard output keeps one line per reading
    return ExitOk;
}

int RunTune(const Options& options) {
    std::vector<long> values;
    std::string command, error;
    if (!Numbers(options, {"FREQ_KHZ", "BW_MHZ"}, values, error) ||
        !FormatTune(values[0], values[1], command, error) || !PlausibleFrequencies(options, {values[0]}, error))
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
        !FormatSweep(v[0], v[1], v[2], v[3], command, error) || !PlausibleFrequencies(options, {v[0], v[1]}, error))
        return Complain(error + "; nothing was sent", ExitUsage);
    const long expected = SweepPointCount(v[0], v[1], v[2]);
    // The server cannot stop a sweep, and a send to a closed connection ends
    // it: the first Ctrl-C only warns, the second leaves; a reader that goes
    // away does not end the client.
    CatchInterrupt();
    KeepGoingWithoutOutput();
    Connection connection;
    if (!Connect(options, connection)) return ExitFailure;
    std::vector<SweepPoint> points;
    SweepProgress progress(expected);
    std::string line;
    if (!Ask(options, connection, command, {"\n", SweepDone}, "sweep point", line)) return Ended(connection);
    bool warned = false;
    while (line != SweepDone) {
        SweepPoint point;
        if (!ParseSweepPoint(line, point)) return Unexpected(connection, line);
        points.push_back(point);
        progress.Clear();
        Print(options.json ? SweepPointJson(point, UtcTimestamp()) : SweepPointText(point));
        const long done = static_cast<long>(points.size());
        if (InterruptCount() >= 2) {
            Close(connection);
            return Complain("left the sweep after " + std::to_string(done) + " of " + std::to_string(expected) +
                                " points: the server ends as soon as one of its sends to the closed connection fails",
                            ExitFailure);
        }
        if (Interrupted() && !warned) {
            warned = true;
            Note("quillon-client: leaving a sweep ends the server (it cannot stop a sweep, and its next send to a "
                 "closed connection fails); reading the sweep to its end: press Ctrl-C again to leave anyway\n");
        }
        progress.Show(done);
        ReadResult result = ReadReply(connection, {"\n", SweepDone}, options.timeoutMs, line);
        if (result != ReadResult::Line) {
            progress.Clear();
            Complain(ReadFailure(connection, result, options.timeoutMs, "further sweep point"), ExitFailure);
            return Ended(connection);
        }
    }
    progress.Clear();
    Close(connection);
    if (OutputLost()) return ExitFailure;
    SweepSummary(points);
    char title[160];
    std::snprintf(title, sizeof title, "Spectrum %.1f to %.1f MHz, step %ld kHz, bandwidth %ld MHz", v[0] / 1000.0,
                  v[1] / 1000.0, v[2], v[3]);
    bool written = WriteRequestedFile(options.csvPath, SweepCsv(points), "CSV") &&
                   WriteRequestedFile(options.svgPath, SpectrumSvg(points, title), "SVG");
    return written ? ExitOk : ExitFailure;
}

// What a missing IQ range says: when the server still answers a report,
// it is serving this client, so the tuner library gave no range.
std::string NoRangeMessage(const Options& options, Connection& connection) {
    std::string line;
    std::string seen = "no IQ range from " + ServerName(options) + " within " + std::to_string(options.timeoutMs) + " ms";
    std::string error;
    if (SendCommand(connection, GetDataCommand, error) &&
        ReadReply(connection, {"\n"}, options.timeoutMs, line) == ReadResult::Line)
        return seen + ", yet it answers reports: its tuner library could not give the range (the server's console "
                      "shows \"error\")";
    return seen + ", nor a report after it: the server serves one client at a time (is another one connected?), "
                  "or it has stopped";
}

int RunRange(const Options& options) {
    Connection connection;
    if (!Connect(options, connection)) return ExitFailure;
    std::string line, error;
    if (!SendCommand(connection, RangeCommand, error)) {
        Complain(error, ExitFailure);
        return Ended(connection);
    }
    ReadResult result = ReadReply(connection, {"\n"}, options.timeoutMs, line);
    if (result != ReadResult::Line) {
        std::string message = result == ReadResult::TimedOut
                                  ? NoRangeMessage(options, connection)
                                  : ReadFailure(connection, result, options.timeoutMs, "IQ range");
        Complain(message, ExitFailure);
        return Ended(connection);
    }
    IqRange range;
    if (!ParseIqRange(line, range)) return Unexpected(connection, line);
    Close(connection);
    Print("IQ range: " + std::to_string(range.low) + " to " + std::to_string(range.high) + " (" + IqFrequencyUnit +
          "; a capture frequency must lie strictly between them)\n");
    return ExitOk;
}

int RunIq(const Options& options) {
    std::vector<long> v;
    std::string command, error;
    if (!Numbers(options, {"FREQ", "COUNT"}, v, error) || !FormatIqScan(v[0], v[1], command, error))
        return Complain(error + "; nothing was sent", ExitUsage);
    KeepGoingWithoutOutput();  // the server sends every sample, read or not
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
            Print("IQ capture at " + std::to_string(v[0]) + " (" + IqFrequencyUnit + "), " + std::to_string(v[1]) +
                  " samples\n" +
                  "      I       Q\n");
        samples.push_back(sample);
        Print(options.json ? IqPointJson(sample, UtcTimestamp()) : IqPointText(sample));
    }
    Close(connection);
    if (OutputLost()) return ExitFailure;
    double mer = 0;
    if (EstimateMer(samples, options.points, mer))
        Print(options.json ? MerJson(mer, options.points, UtcTimestamp()) : MerText(mer, options.points));
    std::string title = "IQ constellation at " + std::to_string(v[0]) + ", " + std::to_string(v[1]) + " samples";
    std::string svg = ConstellationSvg(samples, title, IqFrequencyUnit, options.points);
    return WriteRequestedFile(options.svgPath, svg, "SVG") ? ExitOk : ExitFailure;
}

}  // namespace qc
