/*
 * Drives the gateway from outside as its clients and servers would, so that tests can check it
 * over real sockets. The fixture starts two quillon processes, each in a linked network of its
 * own, then a gateway pointed at both, and takes them down in reverse. Requests are blocking and
 * use a connection each, while the event reader and the proxy each run a thread that the
 * destructor stops and joins. Most waiting in the tests goes through one polling loop, which asks
 * a condition again until it holds or time runs out.
 */
#include "WebHarness.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#ifndef QUILLON_WEB_BINARY
#error "QUILLON_WEB_BINARY must name the gateway under test"
#endif

namespace webtest {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// One request on a connection of its own, its whole answer read.
HttpReply Exchange(http::verb method, const std::string& path, const std::string& body, const Headers& headers,
                   const std::string& contentType, int port) {
    // Any failure returns `reply` as constructed: its fields are filled only after the whole
    // answer was read, so a caller does not see half an answer.
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    beast::error_code error;
    stream.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, error);
    HttpReply reply;
    if (error) return reply;
    // The blocking calls below keep no deadline of their own.
    timeval patience{15, 0};
    setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    http::request<http::string_body> request(method, path, 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (method == http::verb::post) {
        request.set(http::field::content_type, contentType);
        request.body() = body;
        // Derives Content-Length from the body, so the body must be in place first.
        request.prepare_payload();
    }
    // Set last and by replacement, so a caller's header overrides the Host or Content-Type given
    // above.
    for (const auto& header : headers) request.set(header.first, header.second);
    http::write(stream, request, error);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // The parser caps body size by default, and an answer beyond the cap would end as an error and
    // an empty reply.
    parser.body_limit(boost::none);
    if (!error) http::read(stream, buffer, parser, error);
    if (error) return reply;
    reply.status = parser.get().result_int();
    reply.body = parser.get().body();
    reply.contentType = std::string(parser.get()[http::field::content_type]);
    return reply;
}

// Takes one whole chunk of a chunked body off the front of `pending`.
bool TakeChunk(std::string& pending, std::string& chunk, bool& last) {
    // For "5\r\nhello\r\n" lineEnd is 1 and size 5, so all 1 + 2 + 5 + 2 = 10 bytes must be there.
    // Until then `pending` stays untouched and the caller tries again after more input. The
    // closing "0\r\n\r\n" gives an empty chunk and sets `last`.
    std::size_t lineEnd = pending.find("\r\n");
    if (lineEnd == std::string::npos) return false;
    std::size_t size = std::strtoul(pending.substr(0, lineEnd).c_str(), nullptr, 16);
    if (pending.size() < lineEnd + 2 + size + 2) return false;
    chunk = pending.substr(lineEnd + 2, size);
    pending.erase(0, lineEnd + 2 + size + 2);
    last = size == 0;
    return true;
}

}  // namespace

std::string GatewayBinary() { return e2e::ProgramUnderTest(QUILLON_WEB_BINARY); }

// Finds the first line that starts with the sample and a space. The space keeps "polls" from
// matching "polls_total 3". A sample with labels must be given with them, exactly as printed; no
// matching line gives -1.
double MetricValue(const std::string& metrics, const std::string& sample) {
    std::istringstream lines(metrics);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, sample.size() + 1, sample + " ") == 0) return std::stod(line.substr(sample.size() + 1));
    return -1;
}

double Metric(const std::string& sample) { return MetricValue(Get("/metrics").body, sample); }

HttpReply Get(const std::string& path, int port) { return Exchange(http::verb::get, path, "", {}, "", port); }

HttpReply Post(const std::string& path, const std::string& body, const Headers& headers,
               const std::string& contentType, int port) {
    return Exchange(http::verb::post, path, body, headers, contentType, port);
}

// Works byte by byte on unsigned values: "a b" becomes "a%20b", and a UTF-8 byte 0xC3 becomes
// "%C3". As a signed char it would be negative and print as more than two digits.
std::string QueryEncoded(const std::string& text) {
    std::string encoded;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded += static_cast<char>(c);
            continue;
        }
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02X", c);
        encoded += escape;
    }
    return encoded;
}

// The caller owns the returned descriptor; -1 means no connection. The host must be a dotted IPv4
// address, as names are not looked up. The receive buffer is set before connect() because TCP
// settles its window scaling during the handshake.
int ConnectTo(const std::string& host, int port, int receiveBuffer) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return fd;
    }
    if (fd >= 0) close(fd);
    return -1;
}

// Returns whatever arrived until the peer closed or the timeout passed, so a connection the peer
// keeps open costs the full timeout. An empty result can also mean that the connection or the send
// failed.
std::string RawExchange(const std::string& bytes, Millis timeout, int port) {
    int fd = ConnectTo("127.0.0.1", port);
    if (fd < 0) return "";
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
        close(fd);
        return "";
    }
    std::string received;
    auto deadline = e2e::Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - e2e::Clock::now()).count();
        pollfd entry{fd, POLLIN, 0};
        // The time left is checked first because poll() takes a negative timeout as waiting
        // without end.
        if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) <= 0) break;
        char buffer[4096];
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return received;
}

// The condition is asked before the clock, so it runs at least once even with a zero timeout. The
// time a slow condition takes is not cut short.
bool WaitUntil(const std::function<bool()>& done, Millis timeout) {
    auto deadline = e2e::Clock::now() + timeout;
    while (!done()) {
        if (e2e::Clock::now() > deadline) return false;
        std::this_thread::sleep_for(Millis(50));
    }
    return true;
}

// Connects on the caller's thread, so the pace's receive buffer is in force from the start. If
// that fails, the thread ends at once and no events appear.
EventReader::EventReader(int port, ReadPace pace) : pace_(pace) {
    socket_ = ConnectTo("127.0.0.1", port, pace_.receiveBuffer);
    thread_ = std::thread([this, port] { Read(port); });
}

// The shutdown wakes a recv() that is blocked in the thread. The descriptor is closed only after
// the join, since its number could otherwise be reused while the thread still reads from it.
EventReader::~EventReader() {
    stopping_ = true;
    if (socket_ >= 0) shutdown(socket_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (socket_ >= 0) close(socket_);
}

void EventReader::Read(int port) {
    if (socket_ < 0) return;
    std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    send(socket_, request.data(), request.size(), MSG_NOSIGNAL);
    std::string pending, text;
    bool headed = false, last = false;
    std::size_t received = 0;
    while (!stopping_ && !last) {
        // Counts raw bytes, response header included. The socket stays open but undrained, so the
        // gateway's data backs up.
        if (received >= pace_.stopAfter) {
            // A viewer that reads no more, until the test ends.
            std::this_thread::sleep_for(Millis(10));
            continue;
        }
        char buffer[16384];
        ssize_t got = recv(socket_, buffer, std::min(sizeof buffer, pace_.bytes), 0);
        if (got <= 0) return;
        received += static_cast<std::size_t>(got);
        if (pace_.pause.count() > 0) std::this_thread::sleep_for(pace_.pause);
        pending.append(buffer, static_cast<std::size_t>(got));
        if (!headed) {
            std::size_t end = pending.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            pending.erase(0, end + 4);
            headed = true;
        }
        std::string chunk;
        while (TakeChunk(pending, chunk, last)) text += chunk;
        // One pass over what arrived: a chunk may hold thousands of events.
        std::size_t start = 0;
        // A blank line ends an event. The block keeps the first of the two newlines, so that each
        // of its lines ends in one and the inner find() succeeds.
        for (std::size_t end; (end = text.find("\n\n", start)) != std::string::npos;) {
            std::string block = text.substr(start, end + 1 - start);
            start = end + 2;
            Event event;
            std::string data;
            for (std::size_t at = 0, next; at < block.size(); at = next + 1) {
                next = block.find('\n', at);
                std::string line = block.substr(at, next - at);
                if (line.compare(0, 7, "event: ") == 0) event.name = line.substr(7);
                if (line.compare(0, 6, "data: ") == 0) data = line.substr(6);
            }
            // A block without an event name, such as a comment line, is not recorded.
            if (event.name.empty()) continue;
            // With exceptions off, malformed data yields a discarded value; a throw here would end
            // the whole test process.
            event.data = json::parse(data, nullptr, false);
            std::lock_guard<std::mutex> hold(lock_);
            events_.push_back(event);
        }
        // An event cut off at the end stays in `text` until its remaining chunks arrive.
        text.erase(0, start);
    }
}

// Returns a copy, so callers can walk it without the lock while the thread appends.
std::vector<EventReader::Event> EventReader::Events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
}

std::size_t EventReader::Count(const std::string& name) {
    std::size_t count = 0;
    for (const Event& event : Events()) count += event.name == name;
    return count;
}

// Searches from the first event on every try, so one that arrived before this call also matches.
bool EventReader::WaitFor(const std::string& name, const std::function<bool(const json&)>& match, Millis timeout) {
    return WaitUntil(
        [&] {
            for (const Event& event : Events())
                if (event.name == name && match(event.data)) return true;
            return false;
        },
        timeout);
}

StallingProxy::StallingProxy(const std::string& host, int port) : host_(host), port_(port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // The port is fixed, and connections of an earlier proxy may still linger on it in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = e2e::LoopbackAddress(Port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return;
    }
    listener_ = fd;
    thread_ = std::thread([this] { Serve(); });
}

// No wake-up is needed: the poll() calls time out after 50 and 20 ms, and the loops then see
// `stopping_`.
StallingProxy::~StallingProxy() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
}

// Serves one client at a time. A reconnecting client waits in the listen backlog until Forward()
// has returned for the one before.
void StallingProxy::Serve() {
    while (!stopping_) {
        pollfd entry{listener_, POLLIN, 0};
        if (poll(&entry, 1, 50) <= 0) continue;
        int client = accept(listener_, nullptr, nullptr);
        if (client >= 0) Forward(client);
    }
}

void StallingProxy::Forward(int client) {
    // A small buffer, so that a stall backs up to the server quickly.
    int server = ConnectTo(host_, port_, 8192);
    if (server < 0) {
        close(client);
        return;
    }
    while (!stopping_) {
        // During a stall the server's side is not polled for input, so its bytes pile up in the
        // sockets, while the client's bytes still pass. The 20 ms timeout makes a change of
        // `stalled_` take effect soon.
        pollfd entries[2] = {{client, POLLIN, 0}, {server, static_cast<short>(stalled_ ? 0 : POLLIN), 0}};
        if (poll(entries, 2, 20) <= 0) continue;
        char buffer[4096];
        int from = (entries[0].revents & (POLLIN | POLLHUP | POLLERR)) ? client : server;
        if (from == server && !(entries[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = recv(from, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        int to = from == client ? server : client;
        // This send blocks when the client stops reading, and the proxy then reads nothing more
        // from the server, so back pressure passes through.
        if (send(to, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) break;
        if (from == server) fromServer_ += static_cast<std::size_t>(got);
    }
    close(client);
    close(server);
}

void WebTest::StartServers(const std::string& scenarioA, const std::string& scenarioB) {
    // Both networks must be ready before a server starts, as each server runs inside one. A
    // machine that cannot provide them skips the test.
    for (int which = 0; which < 2; ++which) {
        networks_[which].reset(new LinkedNetwork(which + 1));
        std::string why;
        if (!networks_[which]->Ready(why)) GTEST_SKIP() << "SKIPPING: no linked network namespace: " << why;
    }
    StartServer(0, scenarioA);
    StartServer(1, scenarioB);
}

// The new process is created before reset() destroys the old one, so a running server needs
// StopServer() first. A failed assertion only leaves this method; callers must check
// HasFatalFailure().
void WebTest::StartServer(int which, const std::string& scenario) {
    scenarios_[which] = scenario;
    e2e::ServerOptions options = e2e::WithScenario(scenario);
    options.networkNamespace = networks_[which]->NamespacePath();
    if (which == 1) {
        options.answer = "1\n";
        options.args = {"490", "8"};
    }
    servers_[which].reset(new e2e::QuillonProcess(options));
    ASSERT_TRUE(servers_[which]->WaitForConsole("Device number: ")) << servers_[which]->Console();
}

// SIGKILL gives the server no chance to close down in order. Waiting for the exit lets
// StartServer() follow directly.
void WebTest::StopServer(int which) {
    servers_[which]->Kill(SIGKILL);
    servers_[which]->WaitExit();
}

// `names` and `labels` need two entries each. A label is appended straight to the address, so it
// must bring its own separator.
void WebTest::StartGateway(const std::vector<std::string>& extra, int intervalMs,
                           const std::vector<std::string>& names, const std::vector<std::string>& labels) {
    std::vector<std::string> argv = {GatewayBinary(), "--server", names[0] + "=" + Address(0) + labels[0], "--server",
                                     names[1] + "=" + Address(1) + labels[1],
                                     "--interval", std::to_string(intervalMs)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    gateway_.reset(new e2e::ToolProcess(argv));
    // The message is evaluated only when the wait fails, so Finish() does not touch a gateway that
    // came up.
    ASSERT_TRUE(gateway_->WaitForOutput("serving http://")) << gateway_->Finish(Millis(0)).err;
}

json WebTest::Tuner(const std::string& name) { return Get("/api/tuners/" + name).Json(); }

bool WebTest::WaitForState(const std::string& name, const std::string& state, Millis timeout) {
    return WaitUntil([&] { return Tuner(name).value("state", "") == state; }, timeout);
}

// The gateway goes first, while its servers still run, and must exit with 0 on SIGTERM. Networks
// go last because the servers live in them. A test without a gateway, or a skipped one, passes
// through with null pointers.
void WebTest::TearDown() {
    if (gateway_) {
        gateway_->Signal(SIGTERM);
        e2e::ToolResult result = gateway_->Finish();
        EXPECT_EQ(0, result.status) << result.out << result.err;
        gateway_.reset();
    }
    for (auto& server : servers_) server.reset();
    for (auto& network : networks_) network.reset();
}

}  // namespace webtest
