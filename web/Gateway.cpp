#include "web/Gateway.h"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "client/Mer.h"
#include "web/Json.h"
#include "web/Metrics.h"
#include "web/Token.h"
#include "web/page/Assets.h"

namespace qw {

using nlohmann::json;

namespace {

constexpr std::size_t MaxBodyBytes = 4096;
constexpr std::size_t ViewerQueueEvents = 1024;
// Requests other than event streams: the API, the page, /metrics.
constexpr std::size_t OtherWorkers = 32;
constexpr auto KeepAliveEvery = std::chrono::seconds(15);

void Log(const std::string& line) {
    std::fputs(("quillon-web: " + line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Threads are made as requests need them and end after a while without work,
// so that a thousand event streams cost threads only while they are open.
class GrowingPool : public httplib::TaskQueue {
  public:
    explicit GrowingPool(std::size_t most) : most_(most) {}
    void enqueue(std::function<void()> job) override {
        std::lock_guard<std::mutex> hold(lock_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() > idle_ && threads_ < most_) {
            ++threads_;
            std::thread(&GrowingPool::Work, this).detach();
        }
        work_.notify_one();
    }
    void shutdown() override {
        std::unique_lock<std::mutex> hold(lock_);
        stopping_ = true;
        work_.notify_all();
        ended_.wait(hold, [this] { return threads_ == 0; });
    }

  private:
    void Work() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            ++idle_;
            bool woken = work_.wait_for(hold, std::chrono::seconds(30), [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (!jobs_.empty()) {
                std::function<void()> job = std::move(jobs_.front());
                jobs_.pop_front();
                hold.unlock();
                job();
                hold.lock();
                continue;
            }
            if (stopping_ || !woken) break;
        }
        --threads_;
        ended_.notify_all();
    }
    std::mutex lock_;
    std::condition_variable work_, ended_;
    std::deque<std::function<void()>> jobs_;
    std::size_t most_, threads_ = 0, idle_ = 0;
    bool stopping_ = false;
};

}  // namespace

// The library listens with a backlog of 5: a thousand viewers who come at
// once would wait for SYN retransmissions. Listening again widens it.
class ListeningServer : public httplib::Server {
  public:
    void WidenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
};

namespace {

void Reply(httplib::Response& response, int status, const json& body) {
    response.status = status;
    response.set_content(Dumped(body) + "\n", "application/json");
}

void Refuse(httplib::Response& response, int status, const std::string& message) {
    Reply(response, status, ErrorJson(message));
}

std::string StatusWords(int status) {
    switch (status) {
    case 400: return "bad request";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 413: return "request body too large: at most " + std::to_string(MaxBodyBytes) + " bytes";
    case 414: return "request URI too long";
    default: return "request refused";
    }
}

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

// The answer to a sweep or a capture: one JSON line a point to its
// requester while it reads; the command goes on for the viewers when it leaves.
class LineStream {
  public:
    explicit LineStream(httplib::DataSink& sink) : sink_(sink) {}

    void Send(const json& line) {
        if (!reading_) return;
        std::string text = Dumped(line) + "\n";
        reading_ = sink_.write(text.data(), text.size());
    }

    // The last line: the summary with "done" (and the error) to the
    // requester, and with the tuner's name to every viewer as `event`.
    void Finish(Hub& hub, const char* event, const std::string& tuner, json summary, Refusal refusal,
                const std::string& error) {
        if (refusal != Refusal::None) summary["error"] = error;
        summary["done"] = refusal == Refusal::None;
        Send(summary);
        summary.erase("done");
        summary["tuner"] = tuner;
        hub.Publish(event, Dumped(summary));
        sink_.done();
    }

  private:
    httplib::DataSink& sink_;
    bool reading_ = true;
};

std::string HostOf(const httplib::Request& request) { return request.get_header_value("Host"); }

// The machine that the Host header names, without its port.
std::string HostName(const std::string& host) {
    if (!host.empty() && host[0] == '[') return host.substr(1, host.find(']') - 1);
    return host.substr(0, host.find(':'));
}

// Holds a claim on a tuner until the request that made it is done with it,
// also when the response never starts.
struct Claimed {
    explicit Claimed(Tuner& tuner) : tuner(tuner) {}
    ~Claimed() { tuner.Release(); }
    Tuner& tuner;
};

}  // namespace

Gateway::Gateway(const Options& options, const std::string& token, const Timing& timing)
    : options_(options),
      token_(token),
      hub_(static_cast<std::size_t>(options.maxViewers), ViewerQueueEvents),
      server_(new ListeningServer) {
    for (const ServerAddress& address : options.servers)
        tuners_.emplace_back(new Tuner(address, timing, [this](const TunerStatus& status) { Announce(status); }));
    std::size_t workers = static_cast<std::size_t>(options.maxViewers) + OtherWorkers;
    server_->new_task_queue = [workers] { return new GrowingPool(workers); };
    server_->set_payload_max_length(MaxBodyBytes);
    server_->set_read_timeout(5, 0);
    // A viewer that stops reading is dropped once a write has waited this long.
    server_->set_write_timeout(5, 0);
    server_->set_keep_alive_timeout(5);
    server_->set_keep_alive_max_count(100);
    server_->set_tcp_nodelay(true);
    Routes();
}

Gateway::~Gateway() { Stop(); }

bool Gateway::Bind(std::string& error) {
    if (server_->bind_to_port(options_.listenHost, options_.listenPort)) {
        server_->WidenBacklog();
        return true;
    }
    error = "cannot listen on " + options_.listenHost + ":" + std::to_string(options_.listenPort) +
            " (is the address this machine's and the port free?)";
    return false;
}

void Gateway::Serve() {
    for (auto& tuner : tuners_) tuner->Start();
    server_->listen_after_bind();
}

void Gateway::Stop() {
    hub_.CloseAll();
    server_->stop();
    for (auto& tuner : tuners_) tuner->Stop();
}

Tuner* Gateway::Find(const std::string& name) {
    for (auto& tuner : tuners_)
        if (tuner->Name() == name) return tuner.get();
    return nullptr;
}

void Gateway::Announce(const TunerStatus& status) {
    hub_.Publish("tuner", Dumped(TunerJson(status)));
    // The console shows each change of state, not every report.
    std::lock_guard<std::mutex> hold(logLock_);
    std::string& logged = loggedStates_[status.name];
    if (logged == StateName(status.state)) return;
    logged = StateName(status.state);
    Log(status.name + ": " + status.message);
}

void Gateway::Routes() {
    httplib::Server& server = *server_;

    server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.body.empty()) Refuse(response, response.status, StatusWords(response.status));
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        Refuse(response, 500, "the gateway failed on this request");
    });

    server.Get("/api/tuners", [this](const httplib::Request&, httplib::Response& response) {
        json list = json::array();
        for (auto& tuner : tuners_) list.push_back(TunerJson(tuner->Status()));
        Reply(response, 200, {{"tuners", list}, {"control", options_.control}, {"token_required", !token_.empty()}});
    });
    server.Get("/api/fields", [](const httplib::Request&, httplib::Response& response) {
        Reply(response, 200, FieldsJson());
    });
    server.Get(R"(/api/tuners/([^/]+))", [this](const httplib::Request& request, httplib::Response& response) {
        Tuner* tuner = Find(request.matches[1]);
        if (tuner == nullptr) return Refuse(response, 404, "no tuner named \"" + std::string(request.matches[1]) + "\"");
        Reply(response, 200, TunerJson(tuner->Status()));
    });
    server.Get(R"(/api/tuners/([^/]+)/iqrange)", [this](const httplib::Request& request, httplib::Response& response) {
        Tuner* tuner = Find(request.matches[1]);
        if (tuner == nullptr) return Refuse(response, 404, "no tuner named \"" + std::string(request.matches[1]) + "\"");
        std::string error;
        Refusal refusal = tuner->Claim(Activity::Iq, error);
        if (refusal != Refusal::None) return Refuse(response, static_cast<int>(refusal), error);
        Claimed claim(*tuner);
        qc::IqRange range;
        refusal = tuner->ReadIqRange(range, error);
        if (refusal != Refusal::None) return Refuse(response, static_cast<int>(refusal), error);
        Reply(response, 200, {{"low", range.low}, {"high", range.high}});
    });
    server.Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
        std::vector<TunerStatus> statuses;
        for (auto& tuner : tuners_) statuses.push_back(tuner->Status());
        GatewayFigures figures;
        figures.viewers = hub_.ViewerCount();
        figures.droppedEvents = hub_.DroppedEvents();
        response.set_content(MetricsText(statuses, figures), MetricsContentType);
    });
    server.Get("/api/events", [this](const httplib::Request&, httplib::Response& response) {
        std::shared_ptr<Viewer> viewer = hub_.Join();
        if (!viewer)
            return Refuse(response, 503,
                          "too many viewers: this gateway serves at most " + std::to_string(options_.maxViewers) +
                              " event streams at once (--max-viewers)");
        // The viewer is in the hub before the tuners are read, so it misses no change.
        std::string first = "retry: 2000\n\n";
        for (auto& tuner : tuners_) first += *FormatEvent("tuner", Dumped(TunerJson(tuner->Status())));
        response.set_header("Cache-Control", "no-cache");
        response.set_chunked_content_provider(
            "text/event-stream",
            [viewer, first](std::size_t, httplib::DataSink& sink) mutable {
                std::string events;
                if (!first.empty()) events.swap(first);
                else if (!viewer->Take(std::chrono::duration_cast<std::chrono::milliseconds>(KeepAliveEvery), events))
                    return false;
                if (events.empty()) events = ": still here\n\n";
                return sink.write(events.data(), events.size());
            },
            [this, viewer](bool) { hub_.Leave(viewer); });
    });
    ControlRoutes();
    server.Get(R"(/.*)", [](const httplib::Request& request, httplib::Response& response) {
        const Asset* asset = FindAsset(request.path);
        if (asset == nullptr) return Refuse(response, 404, "nothing at " + request.path);
        response.set_content(std::string(asset->body), std::string(asset->contentType).c_str());
    });
}

Tuner* Gateway::ControlTarget(const httplib::Request& request, httplib::Response& response) {
    Tuner* tuner = Find(request.matches[1]);
    std::string origin = request.get_header_value("Origin");
    if (tuner == nullptr) {
        Refuse(response, 404, "no tuner named \"" + std::string(request.matches[1]) + "\"");
    } else if (!options_.control) {
        Refuse(response, 403, "read-only gateway: start it with --control");
    } else if (!token_.empty() && !SameToken(request.get_header_value(TokenHeader), token_)) {
        Refuse(response, 401, std::string("this gateway takes control requests only with its token in the ") +
                                  TokenHeader + " header");
    } else if (request.get_header_value("Content-Type").compare(0, 16, "application/json") != 0) {
        // A form of another site cannot send this type without asking first.
        Refuse(response, 415, "send the body as JSON, with Content-Type: application/json");
    } else if (!origin.empty() && origin != "http://" + HostOf(request)) {
        Refuse(response, 403, "refused: the request comes from a page of another site (" + origin + ")");
    } else if (IsLoopbackHost(options_.listenHost) && !IsLoopbackHost(HostName(HostOf(request)))) {
        // A page of another site whose name has been pointed at this
        // machine (DNS rebinding) reaches loopback under its own name.
        Refuse(response, 403, "refused: a gateway on loopback takes control requests only for a loopback name, not \"" +
                                  HostOf(request) + "\"");
    } else {
        return tuner;
    }
    return nullptr;
}

void Gateway::ControlRoutes() {
    httplib::Server& server = *server_;

    server.Post(R"(/api/tuners/([^/]+)/tune)", [this](const httplib::Request& request, httplib::Response& response) {
        Tuner* tuner = ControlTarget(request, response);
        if (tuner == nullptr) return;
        std::vector<long> v;
        std::string command, error;
        if (!ReadNumbers(request.body, {{"frequency_khz", Required}, {"bandwidth_mhz", Required}}, v, error) ||
            !qc::FormatTune(v[0], v[1], command, error))
            return Refuse(response, 400, error + "; nothing was sent");
        Refusal refusal = tuner->Claim(Activity::Tune, error);
        if (refusal != Refusal::None) return Refuse(response, static_cast<int>(refusal), error);
        Claimed claim(*tuner);
        refusal = tuner->Tune(v[0], v[1], error);
        if (refusal != Refusal::None) return Refuse(response, static_cast<int>(refusal), error);
        Reply(response, 200, {{"ok", true}, {"tunes", tuner->Status().tunes}});
    });

    server.Post(R"(/api/tuners/([^/]+)/sweep)", [this](const httplib::Request& request, httplib::Response& response) {
        Tuner* tuner = ControlTarget(request, response);
        if (tuner == nullptr) return;
        std::vector<long> v;
        std::string command, error;
        if (!ReadNumbers(request.body,
                         {{"start_khz", Required}, {"end_khz", Required}, {"step_khz", Required}, {"bandwidth_mhz", Required}},
                         v, error) ||
            !qc::FormatSweep(v[0], v[1], v[2], v[3], command, error))
            return Refuse(response, 400, error + "; nothing was sent");
        long total = qc::SweepPointCount(v[0], v[1], v[2]);
        if (total > options_.maxSweepPoints)
            return Refuse(response, 400,
                          "a sweep of " + std::to_string(total) + " points is more than this gateway allows (" +
                              std::to_string(options_.maxSweepPoints) + ", --max-sweep-points); nothing was sent");
        Refusal refusal = tuner->Claim(Activity::Sweep, error);
        if (refusal != Refusal::None) return Refuse(response, static_cast<int>(refusal), error);
        auto claim = std::make_shared<Claimed>(*tuner);
        response.set_chunked_content_provider(
            "application/x-ndjson", [this, claim, command, total](std::size_t, httplib::DataSink& sink) {
                const std::string& name = claim->tuner.Name();
                LineStream stream(sink);
                long index = 0;
                std::string error;
                Refusal refusal = claim->tuner.Sweep(
                    command,
                    [&](const qc::SweepPoint& point) {
                        stream.Send({{"frequency_mhz", point.frequencyMhz}, {"level_dbuv", point.level}});
                        hub_.Publish("sweep", Dumped({{"tuner", name},
                                                      {"frequency_mhz", point.frequencyMhz},
                                                      {"level_dbuv", point.level},
                                                      {"index", index},
                                                      {"total", total}}));
                        ++index;
                    },
                    error);
                stream.Finish(hub_, "sweep_done", name, {{"points", index}}, refusal, error);
                return true;
            });
    });

    server.Post(R"(/api/tuners/([^/]+)/iq)", [this](const httplib::Request& request, httplib::Response& response) {
        Tuner* tuner = ControlTarget(request, response);
        if (tuner == nullptr) return;
        std::vector<long> v;
        std::string command, error;
        if (!ReadNumbers(request.body, {{"frequency", Required}, {"count", Required}, {"points", 4}}, v, error) ||
            !qc::FormatIqScan(v[0], v[1], command, error))
            return Refuse(response, 400, error + "; nothing was sent");
        if (!qc::IsKnownConstellation(v[2]))
            return Refuse(response, 400, "points must be 4, 16, 64 or 256 (the constellation of the MER estimate)");
        Refusal refusal = tuner->Claim(Activity::Iq, error);
        if (refusal != Refusal::None) return Refuse(response, static_cast<int>(refusal), error);
        auto claim = std::make_shared<Claimed>(*tuner);
        // The server answers a frequency outside its range with silence; say so at once instead.
        qc::IqRange range;
        refusal = tuner->ReadIqRange(range, error);
        if (refusal != Refusal::None) return Refuse(response, static_cast<int>(refusal), error);
        if (v[0] <= range.low || v[0] >= range.high)
            return Refuse(response, 400,
                          "IQ frequency " + std::to_string(v[0]) + " lies outside the tuner's IQ range: it must lie between " +
                              std::to_string(range.low) + " and " + std::to_string(range.high) + "; nothing was sent");
        long frequency = v[0], count = v[1], points = v[2];
        response.set_chunked_content_provider(
            "application/x-ndjson", [this, claim, frequency, count, points](std::size_t, httplib::DataSink& sink) {
                const std::string& name = claim->tuner.Name();
                LineStream stream(sink);
                std::vector<qc::IqPoint> samples;
                std::string error;
                Refusal refusal = claim->tuner.Capture(
                    frequency, count,
                    [&](const qc::IqPoint& sample) {
                        stream.Send({{"i", sample.first}, {"q", sample.second}});
                        hub_.Publish("iq", Dumped({{"tuner", name},
                                                   {"i", sample.first},
                                                   {"q", sample.second},
                                                   {"index", samples.size()},
                                                   {"total", count}}));
                        samples.push_back(sample);
                    },
                    error);
                double mer = 0;
                bool estimated = qc::EstimateMer(samples, points, mer) && std::isfinite(mer);
                stream.Finish(hub_, "iq_done", name,
                              {{"samples", samples.size()},
                               {"mer_db", estimated ? json(std::round(mer * 100) / 100) : json(nullptr)}},
                              refusal, error);
                return true;
            });
    });
}

}  // namespace qw
