#include "web/Gateway.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <optional>

#include <boost/asio/post.hpp>

#include "client/Mer.h"
#include "web/Json.h"
#include "web/Limits.h"
#include "web/Metrics.h"
#include "web/RequestRules.h"
#include "web/Token.h"
#include "web/page/Assets.h"

namespace qw {

using nlohmann::json;

namespace {

void Log(const std::string& line) {
    std::fputs(("quillon-web: " + line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

Response Reply(int status, const std::string& body, const std::string& contentType) {
    Response response(static_cast<http::status>(status), 11);
    response.set(http::field::content_type, contentType);
    response.body() = body;
    return response;
}

Response JsonReply(int status, const json& body) { return Reply(status, Dumped(body) + "\n", "application/json"); }

Response Refused(int status, const std::string& message) { return JsonReply(status, ErrorJson(message)); }

const SharedText StreamStart = std::make_shared<const std::string>("retry: 2000\n\n");
const SharedText StillHere = std::make_shared<const std::string>(": still here\n\n");

// A member without a value to take when it is left out.
constexpr long Required = std::numeric_limits<long>::min();

// The body's members as whole numbers, exactly these and no others; each
// member's second is the value when it is left out, or Required.
bool ReadNumbers(const std::string& body, const std::vector<std::pair<const char*, long>>& members,
                 std::vector<long>& values, std::string& error) {
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        error = "the body must be a JSON object such as {\"" + std::string(members[0].first) + "\": 0, ...}";
        return false;
    }
    for (auto item = parsed.begin(); item != parsed.end(); ++item) {
        bool known = false;
        for (const auto& member : members) known = known || item.key() == member.first;
        if (!known) {
            error = "unknown member \"" + item.key() + "\"";
            return false;
        }
    }
    values.clear();
    for (const auto& member : members) {
        auto found = parsed.find(member.first);
        if (found == parsed.end() && member.second != Required) {
            values.push_back(member.second);
            continue;
        }
        if (found == parsed.end() || !found->is_number_integer()) {
            error = std::string(member.first) + " must be given as a whole number";
            return false;
        }
        // Far beyond every field, and within a long on every platform.
        long long value = found->is_number_unsigned() && found->get<unsigned long long>() > 1000000000ULL
                              ? 1000000001LL
                              : found->get<long long>();
        if (value > 1000000000LL || value < -1000000000LL) {
            error = std::string(member.first) + " " + found->dump() + " is far out of range";
            return false;
        }
        values.push_back(static_cast<long>(value));
    }
    return true;
}

// How far the requester of a command's lines is behind; the command's
// thread waits for it, for a while.
class Flow {
  public:
    // Waits while too much is unsent; false once the requester is gone or has been let go.
    bool Reserve(std::size_t bytes) {
        std::unique_lock<std::mutex> hold(lock_);
        if (!caughtUp_.wait_for(hold, RequesterStallTime, [this] { return gone_ || unsent_ <= RequesterBacklogBytes; }))
            gone_ = true;
        if (gone_) return false;
        unsent_ += bytes;
        return true;
    }
    void Written(std::size_t bytes) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            unsent_ -= std::min(bytes, unsent_);
        }
        caughtUp_.notify_all();
    }
    void Gone() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            gone_ = true;
        }
        caughtUp_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable caughtUp_;
    std::size_t unsent_ = 0;
    bool gone_ = false;
};

// The path of a request target, without its query.
std::string PathOf(const Request& request) {
    std::string target(request.target());
    return target.substr(0, target.find('?'));
}

}  // namespace

// The answer to a sweep or a capture, from the command's thread: one JSON
// line a point to its requester while it reads; the command goes on for the
// viewers when it leaves.
class LineStream {
  public:
    LineStream(asio::io_context& loop, const ConnectionPtr& connection)
        : loop_(loop), connection_(connection), flow_(std::make_shared<Flow>()) {
        std::shared_ptr<Flow> flow = flow_;
        asio::post(loop_, [connection, flow] {
            connection->OnWritten([flow](std::size_t bytes) { flow->Written(bytes); });
            connection->OnClosed([flow] { flow->Gone(); });
            connection->BeginStream("application/x-ndjson");
        });
    }

    void Send(const json& line) {
        auto text = std::make_shared<const std::string>(Dumped(line) + "\n");
        ConnectionPtr connection = connection_;
        if (!flow_->Reserve(text->size())) {
            asio::post(loop_, [connection] { connection->Close(); });
            return;
        }
        asio::post(loop_, [connection, text] { connection->Send(text); });
    }

    // The last line: the summary with "done" (and the error) to the requester.
    void Finish(json summary, Refusal refusal, const std::string& error) {
        if (refusal != Refusal::None) summary["error"] = error;
        summary["done"] = refusal == Refusal::None;
        Send(summary);
        ConnectionPtr connection = connection_;
        asio::post(loop_, [connection] { connection->EndStream(); });
    }

  private:
    asio::io_context& loop_;
    ConnectionPtr connection_;
    std::shared_ptr<Flow> flow_;
};

void CommandThreads::Run(std::function<void()> command) {
    std::lock_guard<std::mutex> hold(lock_);
    // The threads of finished commands are joined as new ones start.
    auto finished = std::partition(running_.begin(), running_.end(), [](const Running& r) { return !*r.done; });
    for (auto it = finished; it != running_.end(); ++it) it->thread.join();
    running_.erase(finished, running_.end());
    auto done = std::make_shared<std::atomic<bool>>(false);
    running_.push_back({std::thread([command, done] {
                            command();
                            *done = true;
                        }),
                        done});
}

void CommandThreads::JoinAll() {
    std::vector<Running> all;
    {
        std::lock_guard<std::mutex> hold(lock_);
        all.swap(running_);
    }
    for (Running& running : all) running.thread.join();
}

Gateway::Gateway(const Options& options, const std::string& token, const Timing& timing)
    : options_(options),
      token_(token),
      allowedHosts_(AllowedHosts(options)),
      hub_(static_cast<std::size_t>(options.maxViewers),
           [this](std::function<void()> work) { Post(std::move(work)); }),
      server_(loop_, hub_, [this](Request& request, const ConnectionPtr& connection) { Handle(request, connection); },
              options.maxOtherConnections),
      keepAlive_(loop_),
      stopDeadline_(loop_),
      lastTunerEvents_(options.servers.size()) {
    for (std::size_t i = 0; i < options.servers.size(); ++i)
        tuners_.emplace_back(
            new ServerConnection(options.servers[i], timing,
                                 [this, i](const TunerStatus& status) { Announce(i, status); }));
}

Gateway::~Gateway() {
    for (auto& tuner : tuners_) tuner->Stop();
    commands_.JoinAll();
}

bool Gateway::Bind(std::string& error) { return server_.Bind(options_.listenHost, options_.listenPort, error); }

void Gateway::Serve() {
    for (auto& tuner : tuners_) tuner->Start();
    server_.Start();
    KeepStreamsAlive();
    loop_.run();
    for (auto& tuner : tuners_) tuner->Stop();
    commands_.JoinAll();
}

void Gateway::Stop() {
    Post([this] {
        keepAlive_.cancel();
        server_.Shutdown();
        // The clean ends of the streams may take a moment; a viewer that reads nothing gets no more.
        stopDeadline_.expires_after(StopFlushTime);
        stopDeadline_.async_wait([this](boost::system::error_code) { loop_.stop(); });
    });
}

void Gateway::Post(std::function<void()> work) { asio::post(loop_, std::move(work)); }

void Gateway::Publish(const std::string& name, const std::string& json) {
    SharedText event = FormatEvent(name, json);
    Post([this, event] { hub_.Publish(event); });
}

// A comment line to every stream after a quiet while.
void Gateway::KeepStreamsAlive() {
    keepAlive_.expires_after(KeepAliveEvery);
    keepAlive_.async_wait([this](boost::system::error_code error) {
        if (error) return;
        if (hub_.PublishedEvents() == publishedAtLastBeat_) hub_.Publish(StillHere);
        publishedAtLastBeat_ = hub_.PublishedEvents();
        KeepStreamsAlive();
    });
}

ServerConnection* Gateway::Find(const std::string& name) {
    for (auto& tuner : tuners_)
        if (tuner->Name() == name) return tuner.get();
    return nullptr;
}

void Gateway::Announce(std::size_t index, const TunerStatus& status) {
    // The event is written on the loop from the status as it is then: two
    // changes from two threads (a report, a command's end) may reach the
    // loop in either order, and the later event must not show the older
    // status (a tuner left "busy" for its viewers after it turned idle).
    Post([this, index] {
        SharedText event = FormatEvent("tuner", Dumped(TunerJson(tuners_[index]->Status())));
        lastTunerEvents_[index] = event;
        hub_.Publish(event);
    });
    // The console shows each change of state, not every report.
    std::lock_guard<std::mutex> hold(logLock_);
    std::string& logged = loggedStates_[status.name];
    if (logged == StateName(status.state)) return;
    logged = StateName(status.state);
    Log(status.name + ": " + status.message);
}

void Gateway::Handle(Request& request, const ConnectionPtr& connection) {
    std::string host(request[http::field::host]);
    // Another site's name pointed at this machine (DNS rebinding) would
    // otherwise pass for the gateway's own, for reading as for control.
    if (!IsAllowedHost(host, allowedHosts_))
        return connection->Answer(
            Refused(403, "refused: this gateway answers only to its own names (the loopback names, its listen address "
                         "and those given with --allow-host), not \"" + host + "\""));
    std::string path = PathOf(request);
    const std::string tunersPrefix = "/api/tuners/";
    if (path.compare(0, tunersPrefix.size(), tunersPrefix) == 0) {
        std::string rest = path.substr(tunersPrefix.size());
        std::size_t slash = rest.find('/');
        std::string name = rest.substr(0, slash), action = slash == std::string::npos ? "" : rest.substr(slash + 1);
        if (!name.empty() && action.find('/') == std::string::npos) return HandleTuner(request, name, action, connection);
    }
    if (request.method() == http::verb::post)
        return connection->Answer(Refused(404, "nothing at " + path));
    if (request.method() != http::verb::get) return connection->Answer(Refused(405, "method not allowed"));
    if (path == "/api/tuners") {
        json list = json::array();
        for (auto& tuner : tuners_) list.push_back(TunerJson(tuner->Status()));
        return connection->Answer(
            JsonReply(200, {{"tuners", list}, {"control", options_.control}, {"token_required", !token_.empty()}}));
    }
    if (path == "/api/fields") return connection->Answer(JsonReply(200, FieldsJson()));
    if (path == "/metrics") return Metrics(connection);
    if (path == "/api/events") return Events(connection);
    const Asset* asset = FindAsset(path);
    if (asset == nullptr) return connection->Answer(Refused(404, "nothing at " + path));
    connection->Answer(Reply(200, std::string(asset->body), std::string(asset->contentType)));
}

void Gateway::HandleTuner(Request& request, const std::string& name, const std::string& action,
                          const ConnectionPtr& connection) {
    bool get = request.method() == http::verb::get, post = request.method() == http::verb::post;
    if (get && action.empty()) {
        ServerConnection* tuner = Find(name);
        if (tuner == nullptr) return connection->Answer(Refused(404, "no tuner named \"" + name + "\""));
        return connection->Answer(JsonReply(200, TunerJson(tuner->Status())));
    }
    // Every request that sends a command is a POST, under the rules of ControlTarget.
    bool command = action == "tune" || action == "sweep" || action == "iq" || action == "iqrange";
    if (!command) {
        if (get) return connection->Answer(Refused(404, "nothing at " + PathOf(request)));
        return connection->Answer(Refused(post ? 404 : 405, post ? "nothing at " + PathOf(request) : "method not allowed"));
    }
    if (!post) return connection->Answer(Refused(405, "method not allowed: send " + action + " with POST"));
    ServerConnection* tuner = ControlTarget(request, name, connection);
    if (tuner == nullptr) return;
    if (action == "iqrange") return ReadIqRange(*tuner, connection);
    if (action == "tune") return Tune(*tuner, request, connection);
    if (action == "sweep") return Sweep(*tuner, request, connection);
    Capture(*tuner, request, connection);
}

void Gateway::Metrics(const ConnectionPtr& connection) {
    std::vector<TunerStatus> statuses;
    for (auto& tuner : tuners_) statuses.push_back(tuner->Status());
    // The loop's own figures: no lock, no wait for the fan-out.
    GatewayFigures figures;
    figures.viewers = hub_.ViewerCount();
    figures.droppedEvents = hub_.DroppedEvents();
    figures.droppedViewers = hub_.DroppedViewers();
    connection->Answer(Reply(200, MetricsText(statuses, figures), MetricsContentType));
}

void Gateway::Events(const ConnectionPtr& connection) {
    if (!server_.JoinHub(connection, "text/event-stream"))
        return connection->Answer(
            Refused(503, "too many viewers: this gateway serves at most " + std::to_string(options_.maxViewers) +
                             " event streams at once (--max-viewers)"));
    std::string first = *StreamStart;
    for (std::size_t i = 0; i < tuners_.size(); ++i)
        first += lastTunerEvents_[i] ? *lastTunerEvents_[i] : *FormatEvent("tuner", Dumped(TunerJson(tuners_[i]->Status())));
    connection->Send(std::make_shared<const std::string>(std::move(first)));
}

ServerConnection* Gateway::ControlTarget(const Request& request, const std::string& name,
                                         const ConnectionPtr& connection) {
    ServerConnection* tuner = Find(name);
    std::string origin(request[http::field::origin]);
    std::string host(request[http::field::host]);
    if (tuner == nullptr) {
        connection->Answer(Refused(404, "no tuner named \"" + name + "\""));
    } else if (!options_.control) {
        connection->Answer(Refused(403, "read-only gateway: start it with --control"));
    } else if (!token_.empty() && !SameToken(std::string(request[TokenHeader]), token_)) {
        connection->Answer(Refused(401, std::string("this gateway takes control requests only with its token in the ") +
                                            TokenHeader + " header"));
    } else if (!IsJsonMediaType(std::string(request[http::field::content_type]))) {
        // A form of another site cannot send this type without asking first.
        connection->Answer(Refused(415, "send the body as JSON, with Content-Type: application/json"));
    } else if (IsCrossSite(std::string(request["Sec-Fetch-Site"]))) {
        connection->Answer(Refused(403, "refused: the request comes from a page of another site (Sec-Fetch-Site: cross-site)"));
    } else if (!origin.empty() && origin != "http://" + host) {
        connection->Answer(Refused(403, "refused: the request comes from a page of another site (" + origin + ")"));
    } else {
        return tuner;
    }
    return nullptr;
}

void Gateway::Command(ServerConnection& tuner, Activity activity, const ConnectionPtr& connection,
                      std::function<std::optional<Response>()> command) {
    std::string error;
    Refusal refusal = tuner.Claim(activity, error);
    if (refusal != Refusal::None) return connection->Answer(Refused(static_cast<int>(refusal), error));
    commands_.Run([this, &tuner, connection, command] {
        std::optional<Response> answer = command();
        if (!answer) return tuner.Release();
        // Released and answered in one piece of work on the loop, so that a
        // request pipelined behind this one finds the tuner free.
        auto held = std::make_shared<Response>(std::move(*answer));
        Post([&tuner, connection, held] {
            tuner.Release();
            connection->Answer(std::move(*held));
        });
    });
}

void Gateway::Tune(ServerConnection& tuner, const Request& request, const ConnectionPtr& connection) {
    std::vector<long> v;
    std::string command, error;
    if (!ReadNumbers(request.body(), {{"frequency_khz", Required}, {"bandwidth_mhz", Required}}, v, error) ||
        !qc::FormatTune(v[0], v[1], command, error))
        return connection->Answer(Refused(400, error + "; nothing was sent"));
    Command(tuner, Activity::Tune, connection, [&tuner, v]() -> std::optional<Response> {
        std::string error;
        Refusal refusal = tuner.Tune(v[0], v[1], error);
        if (refusal != Refusal::None) return Refused(static_cast<int>(refusal), error);
        return JsonReply(200, {{"ok", true}, {"tunes", tuner.Status().tunes}});
    });
}

void Gateway::ReadIqRange(ServerConnection& tuner, const ConnectionPtr& connection) {
    Command(tuner, Activity::Iq, connection, [&tuner]() -> std::optional<Response> {
        std::string error;
        qc::IqRange range;
        Refusal refusal = tuner.ReadIqRange(range, error);
        if (refusal != Refusal::None) return Refused(static_cast<int>(refusal), error);
        return JsonReply(200, {{"low", range.low}, {"high", range.high}});
    });
}

void Gateway::Sweep(ServerConnection& tuner, const Request& request, const ConnectionPtr& connection) {
    std::vector<long> v;
    std::string command, error;
    if (!ReadNumbers(request.body(),
                     {{"start_khz", Required}, {"end_khz", Required}, {"step_khz", Required}, {"bandwidth_mhz", Required}},
                     v, error) ||
        !qc::FormatSweep(v[0], v[1], v[2], v[3], command, error))
        return connection->Answer(Refused(400, error + "; nothing was sent"));
    long total = qc::SweepPointCount(v[0], v[1], v[2]);
    if (total > options_.maxSweepPoints)
        return connection->Answer(
            Refused(400, "a sweep of " + std::to_string(total) + " points is more than this gateway allows (" +
                             std::to_string(options_.maxSweepPoints) + ", --max-sweep-points); nothing was sent"));
    Command(tuner, Activity::Sweep, connection, [this, &tuner, connection, command, total]() -> std::optional<Response> {
        const std::string& name = tuner.Name();
        LineStream stream(loop_, connection);
        long index = 0;
        std::string error;
        Refusal refusal = tuner.Sweep(
            command,
            [&](const qc::SweepPoint& point) {
                stream.Send({{"frequency_mhz", point.frequencyMhz}, {"level_dbuv", point.level}});
                Publish("sweep", Dumped({{"tuner", name},
                                         {"frequency_mhz", point.frequencyMhz},
                                         {"level_dbuv", point.level},
                                         {"index", index},
                                         {"total", total}}));
                ++index;
            },
            error);
        json summary = {{"points", index}};
        stream.Finish(summary, refusal, error);
        if (refusal != Refusal::None) summary["error"] = error;
        summary["tuner"] = name;
        Publish("sweep_done", Dumped(summary));
        return std::nullopt;
    });
}

void Gateway::Capture(ServerConnection& tuner, const Request& request, const ConnectionPtr& connection) {
    std::vector<long> v;
    std::string command, error;
    if (!ReadNumbers(request.body(), {{"frequency", Required}, {"count", Required}, {"points", 4}}, v, error) ||
        !qc::FormatIqScan(v[0], v[1], command, error))
        return connection->Answer(Refused(400, error + "; nothing was sent"));
    if (!qc::IsKnownConstellation(v[2]))
        return connection->Answer(
            Refused(400, "points must be 4, 16, 64 or 256 (the constellation of the MER estimate)"));
    long frequency = v[0], count = v[1], points = v[2];
    Command(tuner, Activity::Iq, connection,
            [this, &tuner, connection, frequency, count, points]() -> std::optional<Response> {
        // The server answers a frequency outside its range with silence; say so at once instead.
        std::string error;
        qc::IqRange range;
        Refusal refusal = tuner.ReadIqRange(range, error);
        if (refusal == Refusal::None && (frequency <= range.low || frequency >= range.high))
            error = "IQ frequency " + std::to_string(frequency) + " lies outside the tuner's IQ range: it must lie between " +
                    std::to_string(range.low) + " and " + std::to_string(range.high) + "; nothing was sent";
        if (refusal != Refusal::None || !error.empty())
            return Refused(refusal != Refusal::None ? static_cast<int>(refusal) : 400, error);
        const std::string& name = tuner.Name();
        LineStream stream(loop_, connection);
        std::vector<qc::IqPoint> samples;
        refusal = tuner.Capture(
            frequency, count,
            [&](const qc::IqPoint& sample) {
                stream.Send({{"i", sample.first}, {"q", sample.second}});
                Publish("iq", Dumped({{"tuner", name},
                                      {"i", sample.first},
                                      {"q", sample.second},
                                      {"index", samples.size()},
                                      {"total", count}}));
                samples.push_back(sample);
            },
            error);
        double mer = 0;
        bool estimated = qc::EstimateMer(samples, points, mer) && std::isfinite(mer);
        json summary = {{"samples", samples.size()},
                        {"mer_db", estimated ? json(std::round(mer * 100) / 100) : json(nullptr)}};
        stream.Finish(summary, refusal, error);
        if (refusal != Refusal::None) summary["error"] = error;
        summary["tuner"] = name;
        Publish("iq_done", Dumped(summary));
        return std::nullopt;
    });
}

}  // namespace qw
