// One Quillon server, held by one connection on the gateway's loop. A small
// state machine connects (within a time-out), polls GetData once per
// interval and reconnects with a growing pause; the commands of viewers
// (tune, sweep, IQ capture) claim the tuner one at a time and use the same
// connection while polling pauses. Nothing here blocks: every wait is a
// timer or a read on the loop, and every member is used on the loop alone.
#ifndef QUILLON_WEB_SERVER_CONNECTION_H
#define QUILLON_WEB_SERVER_CONNECTION_H

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/Connection.h"
#include "client/Protocol.h"
#include "client/ScanReader.h"
#include "web/ErrorTotal.h"
#include "web/Options.h"

namespace qw {

namespace asio = boost::asio;

enum class LinkState { Connecting, Connected, Busy, Down };
enum class Activity { Idle, Sweep, Iq, Tune };
const char* StateName(LinkState state);
const char* ActivityName(Activity activity);

// The channel that the gateway tuned last on one server, and what the first
// report on it showed: kept across the gateway's restarts, so that a server
// that restarted meanwhile (and so lost the channel) is still seen to.
struct LastTune {
    long frequencyKhz = 0, bandwidthMhz = 0;
    bool reported = false;  // a report on the channel came: the two figures below are its
    bool locked = false;
    long transportErrors = 0;
};

// What the API, the page and the metrics show of one tuner.
struct TunerStatus {
    std::string name, address;
    MetricLabels labels;  // carried by every series of this server in /metrics
    LinkState state = LinkState::Connecting;
    std::string message;
    Activity activity = Activity::Idle;
    bool hasReport = false;
    qc::Report report;
    double reportTime = 0;    // unix seconds
    double lastGoodTime = 0;  // unix seconds; 0 before the first report
    int64_t errorsTotal = 0;
    bool hasErrorRate = false;
    double errorsPerSecond = 0;
    double pollSeconds = 0;  // of the last report
    uint64_t polls = 0, failedPolls = 0, connects = 0, sweeps = 0, captures = 0, tunes = 0;
    // The channel that this gateway tuned last, and whether the server lost it: it restarted since,
    // and nothing has tuned it again.
    bool hasTunedChannel = false;
    long tunedFrequencyKhz = 0, tunedBandwidthMhz = 0;
    bool tuneLost = false;
    uint64_t reportTunes = 0;  // `tunes` when the report was read: a report from before a tune has fewer
    bool slowScan = false;     // the running sweep's or capture's lines come slower than streamTimeoutMs
};

// How a claim or a command failed, as an HTTP status gives it.
enum class Refusal { None, Held = 409, NotConnected = 503, Failed = 502 };

struct Timing {
    int intervalMs = 1000;
    int connectTimeoutMs = 5000;  // for the connection to be made: an address that drops every packet
    int replyTimeoutMs = 2000;    // a report or the IQ range
    int streamTimeoutMs = 5000;   // between two lines of a sweep or capture, before they count as slow
    int scanGiveUpMs = qc::ScanGiveUpMs;  // in the middle of a sweep or capture
    int tuneSettleMs = 200;      // after a Tune, which has no reply, before the next command
    int firstPauseMs = 500;      // the pause before the first reconnect; it doubles up to the last
    int longestPauseMs = 8000;
};

class ServerConnection {
    using Clock = std::chrono::steady_clock;

  public:
    using Listener = std::function<void(const TunerStatus&)>;
    // The end of a command: Refusal::None, or why it failed.
    using Done = std::function<void(Refusal, const std::string& error)>;
    // Asked before each further read of a scan's lines: false holds the reading until Resume().
    using MayRead = std::function<bool()>;

    ServerConnection(asio::io_context& loop, const ServerAddress& server, const Timing& timing, Listener changed);
    ~ServerConnection();
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    // Before Start: the last tune from an earlier run, and who keeps each new one.
    void Restore(const LastTune& tune);
    void OnTuneKept(std::function<void(const LastTune&)> kept) { kept_ = std::move(kept); }
    void Start();
    // Closes the connection at once; a command under way ends with Failed.
    void Stop();
    const std::string& Name() const { return server_.name; }
    const TunerStatus& Status() const { return status_; }

    // Claims the tuner for one command; while it is held, polling pauses
    // and every other claim is refused with Held.
    Refusal Claim(Activity activity, std::string& why);
    void Release();

    // The commands, each with the claim held and one at a time; `done` is called once.
    void Tune(long frequencyKhz, long bandwidthMhz, Done done);
    void ReadIqRange(std::function<void(Refusal, const qc::IqRange&, const std::string& error)> done);
    void Sweep(const std::string& command, std::function<void(const qc::SweepPoint&)> point, MayRead mayRead,
               Done done);
    void Capture(long frequency, long count, std::function<void(const qc::IqPoint&)> sample, MayRead mayRead,
                 Done done);
    // The requester of the running scan takes lines again.
    void Resume();

  private:
    using ReplyHandler = std::function<void(qc::ReadResult, const std::string& line)>;

    void Connect();
    void Connected(const boost::system::error_code& error);
    void ConnectFailed(const std::string& why);
    // The next poll on the interval's beat.
    void PollLater();
    // Sends GetData (unless a request is still unanswered) and takes the report, then `then`; a report
    // that does not come loses the connection instead.
    void Report(std::function<void()> then);
    void OnReport(qc::ReadResult result, const std::string& line, Clock::time_point started,
                  const std::function<void()>& then);
    // Takes a report line; false when it is none.
    bool AcceptReport(const std::string& line, Clock::time_point started);
    // Whether the first report after a reconnect shows that the server lost the channel tuned last.
    bool LostTheTune(const qc::Report& report) const;
    void KeepTune(const qc::Report& report);
    // With the connection open: sends the Tune command for the channel and takes the first report on it.
    void SendTune(long frequencyKhz, long bandwidthMhz, std::function<void()> then);
    void Send(const std::string& command, std::function<void()> then);
    // Waits for one reply (up to the first of `endings`) or the time-out; `handler` gets it.
    void Expect(const std::vector<std::string>& endings, int timeoutMs, ReplyHandler handler);
    void TakeReplies();
    void ReadMore();
    void OnReceived(const boost::system::error_code& error, std::size_t bytes);
    void OnDeadline();
    // Runs `step` once no exchange of the connection's own (a poll, a retune) is under way.
    void WhenFree(std::function<void()> step);
    void ExchangeEnded();
    void Begin(Done done);
    void Finish(Refusal refusal, const std::string& error);
    // Sends a sweep's or a capture's command once the connection is free, then reads its lines into `lines`.
    void StartScan(const std::string& command, std::shared_ptr<qc::ScanLines> lines, bool capture, MayRead mayRead,
                   Done done);
    void ScanLine(qc::ReadResult result, const std::string& line);
    void NextScanLine();
    void ScanBroken(qc::ReadResult result, int waitedMs);
    void MarkSlow(bool slow);
    void LoseConnection(const std::string& why);
    void CloseSocket();
    std::string ReadFailure(qc::ReadResult result, int timeoutMs, const std::string& waitedFor) const;
    int NextPause(int pauseMs, bool afresh) const;
    void SetState(LinkState state, const std::string& message);
    void Changed();
    std::string Where() const;
    // A handler that does nothing once the connection it was made for is gone.
    template <typename Handler>
    auto Guarded(Handler handler);

    asio::io_context& loop_;
    ServerAddress server_;
    Timing timing_;
    Listener changed_;
    std::function<void(const LastTune&)> kept_;

    asio::ip::tcp::resolver resolver_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer beat_;      // the next poll, or the next connect after a pause
    asio::steady_timer deadline_;  // the connect, the reply awaited, a Tune's settling
    // Each close starts a new turn: what was under way before it finds its turn gone.
    std::shared_ptr<unsigned> turn_ = std::make_shared<unsigned>(0);
    bool stopping_ = false;
    bool open_ = false;
    Clock::time_point nextPoll_;

    // The reply awaited, one at a time, and the bytes received so far.
    qc::ReplyBuffer received_;
    std::array<char, 4096> chunk_;
    bool reading_ = false, taking_ = false;
    std::vector<std::string> endings_;
    ReplyHandler awaited_;
    std::string readError_;

    bool awaitingReport_ = false;  // a GetData went out and its report has not come back
    bool exchanging_ = false;      // a poll or a retune is under way
    std::function<void()> whenFree_;
    bool checkTune_ = false;       // the connection was lost: does the next report show the tune lost?
    LastTune lastTune_;
    ErrorTotal errors_;
    double rateTime_ = 0;
    int64_t rateTotal_ = 0;
    int pauseMs_ = 0;

    // The command under way and, for a scan, its lines.
    Done done_;
    std::shared_ptr<qc::ScanLines> scan_;
    MayRead mayRead_;
    bool held_ = false, silentAtFirst_ = false;
    int scanWaitedMs_ = 0;
    const char* scanName_ = "";

    TunerStatus status_;
};

}  // namespace qw

#endif
