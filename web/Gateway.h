// quillon-web itself: the tuners, the event stream and the HTTP side with
// the page, the JSON API and /metrics.
#ifndef QUILLON_WEB_GATEWAY_H
#define QUILLON_WEB_GATEWAY_H

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "web/Events.h"
#include "web/HttpServer.h"
#include "web/Options.h"
#include "web/ServerConnection.h"

namespace qw {

// The commands run on threads of their own, one at most per tuner (each
// holds its tuner's claim): the loop never waits for a server.
class CommandThreads {
  public:
    ~CommandThreads() { JoinAll(); }
    void Run(std::function<void()> command);
    void JoinAll();

  private:
    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex lock_;
    std::vector<Running> running_;
};

class Gateway {
  public:
    // `token` is empty when control requests need none.
    Gateway(const Options& options, const std::string& token, const Timing& timing);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Binds the listening address; false with the reason.
    bool Bind(std::string& error);
    // The address bound (after Bind).
    asio::ip::tcp::endpoint Bound() const { return server_.Bound(); }
    // Starts the tuners and serves until Stop().
    void Serve();
    // From any thread.
    void Stop();

  private:
    void Handle(Request& request, const ConnectionPtr& connection);
    void HandleTuner(Request& request, const std::string& name, const std::string& action,
                     const ConnectionPtr& connection);
    void Metrics(const ConnectionPtr& connection);
    void Events(const ConnectionPtr& connection);
    // The tuner that a command names, or nullptr once the request is refused.
    ServerConnection* ControlTarget(const Request& request, const std::string& name, const ConnectionPtr& connection);
    void Tune(ServerConnection& tuner, const Request& request, const ConnectionPtr& connection);
    void ReadIqRange(ServerConnection& tuner, const ConnectionPtr& connection);
    void Sweep(ServerConnection& tuner, const Request& request, const ConnectionPtr& connection);
    void Capture(ServerConnection& tuner, const Request& request, const ConnectionPtr& connection);
    // Claims the tuner on the loop (or refuses), then runs `command` on a
    // thread of its own with the claim held; the answer it gives, if any
    // (none when it streamed one), goes out as the claim is released.
    void Command(ServerConnection& tuner, Activity activity, const ConnectionPtr& connection,
                 std::function<std::optional<Response>()> command);
    ServerConnection* Find(const std::string& name);
    void Announce(std::size_t index, const TunerStatus& status);
    // From any thread: the work done on the loop.
    void Post(std::function<void()> work);
    void Publish(const std::string& name, const std::string& json);
    void KeepStreamsAlive();

    Options options_;
    std::string token_;
    std::vector<std::string> allowedHosts_;
    asio::io_context loop_;
    Hub hub_;
    HttpServer server_;
    asio::steady_timer keepAlive_, stopDeadline_;
    uint64_t publishedAtLastBeat_ = 0;
    std::vector<std::unique_ptr<ServerConnection>> tuners_;
    // Each tuner's last event, on the loop: the first thing a new viewer reads.
    std::vector<SharedText> lastTunerEvents_;
    CommandThreads commands_;
    std::mutex logLock_;
    std::map<std::string, std::string> loggedStates_;
};

}  // namespace qw

#endif
