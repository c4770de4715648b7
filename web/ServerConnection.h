// One Quillon server, held by one connection. A thread of its own connects,
// polls GetData once per interval and reconnects with a growing pause; the
// commands of viewers (tune, sweep, IQ capture) claim the tuner one at a
// time and use the same connection while polling pauses.
#ifndef QUILLON_WEB_SERVER_CONNECTION_H
#define QUILLON_WEB_SERVER_CONNECTION_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "client/Connection.h"
#include "client/Protocol.h"
#include "client/ScanReader.h"
#include "web/ErrorTotal.h"
#include "web/Options.h"

namespace qw {

enum class LinkState { Connecting, Connected, Busy, Down };
enum class Activity { Idle, Sweep, Iq, Tune };
const char* StateName(LinkState state);
const char* ActivityName(Activity activity);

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
    int replyTimeoutMs = 2000;   // a report or the IQ range
    int streamTimeoutMs = 5000;  // between two lines of a sweep or capture, before they count as slow
    // The longest silence in the middle of a sweep or capture before the connection is given up (which
    // ends the server's scan, and the server with it): long enough for any link that still carries data.
    int scanGiveUpMs = 10 * 60 * 1000;
    int tuneSettleMs = 200;      // after a Tune, which has no reply, before the next command
    int firstPauseMs = 500;      // the pause before the first reconnect; it doubles up to the last
    int longestPauseMs = 8000;
};

class ServerConnection {
    using Clock = std::chrono::steady_clock;

  public:
    using Listener = std::function<void(const TunerStatus&)>;
    ServerConnection(const ServerAddress& server, const Timing& timing, Listener changed);
    ~ServerConnection();
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    void Start();
    void Stop();
    const std::string& Name() const { return server_.name; }
    TunerStatus Status();

    // Claims the tuner for one command; while it is held, polling pauses
    // and every other claim is refused with Held.
    Refusal Claim(Activity activity, std::string& why);
    void Release();

    // The commands, each with the claim held. On failure `error` says why.
    Refusal Tune(long frequencyKhz, long bandwidthMhz, std::string& error);
    Refusal ReadIqRange(qc::IqRange& range, std::string& error);
    Refusal Sweep(const std::string& command, const std::function<void(const qc::SweepPoint&)>& point,
                  std::string& error);
    Refusal Capture(long frequency, long count, const std::function<void(const qc::IqPoint&)>& sample,
                    std::string& error);

  private:
    void Run();
    // Connects and takes the first report.
    void Connect();
    void Poll();
    // Sends GetData (unless a request is still unanswered) and takes the report.
    qc::ReadResult TakeReport();
    // Takes a report line that came `started` after its request (busy: the server serves another client).
    qc::ReadResult AcceptReport(qc::ReadResult result, const std::string& line, Clock::time_point started);
    // Whether the first report after a reconnect shows that the server lost the channel tuned last.
    bool LostTheTune(const qc::Report& report) const;
    // With the connection held: sends the Tune command for the channel and takes the first report on it.
    Refusal SendTune(const std::string& command, long frequencyKhz, long bandwidthMhz, std::string& error);
    bool Ask(const std::string& command, const std::string& waitedFor, std::string& line, std::string& error);
    Refusal SendOnOpenConnection(const std::string& command, std::string& error);
    qc::ScanPace Pace();
    // A scan that did not end as it should: the connection is given up unless it is still in step.
    Refusal ScanFailed(const qc::ScanResult& read, const char* during, std::string& error);
    void LoseConnection(const std::string& why);
    int NextPause(int pauseMs, bool afresh) const;
    void SetState(LinkState state, const std::string& message);
    void Changed();
    bool Sleep(std::chrono::milliseconds time);  // true when stopped meanwhile
    std::string Where() const;

    ServerAddress server_;
    Timing timing_;
    Listener changed_;
    std::thread thread_;

    std::mutex wakeLock_;
    std::condition_variable wake_;
    bool stopping_ = false;

    // The connection and the running total belong to whoever holds connectionLock_.
    std::mutex connectionLock_;
    qc::Connection connection_;
    std::atomic<bool> open_{false};  // read by the polling thread between its turns
    bool awaitingReport_ = false;  // a GetData went out and its report has not come back
    bool checkTune_ = false;       // the connection was lost: does the next report show the tune lost?
    ErrorTotal errors_;
    double rateTime_ = 0;
    int64_t rateTotal_ = 0;
    std::atomic<int> pauseMs_{0};

    std::mutex statusLock_;
    TunerStatus status_;
};

}  // namespace qw

#endif
