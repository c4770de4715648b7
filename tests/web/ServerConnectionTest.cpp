// One server connection of the gateway, driven in-process on a loop of its
// own against the real quillon: what its status says after a tune, after the
// server restarted, while a scan's lines come slowly or its requester takes
// them slowly, at a stop, and against an address that answers nothing.
#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "WebHarness.h"
#include "web/ServerConnection.h"

using namespace webtest;

namespace {

// A ServerConnection with quick timing on a loop of its own, whose every
// status change is kept. The test's thread reaches it through the loop.
class WatchedTuner {
  public:
    WatchedTuner(const std::string& host, const std::string& port, bool retune, int streamTimeoutMs = 5000,
                 int connectTimeoutMs = 5000)
        : work_(boost::asio::make_work_guard(loop_)) {
        qw::ServerAddress server;
        server.name = "a";
        server.host = host;
        server.port = port;
        server.retune = retune;
        qw::Timing timing;
        timing.intervalMs = 100;
        timing.firstPauseMs = 100;
        timing.longestPauseMs = 400;
        timing.streamTimeoutMs = streamTimeoutMs;
        timing.connectTimeoutMs = connectTimeoutMs;
        tuner_.reset(new qw::ServerConnection(loop_, server, timing, [this](const qw::TunerStatus& status) {
            std::lock_guard<std::mutex> hold(lock_);
            seen_.push_back(status);
        }));
        tuner_->Start();
        thread_ = std::thread([this] { loop_.run(); });
    }
    ~WatchedTuner() {
        Stop();
        work_.reset();
        loop_.stop();
        thread_.join();
    }
    // Runs `work` on the loop and waits for it.
    template <typename Work>
    auto OnLoop(Work work) -> decltype(work()) {
        std::packaged_task<decltype(work())()> task(work);
        auto result = task.get_future();
        boost::asio::post(loop_, [&task] { task(); });
        return result.get();
    }
    qw::TunerStatus Status() {
        return OnLoop([this] { return tuner_->Status(); });
    }
    std::vector<qw::TunerStatus> Seen() {
        std::lock_guard<std::mutex> hold(lock_);
        return seen_;
    }
    bool WaitFor(const std::function<bool(const qw::TunerStatus&)>& done, Millis timeout = Millis(15000)) {
        return WaitUntil([&] { return done(Status()); }, timeout);
    }
    // Claims the tuner and tunes it, as a viewer's request does.
    qw::Refusal Tune(long frequencyKhz, long bandwidthMhz) {
        std::promise<qw::Refusal> ended;
        OnLoop([&] {
            std::string why;
            qw::Refusal refusal = tuner_->Claim(qw::Activity::Tune, why);
            if (refusal != qw::Refusal::None) return ended.set_value(refusal);
            tuner_->Tune(frequencyKhz, bandwidthMhz, [&](qw::Refusal result, const std::string&) {
                tuner_->Release();
                ended.set_value(result);
            });
        });
        return ended.get_future().get();
    }
    // Starts a sweep with the claim held; the requester takes each further
    // line while `takes` says so (always, when it is empty).
    void StartSweep(const std::string& command, std::function<void(const qc::SweepPoint&)> point,
                    std::function<bool()> takes, std::function<void(qw::Refusal, const std::string&)> ended) {
        OnLoop([&] {
            std::string why;
            qw::Refusal refusal = tuner_->Claim(qw::Activity::Sweep, why);
            if (refusal != qw::Refusal::None) return ended(refusal, why);
            tuner_->Sweep(command, point, takes, [this, ended](qw::Refusal result, const std::string& error) {
                tuner_->Release();
                ended(result, error);
            });
        });
    }
    void Resume() {
        OnLoop([this] { tuner_->Resume(); });
    }
    void Stop() {
        OnLoop([this] { tuner_->Stop(); });
    }

  private:
    boost::asio::io_context loop_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::unique_ptr<qw::ServerConnection> tuner_;
    std::thread thread_;
    std::mutex lock_;
    std::vector<qw::TunerStatus> seen_;
};

bool Connected(const qw::TunerStatus& status) { return status.state == qw::LinkState::Connected; }

}  // namespace

TEST_F(WebTest, AfterATuneNoStatusShowsTheReportFromBeforeIt) {
    START_SERVERS("", "");
    WatchedTuner tuner(Address(1), "23", false);
    ASSERT_TRUE(tuner.WaitFor([](const qw::TunerStatus& s) { return Connected(s) && s.polls >= 3; }));
    ASSERT_EQ(qw::Refusal::None, tuner.Tune(522000, 8));
    ASSERT_EQ(qw::Refusal::None, tuner.Tune(474000, 7));
    ASSERT_TRUE(tuner.WaitFor([](const qw::TunerStatus& s) { return s.polls >= 10; }));
    bool clearedAfterEachTune[3] = {false, false, false};
    for (const qw::TunerStatus& s : tuner.Seen()) {
        if (s.hasReport) {
            // Each report is marked with the tunes before it, and shows its own channel.
            EXPECT_EQ(s.tunes, s.reportTunes);
            const double expectedMhz[] = {490.0, 522.0, 474.0};
            EXPECT_DOUBLE_EQ(expectedMhz[s.tunes], s.report.frequencyMhz) << s.tunes;
        } else if (s.tunes > 0) {
            clearedAfterEachTune[s.tunes] = true;
        }
    }
    EXPECT_TRUE(clearedAfterEachTune[1]);
    EXPECT_TRUE(clearedAfterEachTune[2]);
    qw::TunerStatus last = tuner.Status();
    EXPECT_TRUE(last.hasTunedChannel);
    EXPECT_EQ(474000, last.tunedFrequencyKhz);
    EXPECT_EQ(7, last.tunedBandwidthMhz);
    EXPECT_FALSE(last.tuneLost);
}

// Server a gives full reports (locked once tuned to a channel of its band
// plan, untuned at start), server b short ones (490 MHz from its command line).
TEST_F(WebTest, ARestartedServerLosesTheTuneAndRetuneTunesItAgain) {
    START_SERVERS("", "");
    const struct {
        int server;
        bool retune;
    } cases[] = {{0, false}, {1, false}, {0, true}, {1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.server == 0 ? "full" : "short") + (c.retune ? ", --retune" : ""));
        WatchedTuner tuner(Address(c.server), "23", c.retune);
        ASSERT_TRUE(tuner.WaitFor(Connected));
        ASSERT_EQ(qw::Refusal::None, tuner.Tune(522000, 8));
        ASSERT_TRUE(tuner.WaitFor([](const qw::TunerStatus& s) { return s.reportTunes == 1 && s.polls >= 4; }));
        EXPECT_TRUE(c.server == 1 || tuner.Status().report.locked) << "UHF 27 has a multiplex";
        EXPECT_FALSE(tuner.Status().tuneLost);

        StopServer(c.server);
        ASSERT_TRUE(tuner.WaitFor([](const qw::TunerStatus& s) { return s.state == qw::LinkState::Down; }));
        EXPECT_FALSE(tuner.Status().tuneLost);  // gone is not yet lost
        StartServer(c.server, "");
        if (HasFatalFailure()) return;
        ASSERT_TRUE(tuner.WaitFor([](const qw::TunerStatus& s) { return s.connects == 2 && Connected(s); }));
        ASSERT_TRUE(tuner.WaitFor([&](const qw::TunerStatus& s) { return s.tuneLost != c.retune && s.polls >= 8; }));
        qw::TunerStatus now = tuner.Status();
        EXPECT_TRUE(now.hasTunedChannel);
        EXPECT_EQ(522000, now.tunedFrequencyKhz);
        EXPECT_EQ(8, now.tunedBandwidthMhz);
        EXPECT_EQ(c.retune, !now.tuneLost);
        EXPECT_EQ(c.retune ? 2u : 1u, now.tunes);
        EXPECT_EQ(now.tunes, now.reportTunes);
        if (c.server == 1) EXPECT_DOUBLE_EQ(c.retune ? 522.0 : 490.0, now.report.frequencyMhz);
        else EXPECT_EQ(c.retune, now.report.locked);
        EXPECT_EQ(c.retune ? std::vector<std::string>{"SetChannel2 522000 8000"} : std::vector<std::string>{},
                  Server(c.server).CallsNamed("SetChannel2"));
        // A tune from a viewer ends the loss.
        if (!c.retune) {
            ASSERT_EQ(qw::Refusal::None, tuner.Tune(490000, 8));
            EXPECT_FALSE(tuner.Status().tuneLost);
        }
    }
}

TEST_F(WebTest, AConnectionLostWithoutARestartKeepsTheTune) {
    START_SERVERS("", "");
    StallingProxy proxy(Address(0), 23);
    ASSERT_TRUE(proxy.Listening());
    WatchedTuner tuner("127.0.0.1", std::to_string(StallingProxy::Port), true, 5000);
    ASSERT_TRUE(tuner.WaitFor(Connected));
    ASSERT_EQ(qw::Refusal::None, tuner.Tune(522000, 8));
    // A report that does not come in time drops the connection; the server lives on, still tuned.
    proxy.Stall(true);
    ASSERT_TRUE(tuner.WaitFor([](const qw::TunerStatus& s) { return s.state == qw::LinkState::Down; }));
    proxy.Stall(false);
    ASSERT_TRUE(tuner.WaitFor([](const qw::TunerStatus& s) { return s.connects == 2 && Connected(s); }));
    EXPECT_FALSE(tuner.Status().tuneLost);
    EXPECT_EQ(1u, tuner.Status().tunes);
}

TEST_F(WebTest, ASlowScanIsReadToItsEndAndFlaggedWhileItIsSlow) {
    START_SERVERS("", "");
    StallingProxy proxy(Address(0), 23);
    ASSERT_TRUE(proxy.Listening());
    WatchedTuner tuner("127.0.0.1", std::to_string(StallingProxy::Port), false, 300);
    ASSERT_TRUE(tuner.WaitFor(Connected));
    // 50,001 points: far more than the socket buffers hold, so that the
    // server is still sending while the link stalls.
    std::atomic<long> points{0};
    std::promise<std::pair<qw::Refusal, std::string>> ended;
    tuner.StartSweep("RFScan2;470000;520000;0001;8;\n", [&](const qc::SweepPoint&) { ++points; }, nullptr,
                     [&](qw::Refusal refusal, const std::string& error) { ended.set_value({refusal, error}); });
    ASSERT_TRUE(WaitUntil([&] { return proxy.FromServer() >= 10000; }, Millis(20000)));
    // The link stays stalled until the gateway has flagged the scan as slow,
    // however long a loaded machine takes to notice.
    proxy.Stall(true);
    EXPECT_TRUE(tuner.WaitFor([](const qw::TunerStatus& s) { return s.slowScan; }));
    proxy.Stall(false);
    auto result = ended.get_future().get();
    EXPECT_EQ(qw::Refusal::None, result.first) << result.second;
    EXPECT_EQ(50001, points);
    // Flagged while stalled and not at the end; a loaded machine may hold
    // the lines back past the time-out once more after the stall.
    std::vector<bool> flags;
    for (const qw::TunerStatus& s : tuner.Seen())
        if (flags.empty() || flags.back() != s.slowScan) flags.push_back(s.slowScan);
    ASSERT_GE(flags.size(), 3u);
    EXPECT_FALSE(flags.front());
    EXPECT_TRUE(flags[1]);
    EXPECT_FALSE(flags.back());
    EXPECT_TRUE(Server(0).Running());
    EXPECT_EQ(std::string::npos, Server(0).Console().find("send failed"));
    EXPECT_TRUE(tuner.WaitFor([](const qw::TunerStatus& s) { return Connected(s) && s.sweeps == 1; }));
}

// A requester that takes no more lines holds the reading of the sweep: the
// gateway reads no line it has not taken, and the server's lines wait in
// the sockets; once it takes them again, the sweep goes on to its end.
TEST_F(WebTest, ARequesterThatTakesNoMoreHoldsTheReadingOfTheSweep) {
    START_SERVERS("", "");
    StallingProxy proxy(Address(0), 23);
    ASSERT_TRUE(proxy.Listening());
    WatchedTuner tuner("127.0.0.1", std::to_string(StallingProxy::Port), false);
    ASSERT_TRUE(tuner.WaitFor(Connected));
    // 200,001 points, some 7 MB: several times what the sockets between hold.
    constexpr long Taken = 1000, Points = 200001;
    std::atomic<long> points{0};
    std::atomic<bool> taking{false};
    std::promise<std::pair<qw::Refusal, std::string>> ended;
    tuner.StartSweep("RFScan2;470000;670000;0001;8;\n", [&](const qc::SweepPoint&) { ++points; },
                     [&] { return taking || points < Taken; },
                     [&](qw::Refusal refusal, const std::string& error) { ended.set_value({refusal, error}); });
    ASSERT_TRUE(WaitUntil([&] { return points == Taken; }));
    std::size_t forwarded = proxy.FromServer();
    // A while later nothing more was taken, and the sweep has not been read through the sockets.
    std::this_thread::sleep_for(Millis(1500));
    EXPECT_EQ(Taken, points);
    EXPECT_LT(proxy.FromServer(), 3500000u) << "the whole sweep is some 7 MB; " << forwarded << " bytes at the hold";
    EXPECT_EQ(qw::Activity::Sweep, tuner.Status().activity);
    taking = true;
    tuner.Resume();
    auto result = ended.get_future().get();
    EXPECT_EQ(qw::Refusal::None, result.first) << result.second;
    EXPECT_EQ(Points, points);
    EXPECT_TRUE(tuner.WaitFor([](const qw::TunerStatus& s) { return Connected(s) && s.sweeps == 1 && s.polls >= 3; }));
}

TEST_F(WebTest, AStopDuringALongSweepEndsItAtOnce) {
    START_SERVERS("", "");
    WatchedTuner tuner(Address(0), "23", false);
    ASSERT_TRUE(tuner.WaitFor(Connected));
    std::atomic<long> points{0};
    std::atomic<bool> endedYet{false};
    qw::Refusal refusal = qw::Refusal::None;
    std::string error;
    // A requester that takes ten points and then nothing: the sweep would wait for it for as long as it lasts.
    tuner.StartSweep("RFScan2;470000;520000;0001;8;\n", [&](const qc::SweepPoint&) { ++points; },
                     [&] { return points < 10; },
                     [&](qw::Refusal result, const std::string& why) {
                         refusal = result;
                         error = why;
                         endedYet = true;
                     });
    ASSERT_TRUE(WaitUntil([&] { return points == 10; }));
    tuner.Stop();
    // Ended within the stop itself, not at the sweep's end.
    EXPECT_TRUE(endedYet);
    EXPECT_EQ(qw::Refusal::Failed, refusal);
    EXPECT_EQ("the gateway is stopping", error);
    EXPECT_EQ(10, points);
}

// An address that drops every packet: its neighbour entry names a link
// address that nobody on the veth pair has, so that no SYN is ever answered.
TEST_F(WebTest, AConnectionToASilentAddressIsGivenUpAtTheConnectTimeOut) {
    START_SERVERS("", "");
    std::string silent = Address(0).substr(0, Address(0).rfind('.')) + ".99";
    std::string neighbour = "ip neigh replace " + silent + " lladdr 02:00:00:00:00:99 nud permanent dev qw1out";
    ASSERT_EQ(0, std::system(neighbour.c_str())) << neighbour;
    auto started = e2e::Clock::now();
    WatchedTuner tuner(silent, "23", false, 5000, 1000);
    ASSERT_TRUE(tuner.WaitFor([](const qw::TunerStatus& s) { return s.state == qw::LinkState::Down; }, Millis(20000)));
    EXPECT_LT(e2e::Clock::now() - started, Millis(20000));
    EXPECT_EQ("no answer from " + silent + " port 23 within 1 s (the connect time-out); retrying in 0.1 s",
              tuner.Status().message);
    // It goes on trying, each try bounded the same way.
    ASSERT_TRUE(tuner.WaitFor([](const qw::TunerStatus& s) { return s.message.find("retrying in 0.4 s") != std::string::npos; },
                              Millis(20000)));
    EXPECT_EQ(0u, tuner.Status().connects);
}
