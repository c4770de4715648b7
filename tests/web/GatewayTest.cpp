// The real quillon-web against two real quillon servers, each in a network
// namespace of its own: the API, the event stream, the commands, the
// refusals and the failures of servers and viewers.
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <poll.h>

#include "WebHarness.h"
#include "client/ReportFields.h"

using namespace webtest;

namespace {

// Server a: a fixed level and fixed GetSignal figures, the world for the rest.
const char* const ScenarioA = "exex.level = -50\ngetsignal = 70 80\n";
// Nothing here sets exex.level, and b's reports arrive in the "short" form: frequency in MHz,
// bandwidth in kHz, strength and quality, but no level_dbuv.
const char* const ScenarioB = "getsignal = 55 66\n";

// Frequencies are in kHz and both ends belong to the sweep, so 480000 to 500000 by 2000 gives
// (500000 - 480000) / 2000 + 1 = 11 points.
std::string SweepBody(long start, long end, long step) {
    return json({{"start_khz", start}, {"end_khz", end}, {"step_khz", step}, {"bandwidth_mhz", 8}}).dump();
}

// Parses one JSON value per line. With exceptions off, a line that is no JSON becomes a discarded
// value instead of throwing, so it still counts as a line and the caller's own checks fail on it.
// A newline at the very end adds no empty line.
std::vector<json> NdjsonLines(const std::string& body) {
    std::vector<json> lines;
    std::istringstream text(body);
    for (std::string line; std::getline(text, line);) lines.push_back(json::parse(line, nullptr, false));
    return lines;
}

// A socket that asks for a path and then reads nothing, with a small receive buffer.
int StalledRequest(const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The buffer is set before connect, because the receive window is negotiated with the
    // connection. With a small one the gateway's writes back up soon, since nothing here ever
    // reads.
    int small = 2048;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address = e2e::LoopbackAddress(GatewayPort);
    // The caller must check for -1 before use; otherwise it owns the descriptor, and closing it is
    // what ends the stall.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    // MSG_NOSIGNAL turns a connection the gateway has already closed into an error return; a
    // SIGPIPE would kill the whole test program.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

// The raw text of a POST, for a socket the test handles itself. Content-Length must match the body
// byte for byte, or the gateway would wait for more or cut the JSON short.
std::string PostRequest(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

TEST_F(WebTest, TunersShowWhatTheirServersReport) {
    START_SERVERS(ScenarioA, ScenarioB);
    StartGateway();
    ASSERT_TRUE(WaitForState("a", "connected")) << Tuner("a").dump();
    ASSERT_TRUE(WaitForState("b", "connected")) << Tuner("b").dump();

    // The list comes in the order a, b, which the indexes below rely on. The size is asserted
    // first, since indexing a json array past its end would add nulls instead of failing.
    json list = Get("/api/tuners").Json();
    EXPECT_EQ(true, list["control"]);
    EXPECT_EQ(false, list["token_required"]);
    ASSERT_EQ(2u, list["tuners"].size());
    json a = list["tuners"][0], b = list["tuners"][1];
    EXPECT_EQ("a", a["name"]);
    EXPECT_EQ(Address(0) + ":23", a["address"]);
    EXPECT_EQ("idle", a["activity"]);
    EXPECT_EQ("full", a["report"]["form"]);
    // The scenario's exex.level of -50 is reported as 58.8 dBuV, a shift of 108.8; the metric
    // quillon_level_dbuv below must show the same figure.
    EXPECT_DOUBLE_EQ(58.8, a["report"]["fields"]["level_dbuv"].get<double>());
    EXPECT_EQ(70, a["report"]["fields"]["strength_percent"]);
    EXPECT_EQ(80, a["report"]["fields"]["quality_percent"]);
    // No tune has been sent yet, so a has no lock; the tune to 490 MHz in the next test is what
    // gives it one.
    EXPECT_EQ(false, a["report"]["fields"]["lock"]);
    EXPECT_EQ("short", b["report"]["form"]);
    EXPECT_DOUBLE_EQ(490.0, b["report"]["fields"]["frequency_mhz"].get<double>());
    EXPECT_EQ(8000, b["report"]["fields"]["bandwidth_khz"]);
    EXPECT_EQ(55, b["report"]["fields"]["strength_percent"]);
    EXPECT_EQ(66, b["report"]["fields"]["quality_percent"]);
    EXPECT_FALSE(b["report"]["fields"].contains("level_dbuv"));
    EXPECT_TRUE(a["last_good_time"].is_number());
    EXPECT_EQ(0, a["transport_errors_total"]);

    // The page's labels are the client's.
    json fields = Get("/api/fields").Json();
    // An assertion and not an expectation: the loop indexes both lists by the same i, so a
    // difference in length must end the test here.
    ASSERT_EQ(qc::ReportFields().size(), fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        EXPECT_EQ(qc::ReportFields()[i].key, fields[i]["key"]);
        EXPECT_EQ(qc::ReportFields()[i].label, fields[i]["label"]);
        EXPECT_EQ(qc::ReportFields()[i].unit, fields[i]["unit"]);
    }

    HttpReply metrics = Get("/metrics");
    EXPECT_EQ("text/plain; version=0.0.4; charset=utf-8", metrics.contentType);
    EXPECT_EQ(1, MetricValue(metrics.body, "quillon_up{tuner=\"a\"}"));
    EXPECT_EQ(1, MetricValue(metrics.body, "quillon_up{tuner=\"b\"}"));
    EXPECT_DOUBLE_EQ(58.8, MetricValue(metrics.body, "quillon_level_dbuv{tuner=\"a\"}"));
    // The metrics use base units where the API does not: b's 66 percent becomes the ratio 0.66,
    // and its 490.0 MHz becomes 490e6 hertz.
    EXPECT_DOUBLE_EQ(0.66, MetricValue(metrics.body, "quillon_quality_ratio{tuner=\"b\"}"));
    EXPECT_EQ(490e6, MetricValue(metrics.body, "quillon_frequency_hertz{tuner=\"b\"}"));
    EXPECT_EQ(0, MetricValue(metrics.body, "quillon_transport_errors_total{tuner=\"a\"}"));
    // Every sample belongs to a family announced with HELP and TYPE; only
    // counters end in _total.
    std::istringstream lines(metrics.body);
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
    // Both tables are filled while the text is read from the top, so a sample that stands before
    // its HELP or TYPE line fails just like one that has none.
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first, name, type;
        words >> first;
        if (first == "#") {
            words >> type >> name;
            if (type == "HELP") helped.insert(name);
            else words >> types[name];
            continue;
        }
        // Cuts the labels off: quillon_up{tuner="a"} gives quillon_up. A sample without labels has
        // no brace, and substr then keeps the whole word.
        std::string family = first.substr(0, first.find('{'));
        EXPECT_EQ(0u, family.rfind("quillon_", 0)) << line;
        // Asserted, because types[family] further down would otherwise quietly insert an empty
        // type for an unknown family.
        ASSERT_TRUE(types.count(family)) << "no TYPE before " << line;
        EXPECT_TRUE(helped.count(family)) << "no HELP before " << line;
        // The length is tested first, since size() - 6 is unsigned and would wrap round for a
        // shorter name. The comparison below works both ways: a counter without _total fails, and
        // so does a gauge with it.
        bool total = family.size() > 6 && family.compare(family.size() - 6, 6, "_total") == 0;
        EXPECT_EQ(total, types[family] == "counter") << family;
    }
}

TEST_F(WebTest, TuneReachesTheServerAndEveryViewer) {
    START_SERVERS(ScenarioA, ScenarioB);
    StartGateway();
    ASSERT_TRUE(WaitForState("a", "connected"));
    ASSERT_TRUE(WaitForState("b", "connected"));
    EventReader viewer;
    // Waiting for a first event proves that the stream is open before the tune is sent; a viewer
    // that joined later could miss the report it is to see.
    ASSERT_TRUE(viewer.WaitFor("tuner", [](const json& t) { return t["name"] == "a"; }));

    HttpReply reply = Post("/api/tuners/a/tune", R"({"frequency_khz": 490000, "bandwidth_mhz": 8})");
    EXPECT_EQ(200, reply.status) << reply.body;
    EXPECT_EQ(json({{"ok", true}, {"tunes", 1}}), reply.Json());
    json a = Tuner("a");
    EXPECT_EQ(490000, a["report"]["fields"]["frequency_khz"]) << a.dump();
    // The report that the answer waited for follows the tune.
    EXPECT_EQ(1, a["tunes"]);
    // report_tunes equal to tunes marks the report as one read after the latest tune, not one left
    // from the channel before.
    EXPECT_EQ(1, a["report_tunes"]);
    EXPECT_EQ(true, a["report"]["fields"]["lock"]);
    // The whole list is compared, so this also proves that the request caused exactly one call.
    // The bandwidth of 8 MHz reaches the server as 8000 kHz.
    EXPECT_EQ(std::vector<std::string>{"SetChannel2 490000 8000"}, Server(0).CallsNamed("SetChannel2"));
    // Right after the tune the report from before it is gone (null) until the first one on the new channel.
    EXPECT_TRUE(viewer.WaitFor("tuner", [](const json& t) {
        // is_object() has to come before value(), which throws on the null report that stands
        // there right after a tune.
        return t["name"] == "a" && t["report"].is_object() && t["report"]["fields"].value("frequency_khz", 0) == 490000;
    }));

    reply = Post("/api/tuners/b/tune", R"({"frequency_khz": 522000, "bandwidth_mhz": 8})");
    EXPECT_EQ(200, reply.status) << reply.body;
    // b's short form has frequency_mhz where a's has frequency_khz, so the 522000 kHz sent are
    // read back as 522.0.
    EXPECT_DOUBLE_EQ(522.0, Tuner("b")["report"]["fields"]["frequency_mhz"].get<double>());
    EXPECT_EQ(1, Metric("quillon_tunes_total{tuner=\"b\"}"));
}

TEST_F(WebTest, SweepStreamsItsPointsToTheRequesterAndEveryViewer) {
    START_SERVERS(ScenarioA, ScenarioB);
    StartGateway();
    ASSERT_TRUE(WaitForState("a", "connected"));
    EventReader viewer;
    ASSERT_TRUE(viewer.WaitFor("tuner", [](const json&) { return true; }));

    HttpReply reply = Post("/api/tuners/a/sweep", SweepBody(480000, 500000, 2000));
    ASSERT_EQ(200, reply.status) << reply.body;
    EXPECT_EQ("application/x-ndjson", reply.contentType);
    std::vector<json> lines = NdjsonLines(reply.body);
    // Eleven points and the closing line with "done".
    ASSERT_EQ(12u, lines.size()) << reply.body;
    for (std::size_t i = 0; i < 11; ++i) EXPECT_DOUBLE_EQ(480.0 + 2.0 * i, lines[i]["frequency_mhz"].get<double>());
    EXPECT_GT(lines[5]["level_dbuv"].get<double>(), 50.0);  // UHF 23 at 490 MHz
    EXPECT_LT(lines[0]["level_dbuv"].get<double>(), 25.0);  // the noise floor beside it
    EXPECT_EQ(json({{"done", true}, {"points", 11}}), lines[11]);

    // sweep_done follows the points on the stream, so once it is here Events() holds all of them
    // and can be counted without further waiting.
    ASSERT_TRUE(viewer.WaitFor("sweep_done", [](const json& d) { return d["tuner"] == "a" && d["points"] == 11; }));
    std::vector<json> points;
    for (const auto& event : viewer.Events())
        if (event.name == "sweep") points.push_back(event.data);
    ASSERT_EQ(11u, points.size());
    for (std::size_t i = 0; i < 11; ++i) {
        EXPECT_EQ(lines[i]["level_dbuv"], points[i]["level_dbuv"]);
        EXPECT_EQ(lines[i]["frequency_mhz"], points[i]["frequency_mhz"]);
        EXPECT_EQ(i, points[i]["index"]);
        EXPECT_EQ(11, points[i]["total"]);
    }
    EXPECT_EQ(1, Metric("quillon_sweeps_total{tuner=\"a\"}"));
    // Only the last call is compared: it is for 500000 kHz, which shows that the end of the range
    // is itself scanned.
    EXPECT_EQ(std::vector<std::string>{"RFScan2 500000 8"}, std::vector<std::string>{Server(0).CallsNamed("RFScan2").back()});
}

TEST_F(WebTest, ASweepHoldsItsTunerWhilePollingPausesAndOtherCommandsWait) {
    START_SERVERS(ScenarioA, ScenarioB);
    // The limit is raised to exactly what the sweep needs: 470000 to 669999 by 1 is 669999 -
    // 470000 + 1 = 200,000 points.
    StartGateway({"--control", "--max-sweep-points", "200000"});
    ASSERT_TRUE(WaitForState("a", "connected"));
    ASSERT_TRUE(WaitForState("b", "connected"));
    // 200,000 points (9 MB) to a requester that reads none of them: the sweep
    // stalls on its writes, beyond what socket buffers hold, and keeps the tuner.
    int stalled = StalledRequest(PostRequest("/api/tuners/a/sweep", SweepBody(470000, 669999, 1)));
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(WaitUntil([&] { return Tuner("a")["activity"] == "sweep"; }));
    // Leaves time for a poll that was under way when the sweep began to finish and be counted.
    // Without it pollsA could be taken too early, and the comparison for equality below would fail
    // now and then.
    std::this_thread::sleep_for(Millis(300));
    double pollsA = Metric("quillon_polls_total{tuner=\"a\"}"), pollsB = Metric("quillon_polls_total{tuner=\"b\"}");

    HttpReply second = Post("/api/tuners/a/sweep", SweepBody(480000, 500000, 2000));
    EXPECT_EQ(409, second.status);
    EXPECT_EQ("tuner a is busy with a sweep that another request started; try again when it is done",
              second.Json()["error"]);
    EXPECT_EQ(409, Post("/api/tuners/a/tune", R"({"frequency_khz": 490000, "bandwidth_mhz": 8})").status);
    EXPECT_EQ(409, Post("/api/tuners/a/iqrange", "{}").status);
    // The other tuner goes on as before.
    EXPECT_EQ(200, Post("/api/tuners/b/tune", R"({"frequency_khz": 490000, "bandwidth_mhz": 8})").status);
    std::this_thread::sleep_for(Millis(1000));
    // a's count must not move at all, while b's has only a lower bound, as its exact number
    // depends on timing.
    EXPECT_EQ(pollsA, Metric("quillon_polls_total{tuner=\"a\"}"));
    EXPECT_GE(Metric("quillon_polls_total{tuner=\"b\"}"), pollsB + 3);
    // Shows that the sweep was still running at the end of the second measured, so the unchanged
    // count above comes from the pause.
    EXPECT_EQ("sweep", Tuner("a")["activity"]);

    // Once the requester goes, the sweep runs to its end for the viewers (200,000 points: slow
    // under the sanitizers).
    close(stalled);
    ASSERT_TRUE(WaitUntil([&] { return Tuner("a")["activity"] == "idle"; }, Millis(60000)));
    EXPECT_EQ(1, Metric("quillon_sweeps_total{tuner=\"a\"}"));
    // One RFScan2 for each point of the first sweep and none besides: had the refused sweep
    // reached the server, there would be 11 more.
    EXPECT_EQ(200000u, Server(0).CallsNamed("RFScan2").size());
    // Polling has to resume by itself after the sweep, and the same sweep that got 409 above is
    // now accepted.
    EXPECT_TRUE(WaitUntil([&] { return Metric("quillon_polls_total{tuner=\"a\"}") > pollsA; }));
    EXPECT_EQ(200, Post("/api/tuners/a/sweep", SweepBody(480000, 500000, 2000)).status);
}

TEST_F(WebTest, IqCaptureStreamsSamplesAndTheMerEstimate) {
    START_SERVERS(ScenarioA, ScenarioB);
    StartGateway();
    ASSERT_TRUE(WaitForState("a", "connected"));
    // Puts the tuner on the 490 MHz channel first, so that the capture has a signal from which to
    // estimate the MER.
    ASSERT_EQ(200, Post("/api/tuners/a/tune", R"({"frequency_khz": 490000, "bandwidth_mhz": 8})").status);
    EventReader viewer;
    ASSERT_TRUE(viewer.WaitFor("tuner", [](const json&) { return true; }));

    EXPECT_EQ(json({{"low", 449}, {"high", 10000}}), Post("/api/tuners/a/iqrange", "{}").Json());
    HttpReply reply = Post("/api/tuners/a/iq", R"({"frequency": 4900, "count": 60, "points": 256})");
    ASSERT_EQ(200, reply.status) << reply.body;
    std::vector<json> lines = NdjsonLines(reply.body);
    // Sixty samples and the closing line, which carries the count and mer_db.
    ASSERT_EQ(61u, lines.size());
    for (std::size_t i = 0; i < 60; ++i) EXPECT_TRUE(lines[i]["i"].is_number_integer() && lines[i]["q"].is_number_integer());
    EXPECT_EQ(true, lines[60]["done"]);
    EXPECT_EQ(60, lines[60]["samples"]);
    // 256QAM at 30 dB SNR: the estimate lies near it.
    EXPECT_GT(lines[60]["mer_db"].get<double>(), 20.0) << lines[60].dump();
    ASSERT_TRUE(viewer.WaitFor("iq_done", [](const json& d) { return d["tuner"] == "a" && d["samples"] == 60; }));
    // Viewers get one "iq" event for each sample, and iq_done comes after them, so the count is
    // final here.
    EXPECT_EQ(60u, viewer.Count("iq"));
    EXPECT_EQ(1, Metric("quillon_iq_captures_total{tuner=\"a\"}"));

    // Outside the range the server would say nothing: the gateway refuses at once.
    reply = Post("/api/tuners/a/iq", R"({"frequency": 449, "count": 10})");
    // 449 is the very "low" that iqrange returned, and it is refused: the lower bound itself lies
    // outside the permitted range.
    EXPECT_EQ(400, reply.status);
    EXPECT_EQ("IQ frequency 449 lies outside the tuner's IQ range: it must lie between 449 and 10000; nothing was sent",
              reply.Json()["error"]);
    // The one call is that of the first capture: 60 samples take a single IQScan2, and the refused
    // request added none.
    EXPECT_EQ(1u, Server(0).CallsNamed("IQScan2").size());
}

TEST_F(WebTest, ReadOnlyGatewayRefusesEveryCommand) {
    START_SERVERS(ScenarioA, ScenarioB);
    StartGateway({});
    ASSERT_TRUE(WaitForState("a", "connected"));
    EXPECT_EQ(false, Get("/api/tuners").Json()["control"]);
    // All four paths get the same tune body, although it does not suit the others: the refusal
    // must come as 403 whatever the body holds, not as a complaint about its fields.
    for (const char* path : {"/api/tuners/a/tune", "/api/tuners/a/sweep", "/api/tuners/a/iq", "/api/tuners/a/iqrange"}) {
        HttpReply reply = Post(path, R"({"frequency_khz": 490000, "bandwidth_mhz": 8})");
        EXPECT_EQ(403, reply.status) << path;
        EXPECT_EQ(json({{"error", "read-only gateway: start it with --control"}}), reply.Json()) << path;
    }
    EXPECT_TRUE(Server(0).CallsNamed("SetChannel2").empty());
}

TEST_F(WebTest, ControlWithATokenNeedsTheToken) {
    START_SERVERS(ScenarioA, ScenarioB);
    const std::string token = "correct-horse-battery-staple-42";
    // An array and not a pointer to a literal, because mkstemp writes the name it chose over the
    // X's.
    char path[] = "/tmp/quillon-web-token-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The file ends in a newline but the header sent below does not, so the gateway must take the
    // line without its ending.
    std::string text = token + "\n";
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    close(fd);
    StartGateway({"--control", "--token-file", path});
    ASSERT_TRUE(WaitForState("a", "connected"));
    // Sent without the token and still answered: reading is open, only the commands ask for it.
    EXPECT_EQ(true, Get("/api/tuners").Json()["token_required"]);
    const std::string tune = R"({"frequency_khz": 490000, "bandwidth_mhz": 8})";
    // No header, a wrong token, the right one with a character too many, which a comparison of the
    // beginning alone would accept, and an empty one.
    for (const Headers& headers : {Headers{}, Headers{{"X-Quillon-Token", "wrong"}},
                                   Headers{{"X-Quillon-Token", token + "x"}}, Headers{{"X-Quillon-Token", ""}}}) {
        HttpReply reply = Post("/api/tuners/a/tune", tune, headers);
        EXPECT_EQ(401, reply.status);
        EXPECT_EQ("this gateway takes control requests only with its token in the X-Quillon-Token header",
                  reply.Json()["error"]);
    }
    EXPECT_TRUE(Server(0).CallsNamed("SetChannel2").empty());
    EXPECT_EQ(200, Post("/api/tuners/a/tune", tune, {{"X-Quillon-Token", token}}).status);
    EXPECT_EQ(1u, Server(0).CallsNamed("SetChannel2").size());
    // The gateway is stopped first, since only then is its output complete; the token must appear
    // in neither stream, not even after the refused and accepted requests above.
    gateway_->Signal(SIGTERM);
    e2e::ToolResult result = gateway_->Finish();
    gateway_.reset();
    EXPECT_EQ(std::string::npos, (result.out + result.err).find(token));
    std::remove(path);
}

TEST(WebStartup, RefusesUnsafeOrWrongCommandLines) {
    char path[] = "/tmp/quillon-web-token-XXXXXX";
    int fd = mkstemp(path);
    // Five characters and the newline, below the 16 that a token needs. The assertion catches a
    // failed mkstemp as well, since a write to -1 returns -1.
    ASSERT_EQ(6, write(fd, "short\n", 6));
    close(fd);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Status 2 goes with a command line that is wrong in itself, status 1 with one that fails on
    // what it meets: a token file it cannot use or an address it cannot listen on.
    const Case cases[] = {
        {{"--server", "a=10.77.1.2", "--control", "--listen", "0.0.0.0:8080"}, 2,
         "quillon-web: --control on 0.0.0.0, which other machines reach, needs --token-file: without a token anyone "
         "who reaches the address could retune the tuners\n"},
        {{"--server", "a=10.77.1.2", "--control", "--token-file", path}, 1,
         std::string("quillon-web: the token in ") + path +
             " is too short: use at least 16 characters on its first line\n"},
        {{"--server", "a=10.77.1.2", "--token-file", "/nonexistent/token"}, 1,
         "quillon-web: cannot read a token from the token file /nonexistent/token\n"},
        {{"--server", "a=10.77.1.2", "--interval", "50"}, 2,
         "quillon-web: --interval must be a whole number from 100 to 3600000, not \"50\"\n"},
        {{"--server", "a=10.77.1.2", "--server", "a=10.77.2.2"}, 2, "quillon-web: --server: the name \"a\" is given twice\n"},
        {{"--server", "a/b=10.77.1.2"}, 2,
         "quillon-web: --server needs NAME=HOST[:PORT] with a NAME of 1 to 32 letters, digits, '-', '_' or '.', not "
         "\"a/b=10.77.1.2\"\n"},
        {{"--server", "a=10.77.1.2:99999"}, 2,
         "quillon-web: --server a: \"10.77.1.2:99999\" is not HOST or HOST:PORT with a port from 1 to 65535\n"},
        {{}, 2, "quillon-web: give at least one --server NAME=HOST[:PORT]\n"},
        {{"--server", "a=10.77.1.2", "--listen", "10.77.9.9:8080"}, 1,
         "quillon-web: cannot listen on 10.77.9.9:8080: Cannot assign requested address (the address is not this "
         "machine's)\n"},
        {{"--server", "a=10.77.1.2", "--listen", "127.0.0.1:8079"}, 1,
         "quillon-web: cannot listen on 127.0.0.1:8079: Address already in use (another program listens there)\n"},
        {{"--server", "a=10.77.1.2", "--listen", "no-such-name.invalid:8080"}, 1,
         "quillon-web: cannot listen on no-such-name.invalid:8080: the name does not resolve"},
    };
    // Another program on the port of one case.
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where = e2e::LoopbackAddress(8079);
    ASSERT_EQ(0, bind(taken, reinterpret_cast<sockaddr*>(&where), sizeof where));
    // Listening and not merely bound, and held until every case has run, so that the case on port
    // 8079 finds the address in use.
    ASSERT_EQ(0, listen(taken, 1));
    for (const Case& c : cases) {
        std::vector<std::string> argv = {GatewayBinary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        e2e::ToolResult result = e2e::RunTool(argv);
        EXPECT_EQ(c.status, result.status) << c.message;
        // The message must stand at the very start of stderr, but more may follow. The last case
        // relies on this: it leaves out the resolver's own words, which differ between systems.
        EXPECT_EQ(0u, result.err.find(c.message)) << result.err;
    }
    close(taken);
    std::remove(path);
}

// Control without a token is judged by the address bound, whatever the
// text: 2130706433 is 127.0.0.1. And the further names are said as understood.
TEST(WebStartup, JudgesLoopbackByTheAddressBoundAndSaysWhichNamesItAnswers) {
    // 127 * 16777216 + 1 = 2130706433. If the gateway did not see this as loopback, --control
    // without --token-file would end it with status 2, as in the first case above.
    e2e::ToolProcess gateway({GatewayBinary(), "--server", "a=10.77.1.2", "--control", "--listen", "2130706433:8080",
                              "--allow-host", "meter.lan:8443", "--allow-host", "[2001:db8::7]"});
    // The signal is sent only after this line has appeared, so that it meets a gateway that has
    // finished starting and can end with status 0.
    EXPECT_TRUE(gateway.WaitForOutput("(control allowed)\n"));
    gateway.Signal(SIGTERM);
    e2e::ToolResult result = gateway.Finish();
    EXPECT_EQ(0, result.status) << result.err;
    // A name given with a port keeps it, 8443 here; one without takes the port listened on, so
    // [2001:db8::7] becomes [2001:db8::7]:8080.
    EXPECT_NE(std::string::npos,
              result.out.find("quillon-web: answering to meter.lan:8443 and [2001:db8::7]:8080 as well (--allow-host)\n"))
        << result.out;
}
