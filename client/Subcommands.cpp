#include "client/Subcommands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "client/Connection.h"
#include "client/Mer.h"
#include "client/Meter.h"
#include "client/Output.h"
#include "client/Platform.h"
#include "client/Protocol.h"
#include "client/ScanFiles.h"
#include "client/ScanReader.h"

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

void Print(const std::string& text) { WriteText(stdout, text); }

void Note(const std::string& text) { WriteText(stderr, text); }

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

// Connects, sends the command and reads its first reply line, each bounded
// by --timeout unless `replyMs` says otherwise; a server between two
// clients is tried again (see OpenAndAsk).
ReadResult Request(const Options& options, Connection& connection, const std::string& command,
                   const std::vector<std::string>& endings, const std::string& waitedFor, std::string& line,
                   std::string& error, int replyMs = 0) {
    return OpenAndAsk(connection, options.host, options.port, options.timeoutMs, command, endings,
                      replyMs > 0 ? replyMs : options.timeoutMs, waitedFor, line, error);
}

// Request, with a complaint when no line came.
bool Ask(const Options& options, Connection& connection, const std::string& command,
         const std::vector<std::string>& endings, const std::string& waitedFor, std::string& line) {
    std::string error;
    ReadResult result = Request(options, connection, command, endings, waitedFor, line, error);
    if (result == ReadResult::Line) return true;
    if (result == ReadResult::TimedOut) error += " (the server serves one client at a time: is another one connected?)";
    Complain(error, ExitFailure);
    return false;
}

// In the middle of a scan a line that does not come within the time-out is
// waited for on, saying so: leaving would end the server. Ctrl-C twice
// leaves anyway.
ScanPace LinePace(const Options& options, const char* lines) {
    ScanPace pace;
    pace.slowMs = options.timeoutMs;
    pace.keepWaiting = [](int waitedMs) { return waitedMs < ScanGiveUpMs && InterruptCount() < 2; };
    pace.slowChanged = [timeoutMs = options.timeoutMs, lines](bool slow) {
        if (slow)
            Note("quillon-client: no " + std::string(lines) + " for " + std::to_string(timeoutMs) +
                 " ms: waiting on, as leaving would end the server (Ctrl-C twice leaves anyway)\n");
    };
    return pace;
}

int Unexpected(const std::string& line) { return Complain("unexpected reply \"" + Shown(line) + "\"", ExitFailure); }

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
    explicit SweepProgress(long expected)
        : shown_(expected > ProgressAbove && IsTerminal(stderr) && ActsOnEscapeCodes(stderr)), expected_(expected) {}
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

// An IQ frequency too wide for its field is most likely given in kHz: the
// nearest step of the simulated tuner, for a hint.
std::string IqFrequencyHint(long frequency) {
    if (frequency < LowestTvKhz) return "";
    long steps = (frequency + IqStepKhz / 2) / IqStepKhz;
    if (steps > MaxIqFrequency) return "";
    return ": did you mean " + std::to_string(steps) + "? (" + IqFrequencyUnit + ")";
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
    std::snprintf(text, sizeof text, "%zu point%s, highest level %.2f dBµV at %.1f MHz\n", points.size(),
                  points.size() == 1 ? "" : "s", highest->level, highest->frequencyMhz);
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
    std::string line;
    // "\n" ends both report lines; the SignalInfo line has its "\r" before it.
    if (!Ask(options, connection, GetDataCommand, {"\n"}, "report", line)) return ExitFailure;
    connection.Close();
    if (options.raw) {
        UseBinaryOutput();
        Print(line);
        return ExitOk;
    }
    Report report;
    if (!ParseReport(line, report)) return Unexpected(line);
    Print(options.json ? ReportJson(report, UtcTimestamp()) : ReportTable(report));
    return ExitOk;
}

namespace {

// The pauses between a meter's tries to reach a server that has gone: the
// first, doubled after each failed try up to the last.
constexpr int FirstReconnectPauseMs = 250;
constexpr int LongestReconnectPauseMs = 4000;

// The live meter on standard output: redrawn in place on a terminal; anywhere
// else (a pipe, a file) one plain line per reading, without escape codes,
// and its notes on standard error.
class MeterScreen {
  public:
    // In place only where the terminal acts on the escape codes; elsewhere
    // the plain lines of a pipe.
    explicit MeterScreen(const Options& options)
        : options_(options), inPlace_(IsTerminal(stdout) && ActsOnEscapeCodes(stdout)) {
        if (inPlace_) Print(HideCursor);
    }
    void ShowReading(const LiveMeter& meter) {
        if (!inPlace_) return Print(MeterPlainLine(meter, UtcTimestamp()));
        Draw(MeterLines(meter, ServerName(options_), options_.intervalMs, TerminalColumns()));
    }
    // While the server has gone: on a terminal a picture that says so,
    // drawn again as the time since the last reading grows; in a pipe one
    // note per try (`eachTry` false: only the terminal's picture is redrawn).
    void ShowGone(const LiveMeter& meter, double secondsSinceReading, const std::string& why, bool eachTry) {
        if (!inPlace_) {
            if (eachTry) Note("quillon-client: " + MeterGoneLine(meter.readings, secondsSinceReading) + ": " + why + "\n");
            return;
        }
        Draw(MeterGoneLines(meter, ServerName(options_), TerminalColumns(), secondsSinceReading, why));
    }
    void Stopped(const LiveMeter& meter) {
        const std::string stopped = "Meter stopped after " + std::to_string(meter.readings) + " readings.\n";
        if (inPlace_) Print(std::string(ShowCursor) + stopped);
        else Note(stopped);  // standard output keeps one line per reading
    }
    void Failed() {
        if (inPlace_) Print(ShowCursor);
    }

  private:
    void Draw(const std::vector<std::string>& lines) {
        Print(RedrawFrom(drawn_) + DrawLines(lines));
        drawn_ = lines.size();
    }
    const Options& options_;
    const bool inPlace_;
    std::size_t drawn_ = 0;
};

// The next report on an open connection; false with `error` set.
bool NextReport(const Options& options, Connection& connection, std::string& line, std::string& error) {
    if (!connection.Send(GetDataCommand, error)) return false;
    ReadResult result = connection.ReadReply({"\n"}, options.timeoutMs, line);
    if (result == ReadResult::Line) return true;
    error = connection.ReadFailure(result, options.timeoutMs, "report");
    return false;
}

// How often the picture of a gone server is drawn again, so that its time
// since the last reading stays true while the meter waits.
constexpr int GoneRedrawMs = 500;

double SecondsSince(Clock::time_point then) { return std::chrono::duration<double>(Clock::now() - then).count(); }

// Until the server answers (true) or Ctrl-C (false): tries again with a
// growing pause, the screen saying so. `since` is the last reading, or the
// start when there was none.
bool Reconnect(const Options& options, MeterScreen& screen, const LiveMeter& meter, Clock::time_point since,
               Connection& connection, std::string& line, std::string why) {
    connection.Close();
    for (int pauseMs = FirstReconnectPauseMs; !Interrupted();
         pauseMs = std::min(2 * pauseMs, LongestReconnectPauseMs)) {
        screen.ShowGone(meter, SecondsSince(since), why, true);
        for (int waited = 0; waited < pauseMs && !Interrupted(); waited += GoneRedrawMs) {
            WaitInterval(std::min(GoneRedrawMs, pauseMs - waited));
            screen.ShowGone(meter, SecondsSince(since), why, false);
        }
        if (Interrupted()) break;
        if (Request(options, connection, GetDataCommand, {"\n"}, "report", line, why) == ReadResult::Line) return true;
        connection.Close();
    }
    return false;
}

}  // namespace

int RunWatch(const Options& options) {
    CatchInterrupt();
    Connection connection;
    std::string line, error;
    MeterScreen screen(options);
    LiveMeter meter;
    Clock::time_point previous = Clock::now();
    // A server not started yet is waited for as one that restarts; a host
    // name that cannot be looked up is a mistake to show at once.
    if (Request(options, connection, GetDataCommand, {"\n"}, "report", line, error) != ReadResult::Line) {
        if (!HostLookupProblem(options.host, options.port).empty()) {
            screen.Failed();
            return Complain(error, ExitFailure);
        }
        if (!Reconnect(options, screen, meter, previous, connection, line, error)) {
            screen.Stopped(meter);
            return ExitOk;
        }
    }
    for (;;) {
        Report report;
        if (!ParseReport(line, report)) {
            screen.Failed();
            return Unexpected(line);
        }
        Clock::time_point now = Clock::now();
        TakeReading(meter, report, std::chrono::duration<double>(now - previous).count());
        previous = now;
        screen.ShowReading(meter);
        if (options.count > 0 && meter.readings >= options.count) break;
        WaitInterval(options.intervalMs);
        if (Interrupted()) break;
        // A meter outlives a server that restarts: the readings carry on
        // once it answers again.
        if (!NextReport(options, connection, line, error) &&
            !Reconnect(options, screen, meter, previous, connection, line, error))
            break;
    }
    connection.Close();
    screen.Stopped(meter);
    return ExitOk;
}

int RunTune(const Options& options) {
    std::vector<long> values;
    std::string command, error;
    if (!Numbers(options, {"FREQ_KHZ", "BW_MHZ"}, values, error) ||
        !FormatTune(values[0], values[1], command, error) || !PlausibleFrequencies(options, {values[0]}, error))
        return Complain(error + "; nothing was sent", ExitUsage);
    // Tune has no reply. A short wait lets the command reach the server
    // before the close, and shows a connection that ends at once (a server
    // that dropped us) instead of reporting success.
    Connection connection;
    std::string unexpected;
    ReadResult result = Request(options, connection, command, {"\n"}, "", unexpected, error, TuneSettleMs);
    if (result == ReadResult::Closed || result == ReadResult::Failed || result == ReadResult::TooLong)
        return Complain(error + (connection.IsOpen() ? " just after Tune was sent" : ""), ExitFailure);
    // The orderly close still delivers whatever is underway.
    connection.Close();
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
    std::string first;
    if (!Ask(options, connection, command, {"\n", SweepDone}, "sweep point", first)) return ExitFailure;
    std::vector<SweepPoint> points;
    SweepProgress progress(expected);
    bool warned = false;
    ScanResult read = ReadSweep(connection, LinePace(options, "further sweep point"), &first, [&](const SweepPoint& point) {
        points.push_back(point);
        progress.Clear();
        Print(options.json ? SweepPointJson(point, UtcTimestamp()) : SweepPointText(point));
        if (InterruptCount() >= 2) return false;
        if (Interrupted() && !warned) {
            warned = true;
            Note("quillon-client: leaving a sweep ends the server (it cannot stop a sweep, and its next send to a "
                 "closed connection fails); reading the sweep to its end: press Ctrl-C again to leave anyway\n");
        }
        progress.Show(static_cast<long>(points.size()));
        return true;
    });
    progress.Clear();
    connection.Close();
    if (read.end == ScanEnd::Left)
        return Complain("left the sweep after " + std::to_string(points.size()) + " of " + std::to_string(expected) +
                            " points: the server ends as soon as one of its sends to the closed connection fails",
                        ExitFailure);
    if (read.end == ScanEnd::Unexpected) return Unexpected(read.line);
    if (read.end != ScanEnd::Done) return Complain(read.error, ExitFailure);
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
    std::string line, error;
    std::string seen = "no IQ range from " + ServerName(options) + " within " + std::to_string(options.timeoutMs) + " ms";
    if (NextReport(options, connection, line, error))
        return seen + ", yet it answers reports: its tuner library could not give the range (the server's console "
                      "shows \"error\")";
    return seen + ", nor a report after it: the server serves one client at a time (is another one connected?), "
                  "or it has stopped";
}

int RunRange(const Options& options) {
    Connection connection;
    std::string line, error;
    ReadResult result = Request(options, connection, RangeCommand, {"\n"}, "IQ range", line, error);
    if (result == ReadResult::TimedOut) return Complain(NoRangeMessage(options, connection), ExitFailure);
    if (result != ReadResult::Line) return Complain(error, ExitFailure);
    IqRange range;
    if (!ParseIqRange(line, range)) return Unexpected(line);
    connection.Close();
    Print("IQ range: " + std::to_string(range.low) + " to " + std::to_string(range.high) + " (" + IqFrequencyUnit +
          "; a capture frequency must lie strictly between them)\n");
    return ExitOk;
}

namespace {

// The constellation that the MER estimate measures against, and where it
// came from: --points, else the modulation of the channel the tuner holds
// (a report asked first), else QPSK. False, with the complaint made, when
// the server does not answer the report.
bool ChooseConstellation(const Options& options, long& points, std::string& source) {
    if (options.points != 0) {
        points = options.points;
        source = "--points " + std::to_string(points);
        return true;
    }
    Connection connection;
    std::string line;
    if (!Ask(options, connection, GetDataCommand, {"\n"}, "report", line)) return false;
    Report report;
    points = ParseReport(line, report) ? ConstellationOfModulation(report.modulation) : 0;
    source = points != 0 ? "the report's modulation" : "the report names no constellation; --points sets one";
    if (points == 0) points = 4;
    return true;
}

}  // namespace

int RunIq(const Options& options) {
    std::vector<long> v;
    std::string command, error;
    if (!Numbers(options, {"FREQ", "COUNT"}, v, error)) return Complain(error + "; nothing was sent", ExitUsage);
    if (!FormatIqScan(v[0], v[1], command, error))
        return Complain(error + IqFrequencyHint(v[0]) + "; nothing was sent", ExitUsage);
    long points = 0;
    std::string source;
    if (!ChooseConstellation(options, points, source)) return ExitFailure;
    KeepGoingWithoutOutput();  // the server sends every sample, read or not
    Connection connection;
    std::string first;
    ReadResult result = Request(options, connection, command, {"\n"}, "IQ sample", first, error);
    if (result == ReadResult::TimedOut)
        return Complain("no IQ samples from " + ServerName(options) + " within " + std::to_string(options.timeoutMs) +
                            " ms: the frequency " + std::to_string(v[0]) +
                            " may lie outside the server's IQ range (see \"quillon-client range\"), or the capture "
                            "failed",
                        ExitFailure);
    if (result != ReadResult::Line) return Complain(error, ExitFailure);
    std::vector<IqPoint> samples;
    ScanResult read = ReadCapture(connection, v[0], v[1], LinePace(options, "further IQ sample"), &first, [&](const IqPoint& sample) {
        if (samples.empty() && !options.json)
            Print("IQ capture at " + std::to_string(v[0]) + " (" + IqFrequencyUnit + "), " + std::to_string(v[1]) +
                  " samples\n" +
                  "      I       Q\n");
        samples.push_back(sample);
        Print(options.json ? IqPointJson(sample, UtcTimestamp()) : IqPointText(sample));
        return true;
    });
    connection.Close();
    if (read.end == ScanEnd::Unexpected) return Unexpected(read.line);
    if (read.end != ScanEnd::Done) return Complain(read.error, ExitFailure);
    if (OutputLost()) return ExitFailure;
    double mer = 0;
    if (EstimateMer(samples, points, mer))
        Print(options.json ? MerJson(mer, points, UtcTimestamp()) : MerText(mer, points, source));
    std::string title = "IQ constellation at " + std::to_string(v[0]) + ", " + std::to_string(v[1]) + " samples";
    std::string svg = ConstellationSvg(samples, title, IqFrequencyUnit, points);
    return WriteRequestedFile(options.svgPath, svg, "SVG") ? ExitOk : ExitFailure;
}

}  // namespace qc
