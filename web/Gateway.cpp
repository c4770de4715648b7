/*
 * Serves the gateway's HTTP requests on one main loop: Handle checks the Host name, then routes to
 * the tuners' status, the metrics, the event stream, a tuner command or the page's assets. A
 * command passes ControlTarget, then Command claims the tuner, and the done callback releases it
 * and sends the answer if there is one. A sweep or capture sends each point both to its requester,
 * through LineStream, and to the viewers, through the fan-out; MayRead holds the tuner's reading
 * while either side is behind. Serve runs the loop until the work that Stop posts ends it. The
 * last tune of each tuner is kept in a state file that the constructor reads back.
 */
#include "web/Gateway.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <thread>

#include <boost/asio/post.hpp>

#include "client/Mer.h"
#include "web/Json.h"
#include "web/Limits.h"
#include "web/RequestRules.h"
#include "web/Token.h"
#include "web/page/Assets.h"

#ifdef __linux__
#include <sched.h>
#endif

namespace qw {

using nlohmann::json;

namespace {

// The processors this process may run on: under taskset or a service's CPU
// affinity fewer than the machine's.
std::size_t Processors() {
#ifdef __linux__
    cpu_set_t allowed;
    // A failed call falls through to the count below, so the mask is read only when the kernel has
    // filled it.
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return static_cast<std::size_t>(CPU_COUNT(&allowed));
#endif
    // The standard lets this be 0 when the number is unknown; the clamp in WriterLoops makes that
    // 1.
    return std::thread::hardware_concurrency();
}

// One writer loop a processor at most: more only take turns on them. The
// main loop seldom has much to do while the viewers' writes go out.
std::size_t WriterLoops() { return std::clamp<std::size_t>(Processors(), 1, MaxViewerLoops); }

void Log(const std::string& line) {
    std::fputs(("quillon-web: " + line + "\n").c_str(), stdout);
    // Stdout is buffered in blocks when it goes to a pipe or a file; without the flush a line
    // could wait there long after its event.
    std::fflush(stdout);
}

// The 11 is how Beast writes HTTP/1.1. The status is cast unchecked, so callers pass real HTTP
// codes.
Response Reply(int status, const std::string& body, const std::string& contentType) {
    Response response(static_cast<http::status>(status), 11);
    response.set(http::field::content_type, contentType);
    response.body() = body;
    return response;
}

Response JsonReply(int status, const json& body) { return Reply(status, Dumped(body) + "\n", "application/json"); }

Response Refused(int status, const std::string& message) { return JsonReply(status, ErrorJson(message)); }

// In an event stream "retry" sets the browser's wait before it reconnects, in milliseconds, here
// two seconds. The blank line ends the block.
const SharedText StreamStart = std::make_shared<const std::string>("retry: 2000\n\n");
// A line that starts with a colon is a comment to an event stream's reader, so the connection sees
// traffic and the page sees no event.
const SharedText StillHere = std::make_shared<const std::string>(": still here\n\n");

// How many events a scan may publish ahead of the viewers' fan-out.
constexpr std::size_t FanOutAheadEvents = 64;

// A member without a value to take when it is left out.
constexpr long Required = std::numeric_limits<long>::min();

// The body's members as whole numbers, exactly these and no others; each
// member's second is the value when it is left out, or Required.
bool ReadNumbers(const std::string& body, const std::vector<std::pair<const char*, long>>& members,
                 std::vector<long>& values, std::string& error) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // line refuses together with arrays and bare numbers.
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        // Names the first member as the example, so the list of members must not be empty.
        error = "the body must be a JSON object such as {\"" + std::string(members[0].first) + "\": 0, ...}";
        return false;
    }
    // Unknown names are refused before any value is read. Otherwise a misspelt optional member
    // would quietly leave its default in force.
    for (auto item = parsed.begin(); item != parsed.end(); ++item) {
        bool known = false;
        for (const auto& member : members) known = known || item.key() == member.first;
        if (!known) {
            error = "unknown member \"" + item.key() + "\"";
            return false;
        }
    }
    // The values end up in the order of `members`, not of the body, and callers index them by that
    // order. After a false return the list may be partly filled.
    values.clear();
    for (const auto& member : members) {
        auto found = parsed.find(member.first);
        if (found == parsed.end() && member.second != Required) {
            values.push_back(member.second);
            continue;
        }
        // Only JSON integers pass: 5 does, while 5.0, "5" and null are refused, even for a member
        // that has a default.
        if (found == parsed.end() || !found->is_number_integer()) {
            error = std::string(member.first) + " must be given as a whole number";
            return false;
        }
        // Far beyond every field, and within a long on every platform.
        long long value = found->is_number_unsigned() && found->get<unsigned long long>() > 1000000000ULL
                              ? 1000000001LL
                              : found->get<long long>();
        // An unsigned value above the limit was replaced by 1000000001 before the signed read:
        // 18446744073709551615 would otherwise turn into -1 and pass. The message dumps the number
        // as it was sent.
        if (value > 1000000000LL || value < -1000000000LL) {
            error = std::string(member.first) + " " + found->dump() + " is far out of range";
            return false;
        }
        values.push_back(static_cast<long>(value));
    }
    return true;
}

// The path of a request target, without its query.
std::string PathOf(const Request& request) {
    std::string target(request.target());
    // Without a '?' find gives npos, and substr then returns the whole target.
    return target.substr(0, target.find('?'));
}

}  // namespace

// The answer to a sweep or a capture: one JSON line a point to its
// requester. The tuner reads the scan's lines only as fast as the requester
// takes them, and waits for it for a while: then the requester is let go and
// the command goes on for the viewers.
class LineStream : public std::enable_shared_from_this<LineStream> {
  public:
    LineStream(asio::io_context& loop, const ConnectionPtr& connection, ServerConnection& tuner)
        : connection_(connection), tuner_(tuner), stall_(loop) {}

    // Call once the stream is held by a shared_ptr, as shared_from_this needs one. The handlers
    // hold weak pointers because the stream owns the connection: strong ones would keep both alive
    // in a circle.
    void Begin() {
        std::weak_ptr<LineStream> self = shared_from_this();
        connection_->OnWritten([self](std::size_t bytes) {
            if (auto stream = self.lock()) stream->Written(bytes);
        });
        connection_->OnClosed([self] {
            if (auto stream = self.lock()) stream->LetGo();
        });
        connection_->BeginStream("application/x-ndjson");
    }

    // Once the requester is gone, lines for it are dropped here, so the scan's callbacks need not
    // ask whether it is still there.
    void Send(const json& line) {
        if (gone_) return;
        auto text = std::make_shared<const std::string>(Dumped(line) + "\n");
        // Counted before the line is handed over, so that Written finds the bytes already in the
        // total whenever the report comes.
        unsent_ += text->size();
        connection_->Send(text);
    }

    // Asked by the tuner before each line: false holds its reading until the requester catches up.
    bool MayRead() {
        // A requester that is gone holds nothing up. A backlog exactly at the limit still lets the
        // next line be read.
        if (gone_ || unsent_ <= RequesterBacklogBytes) return true;
        // Only the first refusal starts the clock. Being asked again during the same wait does not
        // put the deadline off.
        if (!waiting_) {
            waiting_ = true;
            stall_.expires_after(RequesterStallTime);
            std::shared_ptr<LineStream> self = shared_from_this();
            stall_.async_wait([self](boost::system::error_code error) {
                // A cancelled wait brings an error, but a timer that had already expired may have
                // its handler queued without one; waiting_ tells that the wait has ended
                // meanwhile.
                if (!error && self->waiting_) self->LetGo();
            });
        }
        return false;
    }

    // The last line: the summary with "done" (and the error) to the requester.
    void Finish(json summary, Refusal refusal, const std::string& error) {
        // Ends a wait still in progress, so that the stall timer cannot close the connection while
        // the summary goes out.
        waiting_ = false;
        stall_.cancel();
        if (refusal != Refusal::None) summary["error"] = error;
        summary["done"] = refusal == Refusal::None;
        // The lines went out under a status sent long before, so a failure midway can be told only
        // in this last line.
        Send(summary);
        if (!gone_) connection_->EndStream();
    }

  private:
    void Written(std::size_t bytes) {
        // The subtraction is held at zero: with 100 bytes counted and 130 reported, the unsigned
        // total becomes 0 instead of wrapping to a huge backlog.
        unsent_ -= std::min(bytes, unsent_);
        if (!waiting_ || unsent_ > RequesterBacklogBytes) return;
        // The wait is closed before the tuner resumes, so that a MayRead asked from within Resume
        // can start a new wait with its own full time.
        waiting_ = false;
        stall_.cancel();
        tuner_.Resume();
    }
    // Reached from the connection's closing and from the stall timer, whichever comes first. gone_
    // is set before Close, so a closing handler that calls back in returns at once.
    void LetGo() {
        if (gone_) return;
        gone_ = true;
        waiting_ = false;
        stall_.cancel();
        connection_->Close();
        // The reading may be held on this requester's account. Nothing else would wake it, since
        // Written no longer resumes once waiting_ is false.
        tuner_.Resume();
    }

    ConnectionPtr connection_;
    // A plain reference: the tuner has to outlive the stream and its pending timer.
    ServerConnection& tuner_;
    asio::steady_timer stall_;
    // Bytes of lines given to the connection and not yet reported as written.
    std::size_t unsent_ = 0;
    // waiting_ is true while the reading is held and stall_ is running; gone_ is set once and
    // stays set.
    bool waiting_ = false, gone_ = false;
};

Gateway::Gateway(const Options& options, const std::string& token, const Timing& timing)
    : options_(options),
      token_(token),
      allowedHosts_(AllowedHosts(options)),
      fanout_(loop_, static_cast<std::size_t>(options.maxViewers), WriterLoops(), ViewersPerWriterLoop,
              [this](const std::string& address) { server_.StreamGone(address); }),
      server_(loop_, fanout_, [this](Request& request, const ConnectionPtr& connection) { Handle(request, connection); },
              options.maxOtherConnections),
      keepAlive_(loop_),
      stopDeadline_(loop_),
      lastTunerEvents_(options.servers.size()) {
    // One index serves options_.servers, tuners_ and lastTunerEvents_ alike, and the callbacks
    // capture it, so the three must keep the same order and length.
    for (std::size_t i = 0; i < options.servers.size(); ++i) {
        tuners_.emplace_back(new ServerConnection(loop_, options.servers[i], timing,
                                                  [this, i](const TunerStatus& status) { Announce(i, status); }));
        tuners_.back()->OnTuneKept([this, i](const LastTune& tune) { KeepTune(options_.servers[i].name, tune); });
    }
    // Comes after the loop because it restores each saved tune into a tuner that must already
    // exist.
    LoadTunes();
}

Gateway::~Gateway() {
    for (auto& tuner : tuners_) tuner->Stop();
}

bool Gateway::Bind(std::string& error) { return server_.Bind(options_.listenHost, options_.listenPort, error); }

// Blocks its caller for as long as the loop runs. The tuners and the server are started first, so
// that the loop has work and does not return at once.
void Gateway::Serve() {
    for (auto& tuner : tuners_) tuner->Start();
    server_.Start();
    KeepStreamsAlive();
    loop_.run();
    // The writer threads are joined only after the main loop has ended; reports they post to it
    // from then on are left unrun.
    fanout_.Halt();
}

void Gateway::Stop() {
    // Posted, so that the tuners, timers and server are touched on the loop's own thread,
    // whichever thread calls Stop.
    Post([this] {
        for (auto& tuner : tuners_) tuner->Stop();
        keepAlive_.cancel();
        server_.Shutdown();
        // The clean ends of the streams may take a moment; a viewer that reads nothing gets no more.
        stopDeadline_.expires_after(StopFlushTime);
        // The error is ignored on purpose of the flow: however this wait ends, the loop stops, and
        // with it Serve's run.
        stopDeadline_.async_wait([this](boost::system::error_code) { loop_.stop(); });
    });
}

// The work runs in a later turn of the loop, not inside the caller, which MayRead relies on.
void Gateway::Post(std::function<void()> work) { asio::post(loop_, std::move(work)); }

void Gateway::Publish(const std::string& name, const std::string& json) { fanout_.Publish(FormatEvent(name, json)); }

// A comment line to every stream after a quiet while.
void Gateway::KeepStreamsAlive() {
    keepAlive_.expires_after(KeepAliveEvery);
    keepAlive_.async_wait([this](boost::system::error_code error) {
        // Stop cancels the timer, and returning here without setting it again ends the chain of
        // beats.
        if (error) return;
        if (fanout_.PublishedEvents() == publishedAtLastBeat_) fanout_.Publish(StillHere);
        // Read after the beat, which the fan-out counts as well. With 10 events at the last beat
        // and 10 now, the beat makes 11 and 11 is stored, so the next quiet interval beats too.
        // Storing 10 would make the beat look like traffic and skip every second one.
        publishedAtLastBeat_ = fanout_.PublishedEvents();
        KeepStreamsAlive();
    });
}

ServerConnection* Gateway::Find(const std::string& name) {
    for (auto& tuner : tuners_)
        if (tuner->Name() == name) return tuner.get();
    return nullptr;
}

void Gateway::Announce(std::size_t index, const TunerStatus& status) {
    // With nobody to read it, the event is made only when a viewer comes.
    if (fanout_.ViewerCount() == 0) {
        // Dropping the old text matters: Events would otherwise greet the next viewer with a state
        // that has since changed.
        lastTunerEvents_[index] = nullptr;
    } else {
        SharedText event = FormatEvent("tuner", Dumped(TunerJson(status)));
        // Kept for viewers who come later, so that Events need not build the same text for each.
        lastTunerEvents_[index] = event;
        fanout_.Publish(event);
    }
    // The console shows each change of state, not every report.
    std::string& logged = loggedStates_[status.name];
    // A tuner's first report finds an empty entry and is logged too. Later ones are logged only
    // when the state's name differs, even if the message has changed.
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
        // For "/api/tuners/a/tune" the rest is "a/tune", giving name "a" and action "tune". Both
        // "a" and "a/" give an empty action, which asks for the status.
        std::string rest = path.substr(tunersPrefix.size());
        std::size_t slash = rest.find('/');
        std::string name = rest.substr(0, slash), action = slash == std::string::npos ? "" : rest.substr(slash + 1);
        // An empty name or a second slash, as in "a/tune/x", falls through to the general routes
        // below.
        if (!name.empty() && action.find('/') == std::string::npos) return HandleTuner(request, name, action, connection);
    }
    // No POST is served outside the tuners' paths, so the path is reported as absent; the other
    // methods except GET get 405.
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
    // Comes last, so the fixed API paths win over an asset of the same name.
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
        // An action that is not a command, or an empty one, gets 404 for POST and 405 for the
        // remaining methods.
        return connection->Answer(Refused(post ? 404 : 405, post ? "nothing at " + PathOf(request) : "method not allowed"));
    }
    if (!post) return connection->Answer(Refused(405, "method not allowed: send " + action + " with POST"));
    ServerConnection* tuner = ControlTarget(request, name, connection);
    // ControlTarget has already sent the refusal; a second answer here would be one too many.
    if (tuner == nullptr) return;
    if (action == "iqrange") return ReadIqRange(*tuner, connection);
    if (action == "tune") return Tune(*tuner, request, connection);
    if (action == "sweep") return Sweep(*tuner, request, connection);
    // Of the four commands only "iq" is left at this point.
    Capture(*tuner, request, connection);
}

void Gateway::Metrics(const ConnectionPtr& connection) {
    std::vector<const TunerStatus*> statuses;
    for (auto& tuner : tuners_) statuses.push_back(&tuner->Status());
    // The loop's own figures: no lock, no wait for the fan-out.
    GatewayFigures figures;
    // The writer loops report by posting, so these figures can trail them a little: a viewer
    // counts from when it is taken until its loop's report of its leaving arrives.
    figures.viewers = fanout_.ViewerCount();
    figures.droppedEvents = fanout_.DroppedEvents();
    figures.droppedViewers = fanout_.DroppedViewers();
    connection->Answer(MetricsContentType, metrics_.Text(statuses, figures));
}

void Gateway::Events(const ConnectionPtr& connection) {
    std::string first = *StreamStart;
    // A new viewer gets the present state of every tuner before any live event. An empty slot
    // means that the last change found no viewers or that none has come yet, so the text is made
    // from the status now.
    for (std::size_t i = 0; i < tuners_.size(); ++i)
        first += lastTunerEvents_[i] ? *lastTunerEvents_[i] : *FormatEvent("tuner", Dumped(TunerJson(tuners_[i]->Status())));
    if (!server_.JoinHub(connection, "text/event-stream", std::make_shared<const std::string>(std::move(first))))
        connection->Answer(
            Refused(503, "too many viewers: this gateway serves at most " + std::to_string(options_.maxViewers) +
                             " event streams at once (--max-viewers)"));
}

// Returns the tuner only when every check has passed; otherwise it has answered the request and
// returns null. The first failing check decides the status, so an unknown name gives 404 even on a
// read-only gateway.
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

// Claims the tuner, then hands `command` a callback that gives it back. Each path through a
// command must call done once: without it the tuner stays claimed.
void Gateway::Command(ServerConnection& tuner, Activity activity, const ConnectionPtr& connection,
                      const std::function<void(const Done& done)>& command) {
    std::string error;
    Refusal refusal = tuner.Claim(activity, error);
    // The values of Refusal double as HTTP statuses. Nothing was claimed here, so nothing is
    // released.
    if (refusal != Refusal::None) return connection->Answer(Refused(static_cast<int>(refusal), error));
    command([&tuner, connection](std::optional<Response> answer) {
        // In one step on the loop: a request pipelined behind this one is
        // read only once the answer is out, and finds the tuner free.
        tuner.Release();
        // An empty answer means that the reply is a stream already under way, which LineStream
        // ends itself.
        if (answer) connection->Answer(std::move(*answer));
    });
}

void Gateway::Tune(ServerConnection& tuner, const Request& request, const ConnectionPtr& connection) {
    std::vector<long> v;
    std::string command, error;
    if (!ReadNumbers(request.body(), {{"frequency_khz", Required}, {"bandwidth_mhz", Required}}, v, error) ||
        !qc::FormatTune(v[0], v[1], command, error))
        return connection->Answer(Refused(400, error + "; nothing was sent"));
    // The formatted command served only as a check of the numbers; the tuner is given the numbers
    // themselves.
    Command(tuner, Activity::Tune, connection, [&tuner, v](const Done& done) {
        tuner.Tune(v[0], v[1], [&tuner, done](Refusal refusal, const std::string& error) {
            done(refusal != Refusal::None ? Refused(static_cast<int>(refusal), error)
                                          : JsonReply(200, {{"ok", true}, {"tunes", tuner.Status().tunes}}));
        });
    });
}

void Gateway::ReadIqRange(ServerConnection& tuner, const ConnectionPtr& connection) {
    Command(tuner, Activity::Iq, connection, [&tuner](const Done& done) {
        tuner.ReadIqRange([done](Refusal refusal, const qc::IqRange& range, const std::string& error) {
            done(refusal != Refusal::None ? Refused(static_cast<int>(refusal), error)
                                          : JsonReply(200, {{"low", range.low}, {"high", range.high}}));
        });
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
    // Counted only for numbers that FormatSweep has accepted, and before the tuner is claimed, so
    // a sweep over the limit does not occupy it.
    long total = qc::SweepPointCount(v[0], v[1], v[2]);
    if (total > options_.maxSweepPoints)
        return connection->Answer(
            Refused(400, "a sweep of " + std::to_string(total) + " points is more than this gateway allows (" +
                             std::to_string(options_.maxSweepPoints) + ", --max-sweep-points); nothing was sent"));
    Command(tuner, Activity::Sweep, connection, [this, &tuner, connection, command, total](const Done& done) {
        auto stream = std::make_shared<LineStream>(loop_, connection, tuner);
        // From here the requester has a streaming reply, so later failures go into the summary
        // line instead of an HTTP status.
        stream->Begin();
        // Shared by the point callback and the closing one, which outlive this function.
        auto index = std::make_shared<long>(0);
        const std::string& name = tuner.Name();
        tuner.Sweep(
            command,
            [this, stream, index, name, total](const qc::SweepPoint& point) {
                stream->Send({{"frequency_mhz", point.frequencyMhz}, {"level_dbuv", point.level}});
                Publish("sweep", Dumped({{"tuner", name},
                                         {"frequency_mhz", point.frequencyMhz},
                                         {"level_dbuv", point.level},
                                         {"index", *index},
                                         {"total", total}}));
                // Raised after the event is published, so events are numbered from 0 and the final
                // value is the number of points: three points carry 0, 1 and 2 and leave 3.
                ++*index;
            },
            [this, &tuner, stream] { return MayRead(tuner, *stream); },
            [this, &tuner, stream, index, done](Refusal refusal, const std::string& error) {
                // Frees the tuner before the last line goes out, so that a requester who sends the
                // next command on seeing "done" finds it unclaimed.
                done(std::nullopt);
                json summary = {{"points", *index}};
                stream->Finish(summary, refusal, error);
                // Finish took its own copy of the summary, so the error has to be added again for
                // the viewers' event.
                if (refusal != Refusal::None) summary["error"] = error;
                summary["tuner"] = tuner.Name();
                Publish("sweep_done", Dumped(summary));
            });
    });
}

// A scan's lines are read as fast as its requester takes them, and no
// faster than the viewers' fan-out passes their events on: the reading
// waits a turn of the loop while the hub still has many to hand out, and
// waits for the viewers' writes while one of them has fallen behind (the
// server waits on its send meanwhile), so that a slow viewer gets every
// point rather than being let go.
bool Gateway::MayRead(ServerConnection& tuner, LineStream& stream) {
    if (fanout_.WaitingEvents() > FanOutAheadEvents) {
        // Resumed by a later turn, which gives the fan-out a chance to hand events out first. With
        // 65 events waiting the reading pauses; with 64 it goes on.
        Post([&tuner] { tuner.Resume(); });
        return false;
    }
    if (!fanout_.ViewersKeepUp()) {
        // The fan-out calls this back when a writer loop's report leaves no loop with a viewer
        // behind.
        fanout_.WhenCaughtUp(&tuner, [&tuner] { tuner.Resume(); });
        return false;
    }
    // Asked last, so the requester's stall timer is not started by a pause that the viewers cause.
    return stream.MayRead();
}

void Gateway::Capture(ServerConnection& tuner, const Request& request, const ConnectionPtr& connection) {
    std::vector<long> v;
    std::string command, error;
    // Here "points" is the size of the constellation, 4 when left out, and not a number of
    // samples; "count" is that.
    if (!ReadNumbers(request.body(), {{"frequency", Required}, {"count", Required}, {"points", 4}}, v, error) ||
        !qc::FormatIqScan(v[0], v[1], command, error))
        return connection->Answer(Refused(400, error + "; nothing was sent"));
    if (!qc::IsKnownConstellation(v[2]))
        return connection->Answer(
            Refused(400, "points must be 4, 16, 64 or 256 (the constellation of the MER estimate)"));
    long frequency = v[0], count = v[1], points = v[2];
    // One claim covers both the range query and the capture, so no other command can slip in
    // between them.
    Command(tuner, Activity::Iq, connection, [this, &tuner, connection, frequency, count, points](const Done& done) {
        // The server answers a frequency outside its range with silence; say so at once instead.
        tuner.ReadIqRange([this, &tuner, connection, frequency, count, points, done](
                              Refusal refusal, const qc::IqRange& range, const std::string& failure) {
            std::string error = failure;
            // Both ends are excluded: with a range of 100 to 200, 101 and 199 pass while 100 and
            // 200 are refused.
            if (refusal == Refusal::None && (frequency <= range.low || frequency >= range.high))
                error = "IQ frequency " + std::to_string(frequency) +
                        " lies outside the tuner's IQ range: it must lie between " + std::to_string(range.low) +
                        " and " + std::to_string(range.high) + "; nothing was sent";
            // The stream has not begun, so an ordinary status can still be sent: the refusal's
            // own, or 400 when only the frequency is wrong. This done also releases the tuner.
            if (refusal != Refusal::None || !error.empty())
                return done(Refused(refusal != Refusal::None ? static_cast<int>(refusal) : 400, error));
            // Passes done on uncalled; the end of the capture calls it.
            StartCapture(tuner, connection, frequency, count, points, done);
        });
    });
}

void Gateway::StartCapture(ServerConnection& tuner, const ConnectionPtr& connection, long frequency, long count,
                           long points, const Done& done) {
    auto stream = std::make_shared<LineStream>(loop_, connection, tuner);
    stream->Begin();
    // Every sample is held until the end, because the MER is estimated over all of them together.
    auto samples = std::make_shared<std::vector<qc::IqPoint>>();
    const std::string& name = tuner.Name();
    tuner.Capture(
        frequency, count,
        [this, stream, samples, name, count](const qc::IqPoint& sample) {
            stream->Send({{"i", sample.first}, {"q", sample.second}});
            Publish("iq", Dumped({{"tuner", name},
                                  {"i", sample.first},
                                  {"q", sample.second},
                                  {"index", samples->size()},
                                  {"total", count}}));
            // Stored after the event is made, so that the size used there as the index starts at
            // 0.
            samples->push_back(sample);
        },
        [this, &tuner, stream] { return MayRead(tuner, *stream); },
        [this, &tuner, stream, samples, points, done](Refusal refusal, const std::string& error) {
            done(std::nullopt);
            double mer = 0;
            // Runs after a failed capture too, on the samples that did arrive. JSON has no
            // infinity or NaN, so an estimate that is not finite is reported as null.
            bool estimated = qc::EstimateMer(*samples, points, mer) && std::isfinite(mer);
            // Rounds to two decimals: 23.456 becomes 2345.6, then 2346, then 23.46.
            json summary = {{"samples", samples->size()},
                            {"mer_db", estimated ? json(std::round(mer * 100) / 100) : json(nullptr)}};
            stream->Finish(summary, refusal, error);
            if (refusal != Refusal::None) summary["error"] = error;
            summary["tuner"] = tuner.Name();
            Publish("iq_done", Dumped(summary));
        });
}

// The state file: one JSON object with a member for each tuner that was tuned.
void Gateway::LoadTunes() {
    if (options_.stateDir.empty()) return;
    std::ifstream file(StateFile());
    if (!file) return;  // the first run
    json kept = json::parse(file, nullptr, false);
    // Also catches text that is not JSON, since a discarded value is no object.
    if (!kept.is_object())
        return Log("the state file " + StateFile() + " is not a JSON object; it is written afresh at the next tune");
    // Goes by the configured tuners, so a saved entry for any other name is passed over and
    // disappears when KeepTune next writes the file.
    for (auto& tuner : tuners_) {
        auto found = kept.find(tuner->Name());
        if (found == kept.end() || !found->is_object()) continue;
        LastTune tune;
        tune.frequencyKhz = found->value("frequency_khz", 0L);
        tune.bandwidthMhz = found->value("bandwidth_mhz", 0L);
        tune.reported = found->value("reported", false);
        tune.locked = found->value("locked", false);
        tune.transportErrors = found->value("transport_errors", 0L);
        std::string command, error;
        // A saved tune has to pass the same check as one from a request; one that fails is skipped
        // and the other tuners are still restored.
        if (!qc::FormatTune(tune.frequencyKhz, tune.bandwidthMhz, command, error)) continue;
        // KeepTune writes the whole file from this map. Without this line the first new tune of
        // one tuner would erase the saved tunes of the others.
        lastTunes_[tuner->Name()] = tune;
        tuner->Restore(tune);
    }
}

void Gateway::KeepTune(const std::string& name, const LastTune& tune) {
    // Updated even without a state directory; only the writing depends on one.
    lastTunes_[name] = tune;
    if (options_.stateDir.empty()) return;
    json kept = json::object();
    for (const auto& entry : lastTunes_)
        kept[entry.first] = {{"frequency_khz", entry.second.frequencyKhz},
                             {"bandwidth_mhz", entry.second.bandwidthMhz},
                             {"reported", entry.second.reported},
                             {"locked", entry.second.locked},
                             {"transport_errors", entry.second.transportErrors}};
    // Written beside and renamed over, so that a power cut leaves the old file or the new one.
    std::string written = StateFile() + ".new";
    {
        // Truncates whatever an interrupted write may have left under this name.
        std::ofstream file(written, std::ios::trunc);
        file << kept.dump(2) << "\n";
        // Pushes the buffered text out now, so that a full disk shows in the stream's state, which
        // the next line tests before the old file is replaced.
        file.flush();
        if (!file) return Log("cannot write the state file " + written + ": the last tune of " + name + " is not kept");
    }
    // Comes after the block above has closed the file. If it fails, the former state file stays in
    // place and only the log tells of it.
    if (std::rename(written.c_str(), StateFile().c_str()) != 0)
        Log("cannot replace the state file " + StateFile() + ": the last tune of " + name + " is not kept");
}

// Has a meaning only with a state directory set; LoadTunes and KeepTune return before using it
// when there is none.
std::string Gateway::StateFile() const { return options_.stateDir + "/last-tunes.json"; }

}  // namespace qw
