/*
 * Holds one connection to a tuner's server, asks for a report at a steady beat and lends the
 * connection to one command at a time. The work is a chain of callbacks: Send writes a command,
 * Expect names who gets the reply, TakeReplies cuts replies out of the received bytes and calls
 * that handler. When the connection fails, LoseConnection answers the requester and reconnects
 * after a pause. Claim and Release bracket a command, and polling rests in between. Results go
 * into status_, which Changed shows to the listener.
 */
#include "web/ServerConnection.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace qw {

namespace {

using Millis = std::chrono::milliseconds;
using ErrorCode = boost::system::error_code;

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

const std::vector<std::string> LineEnd = {"\n"};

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

// Wraps a handler so that it runs only in the turn in which it was made. CloseSocket raises the
// number behind turn_, so a wait, read or write begun on the old connection does nothing when it
// ends. The weak pointer does the same once the ServerConnection is gone, since Asio still
// delivers completions after a cancel.
template <typename Handler>
auto ServerConnection::Guarded(Handler handler) {
    std::weak_ptr<unsigned> turn = turn_;
    unsigned now = *turn_;
    return [turn, now, handler](auto&&... arguments) mutable {
        std::shared_ptr<unsigned> current = turn.lock();
        if (current && *current == now) handler(std::forward<decltype(arguments)>(arguments)...);
    };
}

ServerConnection::ServerConnection(asio::io_context& loop, const ServerAddress& server, const Timing& timing,
                                   Listener changed)
    : loop_(loop),
      server_(server),
      timing_(timing),
      changed_(std::move(changed)),
      resolver_(loop),
      socket_(loop),
      beat_(loop),
      deadline_(loop) {
    status_.name = server.name;
    status_.labels = server.labels;
    bool ipv6 = server.host.find(':') != std::string::npos;
    status_.address = (ipv6 ? "[" + server.host + "]" : server.host) + ":" + server.port;
    status_.message = "connecting to " + Where();
}

ServerConnection::~ServerConnection() {
    done_ = nullptr;  // whoever waits for a command is gone with the gateway
    Stop();
}

std::string ServerConnection::Where() const { return server_.host + " port " + server_.port; }

// Has to come before the first report: AcceptReport clears checkTune_ with it, and the restored
// tune would then go unchecked.
void ServerConnection::Restore(const LastTune& tune) {
    lastTune_ = tune;
    status_.hasTunedChannel = true;
    status_.tunedFrequencyKhz = tune.frequencyKhz;
    status_.tunedBandwidthMhz = tune.bandwidthMhz;
    // The server may have restarted while the gateway was away.
    checkTune_ = true;
}

void ServerConnection::Start() {
    stopping_ = false;
    Connect();
}

// A second call does nothing. Finish comes last, so that the requester's callback finds the
// connection already closed.
void ServerConnection::Stop() {
    if (stopping_) return;
    stopping_ = true;
    CloseSocket();
    ErrorCode ignored;
    beat_.cancel(ignored);
    resolver_.cancel();
    exchanging_ = false;
    whenFree_ = nullptr;
    Finish(Refusal::Failed, "the gateway is stopping");
}

void ServerConnection::Changed() {
    if (changed_) changed_(status_);
}

void ServerConnection::SetState(LinkState state, const std::string& message) {
    if (status_.state == state && status_.message == message) return;
    status_.state = state;
    status_.message = message;
    Changed();
}

// With a first pause of 1000 and a longest of 5000 the pauses go 1000, 2000, 4000, 5000, 5000;
// afresh starts the row again.
int ServerConnection::NextPause(int pauseMs, bool afresh) const {
    return pauseMs == 0 || afresh ? timing_.firstPauseMs : std::min(2 * pauseMs, timing_.longestPauseMs);
}

void ServerConnection::CloseSocket() {
    // The turn is raised first, so that the handlers which the close and the cancel below set free
    // are already out of date.
    ++*turn_;
    ErrorCode ignored;
    socket_.close(ignored);
    deadline_.cancel(ignored);
    // Half a reply of the old connection must not be joined to the first bytes of the next.
    // reading_ is cleared by hand because the guarded read handler that clears it no longer runs.
    received_.Clear();
    reading_ = false;
    awaited_ = nullptr;
    open_ = false;
    held_ = false;
}

void ServerConnection::Connect() {
    // After a failure the state and its message stay until this attempt ends.
    if (pauseMs_ == 0) SetState(LinkState::Connecting, "connecting to " + Where());
    // One deadline spans the host lookup and the connect. Expect uses the same timer later, so the
    // handler acts only if nothing has opened the connection and the expiry is still its own.
    deadline_.expires_after(Millis(timing_.connectTimeoutMs));
    Clock::time_point expiry = deadline_.expiry();
    deadline_.async_wait(Guarded([this, expiry](const ErrorCode& error) {
        if (!error && !open_ && deadline_.expiry() == expiry)
            ConnectFailed("no answer from " + Where() + " within " + Seconds(timing_.connectTimeoutMs) +
                          " (the connect time-out)");
    }));
    ErrorCode notNumeric;
    asio::ip::address address = asio::ip::make_address(server_.host, notNumeric);
    unsigned short port = static_cast<unsigned short>(std::stoul(server_.port));
    if (!notNumeric) {
        socket_.async_connect({address, port}, Guarded([this](const ErrorCode& error) { Connected(error); }));
        return;
    }
    resolver_.async_resolve(
        server_.host, server_.port,
        Guarded([this](const ErrorCode& error, const asio::ip::tcp::resolver::results_type& found) {
            if (error) return ConnectFailed("cannot look up the host name \"" + server_.host + "\": " + error.message());
            asio::async_connect(socket_, found, Guarded([this](const ErrorCode& failed, const asio::ip::tcp::endpoint&) {
                                    Connected(failed);
                                }));
        }));
}

void ServerConnection::ConnectFailed(const std::string& why) {
    CloseSocket();
    resolver_.cancel();
    pauseMs_ = NextPause(pauseMs_, false);
    SetState(LinkState::Down, why + "; retrying in " + Seconds(pauseMs_));
    beat_.expires_after(Millis(pauseMs_));
    beat_.async_wait(Guarded([this](const ErrorCode& error) {
        if (!error) Connect();
    }));
}

void ServerConnection::Connected(const ErrorCode& error) {
    if (error == asio::error::operation_aborted) return;
    if (error) return ConnectFailed("cannot connect to " + Where() + ": " + error.message());
    ErrorCode ignored;
    deadline_.cancel(ignored);
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Open is not yet Connected: the system completes a connect that the server has not accepted,
    // so the state waits for OnReport.
    open_ = true;
    ++status_.connects;
    nextPoll_ = Clock::now() + Millis(timing_.intervalMs);
    PollLater();
    // The first report comes with the connection, so that a server between
    // two clients shows so at once.
    exchanging_ = true;
    Report([this] { ExchangeEnded(); });
}

// Beats are reckoned from the last due time, not from when the handler ran. With an interval of
// 1000 ms, a beat due at 5000 and run at 5030 sets the next for 6000; run at 8200, it sets it for
// 8200.
void ServerConnection::PollLater() {
    beat_.expires_at(nextPoll_);
    beat_.async_wait(Guarded([this](const ErrorCode& error) {
        if (error) return;
        // Next interval on the same beat; after a stall, a fresh start instead of catching up.
        nextPoll_ = std::max(nextPoll_ + Millis(timing_.intervalMs), Clock::now());
        PollLater();
        // A command holds the connection, or the last report has not come yet.
        if (status_.activity != Activity::Idle || exchanging_ || done_) return;
        exchanging_ = true;
        Report([this] { ExchangeEnded(); });
    }));
}

// Has room for one waiting step, which ExchangeEnded runs; a second would replace it, so only the
// holder of the claim may use this.
void ServerConnection::WhenFree(std::function<void()> step) {
    if (exchanging_) whenFree_ = std::move(step);
    else step();
}

void ServerConnection::ExchangeEnded() {
    exchanging_ = false;
    std::function<void()> step = std::move(whenFree_);
    whenFree_ = nullptr;
    if (step) step();
}

// Replies are matched to commands by order alone, so a report that is still due is waited for and
// not asked for twice. started is kept through the wait, so pollSeconds takes in the time spent in
// the server's backlog.
void ServerConnection::Report(std::function<void()> then) {
    Clock::time_point started = Clock::now();
    auto wait = [this, started, then] {
        Expect(LineEnd, timing_.replyTimeoutMs, [this, started, then](qc::ReadResult result, const std::string& line) {
            OnReport(result, line, started, then);
        });
    };
    if (awaitingReport_) return wait();
    awaitingReport_ = true;
    Send(qc::GetDataCommand, wait);
}

// A time-out before a connection's first report only marks the server busy and waits again,
// without a new command. A later time-out, a failed read or a line that is no report gives the
// connection up.
void ServerConnection::OnReport(qc::ReadResult result, const std::string& line, Clock::time_point started,
                                const std::function<void()>& then) {
    if (result == qc::ReadResult::TimedOut && status_.state != LinkState::Connected) {
        // The server accepted nothing yet: our connection waits in its backlog
        // while it serves someone else. The report comes when our turn does.
        ++status_.failedPolls;
        SetState(LinkState::Busy, "the server at " + Where() +
                                      " is serving another client (it serves one at a time); waiting for our turn");
        Expect(LineEnd, timing_.replyTimeoutMs, [this, started, then](qc::ReadResult again, const std::string& next) {
            OnReport(again, next, started, then);
        });
        return;
    }
    if (result != qc::ReadResult::Line) {
        ++status_.failedPolls;
        return LoseConnection(ReadFailure(result, timing_.replyTimeoutMs, "report"));
    }
    awaitingReport_ = false;
    if (!AcceptReport(line, started)) {
        ++status_.failedPolls;
        return LoseConnection("unexpected reply \"" + Shown(line) + "\" from " + Where() + ": is it a Quillon server?");
    }
    // The channel was taken by a Tune before, so it fits the command.
    if (status_.tuneLost && server_.retune) return SendTune(status_.tunedFrequencyKhz, status_.tunedBandwidthMhz, then);
    // Not reached when a lost tune is sent again: SendTune then runs this step after the new
    // channel's report. It also clears tuneLost, so that report does not tune once more.
    then();
}

bool ServerConnection::LostTheTune(const qc::Report& report) const {
    // A short report shows the channel to a tenth of a MHz.
    if (report.form == qc::ReportForm::Short &&
        (std::fabs(report.frequencyMhz * 1000 - status_.tunedFrequencyKhz) > 50.5 ||
         report.bandwidthKhz != status_.tunedBandwidthMhz * 1000))
        return true;
    // A fresh server is untuned, and its error count starts again: compared
    // with the last report on the channel, or the first one an earlier run kept.
    bool locked = false;
    long errors = 0;
    if (status_.hasReport && status_.reportTunes == status_.tunes) {
        locked = status_.report.form == qc::ReportForm::Full && status_.report.locked;
        errors = status_.report.transportErrors;
    } else if (lastTune_.reported) {
        locked = lastTune_.locked;
        errors = lastTune_.transportErrors;
    } else {
        return false;
    }
    // A count of 3 after 120 means a restart. An equal or higher count does not, unless a channel
    // that was locked is now reported unlocked in full form.
    return report.transportErrors < errors || (report.form == qc::ReportForm::Full && locked && !report.locked);
}

// The first report on a newly tuned channel is what a later run compares with.
void ServerConnection::KeepTune(const qc::Report& report) {
    // Works once per tune, since reported is set below. A report from a server that lost the tune
    // says nothing of the channel, so it is not kept.
    if (!status_.hasTunedChannel || status_.tuneLost || lastTune_.reported) return;
    lastTune_.reported = true;
    lastTune_.locked = report.form == qc::ReportForm::Full && report.locked;
    lastTune_.transportErrors = report.transportErrors;
    if (kept_) kept_(lastTune_);
}

// A line that does not parse leaves the status as it was. After that the order matters:
// LostTheTune compares with the previous report in status_, so it runs before the new one is
// stored, and KeepTune follows it because it looks at tuneLost.
bool ServerConnection::AcceptReport(const std::string& line, Clock::time_point started) {
    qc::Report report;
    if (!qc::ParseReport(line, report)) return false;
    double now = UnixNow();
    errors_.Observe(report.transportErrors);
    // Only a report starts the pauses afresh, not a mere connect, so an endpoint that accepts and
    // then answers nonsense is tried at growing intervals.
    pauseMs_ = 0;
    if (checkTune_ && status_.hasTunedChannel && LostTheTune(report)) status_.tuneLost = true;
    checkTune_ = false;
    KeepTune(report);
    status_.report = report;
    status_.hasReport = true;
    status_.reportTime = now;
    status_.reportTunes = status_.tunes;
    status_.lastGoodTime = now;
    status_.errorsTotal = errors_.Total();
    // rateTime_ is 0 until a connection has brought a report, so the first one has no rate. A wall
    // clock that stood still or went back gives none either, which keeps zero out of the division.
    // A total of 100 at 10 s and 130 at 12 s gives 15 a second.
    status_.hasErrorRate = rateTime_ > 0 && now > rateTime_;
    if (status_.hasErrorRate) status_.errorsPerSecond = (errors_.Total() - rateTotal_) / (now - rateTime_);
    status_.pollSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    ++status_.polls;
    status_.state = LinkState::Connected;
    status_.message = "connected to " + Where() + "; a report every " + Seconds(timing_.intervalMs);
    rateTime_ = now;
    rateTotal_ = errors_.Total();
    Changed();
    return true;
}

// Closes, answers the requester and sets the next attempt. status_.report is left standing,
// because LostTheTune compares the first report after the reconnect with it.
void ServerConnection::LoseConnection(const std::string& why) {
    bool wasBusy = status_.state == LinkState::Busy;
    CloseSocket();
    ErrorCode ignored;
    beat_.cancel(ignored);
    awaitingReport_ = false;
    // The broken exchange will not reach ExchangeEnded any more, and a step that waited for it
    // must not run on the next connection; Finish answers its requester.
    exchanging_ = false;
    whenFree_ = nullptr;
    checkTune_ = true;
    errors_.Reconnected();
    rateTime_ = 0;
    // A busy server frees its listener for us as soon as its client leaves.
    pauseMs_ = NextPause(pauseMs_, wasBusy);
    SetState(LinkState::Down, why + "; reconnecting in " + Seconds(pauseMs_));
    Finish(Refusal::Failed, why);
    // SetState and Finish call out, and what they call may have stopped this connection; a wait
    // set now would connect it again.
    if (stopping_) return;
    beat_.expires_after(Millis(pauseMs_));
    beat_.async_wait(Guarded([this](const ErrorCode& error) {
        if (!error) Connect();
    }));
}

std::string ServerConnection::ReadFailure(qc::ReadResult result, int timeoutMs, const std::string& waitedFor) const {
    return qc::DescribeReadFailure(result, Where(), timeoutMs, waitedFor, readError_);
}

// The next step runs only after the whole command is written. Asio needs the bytes until then, so
// the handler holds the shared text.
void ServerConnection::Send(const std::string& command, std::function<void()> then) {
    auto text = std::make_shared<const std::string>(command);
    asio::async_write(socket_, asio::buffer(*text), Guarded([this, text, then](const ErrorCode& error, std::size_t) {
                          if (!error) return then();
                          LoseConnection("could not send the command to " + Where() + ": " + error.message());
                      }));
}

void ServerConnection::Expect(const std::vector<std::string>& endings, int timeoutMs, ReplyHandler handler) {
    endings_ = endings;
    awaited_ = std::move(handler);
    deadline_.expires_after(Millis(timeoutMs));
    Clock::time_point expiry = deadline_.expiry();
    deadline_.async_wait(Guarded([this, expiry](const ErrorCode& error) {
        // A wait that a later one replaced finds another expiry.
        if (!error && deadline_.expiry() == expiry) OnDeadline();
    }));
    // Inside TakeReplies the loop there picks up the new handler. A call from here would nest one
    // level deeper for every line already received, perhaps thousands in a long sweep.
    if (!taking_) TakeReplies();
}

void ServerConnection::TakeReplies() {
    taking_ = true;
    while (awaited_) {
        std::string line;
        qc::ReplyBuffer::Cut cut = received_.Take(endings_, line);
        if (cut == qc::ReplyBuffer::Cut::NeedMore) break;
        // Taken out before the call, because the handler may set the next one through Expect, and
        // clearing it afterwards would lose that.
        ReplyHandler handler = std::move(awaited_);
        awaited_ = nullptr;
        ErrorCode ignored;
        deadline_.cancel(ignored);
        handler(cut == qc::ReplyBuffer::Cut::Reply ? qc::ReadResult::Line : qc::ReadResult::TooLong, line);
    }
    taking_ = false;
    // Bytes are asked for only while somebody waits for a reply. While a scan is held nothing more
    // is read, so the socket's buffers fill and TCP slows the server down.
    if (awaited_ && open_ && !reading_) ReadMore();
}

void ServerConnection::ReadMore() {
    reading_ = true;
    socket_.async_read_some(asio::buffer(chunk_), Guarded([this](const ErrorCode& error, std::size_t bytes) {
                                OnReceived(error, bytes);
                            }));
}

// A waiting handler is told of the failure and calls LoseConnection itself, so that the message
// can say what was waited for. With nobody waiting it is called here.
void ServerConnection::OnReceived(const ErrorCode& error, std::size_t bytes) {
    reading_ = false;
    if (!error) {
        received_.Feed(chunk_.data(), bytes);
        return TakeReplies();
    }
    qc::ReadResult result = error == asio::error::eof ? qc::ReadResult::Closed : qc::ReadResult::Failed;
    readError_ = error.message();
    if (!awaited_) return LoseConnection(ReadFailure(result, 0, "reply"));
    ReplyHandler handler = std::move(awaited_);
    awaited_ = nullptr;
    ErrorCode ignored;
    deadline_.cancel(ignored);
    handler(result, "");
}

void ServerConnection::OnDeadline() {
    if (!awaited_) return;
    ReplyHandler handler = std::move(awaited_);
    awaited_ = nullptr;
    handler(qc::ReadResult::TimedOut, "");
}

// Marks the tuner as taken without touching the connection; PollLater then skips its reports.
// Neither Finish nor a lost connection undoes this, so whoever got Refusal::None must call
// Release.
Refusal ServerConnection::Claim(Activity activity, std::string& why) {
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
    Changed();
    return Refusal::None;
}

void ServerConnection::Release() {
    status_.activity = Activity::Idle;
    Changed();
}

void ServerConnection::Begin(Done done) { done_ = std::move(done); }

// Answers the requester once; later calls find done_ empty. The scan's state and done_ are cleared
// before the call, since the requester may begin the next command from inside it.
void ServerConnection::Finish(Refusal refusal, const std::string& error) {
    if (!done_) return;
    MarkSlow(false);
    scan_.reset();
    mayRead_ = nullptr;
    held_ = false;
    Done done = std::move(done_);
    done_ = nullptr;
    done(refusal, error);
}

// Runs as report, Tune, pause, report. Numbers that FormatTune refuses are answered at once and
// nothing is sent; otherwise done hears Refusal::None only after a report on the new channel.
void ServerConnection::Tune(long frequencyKhz, long bandwidthMhz, Done done) {
    std::string command, error;
    if (!qc::FormatTune(frequencyKhz, bandwidthMhz, command, error)) return done(Refusal::Failed, error);
    Begin(std::move(done));
    WhenFree([this, frequencyKhz, bandwidthMhz] {
        if (!open_) return Finish(Refusal::NotConnected, "tuner " + server_.name + " is not connected");
        // One report just before the Tune, so that the errors counted until
        // the count restarts are in the total.
        Report([this, frequencyKhz, bandwidthMhz] {
            SendTune(frequencyKhz, bandwidthMhz, [this] { Finish(Refusal::None, ""); });
        });
    });
}

// The callers have checked the numbers, so FormatTune's answer is not looked at. The status
// changes only once the command is written; until then the old channel stands.
void ServerConnection::SendTune(long frequencyKhz, long bandwidthMhz, std::function<void()> then) {
    std::string command, error;
    qc::FormatTune(frequencyKhz, bandwidthMhz, command, error);
    Send(command, [this, frequencyKhz, bandwidthMhz, then] {
        errors_.Retuned();
        // The report from before belongs to the old channel: it is never shown again.
        ++status_.tunes;
        status_.hasReport = false;
        status_.report = qc::Report();
        status_.hasTunedChannel = true;
        status_.tunedFrequencyKhz = frequencyKhz;
        status_.tunedBandwidthMhz = bandwidthMhz;
        status_.tuneLost = false;
        lastTune_ = LastTune();
        lastTune_.frequencyKhz = frequencyKhz;
        lastTune_.bandwidthMhz = bandwidthMhz;
        if (kept_) kept_(lastTune_);
        Changed();
        // Tune has no reply: the pause keeps the next command out of the same receive.
        deadline_.expires_after(Millis(timing_.tuneSettleMs));
        deadline_.async_wait(Guarded([this, then](const ErrorCode& failed) {
            if (!failed) Report(then);
        }));
    });
}

// range is shared by the reply's handler, which fills it, and the callback, which passes it on; it
// counts only with Refusal::None.
void ServerConnection::ReadIqRange(std::function<void(Refusal, const qc::IqRange&, const std::string&)> done) {
    auto range = std::make_shared<qc::IqRange>();
    Begin([range, done](Refusal refusal, const std::string& error) { done(refusal, *range, error); });
    WhenFree([this, range] {
        if (!open_) return Finish(Refusal::NotConnected, "tuner " + server_.name + " is not connected");
        Send(qc::RangeCommand, [this, range] {
            Expect(LineEnd, timing_.replyTimeoutMs, [this, range](qc::ReadResult result, const std::string& line) {
                if (result != qc::ReadResult::Line) return LoseConnection(ReadFailure(result, timing_.replyTimeoutMs, "IQ range"));
                if (!qc::ParseIqRange(line, *range)) return LoseConnection("unexpected reply \"" + Shown(line) + "\" to Scan2Range");
                Finish(Refusal::None, "");
            });
        });
    });
}

void ServerConnection::Sweep(const std::string& command, std::function<void(const qc::SweepPoint&)> point,
                             MayRead mayRead, Done done) {
    auto lines = std::make_shared<qc::SweepLines>([point](const qc::SweepPoint& parsed) {
        point(parsed);
        return true;
    });
    StartScan(command, lines, false, std::move(mayRead), std::move(done));
}

void ServerConnection::Capture(long frequency, long count, std::function<void(const qc::IqPoint&)> sample,
                               MayRead mayRead, Done done) {
    std::string command, error;
    if (!qc::FormatIqScan(frequency, count, command, error)) return done(Refusal::Failed, error);
    auto lines = std::make_shared<qc::CaptureLines>(frequency, count, [sample](const qc::IqPoint& parsed) {
        sample(parsed);
        return true;
    });
    StartScan(command, lines, true, std::move(mayRead), std::move(done));
}

void ServerConnection::StartScan(const std::string& command, std::shared_ptr<qc::ScanLines> lines, bool capture,
                                 MayRead mayRead, Done done) {
    Begin(std::move(done));
    WhenFree([this, command, lines, capture, mayRead] {
        if (!open_) return Finish(Refusal::NotConnected, "tuner " + server_.name + " is not connected");
        scan_ = lines;
        mayRead_ = mayRead;
        silentAtFirst_ = capture;
        scanName_ = capture ? "an IQ capture" : "a sweep";
        scanWaitedMs_ = 0;
        Send(command, [this] { NextScanLine(); });
    });
}

void ServerConnection::Resume() {
    // Posted and not called, so that a requester can use it from inside its own callback without
    // nesting. If several are posted, the first that goes on clears held_ and the others do
    // nothing.
    asio::post(loop_, Guarded([this] {
        if (held_) NextScanLine();
    }));
}

// However slow the lines, they are read to the end: a close in the middle
// would end the server. Only a gateway that stops gives up at once; a
// requester that takes the lines slowly holds the reading, not the lines.
void ServerConnection::NextScanLine() {
    if (!scan_) return;
    // While held, no reply is awaited and no deadline runs, so a slow requester does not count as
    // a silent server.
    held_ = mayRead_ && !mayRead_();
    if (held_) return;
    if (scan_->Complete()) {
        ++(silentAtFirst_ ? status_.captures : status_.sweeps);
        return Finish(Refusal::None, "");
    }
    Expect(scan_->Endings(), timing_.streamTimeoutMs,
           [this](qc::ReadResult result, const std::string& line) { ScanLine(result, line); });
}

// With a stream time-out of 10 s and a limit of 60 s, a sweep that falls silent is marked slow
// after 10 s, waits on, and is given up at the sixth time-out in a row.
void ServerConnection::ScanLine(qc::ReadResult result, const std::string& line) {
    if (result == qc::ReadResult::TimedOut) {
        if (silentAtFirst_ && scan_->Lines() == 0) {
            // The server refuses a capture by saying nothing; the connection is still in step.
            return Finish(Refusal::Failed, "no IQ samples from " + Where() + " within " +
                                               Seconds(timing_.streamTimeoutMs) + ": the capture failed on the tuner");
        }
        scanWaitedMs_ += timing_.streamTimeoutMs;
        if (scanWaitedMs_ >= timing_.scanGiveUpMs) return ScanBroken(result, scanWaitedMs_);
        MarkSlow(true);
        return Expect(scan_->Endings(), timing_.streamTimeoutMs,
                      [this](qc::ReadResult again, const std::string& next) { ScanLine(again, next); });
    }
    if (result != qc::ReadResult::Line) return ScanBroken(result, scanWaitedMs_ + timing_.streamTimeoutMs);
    // A line that ends a long wait still finds scanWaitedMs_ above 0 and leaves the mark; the next
    // one that comes in time clears it. So a scan whose every line is late does not flicker
    // between slow and not.
    if (scanWaitedMs_ == 0) MarkSlow(false);
    scanWaitedMs_ = 0;
    switch (scan_->Take(line)) {
    case qc::LineTaken::More: return NextScanLine();
    case qc::LineTaken::Done:
        ++(silentAtFirst_ ? status_.captures : status_.sweeps);
        return Finish(Refusal::None, "");
    case qc::LineTaken::Unexpected:
    case qc::LineTaken::Left: break;
    }
    // Lines that still follow would be taken for the reply to the next command, so the connection
    // is given up.
    LoseConnection("unexpected reply \"" + Shown(line) + "\" during " + scanName_);
}

void ServerConnection::ScanBroken(qc::ReadResult result, int waitedMs) {
    // Read before LoseConnection, whose Finish lets go of scan_.
    bool first = scan_->Lines() == 0;
    const char* waitedFor = silentAtFirst_ ? (first ? "IQ sample" : "further IQ sample")
                                           : (first ? "sweep point" : "further sweep point");
    LoseConnection(ReadFailure(result, waitedMs, waitedFor));
}

void ServerConnection::MarkSlow(bool slow) {
    if (status_.slowScan == slow) return;
    status_.slowScan = slow;
    Changed();
}

}  // namespace qw
