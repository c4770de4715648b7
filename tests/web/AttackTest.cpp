// quillon-web against the clients that try to misuse it: pages of other
// sites, slow or endless requests, streams that never read, connections
// that only wait, and a stop while browsers watch.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "WebHarness.h"

using namespace webtest;
using e2e::Occurrences;

namespace {

const std::string TuneBody = R"({"frequency_khz": 490000, "bandwidth_mhz": 8})";

std::string RequestText(const std::string& method, const std::string& path, const std::string& host,
                        const std::vector<std::string>& headers = {}, const std::string& body = "") {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    for (const std::string& header : headers) text += header + "\r\n";
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// The status of a raw answer ("HTTP/1.1 403 ..."), or 0.
int StatusOf(const std::string& answer) {
    return answer.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

// A connection from another loopback address than the good clients' (the
// limits per address hold for it, not for them).
int ConnectFrom(const char* source, int receiveBuffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in gateway = e2e::LoopbackAddress(GatewayPort);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&gateway), sizeof gateway) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool RaiseDescriptorLimit(rlim_t wanted) {
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur >= wanted;
}

// Reads what has arrived until the peer closes or `timeout` passes; true when it closed.
bool ReadUntilClosed(int fd, std::string& received, Millis timeout) {
    auto deadline = e2e::Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - e2e::Clock::now()).count();
        pollfd entry{fd, POLLIN, 0};
        if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) <= 0) return false;
        char buffer[4096];
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return true;
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

// Sends `head`, then `filler` again and again (at most `most` bytes of it)
// while watching for an answer; gives the answer, read until the gateway
// closes, and in `sent` how much of the filler went out.
std::string SendUntilAnswered(const std::string& head, const std::string& filler, std::size_t most, std::size_t& sent) {
    int fd = ConnectTo("127.0.0.1", GatewayPort);
    std::string received;
    sent = 0;
    if (fd < 0 || send(fd, head.data(), head.size(), MSG_NOSIGNAL) <= 0) return received;
    while (sent < most) {
        pollfd entry{fd, POLLIN | POLLOUT, 0};
        if (poll(&entry, 1, 2000) <= 0 || (entry.revents & (POLLIN | POLLERR | POLLHUP))) break;
        ssize_t put = send(fd, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0 && errno != EAGAIN) break;
        if (put > 0) sent += static_cast<std::size_t>(put);
    }
    ReadUntilClosed(fd, received, Millis(3000));
    close(fd);
    return received;
}

}  // namespace

TEST_F(WebTest, OnlyTheGatewaysOwnNamesAreAnsweredForReadingAndForControl) {
    START_SERVERS("", "");
    StartGateway({"--control", "--allow-host", "meter.example"});
    ASSERT_TRUE(WaitForState("a", "connected"));
    const std::string json = "Content-Type: application/json";
    const struct {
        const char* what;
        std::string method, path, host;
        std::vector<std::string> headers;
        int status;
    } cases[] = {
        {"a name that begins like loopback, reading", "GET", "/api/tuners", "127.evil.example:8080", {}, 403},
        {"a name that begins like loopback, tuning", "POST", "/api/tuners/a/tune", "127.evil.example:8080",
         {json, "Origin: http://127.evil.example:8080"}, 403},
        {"loopback's address inside another name", "GET", "/metrics", "127.0.0.1.evil.example:8080", {}, 403},
        {"another site's name", "GET", "/", "rebound.example:8080", {}, 403},
        {"an allowed name on another port", "GET", "/api/tuners", "127.0.0.1:9999", {}, 403},
        {"an allowed name without the port", "GET", "/api/tuners", "127.0.0.1", {}, 403},
        {"no name at all", "GET", "/api/tuners", "", {}, 403},
        {"the loopback address", "GET", "/api/tuners", "127.0.0.1:8080", {}, 200},
        {"the loopback name", "GET", "/api/tuners", "localhost:8080", {}, 200},
        {"the loopback name in capitals", "GET", "/api/fields", "LOCALHOST:8080", {}, 200},
        {"IPv6 loopback", "GET", "/api/tuners", "[::1]:8080", {}, 200},
        {"a name given with --allow-host", "POST", "/api/tuners/a/tune", "meter.example:8080",
         {json, "Origin: http://meter.example:8080"}, 200},
    };
    for (const auto& c : cases) {
        std::string answer = RawExchange(RequestText(c.method, c.path, c.host, c.headers, c.method == "POST" ? TuneBody : ""));
        EXPECT_EQ(c.status, StatusOf(answer)) << c.what << ": " << answer.substr(0, 200);
        if (c.status == 403) {
            EXPECT_NE(std::string::npos, answer.find("refused: this gateway answers only to its own names")) << c.what;
        }
    }
    // Only the allowed name's tune reached the server.
    EXPECT_EQ(std::vector<std::string>{"SetChannel2 490000 8000"}, Server(0).CallsNamed("SetChannel2"));
}

TEST_F(WebTest, EveryAnswerForbidsFramingAndThePageMeetsItsContentPolicy) {
    START_SERVERS("", "");
    StartGateway();
    ASSERT_TRUE(WaitForState("a", "connected"));
    for (const char* path : {"/", "/app.js", "/api/tuners", "/metrics", "/no-such-page", "/api/events"}) {
        std::string answer = RawExchange(RequestText("GET", path, "127.0.0.1:8080"), Millis(1000));
        std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
        EXPECT_NE(std::string::npos, head.find("\r\nX-Frame-Options: DENY\r\n")) << path << ":\n" << head;
        EXPECT_NE(std::string::npos,
                  head.find("\r\nContent-Security-Policy: default-src 'self'; frame-ancestors 'none'\r\n"))
            << path << ":\n" << head;
    }
    // The page loads nothing from elsewhere and has no inline script or style that the policy would block.
    std::string page = Get("/").body;
    for (const char* blocked : {"<script>", "<style", " style=", "http://", "https://", " onclick="})
        EXPECT_EQ(std::string::npos, page.find(blocked)) << blocked;
}

TEST_F(WebTest, ControlTakesJsonAsAMediaTypeNotAPrefix) {
    START_SERVERS("", "");
    StartGateway();
    ASSERT_TRUE(WaitForState("a", "connected"));
    const struct {
        const char* contentType;
        int status;
    } cases[] = {
        {"application/jsonp", 415},          {"application/json-seq", 415},
        {"application/json2", 415},          {"text/application/json", 415},
        {"application/json", 200},           {"application/json; charset=utf-8", 200},
        {"Application/JSON;charset=UTF-8", 200}, {" application/json ", 200},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.status, Post("/api/tuners/a/tune", TuneBody, {}, c.contentType).status) << c.contentType;
    EXPECT_EQ(4u, Server(0).CallsNamed("SetChannel2").size());
}

TEST_F(WebTest, NoCommandCanBeSentFromAnotherSitesPage) {
    START_SERVERS("", "");
    StartGateway();
    ASSERT_TRUE(WaitForState("a", "connected"));
    const std::string json = "Content-Type: application/json", host = "127.0.0.1:8080";
    const struct {
        const char* what;
        std::string method, path;
        std::vector<std::string> headers;
        int status;
    } cases[] = {
        {"the IQ range as an image would ask for it", "GET", "/api/tuners/a/iqrange", {}, 405},
        {"the IQ range as a form would send it", "POST", "/api/tuners/a/iqrange", {"Content-Type: text/plain"}, 415},
        {"the IQ range from another site's page", "POST", "/api/tuners/a/iqrange",
         {json, "Origin: http://127.0.0.2:9000"}, 403},
        {"the IQ range, cross-site", "POST", "/api/tuners/a/iqrange", {json, "Sec-Fetch-Site: cross-site"}, 403},
        {"a tune, cross-site", "POST", "/api/tuners/a/tune", {json, "Sec-Fetch-Site: cross-site"}, 403},
        {"a sweep, cross-site", "POST", "/api/tuners/a/sweep", {json, "Sec-Fetch-Site: Cross-Site"}, 403},
        {"a capture, cross-site", "POST", "/api/tuners/a/iq", {json, "Sec-Fetch-Site: cross-site"}, 403},
        {"the IQ range from the gateway's own page", "POST", "/api/tuners/a/iqrange",
         {json, "Origin: http://" + host, "Sec-Fetch-Site: same-origin"}, 200},
    };
    for (const auto& c : cases) {
        std::string answer = RawExchange(RequestText(c.method, c.path, host, c.headers, c.method == "POST" ? "{}" : ""));
        EXPECT_EQ(c.status, StatusOf(answer)) << c.what << ": " << answer.substr(0, 300);
    }
    // Only the last one reached the server.
    EXPECT_EQ(1u, Server(0).CallsNamed("IQScan2Range").size());
    EXPECT_TRUE(Server(0).CallsNamed("SetChannel2").empty());
}

// What two parts of a chain could read in two ways is refused, and the
// connection closed: nothing after it is read as a request.
TEST_F(WebTest, AmbiguousFramingIsRefusedAndClosesTheConnection) {
    START_SERVERS("", "");
    StartGateway();
    ASSERT_TRUE(WaitForState("a", "connected"));
    const std::string tune = "POST /api/tuners/a/tune HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n";
    const std::string smuggled = "GET /api/fields HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
    const std::string chunkedTune = "2d\r\n" + TuneBody + "\r\n0\r\n\r\n";
    const struct {
        const char* what;
        std::string bytes;
        int status;
    } cases[] = {
        {"two Host headers", "GET /api/tuners HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nHost: evil.example\r\n\r\n" + smuggled,
         400},
        {"two Origin headers",
         tune + "Content-Type: application/json\r\nOrigin: http://127.0.0.1:8080\r\nOrigin: http://evil.example\r\n"
                "Content-Length: 45\r\n\r\n" + TuneBody + smuggled,
         400},
        {"two Content-Type headers",
         tune + "Content-Type: application/json\r\nContent-Type: text/plain\r\nContent-Length: 45\r\n\r\n" + TuneBody +
             smuggled,
         400},
        {"a coding before chunked",
         tune + "Content-Type: application/json\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunkedTune + smuggled,
         400},
        {"a coding that is not chunked", tune + "Content-Type: application/json\r\nTransfer-Encoding: xchunked\r\n\r\n" +
                                             smuggled, 400},
        {"a folded header line", "GET /api/tuners HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nX-Note: one\r\n two\r\n\r\n" +
                                     smuggled, 400},
        {"chunked alone", tune + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                              chunkedTune, 200},
    };
    for (const auto& c : cases) {
        std::string answer = RawExchange(c.bytes);
        EXPECT_EQ(c.status, StatusOf(answer)) << c.what << ": " << answer.substr(0, 300);
        // One answer only, and the connection closed after it.
        EXPECT_EQ(1u, Occurrences(answer, "HTTP/1.1 ")) << c.what << ": " << answer;
    }
    EXPECT_EQ(1u, Server(0).CallsNamed("SetChannel2").size());
}

// Commands pipelined on one connection are answered in order, each after
// the one before it has released its tuner.
TEST_F(WebTest, PipelinedCommandsAreAnsweredInOrder) {
    START_SERVERS("", "");
    StartGateway();
    ASSERT_TRUE(WaitForState("a", "connected"));
    std::string bytes;
    for (int i = 0; i < 20; ++i) {
        std::string body = R"({"frequency_khz": )" + std::to_string(474000 + 8000 * i) + R"(, "bandwidth_mhz": 8})";
        bytes += "POST /api/tuners/a/tune HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/json\r\n" +
                 std::string(i == 19 ? "Connection: close\r\n" : "") + "Content-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body;
    }
    std::string answers = RawExchange(bytes, Millis(30000));
    EXPECT_EQ(20u, Occurrences(answers, "HTTP/1.1 200 OK\r\n")) << answers.substr(0, 2000);
    std::vector<std::string> calls = Server(0).CallsNamed("SetChannel2");
    ASSERT_EQ(20u, calls.size());
    for (int i = 0; i < 20; ++i) EXPECT_EQ("SetChannel2 " + std::to_string(474000 + 8000 * i) + " 8000", calls[i]);
}

// After a stream's last chunk the gateway lingers and reads what still
// comes; one byte from a client that then keeps its connection open holds
// nothing, at any time and at the stop.
TEST_F(WebTest, OneByteAfterAStreamHoldsNeitherTheAnswersNorTheStop) {
    START_SERVERS("", "");
    StartGateway();
    ASSERT_TRUE(WaitForState("a", "connected"));
    int sweep = ConnectTo("127.0.0.1", GatewayPort);
    std::string request = RequestText("POST", "/api/tuners/a/sweep", "127.0.0.1:8080", {"Content-Type: application/json"},
                                      R"({"start_khz": 470000, "end_khz": 470009, "step_khz": 1, "bandwidth_mhz": 8})");
    ASSERT_GT(send(sweep, request.data(), request.size(), MSG_NOSIGNAL), 0);
    std::string received;
    ASSERT_TRUE(WaitUntil([&] {
        ReadUntilClosed(sweep, received, Millis(50));
        return received.find("\r\n0\r\n\r\n") != std::string::npos;
    })) << received;
    ASSERT_GT(send(sweep, "x", 1, MSG_NOSIGNAL), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(200, Get("/metrics").status) << "after the byte, /metrics " << i;

    // An event stream at the stop: its last chunk, a byte, and the gateway still ends.
    int viewer = ConnectTo("127.0.0.1", GatewayPort);
    request = RequestText("GET", "/api/events", "127.0.0.1:8080");
    ASSERT_GT(send(viewer, request.data(), request.size(), MSG_NOSIGNAL), 0);
    received.clear();
    ASSERT_TRUE(WaitUntil([&] {
        ReadUntilClosed(viewer, received, Millis(50));
        return received.find("event: tuner") != std::string::npos;
    }));
    gateway_->Signal(SIGTERM);
    ASSERT_TRUE(WaitUntil([&] {
        ReadUntilClosed(viewer, received, Millis(50));
        return received.find("\r\n0\r\n\r\n") != std::string::npos;
    })) << received;
    ASSERT_GT(send(viewer, "x", 1, MSG_NOSIGNAL), 0);
    e2e::ToolResult result = gateway_->Finish();
    gateway_.reset();
    EXPECT_EQ(0, result.status) << result.out << result.err;
    close(viewer);
    close(sweep);
}

TEST_F(WebTest, ARequestHeadMustArriveWholeWithinItsDeadlineAndItsSize) {
    START_SERVERS("", "");
    StartGateway();
    ASSERT_TRUE(WaitForState("a", "connected"));
    // A header line every second: each read is quick, the whole head is not.
    int slow = ConnectTo("127.0.0.1", GatewayPort);
    ASSERT_GE(slow, 0);
    std::string head = "GET /api/tuners HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n";
    send(slow, head.data(), head.size(), MSG_NOSIGNAL);
    auto started = e2e::Clock::now();
    std::string received;
    bool closed = false;
    for (int line = 0; line < 20 && !closed; ++line) {
        std::string header = "X-Line-" + std::to_string(line) + ": 1\r\n";
        send(slow, header.data(), header.size(), MSG_NOSIGNAL);
        closed = ReadUntilClosed(slow, received, Millis(1000));
    }
    close(slow);
    EXPECT_TRUE(closed);
    EXPECT_LT(e2e::Clock::now() - started, Millis(9000));
    EXPECT_EQ(408, StatusOf(received)) << received;

    // Too many header lines, or too many bytes of them, are refused at once.
    std::vector<std::string> many;
    for (int i = 0; i < 65; ++i) many.push_back("X-" + std::to_string(i) + ": 1");
    EXPECT_EQ(431, StatusOf(RawExchange(RequestText("GET", "/api/tuners", "127.0.0.1:8080", many))));
    // Header lines without end (16 MB offered): refused after a few kilobytes.
    std::size_t sent = 0;
    std::string answer = SendUntilAnswered("GET /api/tuners HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n",
                                           std::string(1000, 'X') + ": 1\r\n", 16u << 20, sent);
    EXPECT_EQ(431, StatusOf(answer)) << answer.substr(0, 200);
    EXPECT_LT(sent, 8u << 20);
    EXPECT_EQ(200, Get("/api/tuners").status);
}

TEST_F(WebTest, AChunkedBodyBeyondTheCapIsRefusedBeforeItIsRead) {
    START_SERVERS("", "");
    StartGateway({});
    ASSERT_TRUE(WaitForState("a", "connected"));
    std::string head = "POST /api/tuners/a/tune HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/json\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n";
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    // 256 MB offered; the gateway takes a few kilobytes and refuses.
    std::size_t sent = 0;
    std::string answer = SendUntilAnswered(head, chunk, 256u << 20, sent);
    EXPECT_EQ(413, StatusOf(answer)) << answer.substr(0, 200);
    EXPECT_LT(sent, 64u << 20);
    EXPECT_EQ(200, Get("/api/tuners").status);
}

TEST_F(WebTest, IdleConnectionsUnreadStreamsAndRefusedViewersLockNobodyOut) {
    if (!RaiseDescriptorLimit(4500)) GTEST_SKIP() << "SKIPPING: too few file descriptors allowed";
    START_SERVERS("", "");
    StartGateway({"--max-viewers", "300"}, 100);
    ASSERT_TRUE(WaitForState("a", "connected"));
    std::vector<int> held;
    // 2,000 connections that never ask, from one address: most are not even taken.
    for (int i = 0; i < 2000; ++i) held.push_back(ConnectFrom("127.0.0.2"));
    // Event streams that never read, with small receive buffers, from another.
    const std::string events = RequestText("GET", "/api/events", "127.0.0.1:8080");
    std::vector<int> unread;
    for (int i = 0; i < 299; ++i) {
        int fd = ConnectFrom("127.0.0.3", 4096);
        ASSERT_GE(fd, 0);
        send(fd, events.data(), events.size(), MSG_NOSIGNAL);
        unread.push_back(fd);
    }
    EventReader viewer;
    ASSERT_TRUE(WaitUntil([] { return Metric("quillon_web_viewers") == 300; }, Millis(20000)))
        << Metric("quillon_web_viewers");
    // 40 more viewers are refused and keep their sockets open.
    std::vector<int> refused;
    for (int i = 0; i < 40; ++i) {
        int fd = ConnectFrom("127.0.0.4");
        send(fd, events.data(), events.size(), MSG_NOSIGNAL);
        refused.push_back(fd);
    }
    std::string answer;
    EXPECT_TRUE(ReadUntilClosed(refused.back(), answer, Millis(3000)));
    EXPECT_EQ(503, StatusOf(answer));

    // The readings fill the unread streams' buffers; then each is dropped, the reader is not.
    EXPECT_TRUE(WaitUntil([] { return Metric("quillon_web_viewers") == 1; }, Millis(40000)))
        << Metric("quillon_web_viewers");
    EXPECT_GT(Metric("quillon_web_dropped_events_total"), 0);
    EXPECT_EQ(Metric("quillon_web_dropped_viewers_total"), static_cast<double>(unread.size()));
    std::size_t seen = viewer.Count("tuner");
    EXPECT_TRUE(WaitUntil([&] { return viewer.Count("tuner") > seen + 10; }));
    // Those that wait still lock nobody out: the API, the metrics and a new viewer are answered.
    EXPECT_EQ(200, Get("/metrics").status);
    EventReader newcomer;
    EXPECT_TRUE(newcomer.WaitFor("tuner", [](const json&) { return true; }, Millis(3000)));
    for (int fd : held)
        if (fd >= 0) close(fd);
    for (int fd : unread) close(fd);
    for (int fd : refused) close(fd);
}

TEST_F(WebTest, AStopEndsEveryStreamCleanlyAndThenTheListener) {
    START_SERVERS("", "");
    StartGateway();
    ASSERT_TRUE(WaitForState("a", "connected"));
    int fd = ConnectTo("127.0.0.1", GatewayPort);
    std::string request = RequestText("GET", "/api/events", "127.0.0.1:8080");
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string received;
    ReadUntilClosed(fd, received, Millis(1000));
    ASSERT_EQ(200, StatusOf(received)) << received;
    gateway_->Signal(SIGTERM);
    EXPECT_TRUE(ReadUntilClosed(fd, received, Millis(5000)));
    close(fd);
    // The stream's last chunk, not a cut-off connection.
    ASSERT_GE(received.size(), 5u);
    EXPECT_EQ("0\r\n\r\n", received.substr(received.size() - 5));
    e2e::ToolResult result = gateway_->Finish();
    gateway_.reset();
    EXPECT_EQ(0, result.status);
    EXPECT_NE(std::string::npos, result.out.find("quillon-web: stopped\n"));
    EXPECT_EQ(std::string::npos, result.out.find("503"));
    // Then nothing listens: a browser's reconnect goes to the next gateway.
    EXPECT_EQ(-1, ConnectTo("127.0.0.1", GatewayPort));
}

namespace {

// Reads every one of `fds` until each closes or the time is up; false on the time.
bool ReadAllUntilClosed(const std::vector<int>& fds, std::vector<std::string>& received, Millis timeout) {
    std::vector<pollfd> entries;
    for (int fd : fds) entries.push_back({fd, POLLIN, 0});
    std::size_t open = fds.size();
    auto deadline = e2e::Clock::now() + timeout;
    while (open > 0) {
        auto left = std::chrono::duration_cast<Millis>(deadline - e2e::Clock::now()).count();
        if (left <= 0) return false;
        if (poll(entries.data(), entries.size(), static_cast<int>(left)) <= 0) continue;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].fd < 0 || entries[i].revents == 0) continue;
            char buffer[16384];
            ssize_t got = recv(entries[i].fd, buffer, sizeof buffer, 0);
            if (got > 0) {
                received[i].append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            entries[i].fd = -1;
            --open;
        }
    }
    return true;
}

}  // namespace

// The streams' writes go out from several loops, each viewer on one of
// them: a dozen viewers (some on each) get every point of a sweep in order,
// and a stop in the middle of the next sweep ends every stream on every
// loop with its last chunk, and then the gateway.
TEST_F(WebTest, ViewersOnEveryWriterLoopGetEverySweepPointInOrderAndAStopMidSweepEndsEachCleanly) {
    START_SERVERS("", "");
    StartGateway();
    ASSERT_TRUE(WaitForState("a", "connected"));
    constexpr int Viewers = 12;
    std::vector<std::unique_ptr<EventReader>> readers;
    for (int i = 0; i < Viewers; ++i) readers.push_back(std::make_unique<EventReader>());
    ASSERT_TRUE(WaitUntil([] { return Metric("quillon_web_viewers") == Viewers; }));
    const std::string sweep = R"({"start_khz": 470000, "end_khz": 471999, "step_khz": 1, "bandwidth_mhz": 8})";
    ASSERT_EQ(200, Post("/api/tuners/a/sweep", sweep).status);
    for (auto& reader : readers) {
        ASSERT_TRUE(reader->WaitFor("sweep_done", [](const json&) { return true; }, Millis(60000)));
        long next = 0;
        for (const EventReader::Event& event : reader->Events())
            if (event.name == "sweep") {
                ASSERT_EQ(next++, event.data.value("index", -1L));
            }
        EXPECT_EQ(2000, next);
    }
    readers.clear();
    ASSERT_TRUE(WaitUntil([] { return Metric("quillon_web_viewers") == 0; }));

    std::vector<int> fds;
    std::vector<std::string> received(Viewers);
    const std::string request = RequestText("GET", "/api/events", "127.0.0.1:8080");
    for (int i = 0; i < Viewers; ++i) {
        fds.push_back(ConnectTo("127.0.0.1", GatewayPort));
        ASSERT_GE(fds.back(), 0);
        ASSERT_GT(send(fds.back(), request.data(), request.size(), MSG_NOSIGNAL), 0);
    }
    ASSERT_TRUE(WaitUntil([] { return Metric("quillon_web_viewers") == Viewers; }));
    // The longest sweep allowed, whose answer nobody reads: its points reach the viewers, which read them all.
    int requester = ConnectTo("127.0.0.1", GatewayPort);
    std::string body = R"({"start_khz": 470000, "end_khz": 489999, "step_khz": 1, "bandwidth_mhz": 8})";
    std::string post = RequestText("POST", "/api/tuners/a/sweep", "127.0.0.1:8080",
                                   {"Content-Type: application/json"}, body);
    ASSERT_GT(send(requester, post.data(), post.size(), MSG_NOSIGNAL), 0);
    // Under way at every viewer before the stop.
    auto started = e2e::Clock::now();
    std::vector<std::string> partial(Viewers);
    while (e2e::Clock::now() - started < Millis(30000)) {
        ReadAllUntilClosed(fds, partial, Millis(100));
        if (std::all_of(partial.begin(), partial.end(),
                        [](const std::string& text) { return Occurrences(text, "event: sweep\n") >= 100; }))
            break;
    }
    for (int i = 0; i < Viewers; ++i) ASSERT_GE(Occurrences(partial[i], "event: sweep\n"), 100u) << "viewer " << i;
    gateway_->Signal(SIGTERM);
    EXPECT_TRUE(ReadAllUntilClosed(fds, received, Millis(10000)));
    for (int i = 0; i < Viewers; ++i) {
        std::string all = partial[i] + received[i];
        ASSERT_GE(all.size(), 5u);
        EXPECT_EQ("0\r\n\r\n", all.substr(all.size() - 5)) << "viewer " << i;
    }
    for (int fd : fds) close(fd);
    close(requester);
    e2e::ToolResult result = gateway_->Finish();
    gateway_.reset();
    EXPECT_EQ(0, result.status);
    EXPECT_NE(std::string::npos, result.out.find("quillon-web: stopped\n"));
}

// Out of descriptors, the gateway says so once however long the accepts
// fail, and serves again once descriptors are free. Its caps leave room
// for every connection they admit, so the limit is lowered under it while
// it runs, to what it holds now and a few more.
TEST_F(WebTest, AcceptsThatFailForWantOfDescriptorsAreToldOnceAndServedOnceTheyAreFree) {
#ifdef QUILLON_UNDEFINED_SANITIZER
    // With every descriptor taken, UndefinedBehaviorSanitizer cannot read an object's type to check
    // a virtual call (it tests the memory through a pipe), and reports the failure line's own call
    // of the error category as a call on an invalid object.
    GTEST_SKIP() << "SKIPPING: UndefinedBehaviorSanitizer cannot check the calls of a process without a free descriptor";
#endif
    START_SERVERS("", "");
    StartGateway();
    ASSERT_TRUE(WaitForState("a", "connected"));
    ASSERT_TRUE(WaitForState("b", "connected"));
    pid_t gateway = gateway_->Pid();
    std::size_t open = 0;
    std::string folder = "/proc/" + std::to_string(gateway) + "/fd/";
    for (int fd = 0; fd < 4096; ++fd) open += access((folder + std::to_string(fd)).c_str(), F_OK) == 0 ? 1 : 0;
    ASSERT_GT(open, 0u);
    rlimit low{open + 4, open + 4};
    if (prlimit(gateway, RLIMIT_NOFILE, &low, nullptr) != 0)
        GTEST_SKIP() << "SKIPPING: cannot lower the gateway's descriptor limit: " << std::strerror(errno);
    std::vector<int> waiting;
    for (int i = 0; i < 20; ++i) waiting.push_back(ConnectTo("127.0.0.1", GatewayPort));
    const std::string told = "quillon-web: cannot accept a connection: Too many open files; trying again every 100 ms (told once)\n";
    ASSERT_TRUE(gateway_->WaitForOutput(told, Millis(10000)));
    // A second of failing accepts, ten tries.
    std::this_thread::sleep_for(Millis(1000));
    for (int fd : waiting)
        if (fd >= 0) close(fd);
    EXPECT_TRUE(WaitUntil([] { return Get("/metrics").status == 200; }, Millis(20000)));
    gateway_->Signal(SIGTERM);
    e2e::ToolResult result = gateway_->Finish();
    gateway_.reset();
    EXPECT_EQ(0, result.status);
    EXPECT_EQ(1u, Occurrences(result.out, "cannot accept a connection"));
}

namespace {

// Idle connections from several addresses, each reopened as soon as the
// gateway closes it, until `stop`.
class IdleFlood {
  public:
    IdleFlood(int addresses, int perAddress) {
        for (int a = 0; a < addresses; ++a)
            for (int i = 0; i < perAddress; ++i) sources_.push_back("127.0.0." + std::to_string(10 + a));
        for (const std::string& source : sources_) entries_.push_back({ConnectFrom(source.c_str()), POLLIN, 0});
        thread_ = std::thread([this] { Keep(); });
    }
    ~IdleFlood() {
        stopping_ = true;
        thread_.join();
        for (const pollfd& entry : entries_)
            if (entry.fd >= 0) close(entry.fd);
    }
    std::size_t Reopened() const { return reopened_; }

  private:
    void Keep() {
        while (!stopping_) {
            if (poll(entries_.data(), entries_.size(), 50) <= 0) continue;
            for (std::size_t i = 0; i < entries_.size(); ++i) {
                if (entries_[i].revents == 0) continue;
                close(entries_[i].fd);
                entries_[i].fd = ConnectFrom(sources_[i].c_str());
                ++reopened_;
            }
        }
    }
    std::vector<std::string> sources_;
    std::vector<pollfd> entries_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> reopened_{0};
    std::thread thread_;
};

}  // namespace

// 5 addresses x 220 idle connections fill more than every slot, within each
// address's cap: the gateway closes the connection idle longest for a new
// one, so that what is asked is answered.
TEST_F(WebTest, IdleConnectionsGiveWayToRequestsWhenTheSlotsAreFull) {
    if (!RaiseDescriptorLimit(4500)) GTEST_SKIP() << "SKIPPING: too few file descriptors allowed";
    START_SERVERS("", "");
    StartGateway({}, 200);
    ASSERT_TRUE(WaitForState("a", "connected"));
    IdleFlood flood(5, 220);
    ASSERT_TRUE(WaitUntil([&] { return flood.Reopened() > 1000; }, Millis(30000))) << flood.Reopened();
    std::vector<double> took;
    for (int i = 0; i < 200; ++i) {
        auto started = e2e::Clock::now();
        HttpReply reply = Get("/metrics");
        took.push_back(std::chrono::duration<double, std::milli>(e2e::Clock::now() - started).count());
        EXPECT_EQ(200, reply.status) << "request " << i << " of /metrics under the flood";
    }
    EventReader newcomer;
    EXPECT_TRUE(newcomer.WaitFor("tuner", [](const json&) { return true; }));
    std::sort(took.begin(), took.end());
    std::printf("under 5 x 220 idle connections (%zu reopened): /metrics p50 %.2f ms, p99 %.2f ms\n", flood.Reopened(),
                took[100], took[198]);
}

// One address's streams stop at its cap; others' viewers are still served.
TEST_F(WebTest, OneAddressCannotTakeEveryStream) {
    if (!RaiseDescriptorLimit(4500)) GTEST_SKIP() << "SKIPPING: too few file descriptors allowed";
    START_SERVERS("", "");
    StartGateway({}, 200);
    ASSERT_TRUE(WaitForState("a", "connected"));
    const std::string events = RequestText("GET", "/api/events", "127.0.0.1:8080");
    std::vector<int> streams;
    for (int batch = 0; batch < 5; ++batch) {
        for (int i = 0; i < 200; ++i) {
            streams.push_back(ConnectFrom("127.0.0.20"));
            send(streams.back(), events.data(), events.size(), MSG_NOSIGNAL);
        }
        std::size_t wanted = streams.size();
        ASSERT_TRUE(WaitUntil([&] { return Metric("quillon_web_viewers") == wanted; }, Millis(20000)))
            << Metric("quillon_web_viewers");
    }
    int over = ConnectFrom("127.0.0.20");
    send(over, events.data(), events.size(), MSG_NOSIGNAL);
    std::string answer;
    EXPECT_TRUE(ReadUntilClosed(over, answer, Millis(5000)));
    EXPECT_EQ(503, StatusOf(answer));
    EXPECT_NE(std::string::npos,
              answer.find("too many event streams from 127.0.0.20: this gateway serves at most 1000 to one address"))
        << answer;
    EventReader other;
    EXPECT_TRUE(other.WaitFor("tuner", [](const json&) { return true; }));
    close(over);
    for (int fd : streams) close(fd);
}

// Started from a shell's soft limit, the gateway takes the hard one; with a
// low hard limit it says how many viewers it serves and refuses the next
// one with 503, while /metrics is still answered.
TEST_F(WebTest, TheViewerCapFitsTheDescriptorLimit) {
    if (!RaiseDescriptorLimit(4500)) GTEST_SKIP() << "SKIPPING: too few file descriptors allowed";
    rlimit own;
    getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_max < 12000) GTEST_SKIP() << "SKIPPING: a hard descriptor limit of " << own.rlim_max;
    START_SERVERS("", "");
    const struct {
        std::string limit;
        std::string line;  // what the start says of the viewers
        std::size_t served;
    } cases[] = {
        {"--nofile=256:" + std::to_string(own.rlim_max), "", 400},
        // 300 - 66 kept aside; a quarter of the rest for the other connections.
        {"--nofile=300:300", "quillon-web: at most 176 viewers, not 10000: the descriptor limit is 300 (raise it with "
                             "ulimit -n or LimitNOFILE=)\n", 176},
    };
    for (const auto& c : cases) {
        gateway_.reset(new e2e::ToolProcess({"prlimit", c.limit, GatewayBinary(), "--server", "a=" + Address(0),
                                             "--server", "b=" + Address(1)}));
        ASSERT_TRUE(gateway_->WaitForOutput("serving http://")) << gateway_->Finish(Millis(0)).err;
        const std::string events = RequestText("GET", "/api/events", "127.0.0.1:8080");
        std::vector<int> viewers;
        for (std::size_t i = 0; i < c.served; ++i) {
            viewers.push_back(ConnectFrom("127.0.0.30"));
            send(viewers.back(), events.data(), events.size(), MSG_NOSIGNAL);
            if (i % 100 == 99) WaitUntil([&] { return Metric("quillon_web_viewers") == i + 1; });
        }
        EXPECT_TRUE(WaitUntil([&] { return Metric("quillon_web_viewers") == c.served; }, Millis(20000)))
            << c.limit << ": " << Metric("quillon_web_viewers");
        if (!c.line.empty()) {
            HttpReply refused = Get("/api/events");
            EXPECT_EQ(503, refused.status) << c.limit;
        }
        EXPECT_EQ(200, Get("/metrics").status) << c.limit;
        for (int fd : viewers) close(fd);
        gateway_->Signal(SIGTERM);
        e2e::ToolResult result = gateway_->Finish();
        gateway_.reset();
        EXPECT_EQ(0, result.status) << c.limit;
        if (!c.line.empty()) EXPECT_NE(std::string::npos, result.out.find(c.line)) << result.out;
        else EXPECT_EQ(std::string::npos, result.out.find("viewers, not")) << result.out;
    }
}

namespace {

void ResetClose(int fd) {
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
}

// One hostile client: a bounded number of misdeeds from one address, each
// picked at random, until the count or the time runs out.
void Misbehave(const std::string& source, unsigned seed, int count, e2e::Clock::time_point deadline) {
    std::mt19937 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const std::string host = "Host: 127.0.0.1:8080\r\n";
    const std::string events = "GET /api/events HTTP/1.1\r\n" + host + "\r\n";
    std::vector<int> held;
    for (int i = 0; i < count && e2e::Clock::now() < deadline; ++i) {
        int fd = ConnectFrom(source.c_str(), pick(2) ? 2048 : 0);
        if (fd < 0) continue;
        std::string received;
        switch (pick(9)) {
            case 0:  // an idle connection, held for a while
                held.push_back(fd);
                fd = -1;
                break;
            case 1: {  // a head a few bytes at a time
                std::string head = "GET /api/tuners HTTP/1.1\r\n" + host + "X-Slow: 1\r\n";
                for (std::size_t at = 0; at < head.size() && e2e::Clock::now() < deadline; at += 7) {
                    send(fd, head.data() + at, std::min<std::size_t>(7, head.size() - at), MSG_NOSIGNAL);
                    ReadUntilClosed(fd, received, Millis(30));
                }
                break;
            }
            case 2: {  // random bytes
                std::string bytes(1 + pick(3000), '\0');
                for (char& c : bytes) c = static_cast<char>(random());
                send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                ReadUntilClosed(fd, received, Millis(100));
                break;
            }
            case 3:  // a stream reset in the middle
                send(fd, events.data(), events.size(), MSG_NOSIGNAL);
                ReadUntilClosed(fd, received, Millis(50 + pick(300)));
                ResetClose(fd);
                fd = -1;
                break;
            case 4:  // a stream read slowly, a little at a time
                send(fd, events.data(), events.size(), MSG_NOSIGNAL);
                for (int sip = 0; sip < 5; ++sip) {
                    char little[64];
                    std::this_thread::sleep_for(Millis(100));
                    recv(fd, little, sizeof little, MSG_DONTWAIT);
                }
                break;
            case 5: {  // framing read two ways, and a request smuggled behind it
                const char* ambiguous[] = {"Host: evil.example\r\n\r\n", "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
                                           "Transfer-Encoding: xchunked\r\n\r\n", "X-Fold: a\r\n b\r\n\r\n"};
                std::string bytes = "POST /api/tuners/a/tune HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" +
                                    ambiguous[pick(4)] + "POST /api/tuners/a/tune HTTP/1.1\r\n" + host +
                                    "Content-Type: application/json\r\nContent-Length: 45\r\n\r\n" + TuneBody;
                send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                ReadUntilClosed(fd, received, Millis(200));
                break;
            }
            case 6: {  // commands from another site's page
                std::string bytes = pick(2) ? "GET /api/tuners/a/iqrange HTTP/1.1\r\n" + host + "\r\n"
                                            : "POST /api/tuners/a/tune HTTP/1.1\r\n" + host +
                                                  "Content-Type: application/json\r\nSec-Fetch-Site: cross-site\r\n"
                                                  "Content-Length: 45\r\n\r\n" + TuneBody;
                send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                ReadUntilClosed(fd, received, Millis(200));
                break;
            }
            case 7:  // one byte into a stream, then held open
                send(fd, events.data(), events.size(), MSG_NOSIGNAL);
                send(fd, "x", 1, MSG_NOSIGNAL);
                held.push_back(fd);
                fd = -1;
                break;
            default: {  // many requests in one send, never read, then a reset
                std::string bytes;
                for (int r = 0; r < 50; ++r) bytes += "GET /metrics HTTP/1.1\r\n" + host + "\r\n";
                send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                ResetClose(fd);
                fd = -1;
                break;
            }
        }
        if (fd >= 0) close(fd);
        if (held.size() > 40) {
            close(held.front());
            held.erase(held.begin());
        }
    }
    for (int fd : held) close(fd);
}

double Percentile(std::vector<double> values, double part) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(part * values.size()))];
}

// /metrics answered again and again until `stop`; the time each took, in ms, and the unanswered.
std::vector<double> ProbeMetrics(const std::atomic<bool>& stop, int& unanswered, int most) {
    std::vector<double> took;
    while (!stop && static_cast<int>(took.size()) < most) {
        auto started = e2e::Clock::now();
        if (Get("/metrics").status != 200) ++unanswered;
        took.push_back(std::chrono::duration<double, std::milli>(e2e::Clock::now() - started).count());
        std::this_thread::sleep_for(Millis(20));
    }
    return took;
}

}  // namespace

// A crowd of hostile clients, each a random mix of the misdeeds above, for
// a bounded time and count. Throughout, a legitimate viewer gets every poll
// of both tuners, /metrics is answered (its times compared with the same
// run's quiet ones and printed beside the goal of 50 ms), and no command
// reaches a server.
TEST_F(WebTest, AHostileCrowdDelaysNeitherALegitimateViewerNorTheMetrics) {
    if (!RaiseDescriptorLimit(4500)) GTEST_SKIP() << "SKIPPING: too few file descriptors allowed";
    START_SERVERS("", "");
    StartGateway({"--control"}, 200);
    ASSERT_TRUE(WaitForState("a", "connected"));
    ASSERT_TRUE(WaitForState("b", "connected"));
    const char* given = std::getenv("QUILLON_TEST_SEED");
    unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                     : static_cast<unsigned>(e2e::Clock::now().time_since_epoch().count());
    std::printf("hostile crowd: seed %u (QUILLON_TEST_SEED=%u repeats it)\n", seed, seed);
    int unanswered = 0;
    std::atomic<bool> quiet{false};
    std::vector<double> alone = ProbeMetrics(quiet, unanswered, 50);

    EventReader viewer;
    ASSERT_TRUE(viewer.WaitFor("tuner", [](const json&) { return true; }));
    auto polls = [] { return Metric("quillon_polls_total{tuner=\"a\"}") + Metric("quillon_polls_total{tuner=\"b\"}"); };
    double pollsBefore = polls();
    std::size_t seenBefore = viewer.Count("tuner");

    auto deadline = e2e::Clock::now() + Millis(15000);
    std::vector<std::thread> crowd;
    for (int i = 0; i < 6; ++i)
        crowd.emplace_back(Misbehave, "127.0.0." + std::to_string(40 + i), seed + i, 150, deadline);
    std::atomic<bool> done{false};
    std::vector<double> crowded;
    std::thread probe([&] { crowded = ProbeMetrics(done, unanswered, 100000); });
    for (std::thread& hostile : crowd) hostile.join();
    done = true;
    probe.join();

    // Every poll of both tuners during the crowd reached the viewer (those at the edges aside).
    double polled = polls() - pollsBefore;
    EXPECT_TRUE(WaitUntil([&] { return viewer.Count("tuner") - seenBefore >= polled - 4; }))
        << viewer.Count("tuner") - seenBefore << " tuner events for " << polled << " polls";
    EXPECT_EQ(0, unanswered);
    EXPECT_TRUE(Server(0).CallsNamed("SetChannel2").empty());
    EXPECT_TRUE(Server(0).CallsNamed("IQScan2Range").empty());
    double p99Alone = Percentile(alone, 0.99), p99Crowded = Percentile(crowded, 0.99);
    std::printf("hostile crowd: /metrics p99 %.2f ms alone, %.2f ms in the crowd (%zu asked; the goal is 50 ms)\n",
                p99Alone, p99Crowded, crowded.size());
    EXPECT_LE(p99Crowded, std::max(50.0, 10 * p99Alone));
    // The gateway is still whole: a new viewer is served.
    EventReader newcomer;
    EXPECT_TRUE(newcomer.WaitFor("tuner", [](const json&) { return true; }));
}
