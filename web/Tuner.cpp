/*
 * Polls one server for reports on a thread of its own, reconnecting after growing pauses, while
 * commands run as blocking calls on their callers' threads. A caller claims the tuner, runs its
 * command and releases it; the claim, kept in the status, makes the polling loop skip its turns.
 * connectionLock_ covers each exchange on the socket, statusLock_ the published status and
 * wakeLock_ the stop flag; where the first two nest, connectionLock_ is taken first. An exchange
 * that leaves the connection unusable ends in LoseConnection, after which the loop connects anew.
 */
#include "web/Tuner.h"

#include <algorithm>
#include <cstdio>

namespace qw {

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

double UnixNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Whole seconds are shown without a decimal: 2000 gives "2 s", 1500 gives "1.5 s".
std::string Seconds(int ms) {
    char text[32];
    std::snprintf(text, sizeof text, ms % 1000 == 0 ? "%.0f s" : "%.1f s", ms / 1000.0);
    return text;
}

// A received line made readable for a message.
std::string Shown(const std::string& line) {
    std::string shown;
    // The cut to 80 bytes comes before the escaping, so the result can grow to 160. The cast below
    // keeps bytes from 0x80 up, which a signed char would make negative and so turn into '?'.
    for (char c : line.substr(0, 80)) {
        if (c == '\r') shown += "\\r";
        else if (c == '\n') shown += "\\n";
        else if (static_cast<unsigned char>(c) < 0x20) shown += '?';
        else shown += c;
    }
    return shown;
}

// Closes the one connection only: the socket layer's own Close also stops
// the layer, which would close the connections to the other servers.
void CloseOnly(qc::Connection& connection) {
    if (connection.socket != InvalidSocket) SocketClose(connection.socket);
    connection = qc::Connection();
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

Tuner::Tuner(const ServerAddress& server, const Timing& timing, Listener changed)
    : server_(server), timing_(timing), changed_(std::move(changed)) {
    status_.name = server.name;
    status_.labels = server.labels;
    // A colon in the host marks an IPv6 address, which needs brackets to keep the port apart:
    // "::1" and "80" give "[::1]:80".
    bool ipv6 = server.host.find(':') != std::string::npos;
    status_.address = (ipv6 ? "[" + server.host + "]" : server.host) + ":" + server.port;
    status_.message = "connecting to " + Where();
}

Tuner::~Tuner() { Stop(); }

void Tuner::Start() { thread_ = std::thread(&Tuner::Run, this); }

// The flag is set under wakeLock_, so that a Sleep between its test and its wait can't miss the
// notice. The join comes before connectionLock_ is taken, because the thread may need that lock to
// finish its poll. A command still reading on another thread is waited for, not cut short.
void Tuner::Stop() {
    {
        std::lock_guard<std::mutex> hold(wakeLock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> hold(connectionLock_);
    if (open_) CloseOnly(connection_);
    open_ = false;
}

TunerStatus Tuner::Status() {
    std::lock_guard<std::mutex> hold(statusLock_);
    return status_;
}

std::string Tuner::Where() const { return server_.host + " port " + server_.port; }

// True when the tuner is stopping, false when the time ran out. The flag is tested before the
// wait, so an earlier stop returns at once.
bool Tuner::Sleep(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> hold(wakeLock_);
    return wake_.wait_for(hold, time, [this] { return stopping_; });
}

// Status() takes statusLock_ itself, so no caller may hold it here. The listener can run with
// connectionLock_ held, as during a poll, and so must not start a command, which would wait for
// that same lock.
void Tuner::Changed() {
    if (changed_) changed_(Status());
}

void Tuner::SetState(LinkState state, const std::string& message) {
    {
        std::lock_guard<std::mutex> hold(statusLock_);
        // A server that stays busy from poll to poll ends here, without calling the listener
        // again.
        if (status_.state == state && status_.message == message) return;
        status_.state = state;
        status_.message = message;
    }
    Changed();
}

// With a first pause of 500 and a longest of 8000, failures in a row give 500, 1000, 2000, 4000,
// 8000 and then 8000 again.
int Tuner::NextPause(int pauseMs, bool afresh) const {
    return pauseMs == 0 || afresh ? timing_.firstPauseMs : std::min(2 * pauseMs, timing_.longestPauseMs);
}

void Tuner::Run() {
    Clock::time_point nextPoll = Clock::now();
    for (;;) {
        if (!open_) {
            // The pause is slept before the lock is taken, so that it doesn't hold up Stop or a
            // command.
            if (pauseMs_ > 0 && Sleep(Millis(pauseMs_))) return;
            std::lock_guard<std::mutex> hold(connectionLock_);
            if (Connect()) Poll();
            nextPoll = Clock::now() + Millis(timing_.intervalMs);
            continue;
        }
        if (Sleep(std::max(Millis(0), std::chrono::duration_cast<Millis>(nextPoll - Clock::now())))) return;
        // Next interval on the same beat; after a stall, a fresh start instead of catching up.
        nextPoll = std::max(nextPoll + Millis(timing_.intervalMs), Clock::now());
        if (Status().activity != Activity::Idle) continue;  // a command holds the connection
        std::lock_guard<std::mutex> hold(connectionLock_);
        // A command may have lost the connection while this thread waited for the lock.
        if (open_) Poll();
    }
}

bool Tuner::Connect() {
    // After a failure the state and its message stay until this attempt ends.
    if (pauseMs_ == 0) SetState(LinkState::Connecting, "connecting to " + Where());
    std::string error;
    connection_ = qc::Connection();
    if (!qc::Open(connection_, server_.host, server_.port, error)) {
        CloseOnly(connection_);
        pauseMs_ = NextPause(pauseMs_, false);
        SetState(LinkState::Down, error + "; retrying in " + Seconds(pauseMs_));
        return false;
    }
    // pauseMs_ is left alone here: only a parsed report sets it to 0, so a server that accepts
    // connections and then closes them unanswered still meets growing pauses.
    open_ = true;
    awaitingReport_ = false;
    {
        std::lock_guard<std::mutex> hold(statusLock_);
        ++status_.connects;
    }
    return true;
}

// A time-out in the busy state counts as a failed poll too, though the connection stays open.
void Tuner::Poll() {
    if (TakeReport() == qc::ReadResult::Line) return;
    std::lock_guard<std::mutex> hold(statusLock_);
    ++status_.failedPolls;
}

// Needs connectionLock_ held and statusLock_ free. After a busy time-out awaitingReport_ stays
// set, so the next call only goes on waiting: a second GetData would bring a second report, which
// could be read as the answer to a later command.
qc::ReadResult Tuner::TakeReport() {
    std::string error;
    Clock::time_point started = Clock::now();
    if (!awaitingReport_) {
        if (!qc::SendCommand(connection_, qc::GetDataCommand, error)) {
            LoseConnection(error);
            return qc::ReadResult::Failed;
        }
        awaitingReport_ = true;
    }
    std::string line;
    qc::ReadResult result = qc::ReadReply(connection_, {"\n"}, timing_.replyTimeoutMs, line);
    // After a reconnect the state isn't Connected until the first report, so a time-out before it
    // means waiting; once Connected, the same time-out drops the connection.
    bool servedBefore = Status().state == LinkState::Connected;
    if (result == qc::ReadResult::TimedOut && !servedBefore) {
        // The server accepted nothing yet: our connection waits in its backlog
        // while it serves someone else. The report comes when our turn does.
        SetState(LinkState::Busy, "the server at " + Where() +
                                      " is serving another client (it serves one at a time); waiting for our turn");
        return result;
    }
    if (result != qc::ReadResult::Line) {
        LoseConnection(qc::ReadFailure(connection_, result, timing_.replyTimeoutMs, "report"));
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
    {
        std::lock_guard<std::mutex> hold(statusLock_);
        status_.report = report;
        status_.hasReport = true;
        status_.reportTime = now;
        status_.reportTunes = status_.tunes;
        status_.lastGoodTime = now;
        status_.errorsTotal = errors_.Total();
        // A rate needs an earlier report on the same connection, as LoseConnection zeroes
        // rateTime_. Going from 10 errors to 16 in 2 s gives 3 per second. The second test
        // prevents a division by zero or a negative time when the system clock was set back.
        status_.hasErrorRate = rateTime_ > 0 && now > rateTime_;
        if (status_.hasErrorRate) status_.errorsPerSecond = (errors_.Total() - rateTotal_) / (now - rateTime_);
        status_.pollSeconds = std::chrono::duration<double>(Clock::now() - started).count();
        ++status_.polls;
        // Set directly, since SetState would lock statusLock_ a second time.
        status_.state = LinkState::Connected;
        status_.message = "connected to " + Where() + "; a report every " + Seconds(timing_.intervalMs);
    }
    rateTime_ = now;
    rateTotal_ = errors_.Total();
    Changed();
    return result;
}

void Tuner::LoseConnection(const std::string& why) {
    // Read first, because SetState below overwrites it.
    bool wasBusy = Status().state == LinkState::Busy;
    CloseOnly(connection_);
    open_ = false;
    awaitingReport_ = false;
    errors_.Reconnected();
    rateTime_ = 0;
    // A busy server frees its listener for us as soon as its client leaves.
    pauseMs_ = NextPause(pauseMs_, wasBusy);
    SetState(LinkState::Down, why + "; reconnecting in " + Seconds(pauseMs_));
}

// Test and set share one hold of statusLock_, so only one of two simultaneous callers gets the
// tuner. A poll in progress is not waited for here but by the command, at connectionLock_. Each
// successful claim needs a Release, or polling stays paused and later claims get Held.
Refusal Tuner::Claim(Activity activity, std::string& why) {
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

// Changed here also publishes the counts that Sweep and Capture raise without calling the
// listener.
void Tuner::Release() {
    {
        std::lock_guard<std::mutex> hold(statusLock_);
        status_.activity = Activity::Idle;
    }
    wake_.notify_all();
    Changed();
}

// Any failure closes the connection: a reply that came late would otherwise be read as the answer
// to the next command.
bool Tuner::Ask(const std::string& command, const std::string& waitedFor, std::string& line, std::string& error) {
    if (!qc::SendCommand(connection_, command, error)) {
        LoseConnection(error);
        return false;
    }
    qc::ReadResult result = qc::ReadReply(connection_, {"\n"}, timing_.replyTimeoutMs, line);
    if (result == qc::ReadResult::Line) return true;
    error = qc::ReadFailure(connection_, result, timing_.replyTimeoutMs, waitedFor);
    LoseConnection(error);
    return false;
}

// With the connection held: sends a command whose replies the caller reads.
Refusal Tuner::SendOnOpenConnection(const std::string& command, std::string& error) {
    // The claim saw a connected tuner, but a poll that held the lock first may have lost it since.
    if (!open_) {
        error = "tuner " + server_.name + " is not connected";
        return Refusal::NotConnected;
    }
    if (!qc::SendCommand(connection_, command, error)) {
        LoseConnection(error);
        return Refusal::Failed;
    }
    return Refusal::None;
}

Refusal Tuner::Tune(long frequencyKhz, long bandwidthMhz, std::string& error) {
    std::string command;
    // Arguments that can't be formatted are refused before the lock, with the connection
    // untouched.
    if (!qc::FormatTune(frequencyKhz, bandwidthMhz, command, error)) return Refusal::Failed;
    std::lock_guard<std::mutex> hold(connectionLock_);
    // One report just before the Tune, so that the errors counted until the
    // count restarts are in the total.
    if (!open_ || TakeReport() != qc::ReadResult::Line) {
        error = "tuner " + server_.name + " lost its connection: " + Status().message;
        return Refusal::NotConnected;
    }
    if (!qc::SendCommand(connection_, command, error)) {
        LoseConnection(error);
        return Refusal::Failed;
    }
    errors_.Retuned();
    {
        std::lock_guard<std::mutex> status(statusLock_);
        // Raised before the second TakeReport, which copies it to reportTunes: after the first
        // tune both are 1, and a report still marked 0 predates it.
        ++status_.tunes;
    }
    // Tune has no reply: the pause keeps the next command out of the same receive.
    Sleep(Millis(timing_.tuneSettleMs));
    // The result is ignored because the Tune has already gone out; a failure here shows in the
    // status instead.
    TakeReport();
    return Refusal::None;
}

Refusal Tuner::ReadIqRange(qc::IqRange& range, std::string& error) {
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

Refusal Tuner::Sweep(const std::string& command, const std::function<void(const qc::SweepPoint&)>& point,
                     std::string& error) {
    std::lock_guard<std::mutex> hold(connectionLock_);
    Refusal sent = SendOnOpenConnection(command, error);
    if (sent != Refusal::None) return sent;
    for (;;) {
        std::string line;
        // The closing mark is an ending of its own beside the line feed. The time-out applies to
        // each reply, not to the whole sweep.
        qc::ReadResult result = qc::ReadReply(connection_, {"\n", qc::SweepDone}, timing_.streamTimeoutMs, line);
        if (result != qc::ReadResult::Line) {
            error = qc::ReadFailure(connection_, result, timing_.streamTimeoutMs, "sweep point");
            LoseConnection(error);
            return Refusal::Failed;
        }
        if (line == qc::SweepDone) break;
        qc::SweepPoint parsed;
        if (!qc::ParseSweepPoint(line, parsed)) {
            error = "unexpected reply \"" + Shown(line) + "\" during a sweep";
            LoseConnection(error);
            return Refusal::Failed;
        }
        // Runs with connectionLock_ held, so the callback must not start another command, and a
        // slow one delays the next read. Points passed on stay with the caller even if the sweep
        // fails later.
        point(parsed);
    }
    std::lock_guard<std::mutex> status(statusLock_);
    ++status_.sweeps;
    return Refusal::None;
}

Refusal Tuner::Capture(long frequency, long count, const std::function<void(const qc::IqPoint&)>& sample,
                       std::string& error) {
    std::string command;
    if (!qc::FormatIqScan(frequency, count, command, error)) return Refusal::Failed;
    std::lock_guard<std::mutex> hold(connectionLock_);
    Refusal sent = SendOnOpenConnection(command, error);
    if (sent != Refusal::None) return sent;
    // No closing mark is looked for: a count of 3 ends after the third sample.
    for (long taken = 0; taken < count; ++taken) {
        std::string line;
        qc::ReadResult result = qc::ReadReply(connection_, {"\n"}, timing_.streamTimeoutMs, line);
        if (result == qc::ReadResult::TimedOut && taken == 0) {
            // The server refuses a capture by saying nothing; the connection
            // is still in step.
            error = "no IQ samples from " + Where() + " within " + Seconds(timing_.streamTimeoutMs) +
                    ": the capture failed on the tuner";
            return Refusal::Failed;
        }
        qc::IqPoint parsed;
        if (result != qc::ReadResult::Line) {
            error = qc::ReadFailure(connection_, result, timing_.streamTimeoutMs, "IQ sample");
        } else if (!qc::ParseIqPoint(line, parsed) || parsed.frequency != frequency) {
            error = "unexpected reply \"" + Shown(line) + "\" during an IQ capture";
            // A line for another frequency counts as unexpected too. Setting Failed sends it
            // through the same close as a failed read.
            result = qc::ReadResult::Failed;
        }
        if (result != qc::ReadResult::Line) {
            LoseConnection(error);
            return Refusal::Failed;
        }
        sample(parsed);
    }
    std::lock_guard<std::mutex> status(statusLock_);
    ++status_.captures;
    return Refusal::None;
}

}  // namespace qw
