// Drives the real quillon-web against two real quillon servers on the
// simulated tuner. Each server runs in a network namespace of its own,
// joined to the test's namespace by a veth pair; the gateway runs in the
// test's namespace and listens on its loopback.
#ifndef QUILLON_TESTS_WEB_WEBHARNESS_H
#define QUILLON_TESTS_WEB_WEBHARNESS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Harness.h"
#include "PrivateNetwork.h"

namespace webtest {

using e2e::Millis;
using nlohmann::json;

constexpr int GatewayPort = 8080;

struct HttpReply {
    int status = 0;  // 0: no reply at all
    std::string body;
    std::string contentType;
    json Json() const { return json::parse(body, nullptr, false); }
};

using Headers = std::multimap<std::string, std::string>;

HttpReply Get(const std::string& path, int port = GatewayPort);
HttpReply Post(const std::string& path, const std::string& body, const Headers& headers = {},
               const std::string& contentType = "application/json", int port = GatewayPort);

// A query parameter's value with every byte but the unreserved ones escaped.
std::string QueryEncoded(const std::string& text);

// A raw TCP connection to host:port, or -1; with a receive buffer of that
// size, where one is given. (Set before the connect, as the window's scale
// is agreed then: a buffer shrunk afterwards drops what the peer was
// allowed to send, and the peer's retransmits back off for many seconds.)
int ConnectTo(const std::string& host, int port, int receiveBuffer = 0);
// Sends `bytes` on a new connection and reads until the peer closes or the time is up.
std::string RawExchange(const std::string& bytes, Millis timeout = Millis(3000), int port = GatewayPort);

// Polls `done` every 50 ms until it holds or the time is up.
bool WaitUntil(const std::function<bool()>& done, Millis timeout = Millis(10000));

// How a viewer reads its stream: at most `bytes` a receive, a pause after
// each, and nothing more once `stopAfter` bytes have come; a receive buffer
// of `receiveBuffer` bytes (0: the system's).
struct ReadPace {
    std::size_t bytes = 16384;
    Millis pause{0};
    std::size_t stopAfter = SIZE_MAX;
    int receiveBuffer = 0;
};

// An event stream read on a thread of its own, its events kept in order.
class EventReader {
  public:
    explicit EventReader(int port = GatewayPort, ReadPace pace = {});
    ~EventReader();
    struct Event {
        std::string name;
        json data;
    };
    std::vector<Event> Events();
    std::size_t Count(const std::string& name);
    // Waits until an event of that name satisfies `match`.
    bool WaitFor(const std::string& name, const std::function<bool(const json&)>& match,
                 Millis timeout = Millis(10000));

  private:
    void Read(int port);
    ReadPace pace_;
    std::thread thread_;
    std::mutex lock_;
    std::vector<Event> events_;
    std::atomic<bool> stopping_{false};
    int socket_ = -1;
};

// A TCP proxy on the test's loopback that forwards one connection at a time
// to host:port, and that can stall the server's side: while stalled it
// reads nothing from the server, so that the server's sends back up as on
// a slow link. A close on either side closes both.
class StallingProxy {
  public:
    static constexpr int Port = 2424;
    StallingProxy(const std::string& host, int port);
    ~StallingProxy();
    StallingProxy(const StallingProxy&) = delete;
    StallingProxy& operator=(const StallingProxy&) = delete;
    bool Listening() const { return listener_ >= 0; }
    void Stall(bool stalled) { stalled_ = stalled; }
    // Bytes forwarded from the server so far.
    std::size_t FromServer() const { return fromServer_; }

  private:
    void Serve();
    void Forward(int client);
    std::string host_;
    int port_;
    int listener_ = -1;
    std::atomic<bool> stalled_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> fromServer_{0};
    std::thread thread_;
};

class WebTest : public ::testing::Test {
  protected:
    // Server "a" (full reports, device 0) in 10.77.1.0/24 and "b" (short
    // reports, device 1, started for 490 MHz, 8 MHz) in 10.77.2.0/24.
    void StartServers(const std::string& scenarioA = "", const std::string& scenarioB = "");
    void StartServer(int which, const std::string& scenario);
    // `labels`: what follows each server's address on --server (",site=north"), if anything.
    void StartGateway(const std::vector<std::string>& extra = {"--control"}, int intervalMs = 200,
                      const std::vector<std::string>& names = {"a", "b"},
                      const std::vector<std::string>& labels = {"", ""});
    void StopServer(int which);
    json Tuner(const std::string& name);
    // Waits until the tuner's state is `state`.
    bool WaitForState(const std::string& name, const std::string& state, Millis timeout = Millis(10000));
    std::string Address(int which) const { return networks_[which]->InsideAddress(); }
    e2e::QuillonProcess& Server(int which) { return *servers_[which]; }
    void TearDown() override;

    std::unique_ptr<e2e::ToolProcess> gateway_;

  private:
    std::unique_ptr<LinkedNetwork> networks_[2];
    std::unique_ptr<e2e::QuillonProcess> servers_[2];
    std::string scenarios_[2];
};

// The quillon-web binary under test.
std::string GatewayBinary();

// The value of one sample of a /metrics text ("quillon_up{tuner=\"a\"}"), or -1 when absent.
double MetricValue(const std::string& metrics, const std::string& sample);
// The same, fetched from the gateway.
double Metric(const std::string& sample);

// Starts the two servers; ends the test when that is impossible (skipped) or failed.
#define START_SERVERS(a, b)                \
    StartServers(a, b);                    \
    if (IsSkipped() || HasFatalFailure()) return

}  // namespace webtest

#endif
