// quillon-web itself: the tuners, the event stream and the HTTP side with
// the page, the JSON API and /metrics.
#ifndef QUILLON_WEB_GATEWAY_H
#define QUILLON_WEB_GATEWAY_H

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "web/Events.h"
#include "web/Fanout.h"
#include "web/HttpServer.h"
#include "web/Metrics.h"
#include "web/Options.h"
#include "web/ServerConnection.h"

namespace qw {

class LineStream;

class Gateway {
  public:
    // `token` is empty when control requests need none.
    Gateway(const Options& options, const std::string& token, const Timing& timing);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Where every part of the gateway runs but the writes of the event streams.
    asio::io_context& Loop() { return loop_; }
    // Binds the listening address; false with the reason.
    bool Bind(std::string& error);
    // The address bound (after Bind).
    asio::ip::tcp::endpoint Bound() const { return server_.Bound(); }
    // Starts the tuners and serves until Stop().
    void Serve();
    // From any thread: the tuners' connections close at once (a sweep under
    // way ends), the streams end cleanly, then the loop.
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
    bool MayRead(ServerConnection& tuner, LineStream& stream);
    // Ends a command: releases the claim on the tuner and sends the answer
    // (none when the command streamed its own) in one step.
    using Done = std::function<void(std::optional<Response> answer)>;
    void StartCapture(ServerConnection& tuner, const ConnectionPtr& connection, long frequency, long count, long points,
                      const Done& done);
    // Claims the tuner (or refuses), then starts `command`, which calls `done` once when it is over.
    void Command(ServerConnection& tuner, Activity activity, const ConnectionPtr& connection,
                 const std::function<void(const Done& done)>& command);
    // The last tunes kept in the state folder, if one was given: read once at start, written at each change.
    void LoadTunes();
    void KeepTune(const std::string& name, const LastTune& tune);
    std::string StateFile() const;
    ServerConnection* Find(const std::string& name);
    void Announce(std::size_t index, const TunerStatus& status);
    void Post(std::function<void()> work);
    void Publish(const std::string& name, const std::string& json);
    void KeepStreamsAlive();

    Options options_;
    std::string token_;
    std::vector<std::string> allowedHosts_;
    asio::io_context loop_;
    Fanout fanout_;
    HttpServer server_;
    asio::steady_timer keepAlive_, stopDeadline_;
    uint64_t publishedAtLastBeat_ = 0;
    std::vector<std::unique_ptr<ServerConnection>> tuners_;
    // Each tuner's last event, on the loop: the first thing a new viewer reads.
    std::vector<SharedText> lastTunerEvents_;
    std::map<std::string, std::string> loggedStates_;
    std::map<std::string, LastTune> lastTunes_;
    MetricsPage metrics_;
};

}  // namespace qw

#endif
