// The gateway in front of several servers: the last tune kept across its own
// restart (the real quillon-web against the real quillon), and a bounded
// randomized run of stand-in servers that vanish, restart and answer
// garbage while the others are polled on schedule, all on one loop.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "WebHarness.h"
#include "web/ServerConnection.h"

using namespace webtest;

namespace {

// The object check comes first, so && stops there while no tune is held and the frequency is read
// only from a real tune. The 522000 kHz is what the test posts, and report_tunes must be 1 as
// well, so the tuned object alone does not pass.
bool TunedTo522(const json& tuner) {
    return tuner["tuned"].is_object() && tuner["tuned"]["frequency_khz"] == 522000 && tuner["report_tunes"] == 1;
}

}  // namespace

// Server a gives full reports, b short ones: each shows a lost tune its own way.
TEST_F(WebTest, TheLastTuneSurvivesAGatewayRestartSoThatALaterServerRestartIsALostTune) {
    START_SERVERS("", "");
    // The process id in the name keeps test processes running at the same time out of each other's
    // state.
    std::string folder = std::filesystem::temp_directory_path() / ("quillon-web-state-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::vector<std::string> withState = {"--control", "--state-dir", folder};
    // Finish comes before StartGateway, so the old process has handed over its exit status before
    // a new one takes up the same state folder. A gateway that dies of SIGTERM instead of ending
    // in order fails the check for 0.
    auto restartGateway = [&] {
        gateway_->Signal(SIGTERM);
        EXPECT_EQ(0, gateway_->Finish().status);
        StartGateway(withState);
    };
    StartGateway(withState);
    for (const char* name : {"a", "b"}) {
        ASSERT_TRUE(WaitForState(name, "connected"));
        ASSERT_EQ(200, Post(std::string("/api/tuners/") + name + "/tune",
                            R"({"frequency_khz": 522000, "bandwidth_mhz": 8})").status);
        ASSERT_TRUE(WaitUntil([&] { return TunedTo522(Tuner(name)); })) << Tuner(name).dump();
    }
    // No tune was posted for c in this test, and -1 sets that apart from the 0 (kept) and 1 (lost)
    // expected of a and b below.
    EXPECT_EQ(-1, Metric("quillon_tune_lost{tuner=\"c\"}"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/last-tunes.json"));

    // The gateway restarts; the servers keep their channel.
    restartGateway();
    for (const char* name : {"a", "b"}) {
        SCOPED_TRACE(name);
        // The new gateway must hold a report from the server before the checks below, so that they
        // see its state after it has heard from the server again.
        ASSERT_TRUE(WaitUntil([&] { return Tuner(name)["report"].is_object(); })) << Tuner(name).dump();
        json tuner = Tuner(name);
        EXPECT_EQ(522000, tuner["tuned"]["frequency_khz"]);
        EXPECT_EQ(false, tuner["tune_lost"]);
        EXPECT_EQ(0, Metric(std::string("quillon_tune_lost{tuner=\"") + name + "\"}"));
    }
    // Then the servers restart: the tune is lost, and /metrics says so.
    for (int which : {0, 1}) {
        StopServer(which);
        StartServer(which, "");
        // A fatal failure inside a helper returns only from that helper, so the test has to ask
        // for it and end itself.
        if (HasFatalFailure()) return;
    }
    for (const char* name : {"a", "b"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(WaitUntil([&] { return Tuner(name)["tune_lost"] == true; }, Millis(20000))) << Tuner(name).dump();
        EXPECT_EQ(1, Metric(std::string("quillon_tune_lost{tuner=\"") + name + "\"}"));
    }

    // A power cut: both restart, the servers while the gateway is away.
    for (const char* name : {"a", "b"}) {
        ASSERT_EQ(200, Post(std::string("/api/tuners/") + name + "/tune",
                            R"({"frequency_khz": 522000, "bandwidth_mhz": 8})").status);
        // Waiting for tune_lost to go back to false matters: the flag was true from the restart
        // before, and a leftover true would satisfy the last wait of this test without any new
        // loss.
        ASSERT_TRUE(WaitUntil([&] { return Tuner(name)["tune_lost"] == false && TunedTo522(Tuner(name)); }));
    }
    // The gateway goes down first, so it cannot watch the servers drop. The one started afterwards
    // has only the state folder to tell it that a tune was ever made. This is why restartGateway,
    // which starts the gateway again at once, does not serve here.
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(0, gateway_->Finish().status);
    for (int which : {0, 1}) {
        StopServer(which);
        StartServer(which, "");
        if (HasFatalFailure()) return;
    }
    StartGateway(withState);
    for (const char* name : {"a", "b"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(WaitUntil([&] { return Tuner(name)["tune_lost"] == true; }, Millis(20000))) << Tuner(name).dump();
    }
    std::filesystem::remove_all(folder);
}

namespace {

constexpr const char* LockedReport =
    "SignalInfo;Y;514000;9142;DVB-T;64QAM;2/3;1/4;29.7205662743;0.0000005900;36.2;57.8;80;90;0\r\n";

// A stand-in server on the test's loopback, one client at a time, that
// answers each GetData as its mode says. Each change of mode is a restart
// into the new ways: the client it had is closed.
class StandIn {
  public:
    // Vanish closes the listener too, so connecting fails; the other modes go on accepting.
    // Garbage sends a line that is no report, Silent reads the request and sends nothing, and
    // Endless sends 70000 bytes without a line end. The test draws these by number, 0 to 4.
    enum class Mode { Answer, Vanish, Garbage, Silent, Endless };
    explicit StandIn(int port) : port_(port), thread_([this] { Run(); }) {}
    ~StandIn() {
        stopping_ = true;
        thread_.join();
    }
    void Set(Mode mode) { mode_ = mode; }

  private:
    void Run() {
        int listener = -1, client = -1;
        std::string received;
        Mode before = mode_;
        while (!stopping_) {
            Mode mode = mode_;
            // Modes are compared once a round, so setting the mode already in force closes
            // nothing, and a change undone within one round goes unseen.
            if (mode != before && client >= 0) {
                close(client);
                client = -1;
            }
            before = mode;
            if (mode == Mode::Vanish) {
                // Gone, as a server that ends: the next Answer is its restart.
                CloseBoth(listener, client);
                std::this_thread::sleep_for(Millis(10));
                continue;
            }
            if (listener < 0) listener = Listen();
            if (listener < 0) {
                std::this_thread::sleep_for(Millis(10));
                continue;
            }
            // With a client connected only that client is watched; another one waits in the
            // listener's backlog until the first is gone. The 10 ms limit bounds how long a new
            // mode or the stop flag can go unnoticed while nothing arrives.
            pollfd entry{client >= 0 ? client : listener, POLLIN, 0};
            if (poll(&entry, 1, 10) != 1) continue;
            if (client < 0) {
                client = accept(listener, nullptr, nullptr);
                // Half a request left by the previous client must not join up with the first bytes
                // of this one.
                received.clear();
                continue;
            }
            char buffer[512];
            ssize_t got = recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) {
                close(client);
                client = -1;
                continue;
            }
            received.append(buffer, static_cast<std::size_t>(got));
            // TCP may split or join requests: "GetDa" stays in received until "ta\n" arrives, and
            // two requests in one read get two answers. The 8 is the length of "GetData\n", and
            // whatever stood before the match is dropped with it.
            for (std::size_t at; (at = received.find("GetData\n")) != std::string::npos;) {
                received.erase(0, at + 8);
                Answer(client, mode);
            }
        }
        CloseBoth(listener, client);
    }
    static void Answer(int client, Mode mode) {
        std::string reply = mode == Mode::Answer    ? LockedReport
                            : mode == Mode::Garbage ? "GetData? never heard of it\n"
                            : mode == Mode::Endless ? std::string(70000, 'x')
                                                    : "";
        // Without MSG_NOSIGNAL, writing to a client that has already closed would raise SIGPIPE
        // and end the whole test process.
        if (!reply.empty()) send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    int Listen() const {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        // Lets the port be bound again right after a Vanish, while closed connections of the
        // earlier listener may still linger in TIME_WAIT. If binding fails all the same, Run tries
        // again after 10 ms.
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener, 4) == 0)
            return listener;
        close(listener);
        return -1;
    }
    static void CloseBoth(int& listener, int& client) {
        if (client >= 0) close(client);
        if (listener >= 0) close(listener);
        client = listener = -1;
    }

    int port_;
    std::atomic<Mode> mode_{Mode::Answer};
    std::atomic<bool> stopping_{false};
    // Declared last because the thread starts in the initializer list and reads mode_ and
    // stopping_ at once; members are built in the order of their declaration.
    std::thread thread_;
};

// Server connections to the stand-ins, all on one loop, with the time of each report kept.
class Fleet {
  public:
    // The work guard keeps run() from returning when no handler is pending. The outer vector of
    // reports gets its full size here, so the callbacks only ever append to the inner ones.
    Fleet(int count, int firstPort, int intervalMs) : work_(boost::asio::make_work_guard(loop_)), reports_(count) {
        qw::Timing timing;
        timing.intervalMs = intervalMs;
        timing.replyTimeoutMs = 500;
        timing.connectTimeoutMs = 500;
        timing.firstPauseMs = 100;
        timing.longestPauseMs = 400;
        for (int i = 0; i < count; ++i) {
            qw::ServerAddress server;
            server.name = "t" + std::to_string(i);
            server.host = "127.0.0.1";
            server.port = std::to_string(firstPort + i);
            tuners_.emplace_back(new qw::ServerConnection(loop_, server, timing, [this, i](const qw::TunerStatus& s) {
                std::lock_guard<std::mutex> hold(lock_);
                // A status can be handed over without a new poll, so an entry is made only when
                // the count changes: polls of 4, 4, 5 leave two entries, each with the time its
                // count was first seen.
                if (reports_[i].empty() || s.polls != reports_[i].back().first)
                    reports_[i].push_back({s.polls, e2e::Clock::now()});
            }));
            tuners_.back()->Start();
        }
        // The loop starts only after every connection is in tuners_, so the vector no longer grows
        // once the loop's thread is running.
        thread_ = std::thread([this] { loop_.run(); });
    }
    // The connections are stopped on the loop's own thread, and the destructor waits for that
    // before it stops the loop and joins. Only then do the members go, so no callback can reach
    // lock_ or reports_ after their end.
    ~Fleet() {
        std::promise<void> stopped;
        boost::asio::post(loop_, [&] {
            for (auto& tuner : tuners_) tuner->Stop();
            stopped.set_value();
        });
        stopped.get_future().wait();
        work_.reset();
        loop_.stop();
        thread_.join();
    }
    std::vector<std::pair<uint64_t, e2e::Clock::time_point>> Reports(int which) {
        std::lock_guard<std::mutex> hold(lock_);
        return reports_[which];
    }
    // Reads the status on the loop's thread, between its handlers, and blocks the caller until it
    // is there. Called from a handler of that loop, it would wait for itself forever.
    qw::TunerStatus Status(int which) {
        std::promise<qw::TunerStatus> status;
        boost::asio::post(loop_, [&] { status.set_value(tuners_[which]->Status()); });
        return status.get_future().get();
    }

  private:
    boost::asio::io_context loop_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::unique_ptr<qw::ServerConnection>> tuners_;
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::vector<std::pair<uint64_t, e2e::Clock::time_point>>> reports_;
};

// How late a thread of this process wakes at worst while it watches: the
// machine's own stalls, which hold the polls back as long whatever the
// gateway does, and so the measure of what a gap may add to the interval.
class Lateness {
  public:
    Lateness() : thread_([this] { Watch(); }) {}
    ~Lateness() {
        stop_ = true;
        thread_.join();
    }
    long long WorstMs() const { return worstMs_; }

  private:
    void Watch() {
        while (!stop_) {
            // The due time is taken afresh each round, so one stall is not counted again in the
            // next. A wake due at 10 ms that comes at 35 ms counts as 25 ms late.
            auto due = e2e::Clock::now() + Millis(10);
            std::this_thread::sleep_until(due);
            long long late = std::chrono::duration_cast<Millis>(e2e::Clock::now() - due).count();
            // A separate read and write are enough, since this thread alone writes the value.
            if (late > worstMs_) worstMs_ = late;
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<long long> worstMs_{0};
    std::thread thread_;
};

}  // namespace

TEST_F(WebTest, ServersThatVanishRestartOrAnswerGarbageDelayNoPollOfTheOthers) {
    START_SERVERS("", "");
    constexpr int Steady = 6, Unruly = 12, FirstPort = 2600, IntervalMs = 200;
    std::vector<std::unique_ptr<StandIn>> standIns;
    for (int i = 0; i < Steady + Unruly; ++i) standIns.emplace_back(new StandIn(FirstPort + i));
    Fleet fleet(Steady + Unruly, FirstPort, IntervalMs);
    // Two polls of each steady server come first, so that connecting does not count as a gap in
    // the measured run.
    ASSERT_TRUE(WaitUntil([&] {
        for (int i = 0; i < Steady; ++i)
            if (fleet.Status(i).polls < 2) return false;
        return true;
    }));
    unsigned seed = std::random_device()();
    // A failure prints the seed, which gives back the same choice of servers, modes and pauses,
    // though not the same thread timing.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Lateness lateness;
    auto started = e2e::Clock::now();
    // About eight seconds of an unruly server changing its ways every 50 to 500 ms.
    for (int turn = 0; turn < 80; ++turn) {
        int which = Steady + static_cast<int>(random() % Unruly);
        standIns[which]->Set(static_cast<StandIn::Mode>(random() % 5));
        std::this_thread::sleep_for(Millis(50 + random() % 150));
    }
    auto ended = e2e::Clock::now();
    long long stalledMs = lateness.WorstMs();
    for (int i = 0; i < Steady; ++i) {
        SCOPED_TRACE("steady server " + std::to_string(i));
        auto reports = fleet.Reports(i);
        int during = 0;
        Millis longest(0);
        for (std::size_t r = 1; r < reports.size(); ++r) {
            // A gap belongs to the run if the report that closes it does, even when it opened
            // before the start.
            if (reports[r].second < started || reports[r].second > ended) continue;
            ++during;
            longest = std::max(longest, std::chrono::duration_cast<Millis>(reports[r].second - reports[r - 1].second));
        }
        auto runMs = std::chrono::duration_cast<Millis>(ended - started).count();
        // Both checks are needed: a server whose reports cease altogether leaves no closing report
        // and so no long gap, but its count falls short. With no stall, a run of 10000 ms asks for
        // at least 10000 / 200 - 3 = 47 reports, and no gap may exceed 600 ms.
        EXPECT_GE(during, (runMs - stalledMs) / IntervalMs - 3) << "the machine stalled for up to " << stalledMs << " ms";
        EXPECT_LE(longest.count(), 3 * IntervalMs + stalledMs) << "the machine stalled for up to " << stalledMs << " ms";
        EXPECT_EQ(qw::LinkState::Connected, fleet.Status(i).state);
        EXPECT_EQ(0u, fleet.Status(i).failedPolls);
    }
    // Once they behave, every unruly server is polled again.
    for (auto& standIn : standIns) standIn->Set(StandIn::Mode::Answer);
    for (int i = Steady; i < Steady + Unruly; ++i) {
        // Counting starts from here because polls answered during the run would otherwise pass for
        // a recovery.
        uint64_t before = fleet.Status(i).polls;
        EXPECT_TRUE(WaitUntil([&] {
            qw::TunerStatus s = fleet.Status(i);
            return s.state == qw::LinkState::Connected && s.polls >= before + 2;
        }, Millis(20000))) << "unruly server " << i << ": " << fleet.Status(i).message;
    }
}
