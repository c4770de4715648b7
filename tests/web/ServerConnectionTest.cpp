// One server connection of the gateway, driven in-process against the real
// quillon: what its status says after a tune, after the server restarted,
// and while a scan's lines come slowly.
#include <mutex>
#include <vector>

#include "WebHarness.h"
#include "web/ServerConnection.h"

using namespace webtest;

namespace {

// A ServerConnection with quick timing whose every status change is kept.
class WatchedTuner {
  public:
    WatchedTuner(const std::string& host, const std::string& port, bool retune, int streamTimeoutMs = 5000) {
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
        tuner_.reset(new qw::ServerConnection(server, timing, [this](const qw::TunerStatus& status) {
            std::lock_guard<std::mutex> hold(lock_);
            seen_.push_back(status);
        }));
        tuner_->Start();
    }
    ~WatchedTuner() { tuner_->Stop(); }
    qw::ServerConnection& operator*() { return *tuner_; }
    qw::ServerConnection* operator->() { return tuner_.get(); }
    std::vector<qw::TunerStatus> Seen() {
        std::lock_guard<std::mutex> hold(lock_);
        return seen_;
    }
    bool WaitFor(const std::function<bool(const qw::TunerStatus&)>& done, Millis timeout = Millis(15000)) {
        return WaitUntil([&] { return done(tuner_->Status()); }, timeout);
    }
    // Claims the tuner and tunes it, as a viewer's request does.
    qw::Refusal Tune(long frequencyKhz, long bandwidthMhz) {
        std::string error;
        qw::Refusal refusal = tuner_->Claim(qw::Activity::Tune, error);
        if (refusal != qw::Refusal::None) return refusal;
        refusal = tuner_->Tune(frequencyKhz, bandwidthMhz, error);
        tuner_->Release();
        return refusal;
    }

  private:
    std::unique_ptr<qw::ServerConnection> tuner_;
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
    qw::TunerStatus last = tuner->Status();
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
        EXPECT_TRUE(c.server == 1 || tuner->Status().report.locked) << "UHF 27 has a multiplex";
        EXPECT_FALSE(tuner->Status().tuneLost);

        StopServer(c.server);
        ASSERT_TRUE(tuner.WaitFor([](const qw::TunerStatus& s) { return s.state == qw::LinkState::Down; }));
        EXPECT_FALSE(tuner->Status().tuneLost);  // gone is not yet lost
        StartServer(c.server, "");
        if (HasFatalFailure()) return;
        ASSERT_TRUE(tuner.WaitFor([](const qw::TunerStatus& s) { return s.connects == 2 && Connected(s); }));
        ASSERT_TRUE(tuner.WaitFor([&](const qw::TunerStatus& s) { return s.tuneLost != c.retune && s.polls >= 8; }));
        qw::TunerStatus now = tuner->Status();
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
            EXPECT_FALSE(tuner->Status().tuneLost);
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
    EXPECT_FALSE(tuner->Status().tuneLost);
    EXPECT_EQ(1u, tuner->Status().tunes);
}

TEST_F(WebTest, ASlowScanIsReadToItsEndAndFlaggedWhileItIsSlow) {
    START_SERVERS("", "");
    StallingProxy proxy(Address(0), 23);
    ASSERT_TRUE(proxy.Listening());
    WatchedTuner tuner("127.0.0.1", std::to_string(StallingProxy::Port), false, 300);
    ASSERT_TRUE(tuner.WaitFor(Connected));
    std::string why;
    ASSERT_EQ(qw::Refusal::None, tuner->Claim(qw::Activity::Sweep, why)) << why;
    // 50,001 points: far more than the socket buffers hold, so that the
    // server is still sending while the link stalls.
    long points = 0;
    std::thread stall([&proxy] {
        for (auto deadline = e2e::Clock::now() + Millis(20000);
             proxy.FromServer() < 10000 && e2e::Clock::now() < deadline;)
            std::this_thread::sleep_for(Millis(1));
        proxy.Stall(true);
        std::this_thread::sleep_for(Millis(1500));
        proxy.Stall(false);
    });
    std::string error;
    qw::Refusal refusal =
        tuner->Sweep("RFScan2;470000;520000;0001;8;\n", [&](const qc::SweepPoint&) { ++points; }, error);
    stall.join();
    tuner->Release();
    EXPECT_EQ(qw::Refusal::None, refusal) << error;
    EXPECT_EQ(50001, points);
    std::vector<bool> flags;
    for (const qw::TunerStatus& s : tuner.Seen())
        if (flags.empty() || flags.back() != s.slowScan) flags.push_back(s.slowScan);
    EXPECT_EQ((std::vector<bool>{false, true, false}), flags);
    EXPECT_TRUE(Server(0).Running());
    EXPECT_EQ(std::string::npos, Server(0).Console().find("send failed"));
    EXPECT_TRUE(tuner.WaitFor([](const qw::TunerStatus& s) { return Connected(s) && s.sweeps == 1; }));
}
