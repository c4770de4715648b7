// quillon-web when things go wrong: bad requests, servers that die or are
// busy, viewers that stall, and a thousand viewers at once.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <sstream>

#include "WebHarness.h"

using namespace webtest;

namespace {

struct BadRequest {
    const char* what;
    std::string path, body, contentType;
    Headers headers;
    int status;
    std::string error;
};

}  // namespace

TEST_F(WebTest, BadRequestsAreRefusedClearlyAndNothingReachesTheServer) {
    START_SERVERS("", "");
    StartGateway({"--control", "--max-sweep-points", "1000"});
    ASSERT_TRUE(WaitForState("a", "connected"));
    const std::string json = "application/json";
    const std::vector<BadRequest> cases = {
        {"not JSON", "/api/tuners/a/tune", "{frequency_khz: 1", json, {}, 400,
         "the body must be a JSON object such as {\"frequency_khz\": 0, ...}; nothing was sent"},
        {"not an object", "/api/tuners/a/tune", "[490000, 8]", json, {}, 400,
         "the body must be a JSON object such as {\"frequency_khz\": 0, ...}; nothing was sent"},
        {"an unknown member", "/api/tuners/a/tune", R"({"frequency_khz": 490000, "bandwidth_mhz": 8, "x": 1})", json,
         {}, 400, "unknown member \"x\"; nothing was sent"},
        {"a member left out", "/api/tuners/a/tune", R"({"frequency_khz": 490000})", json, {}, 400,
         "bandwidth_mhz must be given as a whole number; nothing was sent"},
        {"a fraction", "/api/tuners/a/tune", R"({"frequency_khz": 490000.5, "bandwidth_mhz": 8})", json, {}, 400,
         "frequency_khz must be given as a whole number; nothing was sent"},
        {"a text", "/api/tuners/a/tune", R"({"frequency_khz": "490000", "bandwidth_mhz": 8})", json, {}, 400,
         "frequency_khz must be given as a whole number; nothing was sent"},
        {"a frequency beyond six digits", "/api/tuners/a/tune", R"({"frequency_khz": 1000000, "bandwidth_mhz": 8})",
         json, {}, 400, "frequency 1000000 does not fit its field: it must be 0 to 999999 kHz; nothing was sent"},
        {"a negative frequency", "/api/tuners/a/tune", R"({"frequency_khz": -10000, "bandwidth_mhz": 8})", json, {},
         400, "frequency -10000 does not fit its field: it must be 0 to 999999 kHz; nothing was sent"},
        {"a huge number", "/api/tuners/a/tune", R"({"frequency_khz": 18446744073709551615, "bandwidth_mhz": 8})",
         json, {}, 400, "frequency_khz 18446744073709551615 is far out of range; nothing was sent"},
        {"a bandwidth of two digits", "/api/tuners/a/tune", R"({"frequency_khz": 490000, "bandwidth_mhz": 10})", json,
         {}, 400, "bandwidth 10 does not fit its field: it must be 0 to 9 MHz; nothing was sent"},
        {"a sweep that ends below its start", "/api/tuners/a/sweep",
         R"({"start_khz": 500000, "end_khz": 480000, "step_khz": 100, "bandwidth_mhz": 8})", json, {}, 400,
         "end frequency 480000 kHz lies below the start frequency 500000 kHz; nothing was sent"},
        {"a step of 0", "/api/tuners/a/sweep",
         R"({"start_khz": 480000, "end_khz": 500000, "step_khz": 0, "bandwidth_mhz": 8})", json, {}, 400,
         "step 0 does not fit its field: it must be 1 to 9999 kHz; nothing was sent"},
        {"a sweep of too many points", "/api/tuners/a/sweep",
         R"({"start_khz": 480000, "end_khz": 500000, "step_khz": 10, "bandwidth_mhz": 8})", json, {}, 400,
         "a sweep of 2001 points is more than this gateway allows (1000, --max-sweep-points); nothing was sent"},
        {"a capture of 100 samples", "/api/tuners/a/iq", R"({"frequency": 4900, "count": 100})", json, {}, 400,
         "sample count 100 does not fit its field: it must be 1 to 99; nothing was sent"},
        {"an unknown constellation", "/api/tuners/a/iq", R"({"frequency": 4900, "count": 10, "points": 8})", json,
         {}, 400, "points must be 4, 16, 64 or 256 (the constellation of the MER estimate)"},
        {"an unknown tuner", "/api/tuners/nothing/tune", R"({"frequency_khz": 490000, "bandwidth_mhz": 8})", json, {},
         404, "no tuner named \"nothing\""},
        {"a form's content type", "/api/tuners/a/tune", R"({"frequency_khz": 490000, "bandwidth_mhz": 8})",
         "text/plain", {}, 415, "send the body as JSON, with Content-Type: application/json"},
        {"a page of another site", "/api/tuners/a/tune", R"({"frequency_khz": 490000, "bandwidth_mhz": 8})", json,
         {{"Origin", "http://elsewhere.example"}}, 403,
         "refused: the request comes from a page of another site (http://elsewhere.example)"},
        {"another site's name for this machine", "/api/tuners/a/tune",
         R"({"frequency_khz": 490000, "bandwidth_mhz": 8})", json,
         {{"Host", "rebound.example:8080"}, {"Origin", "http://rebound.example:8080"}}, 403,
         "refused: this gateway answers only to its own names (the loopback names, its listen address and those "
         "given with --allow-host), not \"rebound.example:8080\""},
        {"an oversized body", "/api/tuners/a/tune", std::string(5000, ' ') + "{}", json, {}, 413,
         "request body too large: at most 4096 bytes"},
    };
    for (const BadRequest& c : cases) {
        HttpReply reply = Post(c.path, c.body, c.headers, c.contentType);
        EXPECT_EQ(c.status, reply.status) << c.what << ": " << reply.body;
        EXPECT_EQ(c.error, reply.Json().value("error", "")) << c.what;
    }
    // The page's own origin is welcome.
    EXPECT_EQ(200, Post("/api/tuners/a/tune", R"({"frequency_khz": 0, "bandwidth_mhz": 8})",
                        {{"Origin", "http://127.0.0.1:8080"}})
                       .status);
    std::vector<std::string> sent = Server(0).CallsNamed("SetChannel2");
    EXPECT_EQ(std::vector<std::string>{"SetChannel2 0 8000"}, sent);
    EXPECT_TRUE(Server(0).CallsNamed("RFScan2").empty());
    EXPECT_TRUE(Server(0).CallsNamed("IQScan2").empty());

    // Broken HTTP gets a 4xx and leaves the gateway as it was.
    EXPECT_EQ(0u, RawExchange("GARBAGE\r\n\r\n").find("HTTP/1.1 400 "));
    EXPECT_EQ(0u, RawExchange("GET /api/tuners HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Long: " + std::string(10000, 'a') +
                              "\r\n\r\n")
                      .find("HTTP/1.1 431 "));
    EXPECT_EQ(0u, RawExchange("GET /" + std::string(10000, 'a') + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("HTTP/1.1 4"));
    // A body longer than allowed is refused at once, never read.
    std::string huge = RawExchange("POST /api/tuners/a/tune HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                   "Connection: close\r\nContent-Length: 1000000000000\r\n\r\n{",
                                   Millis(8000));
    EXPECT_EQ(0u, huge.find("HTTP/1.1 413 ")) << huge;
    // Bytes that never make a request line are dropped when the read times out.
    auto started = e2e::Clock::now();
    EXPECT_EQ("", RawExchange("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", Millis(9000)));
    EXPECT_LT(e2e::Clock::now() - started, Millis(7000));
    EXPECT_EQ(200, Get("/api/tuners").status);
    EXPECT_EQ("connected", Tuner("a")["state"]);
}

TEST_F(WebTest, AKilledServerShowsAsDownAndIsReconnectedWhenItReturns) {
    START_SERVERS("", "");
    StartGateway();
    ASSERT_TRUE(WaitForState("a", "connected"));
    ASSERT_TRUE(WaitForState("b", "connected"));
    EventReader viewer;
    StopServer(0);
    ASSERT_TRUE(WaitForState("a", "down")) << Tuner("a").dump();
    std::string message = Tuner("a")["message"];
    EXPECT_EQ("the server at " + Address(0) + " port 23 closed the connection; reconnecting in 0.5 s", message);
    EXPECT_TRUE(viewer.WaitFor("tuner", [](const json& t) { return t["name"] == "a" && t["state"] == "down"; }));
    EXPECT_EQ(0, Metric("quillon_up{tuner=\"a\"}"));
    EXPECT_EQ(1, Metric("quillon_connection_state{tuner=\"a\",state=\"down\"}"));
    EXPECT_EQ(1, Metric("quillon_up{tuner=\"b\"}")) << Tuner("b").dump();
    EXPECT_EQ(-1, Metric("quillon_level_dbuv{tuner=\"a\"}"));  // no stale readings
    EXPECT_EQ(503, Post("/api/tuners/a/tune", R"({"frequency_khz": 490000, "bandwidth_mhz": 8})").status);
    // The pause grows while the server stays away.
    std::this_thread::sleep_for(Millis(2500));
    std::string later = Tuner("a")["message"];
    EXPECT_EQ(0u, later.find("cannot connect to " + Address(0) + " port 23: Connection refused")) << later;
    EXPECT_NE(std::string::npos, later.find("; retrying in ")) << later;

    StartServer(0, "");
    ASSERT_TRUE(WaitForState("a", "connected", Millis(15000))) << Tuner("a").dump();
    EXPECT_TRUE(viewer.WaitFor("tuner", [](const json& t) { return t["name"] == "a" && t["state"] == "connected"; }));
    EXPECT_EQ(1, Metric("quillon_up{tuner=\"a\"}"));
    EXPECT_EQ(2, Metric("quillon_connects_total{tuner=\"a\"}"));
}

TEST_F(WebTest, AServerBusyWithAnotherClientIsShownAsBusyUntilItsTurn) {
    START_SERVERS("", "");
    // Another client holds server a.
    int other = ConnectTo(Address(0), 23);
    ASSERT_GE(other, 0);
    ASSERT_EQ(8, send(other, "GetData\n", 8, MSG_NOSIGNAL));
    char reply[512];
    pollfd entry{other, POLLIN, 0};
    ASSERT_EQ(1, poll(&entry, 1, 5000));
    ASSERT_GT(recv(other, reply, sizeof reply, 0), 0);

    StartGateway();
    ASSERT_TRUE(WaitForState("b", "connected"));
    ASSERT_TRUE(WaitForState("a", "busy")) << Tuner("a").dump();
    EXPECT_EQ("the server at " + Address(0) +
                  " port 23 is serving another client (it serves one at a time); waiting for our turn",
              Tuner("a")["message"]);
    EXPECT_EQ(1, Metric("quillon_connection_state{tuner=\"a\",state=\"busy\"}"));
    HttpReply refused = Post("/api/tuners/a/tune", R"({"frequency_khz": 490000, "bandwidth_mhz": 8})");
    EXPECT_EQ(503, refused.status);
    EXPECT_EQ(0u, refused.Json().value("error", "").find("tuner a is busy: the server at")) << refused.body;
    close(other);
    ASSERT_TRUE(WaitForState("a", "connected", Millis(10000))) << Tuner("a").dump();
}

namespace {

// The tuner events of one tuner that a viewer has read.
std::size_t TunerEventsOf(EventReader& viewer, const std::string& name) {
    std::size_t count = 0;
    for (const EventReader::Event& event : viewer.Events()) count += event.name == "tuner" && event.data["name"] == name;
    return count;
}

}  // namespace

// Measured against the run's own pace: the polls of the other tuner are the
// clock, and the good viewer must see each of them, however loaded the machine.
TEST_F(WebTest, AViewerThatStopsReadingDelaysNeitherPollingNorOtherViewers) {
    START_SERVERS("", "");
    StartGateway({"--control"});
    ASSERT_TRUE(WaitForState("a", "connected"));
    ASSERT_TRUE(WaitForState("b", "connected"));
    int stalled = ConnectTo("127.0.0.1", GatewayPort, 2048);
    std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
    ASSERT_GT(send(stalled, request.data(), request.size(), MSG_NOSIGNAL), 0);
    EventReader viewer;
    ASSERT_TRUE(WaitUntil([] { return Metric("quillon_web_viewers") == 2; }));

    // 20,000 points (some 2 MB of events) are four times what the stalled
    // viewer's queue and sockets take: it is let go, the reader is not, and
    // gets every point, however much slower than the gateway it reads.
    double pollsB = Metric("quillon_polls_total{tuner=\"b\"}");
    auto started = e2e::Clock::now();
    HttpReply sweep = Post("/api/tuners/a/sweep",
                           R"({"start_khz": 470000, "end_khz": 489999, "step_khz": 1, "bandwidth_mhz": 8})");
    ASSERT_EQ(200, sweep.status);
    EXPECT_TRUE(viewer.WaitFor("sweep_done", [](const json& d) { return d["points"] == 20000; }, Millis(60000)));
    EXPECT_EQ(20000u, viewer.Count("sweep"));
    double sweepIntervals = std::chrono::duration<double>(e2e::Clock::now() - started).count() / 0.2;
    EXPECT_TRUE(WaitUntil([] { return Metric("quillon_web_viewers") == 1; }, Millis(30000)))
        << Metric("quillon_web_viewers") << " viewers, " << Metric("quillon_web_dropped_viewers_total") << " dropped";
    EXPECT_EQ(1, Metric("quillon_web_dropped_viewers_total"));
    EXPECT_GT(Metric("quillon_web_dropped_events_total"), 0);
    // The other tuner was polled all along (at half its pace at least, the
    // polls at the edges aside), and then the good viewer sees every poll of it.
    double polled = Metric("quillon_polls_total{tuner=\"b\"}") - pollsB;
    EXPECT_GE(polled, sweepIntervals / 2 - 2) << "in " << sweepIntervals << " intervals";
    std::size_t seen = TunerEventsOf(viewer, "b");
    double now = Metric("quillon_polls_total{tuner=\"b\"}");
    ASSERT_TRUE(WaitUntil([&] { return Metric("quillon_polls_total{tuner=\"b\"}") >= now + 10; }, Millis(30000)));
    EXPECT_TRUE(WaitUntil([&] { return TunerEventsOf(viewer, "b") >= seen + 10; }, Millis(10000)))
        << TunerEventsOf(viewer, "b") - seen << " of b's 10 polls reached the viewer";
    close(stalled);
}

namespace {

// Whether the viewer has every point of a sweep of `total`, in order, and then its end.
::testing::AssertionResult HasEveryPoint(EventReader& viewer, long total) {
    long next = 0;
    for (const EventReader::Event& event : viewer.Events()) {
        if (event.name == "sweep" && event.data.value("index", -1L) != next++)
            return ::testing::AssertionFailure() << "point " << next - 1 << " came as " << event.data.dump();
        if (event.name == "sweep_done")
            return next == total ? ::testing::AssertionSuccess()
                                 : ::testing::AssertionFailure() << next << " points before " << event.data.dump();
    }
    return ::testing::AssertionFailure() << next << " points and no end of the sweep";
}

}  // namespace

// Viewers that read at random paces, some stopping for good at random
// points, watch one sweep: each that reads gets every point in order, each
// that stops is let go within the stall time, and the sweep ends.
TEST_F(WebTest, ViewersAtRandomPacesGetEveryPointOfASweepOrAreLetGo) {
    unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    START_SERVERS("", "");
    StartGateway({"--control"});
    ASSERT_TRUE(WaitForState("a", "connected"));
    constexpr int Viewers = 6;
    constexpr long Points = 6000;  // some 650 kB of events, more than a viewer's backlog cap
    std::vector<std::unique_ptr<EventReader>> readers, stoppers;
    for (int i = 0; i < Viewers; ++i) {
        ReadPace pace;
        pace.bytes = std::size_t(2048) << random() % 4;  // 2 to 16 kB a receive
        pace.pause = Millis(random() % 8);
        // The first reads, the second stops, the others as chance has it. A
        // small receive buffer has one that stops hold its writes soon; one
        // that reads has a buffer that a browser's system might give it.
        bool stops = i == 1 || (i > 1 && random() % 3 == 0);
        pace.receiveBuffer = stops ? 4096 : std::vector<int>{16384, 65536, 0}[random() % 3];
        if (stops) pace.stopAfter = random() % (100 * 1024);
        (stops ? stoppers : readers).push_back(std::make_unique<EventReader>(GatewayPort, pace));
    }
    ASSERT_TRUE(WaitUntil([] { return Metric("quillon_web_viewers") == Viewers; }));

    HttpReply sweep = Post("/api/tuners/a/sweep",
                           R"({"start_khz": 470000, "end_khz": 475999, "step_khz": 1, "bandwidth_mhz": 8})");
    ASSERT_EQ(200, sweep.status);
    for (auto& reader : readers)
        EXPECT_TRUE(reader->WaitFor("sweep_done", [](const json&) { return true; }, Millis(60000)));
    for (auto& reader : readers) EXPECT_TRUE(HasEveryPoint(*reader, Points));
    // Each that stopped was let go within the stall time of its last write, however the sweep went.
    EXPECT_TRUE(WaitUntil([&] { return Metric("quillon_web_viewers") == readers.size(); }, Millis(30000)))
        << Metric("quillon_web_viewers") << " viewers of " << readers.size() << " reading";
    EXPECT_EQ(stoppers.size(), Metric("quillon_web_dropped_viewers_total"));
}

TEST_F(WebTest, AThousandViewersAllGetEveryPollAndTheServersStillOne) {
    START_SERVERS("", "");
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 2200) GTEST_SKIP() << "SKIPPING: only " << limit.rlim_cur << " file descriptors allowed";
    StartGateway({"--control", "--max-viewers", "1000"});
    ASSERT_TRUE(WaitForState("a", "connected"));
    ASSERT_TRUE(WaitForState("b", "connected"));
    constexpr int Viewers = 1000;
    std::vector<pollfd> entries;
    std::vector<std::string> received(Viewers);
    const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
    for (int i = 0; i < Viewers; ++i) {
        int fd = ConnectTo("127.0.0.1", GatewayPort);
        ASSERT_GE(fd, 0) << "viewer " << i;
        ASSERT_GT(send(fd, request.data(), request.size(), MSG_NOSIGNAL), 0);
        entries.push_back({fd, POLLIN, 0});
    }
    ASSERT_TRUE(WaitUntil([] { return Metric("quillon_web_viewers") == Viewers; }, Millis(20000)))
        << Metric("quillon_web_viewers");
    HttpReply refused = Get("/api/events");
    EXPECT_EQ(503, refused.status);
    EXPECT_EQ("too many viewers: this gateway serves at most 1000 event streams at once (--max-viewers)",
              refused.Json().value("error", ""));

    auto readAvailable = [&] {
        if (poll(entries.data(), entries.size(), 100) <= 0) return;
        for (int i = 0; i < Viewers; ++i) {
            if (!(entries[i].revents & POLLIN)) continue;
            char buffer[16384];
            ssize_t got = recv(entries[i].fd, buffer, sizeof buffer, 0);
            if (got > 0) received[i].append(buffer, static_cast<std::size_t>(got));
        }
    };
    auto leastEvents = [&] {
        std::size_t least = SIZE_MAX;
        for (const std::string& text : received) least = std::min(least, e2e::Occurrences(text, "event: tuner"));
        return least;
    };
    double pollsA = Metric("quillon_polls_total{tuner=\"a\"}");
    auto started = e2e::Clock::now();
    // Read everything for three seconds.
    while (e2e::Clock::now() - started < Millis(3000)) readAvailable();
    double seconds = std::chrono::duration<double>(e2e::Clock::now() - started).count();
    double polls = Metric("quillon_polls_total{tuner=\"a\"}") - pollsA;
    // One report per 200 ms interval, however many watch: never a poll per viewer, and on a loaded
    // machine at least half of the intervals polled.
    EXPECT_LE(polls, seconds / 0.2 + 3.0);
    EXPECT_GE(polls, seconds / 0.2 / 2);
    // Both tuners' events of every poll (some at the edges aside), at every viewer, however late
    // this reader of a thousand streams reads them.
    const auto expected = static_cast<std::size_t>(std::max(0.0, 2 * (polls - 3)));
    auto draining = e2e::Clock::now();
    while (leastEvents() < expected && e2e::Clock::now() - draining < Millis(20000)) readAvailable();
    EXPECT_GE(leastEvents(), expected);
    for (const pollfd& entry : entries) close(entry.fd);
    EXPECT_TRUE(WaitUntil([] { return Metric("quillon_web_viewers") == 0; }, Millis(20000)));
}

TEST_F(WebTest, WithRetuneARestartedServerIsTunedAgain) {
    START_SERVERS("", "");
    StartGateway({"--control", "--retune"});
    ASSERT_TRUE(WaitForState("a", "connected"));
    ASSERT_EQ(200, Post("/api/tuners/a/tune", R"({"frequency_khz": 522000, "bandwidth_mhz": 8})").status);
    ASSERT_EQ(true, Tuner("a")["report"]["fields"]["lock"]);
    StopServer(0);
    ASSERT_TRUE(WaitForState("a", "down"));
    StartServer(0, "");
    ASSERT_TRUE(WaitUntil([&] { return Server(0).CallsNamed("SetChannel2").size() == 1; }, Millis(15000)));
    EXPECT_EQ(std::vector<std::string>{"SetChannel2 522000 8000"}, Server(0).CallsNamed("SetChannel2"));
    EXPECT_TRUE(WaitUntil([&] {
        json a = Tuner("a");
        return a["report"].is_object() && a["report"]["fields"].value("lock", false);
    }));
    EXPECT_EQ(2, Metric("quillon_tunes_total{tuner=\"a\"}"));
}

TEST_F(WebTest, ASweepOverAStallingLinkIsReadToItsEndAndTheServerLivesOn) {
    START_SERVERS("", "");
    StallingProxy proxy(Address(0), 23);
    ASSERT_TRUE(proxy.Listening());
    gateway_.reset(new e2e::ToolProcess({GatewayBinary(), "--server", "a=127.0.0.1:" + std::to_string(StallingProxy::Port),
                                         "--control", "--max-sweep-points", "100000"}));
    ASSERT_TRUE(gateway_->WaitForOutput("serving http://"));
    ASSERT_TRUE(WaitForState("a", "connected"));
    // Longer than the gateway waits for a line before it counts as slow,
    // early in 50,000 points, while the server is still sending: the rest
    // backs up to it, and it waits in its send for the whole stall.
    std::thread stall([&proxy] {
        for (auto deadline = e2e::Clock::now() + Millis(20000);
             proxy.FromServer() < 100000 && e2e::Clock::now() < deadline;)
            std::this_thread::sleep_for(Millis(1));
        proxy.Stall(true);
        std::this_thread::sleep_for(Millis(6000));
        proxy.Stall(false);
    });
    HttpReply sweep = Post("/api/tuners/a/sweep",
                           R"({"start_khz": 470000, "end_khz": 519999, "step_khz": 1, "bandwidth_mhz": 8})");
    stall.join();
    ASSERT_EQ(200, sweep.status);
    const std::string done = "{\"done\":true,\"points\":50000}\n";
    ASSERT_GE(sweep.body.size(), done.size());
    EXPECT_EQ(done, sweep.body.substr(sweep.body.size() - done.size()));
    EXPECT_TRUE(Server(0).Running());
    EXPECT_EQ(std::string::npos, Server(0).Console().find("send failed"));
    EXPECT_EQ(1, Metric("quillon_connects_total{tuner=\"a\"}"));
}
