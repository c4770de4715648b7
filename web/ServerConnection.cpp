#include "web/ServerConnection.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qw {

namespace {

using Millis = std::chrono::milliseconds;

double UnixNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Seconds(int ms) {
    char text[32];
    std::snprintf(text, sizeof text, ms % 1000 == 0 ? "%.0f s" : "%.1f s", ms / 1000.0);
    return text;
}

// A received line made readable for a message.
std::string Shown(const std::string& line) {
    std::string shown;
    for (char c : line.substr(0, 80)) {
        if (c == '\r') shown += "\\r";
        else if (c == '\n') shown += "\\n";
        else if (static_cast<unsigned char>(c) < 0x20) shown += '?';
        else shown += c;
    }
    return shown;
}

}  // namespace

const char* StateName(LinkState state) {
    switch (state) {
    case LinkState::Connecting: return "connecting";
    case LinkState::Connected: return "connected";
    case LinkState::Busy: return "busy";
    case LinkState::Down: return "down";
    }
    return "down";
}

const char* ActivityName(Activity activity) {
    switch (activity) {
    case Activity::Idle: return "idle";
    case Activity::Sweep: return "sweep";
    case Activity::Iq: return "iq";
    case Activity::Tune: return "tune";
    }
    return "idle";
}

ServerConnection::ServerConnection(const ServerAddress& server, const Timing& timing, Listener changed)
    : server_(server), timing_(timing), changed_(std::move(changed)) {
    status_.name = server.name;
    status_.labels = server.labels;
    bool ipv6 = server.host.find(':') != std::string::npos;
    status_.address = (ipv6 ? "[" + server.host + "]" : server.host) + ":" + server.port;
    status_.message = "connecting to " + Where();
}

ServerConnection::~ServerConnection() { Stop(); }

void ServerConnection::Start() { thread_ = std::thread(&ServerConnection::Run, this); }

void ServerConnection::Stop() {
    {
        std::lock_guard<std::mutex> hold(wakeLock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> hold(connectionLock_);
    connection_.Close();
    open_ = false;
}

TunerStatus ServerConnection::Status() {
    std::lock_guard<std::mutex> hold(statusLock_);
    return status_;
}

std::string ServerConnection::Where() const { return server_.host + " port " + server_.port; }

bool ServerConnection::Sleep(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> hold(wakeLock_);
    return wake_.wait_for(hold, time, [this] { return stopping_; });
}

void ServerConnection::Changed() {
    if (changed_) changed_(Status());
}

void ServerConnection::SetState(LinkState state, const std::string& message) {
    {
        std::lock_guard<std::mutex> hold(statusLock_);
        if (status_.state == state && status_.message == message) return;
        status_.state = state;
        status_.message = message;
    }
    Changed();
}

int ServerConnection::NextPause(int pauseMs, bool afresh) const {
    return pauseMs == 0 || afresh ? timing_.firstPauseMs : std::min(2 * pauseMs, timing_.longestPauseMs);
}

void ServerConnection::Run() {
    Clock::time_point nextPoll = Clock::now();
    for (;;) {
        if (!open_) {
            if (pauseMs_ > 0 && Sleep(Millis(pauseMs_))) return;
            std::lock_guard<std::mutex> hold(connectionLock_);
            Connect();
            nextPoll = Clock::now() + Millis(timing_.intervalMs);
            continue;
        }
        if (Sleep(std::max(Millis(0), std::chrono::duration_cast<Millis>(nextPoll - Clock::now())))) return;
        // Next interval on the same beat; after a stall, a fresh start instead of catching up.
        nextPoll = std::max(nextPoll + Millis(timing_.intervalMs), Clock::now());
        if (Status().activity != Activity::Idle) continue;  // a command holds the connection
        std::lock_guard<std::mutex> hold(connectionLock_);
        if (open_) Poll();
    }
}

void ServerConnection::Connect() {
    // After a failure the state and its message stay until this attempt ends.
    if (pauseMs_ == 0) SetState(LinkState::Connecting, "connecting to " + Where());
    std::string line, error;
    Clock::time_point started = Clock::now();
    // The first report comes with the connection, so that a server between
    // two clients is tried again at once.
    qc::ReadResult result = qc::OpenAndAsk(connection_, server_.host, server_.port, qc::GetDataCommand, {"\n"},
                                           timing_.replyTimeoutMs, "report", line, error);
    if (result != qc::ReadResult::Line && result != qc::ReadResult::TimedOut) {
        connection_.Close();
        pauseMs_ = NextPause(pauseMs_, false);
        SetState(LinkState::Down, error + "; retrying in " + Seconds(pauseMs_));
        return;
    }
    open_ = true;
    awaitingReport_ = true;
    {
        std::lock_guard<std::mutex> hold(statusLock_);
        ++status_.connects;
    }
    if (AcceptReport(result, line, started) == qc::ReadResult::Line) return;
    std::lock_guard<std::mutex> hold(statusLock_);
    ++status_.failedPolls;
}

void ServerConnection::Poll() {
    if (TakeReport() == qc::ReadResult::Line) return;
    std::lock_guard<std::mutex> hold(statusLock_);
    ++status_.failedPolls;
}

qc::ReadResult ServerConnection::TakeReport() {
    std::string error;
    Clock::time_point started = Clock::now();
    if (!awaitingReport_) {
        if (!connection_.Send(qc::GetDataCommand, error)) {
            LoseConnection(error);
            return qc::ReadResult::Failed;
        }
        awaitingReport_ = true;
    }
    std::string line;
    return AcceptReport(connection_.ReadReply({"\n"}, timing_.replyTimeoutMs, line), line, started);
}

bool ServerConnection::LostTheTune(const qc::Report& report) const {
    const TunerStatus& before = status_;
    // A short report shows the channel to a tenth of a MHz.
    if (report.form == qc::ReportForm::Short &&
        (std::fabs(report.frequencyMhz * 1000 - before.tunedFrequencyKhz) > 50.5 ||
         report.bandwidthKhz != before.tunedBandwidthMhz * 1000))
        return true;
    // A fresh server is untuned, and its error count starts again.
    bool knownAfterTune = before.hasReport && before.reportTunes == before.tunes;
    return knownAfterTune && (report.transportErrors < before.report.transportErrors ||
                              (report.form == qc::ReportForm::Full && before.report.locked && !report.locked));
}

qc::ReadResult ServerConnection::AcceptReport(qc::ReadResult result, const std::string& line,
                                              Clock::time_point started) {
    bool servedBefore = Status().state == LinkState::Connected;
    if (result == qc::ReadResult::TimedOut && !servedBefore) {
        // The server accepted nothing yet: our connection waits in its backlog
        // while it serves someone else. The report comes when our turn does.
        SetState(LinkState::Busy, "the server at " + Where() +
                                      " is serving another client (it serves one at a time); waiting for our turn");
        return result;
    }
    if (result != qc::ReadResult::Line) {
        LoseConnection(connection_.ReadFailure(result, timing_.replyTimeoutMs, "report"));
        return result;
    }
    awaitingReport_ = false;
    qc::Report report;
    if (!qc::ParseReport(line, report)) {
        LoseConnection("unexpected reply \"" + Shown(line) + "\" from " + Where() + ": is it a Quillon server?");
        return qc::ReadResult::Failed;
    }
    double now = UnixNow();
    errors_.Observe(report.transportErrors);
    pauseMs_ = 0;
    bool retune = false;
    {
        std::lock_guard<std::mutex> hold(statusLock_);
        if (checkTune_ && status_.hasTunedChannel && LostTheTune(report)) status_.tuneLost = true;
        checkTune_ = false;
        retune = status_.tuneLost && server_.retune;
        status_.report = report;
        status_.hasReport = true;
        status_.reportTime = now;
        status_.reportTunes = status_.tunes;
        status_.lastGoodTime = now;
        status_.errorsTotal = errors_.Total();
        status_.hasErrorRate = rateTime_ > 0 && now > rateTime_;
        if (status_.hasErrorRate) status_.errorsPerSecond = (errors_.Total() - rateTotal_) / (now - rateTime_);
        status_.pollSeconds = std::chrono::duration<double>(Clock::now() - started).count();
        ++status_.polls;
        status_.state = LinkState::Connected;
        status_.message = "connected to " + Where() + "; a report every " + Seconds(timing_.intervalMs);
    }
    rateTime_ = now;
    rateTotal_ = errors_.Total();
    Changed();
    if (retune) {
        // The channel was taken by a Tune before, so it fits the command.
        TunerStatus tuned = Status();
        std::string command, error;
        if (qc::FormatTune(tuned.tunedFrequencyKhz, tuned.tunedBandwidthMhz, command, error))
            SendTune(command, tuned.tunedFrequencyKhz, tuned.tunedBandwidthMhz, error);
    }
    return result;
}

void ServerConnection::LoseConnection(const std::string& why) {
    bool wasBusy = Status().state == LinkState::Busy;
    connection_.Close();
    open_ = false;
    awaitingReport_ = false;
    checkTune_ = true;
    errors_.Reconnected();
    rateTime_ = 0;
    // A busy server frees its listener for us as soon as its client leaves.
    pauseMs_ = NextPause(pauseMs_, wasBusy);
    SetState(LinkState::Down, why + "; reconnecting in " + Seconds(pauseMs_));
}

Refusal ServerConnection::Claim(Activity activity, std::string& why) {
    {
        std::lock_guard<std::mutex> hold(statusLock_);
        if (status_.activity != Activity::Idle) {
            why = "tuner " + server_.name + " is busy with a " +
                  (status_.activity == Activity::Iq ? std::string("capture") : ActivityName(status_.activity)) +
                  " that another request started; try again when it is done";
            return Refusal::Held;
        }
        if (status_.state != LinkState::Connected) {
            why = "tuner " + server_.name + " is " + StateName(status_.state) + ": " + status_.message;
            return Refusal::NotConnected;
        }
        status_.activity = activity;
    }
    Changed();
    return Refusal::None;
}

void ServerConnection::Release() {
    {
        std::lock_guard<std::mutex> hold(statusLock_);
        status_.activity = Activity::Idle;
    }
    wake_.notify_all();
    Changed();
}

bool ServerConnection::Ask(const std::string& command, const std::string& waitedFor, std::string& line,
                           std::string& error) {
    if (!connection_.Send(command, error)) {
        LoseConnection(error);
        return false;
    }
    qc::ReadResult result = connection_.ReadReply({"\n"}, timing_.replyTimeoutMs, line);
    if (result == qc::ReadResult::Line) return true;
    error = connection_.ReadFailure(result, timing_.replyTimeoutMs, waitedFor);
    LoseConnection(error);
    return false;
}

// With the connection held: sends a command whose replies the caller reads.
Refusal ServerConnection::SendOnOpenConnection(const std::string& command, std::string& error) {
    if (!open_) {
        error = "tuner " + server_.name + " is not connected";
        return Refusal::NotConnected;
    }
    if (!connection_.Send(command, error)) {
        LoseConnection(error);
        return Refusal::Failed;
    }
    return Refusal::None;
}

Refusal ServerConnection::Tune(long frequencyKhz, long bandwidthMhz, std::string& error) {
    std::string command;
    if (!qc::FormatTune(frequencyKhz, bandwidthMhz, command, error)) return Refusal::Failed;
    std::lock_guard<std::mutex> hold(connectionLock_);
    // One report just before the Tune, so that the errors counted until the
    // count restarts are in the total.
    if (!open_ || TakeReport() != qc::ReadResult::Line) {
        error = "tuner " + server_.name + " lost its connection: " + Status().message;
        return Refusal::NotConnected;
    }
    return SendTune(command, frequencyKhz, bandwidthMhz, error);
}

Refusal ServerConnection::SendTune(const std::string& command, long frequencyKhz, long bandwidthMhz,
                                   std::string& error) {
    if (!connection_.Send(command, error)) {
        LoseConnection(error);
        return Refusal::Failed;
    }
    errors_.Retuned();
    {
        // The report from before belongs to the old channel: it is never shown again.
        std::lock_guard<std::mutex> status(statusLock_);
        ++status_.tunes;
        status_.hasReport = false;
        status_.report = qc::Report();
        status_.hasTunedChannel = true;
        status_.tunedFrequencyKhz = frequencyKhz;
        status_.tunedBandwidthMhz = bandwidthMhz;
        status_.tuneLost = false;
    }
    Changed();
    // Tune has no reply: the pause keeps the next command out of the same receive.
    Sleep(Millis(timing_.tuneSettleMs));
    TakeReport();
    return Refusal::None;
}

Refusal ServerConnection::ReadIqRange(qc::IqRange& range, std::string& error) {
    std::lock_guard<std::mutex> hold(connectionLock_);
    std::string line;
    if (!open_) {
        error = "tuner " + server_.name + " is not connected";
        return Refusal::NotConnected;
    }
    if (!Ask(qc::RangeCommand, "IQ range", line, error)) return Refusal::Failed;
    if (qc::ParseIqRange(line, range)) return Refusal::None;
    error = "unexpected reply \"" + Shown(line) + "\" to Scan2Range";
    LoseConnection(error);
    return Refusal::Failed;
}

qc::ScanPace ServerConnection::Pace() {
    qc::ScanPace pace;
    pace.slowMs = timing_.streamTimeoutMs;
    // However slow the lines, they are read to the end: a close in the
    // middle would end the server. Only a gateway that stops gives up.
    pace.keepWaiting = [this](int waitedMs) {
        std::lock_guard<std::mutex> hold(wakeLock_);
        return !stopping_ && waitedMs < timing_.scanGiveUpMs;
    };
    pace.slowChanged = [this](bool slow) {
        {
            std::lock_guard<std::mutex> hold(statusLock_);
            status_.slowScan = slow;
        }
        Changed();
    };
    return pace;
}

Refusal ServerConnection::ScanFailed(const qc::ScanResult& read, const char* during, std::string& error) {
    if (read.end == qc::ScanEnd::Silent) {
        // The server refuses a capture by saying nothing; the connection
        // is still in step.
        error = "no IQ samples from " + Where() + " within " + Seconds(timing_.streamTimeoutMs) +
                ": the capture failed on the tuner";
        return Refusal::Failed;
    }
    error = read.end == qc::ScanEnd::Unexpected ? "unexpected reply \"" + Shown(read.line) + "\" during " + during
                                                : read.error;
    LoseConnection(error);
    return Refusal::Failed;
}

Refusal ServerConnection::Sweep(const std::string& command, const std::function<void(const qc::SweepPoint&)>& point,
                                std::string& error) {
    std::lock_guard<std::mutex> hold(connectionLock_);
    Refusal sent = SendOnOpenConnection(command, error);
    if (sent != Refusal::None) return sent;
    qc::ScanResult read = qc::ReadSweep(connection_, Pace(), nullptr, [&](const qc::SweepPoint& parsed) {
        point(parsed);
        return true;
    });
    if (read.end != qc::ScanEnd::Done) return ScanFailed(read, "a sweep", error);
    std::lock_guard<std::mutex> status(statusLock_);
    ++status_.sweeps;
    return Refusal::None;
}

Refusal ServerConnection::Capture(long frequency, long count, const std::function<void(const qc::IqPoint&)>& sample,
                                  std::string& error) {
    std::string command;
    if (!qc::FormatIqScan(frequency, count, command, error)) return Refusal::Failed;
    std::lock_guard<std::mutex> hold(connectionLock_);
    Refusal sent = SendOnOpenConnection(command, error);
    if (sent != Refusal::None) return sent;
    qc::ScanResult read = qc::ReadCapture(connection_, frequency, count, Pace(), nullptr, [&](const qc::IqPoint& parsed) {
        sample(parsed);
        return true;
    });
    if (read.end != qc::ScanEnd::Done) return ScanFailed(read, "an IQ capture", error);
    std::lock_guard<std::mutex> status(statusLock_);
    ++status_.captures;
    return Refusal::None;
}

}  // namespace qw
