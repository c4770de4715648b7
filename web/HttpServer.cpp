#include "web/HttpServer.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#ifndef _WIN32
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <unistd.h>
#endif

#include "web/Json.h"
#include "web/Limits.h"

namespace qw {

namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

// A pause before accepting again when the descriptors have run out.
constexpr auto AcceptRetryPause = std::chrono::milliseconds(100);
// An answer (the page, /metrics) must have left within this time.
constexpr auto AnswerWriteDeadline = std::chrono::seconds(30);
// Where the bytes that a closing connection still receives go; their content is never looked at.
char Discarded[4096];
const std::string LastChunk = "0\r\n\r\n";
const std::string ChunkEnd = "\r\n";

bool IsRefusal(unsigned status) {
    return status == 400 || status == 408 || status == 413 || status == 431 || status == 503;
}

// What waits in the kernel's send queue, where the platform tells it; on
// Windows the small send buffer of a stream bounds it.
std::size_t KernelUnsent(tcp::socket& socket) {
#ifdef _WIN32
    (void)socket;
    return StreamSendBufferBytes;
#else
    int unsent = 0;
    if (ioctl(socket.native_handle(), SIOCOUTQ, &unsent) != 0) return 0;
    return static_cast<std::size_t>(unsent);
#endif
}

// A descriptor that no socket object could take.
void CloseNative(tcp::socket::native_handle_type handle) {
#ifdef _WIN32
    closesocket(handle);
#else
    close(handle);
#endif
}

std::string RefusalBody(const std::string& message) { return Dumped(ErrorJson(message)) + "\n"; }

// Whether the head in the buffer (all of it that has come) has a line that
// begins with a blank: the obsolete folding of a header line onto the next.
bool HasFoldedLine(const beast::flat_buffer& buffer) {
    std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
    std::size_t end = bytes.find("\r\n\r\n");
    std::string_view head = bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 2);
    return head.find("\n ") != std::string_view::npos || head.find("\n\t") != std::string_view::npos;
}

// The most that one read of a request takes from the socket.
constexpr std::size_t ReadBytes = 4096;

}  // namespace

const char* const HttpServer::SecurityHeaders[][2] = {
    // No other site's page may show the gateway's in a frame of its own.
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
};

HttpConnection::HttpConnection(HttpServer& server, tcp::socket socket, std::string address)
    : server_(server), socket_(std::move(socket)), deadline_(socket_.get_executor()), address_(std::move(address)) {}

HttpConnection::~HttpConnection() = default;

void HttpConnection::Start() { ReadRequest(); }

void HttpConnection::SetDeadline(std::chrono::steady_clock::duration time) {
    timedOut_ = false;
    deadline_.expires_after(time);
    auto self = shared_from_this();
    deadline_.async_wait([self, turn = ++deadlineTurn_](beast::error_code error) {
        // A deadline that was replaced or cleared just as it passed counts no more.
        if (error || self->phase_ == Phase::Closed || turn != self->deadlineTurn_) return;
        self->timedOut_ = true;
        if (self->phase_ == Phase::Streaming) return self->StallDeadline();
        // The read or write under way ends with operation_aborted, and its handler decides.
        beast::error_code ignored;
        self->socket_.cancel(ignored);
    });
}

// The stall deadline is set for the first write and left to run across the
// writes after it, rather than set again at each: a timer's cancel, a new
// wait and two handlers more at every event of every viewer.
void HttpConnection::WatchStall(std::chrono::steady_clock::duration time) {
    watchingStall_ = true;
    SetDeadline(time);
}

void HttpConnection::StallDeadline() {
    watchingStall_ = false;
    if (!writing_) return;  // the next write watches again
    auto waited = std::chrono::steady_clock::now() - writeStarted_;
    if (waited < ViewerStallTime) return WatchStall(ViewerStallTime - waited);
    // A viewer whose write has waited this long has stopped reading: it holds the scans no longer.
    FellBehind();
    Close();
}

void HttpConnection::ClearDeadline() {
    ++deadlineTurn_;
    deadline_.cancel();
}

void HttpConnection::ReadRequest() {
    phase_ = Phase::Reading;
    waitingSince_ = std::chrono::steady_clock::now();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(MaxHeadBytes));
    parser_->body_limit(MaxBodyBytes);
    SetDeadline(RequestDeadline);
    ParseBuffered();
}

void HttpConnection::ParseBuffered() {
    while (buffer_.size() > 0 && !parser_->is_done()) {
        // An obs-folded line is seen in the raw head, before the parser joins it to the line above.
        if (!parser_->is_header_done() && HasFoldedLine(buffer_)) return Refuse(400, "bad request: a folded header line");
        beast::error_code error;
        std::size_t used = parser_->put(buffer_.data(), error);
        buffer_.consume(used);
        if (error == http::error::need_more) break;
        if (error) return OnRequest(error);
    }
    if (parser_->is_done()) return OnRequest({});
    reading_ = true;
    auto self = shared_from_this();
    socket_.async_read_some(buffer_.prepare(ReadBytes),
                            [self](beast::error_code error, std::size_t got) { self->OnRequestBytes(error, got); });
}

void HttpConnection::OnRequestBytes(beast::error_code error, std::size_t got) {
    reading_ = false;
    if (phase_ != Phase::Reading) return;
    buffer_.commit(got);
    if (error == asio::error::eof) {
        // The client is done sending: what it sent may still end a request (a body that runs to the close).
        if (!parser_->got_some()) return Close();
        parser_->put_eof(error);
        return OnRequest(error ? error : beast::error_code{});
    }
    if (error) return OnRequest(error);
    ParseBuffered();
}

void HttpConnection::OnRequest(beast::error_code error) {
    if (phase_ != Phase::Reading) return;
    if (error == asio::error::operation_aborted && timedOut_) {
        // A connection that said nothing is just closed; one that began a request is told.
        if (!parser_->got_some()) return Close();
        return Refuse(408, "the request did not arrive within " +
                               std::to_string(std::chrono::seconds(RequestDeadline).count()) + " s");
    }
    if (error == http::error::header_limit)
        return Refuse(431, "request head too large: at most " + std::to_string(MaxHeadBytes) + " bytes");
    if (error == http::error::body_limit)
        return Refuse(413, "request body too large: at most " + std::to_string(MaxBodyBytes) + " bytes");
    if (error) {
        bool badHttp = error.category() == http::make_error_code(http::error::end_of_stream).category() &&
                       error != http::error::end_of_stream;
        // The client went, or spoke something other than HTTP (such as TLS): no answer.
        const char* begin = static_cast<const char*>(buffer_.data().data());
        if (!badHttp || std::find(begin, begin + buffer_.size(), '\n') == begin + buffer_.size()) return Close();
        return Refuse(400, "bad request");
    }
    Request request = parser_->release();
    parser_.reset();
    keepAlive_ = request.keep_alive();
    if (static_cast<std::size_t>(std::distance(request.begin(), request.end())) > MaxHeaderFields)
        return Refuse(431, "too many header lines: at most " + std::to_string(MaxHeaderFields));
    std::string why;
    if (!FramingIsStrict(request, why)) return Refuse(400, "bad request: " + why);
    ++requests_;
    ClearDeadline();
    phase_ = Phase::Answering;
    server_.handler_(request, shared_from_this());
}

// What two parts of a chain could read in two ways is refused: a second
// Host, Origin or Content-Type (which one would a proxy have checked?), and
// a transfer coding other than chunked alone (a body that one side reads as
// chunked and the other as the next request).
bool HttpConnection::FramingIsStrict(const Request& request, std::string& why) const {
    for (http::field once : {http::field::host, http::field::origin, http::field::content_type})
        if (request.count(once) > 1) {
            why = "the " + std::string(http::to_string(once)) + " header is given more than once";
            return false;
        }
    auto codings = request.equal_range(http::field::transfer_encoding);
    if (codings.first == codings.second) return true;
    bool chunkedAlone = std::next(codings.first) == codings.second && beast::iequals(codings.first->value(), "chunked");
    if (!chunkedAlone) why = "the only transfer coding taken is \"chunked\"";
    return chunkedAlone;
}

void HttpConnection::Refuse(int status, const std::string& message) {
    phase_ = Phase::Answering;
    Response response(static_cast<http::status>(status), 11);
    response.set(http::field::content_type, "application/json");
    response.body() = RefusalBody(message);
    Answer(std::move(response));
}

void HttpConnection::Answer(Response response) {
    if (phase_ != Phase::Answering) return;
    WriteAnswer(std::make_shared<Response>(std::move(response)), nullptr);
}

void HttpConnection::Answer(const std::string& contentType, const SharedText& body) {
    if (phase_ != Phase::Answering) return;
    auto held = std::make_shared<http::response<http::span_body<const char>>>(http::status::ok, 11);
    held->set(http::field::content_type, contentType);
    held->body() = {body->data(), body->size()};
    WriteAnswer(held, body);
}

template <typename Message>
void HttpConnection::WriteAnswer(const std::shared_ptr<Message>& held, const SharedText& body) {
    for (const auto& header : HttpServer::SecurityHeaders) held->set(header[0], header[1]);
    bool closing = IsRefusal(held->result_int()) || !keepAlive_ || requests_ >= MaxRequestsPerConnection;
    held->keep_alive(!closing);
    held->prepare_payload();
    auto self = shared_from_this();
    SetDeadline(AnswerWriteDeadline);
    http::async_write(socket_, *held, [self, held, body, closing](beast::error_code error, std::size_t) {
        if (self->phase_ != Phase::Answering) return;
        if (error) return self->Close();
        if (closing) return self->Linger();
        self->ReadRequest();
    });
}

// Half-closes and reads what the client still sends for a while, so that
// the answer is read before the connection goes.
void HttpConnection::Linger() {
    phase_ = Phase::Lingering;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    SetDeadline(LingerTime);
    buffer_.clear();
    buffer_.shrink_to_fit();
    discarded_ = 0;
    // The stream's read, when one is under way, reads on for the lingering.
    if (!reading_) Discard();
}

void HttpConnection::Discard() {
    reading_ = true;
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(Discarded), [self](beast::error_code error, std::size_t got) {
        self->reading_ = false;
        if (self->phase_ != Phase::Streaming && self->phase_ != Phase::Lingering) return;
        self->discarded_ += got;
        bool enough = self->phase_ == Phase::Lingering && self->discarded_ >= LingerBytes;
        if (error || enough) return self->Close();
        self->Discard();
    });
}

void HttpConnection::BeginStream(const std::string& contentType) {
    if (phase_ != Phase::Answering) return;
    phase_ = Phase::Streaming;
    head_ = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType +
            "\r\nCache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n";
    for (const auto& header : HttpServer::SecurityHeaders)
        head_ += std::string(header[0]) + ": " + header[1] + "\r\n";
    head_ += "\r\n";
    // What the client sends is discarded from now on; its close is seen by the one read.
    buffer_.clear();
    buffer_.shrink_to_fit();
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
    Discard();
    WriteQueued();
}

void HttpConnection::Send(const SharedText& text) {
    if (Queue(text)) WriteSoon();
}

bool HttpConnection::Queue(const SharedText& text) {
    if (phase_ != Phase::Answering && phase_ != Phase::Streaming) return false;
    if (ending_) return false;
    queued_.push_back(text);
    queuedBytes_ += text->size();
    return true;
}

// The write starts once the work in hand is done, so that the texts sent
// in one go (a fan-out's events, a scan's lines of one read) leave in one.
void HttpConnection::WriteSoon() {
    if (writing_ || writeSoon_) return;
    writeSoon_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->writeSoon_ = false;
        self->WriteQueued();
    });
}

void HttpConnection::EndStream() {
    if (phase_ != Phase::Streaming || ending_) return;
    ending_ = true;
    if (!writing_) WriteQueued();
}

// One write (a writev) of the head, all that is queued as one chunk, and the last chunk when ending.
void HttpConnection::WriteQueued() {
    if (phase_ != Phase::Streaming || writing_ || (queued_.empty() && head_.empty() && !ending_)) return;
    inflight_.swap(queued_);
    inflightBytes_ = queuedBytes_;
    queuedBytes_ = 0;
    buffers_.clear();
    if (!head_.empty()) buffers_.push_back(asio::buffer(head_));
    if (!inflight_.empty()) {
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", inflightBytes_);
        chunkHead_ = size;
        buffers_.push_back(asio::buffer(chunkHead_));
        for (const SharedText& text : inflight_) buffers_.push_back(asio::buffer(*text));
        buffers_.push_back(asio::buffer(ChunkEnd));
    }
    bool last = ending_;
    if (last) buffers_.push_back(asio::buffer(LastChunk));
    writing_ = true;
    writeStarted_ = std::chrono::steady_clock::now();
    // Without a new event to deliver, only this deadline sees a viewer that stopped reading.
    if (countedAsStream_ && !watchingStall_) WatchStall(ViewerStallTime);
    // Most writes fit the socket's send buffer: one non-blocking writev then
    // ends them on the spot, with no operation and completion for the loop.
    beast::error_code error;
    std::size_t sent = socket_.write_some(buffers_, error);
    if (error == asio::error::would_block) error = {}, sent = 0;
    if (error || sent == asio::buffer_size(buffers_)) return OnStreamWritten(error, last);
    DropSent(sent);
    auto self = shared_from_this();
    asio::async_write(socket_, buffers_,
                      [self, last](beast::error_code error, std::size_t) { self->OnStreamWritten(error, last); });
}

void HttpConnection::DropSent(std::size_t sent) {
    auto first = buffers_.begin();
    for (; sent >= first->size(); ++first) sent -= first->size();
    *first += sent;
    buffers_.erase(buffers_.begin(), first);
}

void HttpConnection::OnStreamWritten(beast::error_code error, bool last) {
    writing_ = false;
    head_.clear();
    std::size_t written = inflightBytes_;
    inflight_.clear();
    inflightBytes_ = 0;
    if (phase_ != Phase::Streaming) return;
    if (error) return Close();
    if (written > 0 && written_) written_(written);
    if (last) return Linger();
    Paced(queuedBytes_);
    WriteQueued();
}

// Queued only: the hub flushes the viewer once it has handed it the whole batch.
bool HttpConnection::Deliver(const SharedText& event) {
    bool waiting = writing_;
    Queue(event);
    Paced(queuedBytes_ + inflightBytes_);
    if (!waiting) return true;
    return Backlog() <= ViewerBacklogBytes && std::chrono::steady_clock::now() - writeStarted_ < ViewerStallTime;
}

std::size_t HttpConnection::Backlog() const {
    std::size_t ours = queuedBytes_ + inflightBytes_;
    // The kernel's queue is asked only when it could make the difference.
    if (ours + 2 * StreamSendBufferBytes <= ViewerBacklogBytes) return ours;
    return ours + KernelUnsent(const_cast<tcp::socket&>(socket_));
}

std::size_t HttpConnection::Abandon() {
    std::size_t unsent = queued_.size() + inflight_.size();
    Close();
    return unsent;
}

void HttpConnection::Close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    beast::error_code ignored;
    socket_.close(ignored);
    ClearDeadline();
    // A stream that moved to a writer loop is no longer the main loop's to forget.
    if (handedOver_) server_.fanout_.Left(loop_, *this, address_);
    else server_.Forget(*this);
    if (closed_) closed_();
    closed_ = nullptr;
    written_ = nullptr;
}

void HttpConnection::StartStream(Hub& hub, const std::string& contentType, const SharedText& first) {
    if (!hub.Join(shared_from_this())) return Close();  // the gateway stops
    BeginStream(contentType);
    Send(first);
}

HttpServer::HttpServer(asio::io_context& loop, Fanout& fanout, Handler handler, std::size_t maxOthers)
    : loop_(loop), fanout_(fanout), handler_(std::move(handler)), maxOthers_(maxOthers), acceptor_(loop), acceptPause_(loop) {}

bool HttpServer::Bind(const std::string& host, int port, std::string& error) {
    beast::error_code failed;
    std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    tcp::resolver resolver(loop_);
    auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service,
                                  failed);
    if (failed || found.empty()) {
        error = "cannot listen on " + where + ": the name does not resolve (" +
                (failed ? failed.message() : std::string("no address")) + ")";
        return false;
    }
    tcp::endpoint endpoint = found.begin()->endpoint();
    acceptor_.open(endpoint.protocol(), failed);
    if (!failed) acceptor_.set_option(asio::socket_base::reuse_address(true), failed);
    if (!failed) acceptor_.bind(endpoint, failed);
    if (!failed) acceptor_.listen(asio::socket_base::max_listen_connections, failed);
    if (!failed) return true;
    std::string address = endpoint.address().to_string();
    if (endpoint.address().is_v6()) address = "[" + address + "]";
    address += ":" + std::to_string(port);
    error = "cannot listen on " + where + (address == where ? "" : " (" + address + ")") + ": " + failed.message();
    if (failed == asio::error::address_in_use) error += " (another program listens there)";
    if (failed == boost::system::errc::address_not_available) error += " (the address is not this machine's)";
    beast::error_code ignored;
    acceptor_.close(ignored);
    return false;
}

tcp::endpoint HttpServer::Bound() const {
    beast::error_code ignored;
    return acceptor_.local_endpoint(ignored);
}

void HttpServer::Start() { Accept(); }

void HttpServer::Accept() {
    acceptor_.async_accept([this](beast::error_code error, tcp::socket socket) {
        if (!acceptor_.is_open()) return;
        if (!error) {
            Admit(std::move(socket));
            return Accept();
        }
        OnAcceptFailed(error);
        acceptPause_.expires_after(AcceptRetryPause);
        acceptPause_.async_wait([this](beast::error_code) {
            if (acceptor_.is_open()) Accept();
        });
    });
}

// Out of descriptors, most likely: the connections that end free some.
// Each kind of failure is told once, not every pause.
void HttpServer::OnAcceptFailed(const beast::error_code& error) {
    if (!loggedAcceptFailures_.insert(error.value()).second) return;
    std::string line = "quillon-web: cannot accept a connection: " + error.message() + "; trying again every " +
                       std::to_string(AcceptRetryPause.count()) + " ms (told once)\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

void HttpServer::Admit(tcp::socket socket) {
    beast::error_code error;
    tcp::endpoint peer = socket.remote_endpoint(error);
    if (error) return;
    std::string address = peer.address().to_string();
    std::size_t& fromThere = perAddress_[address];
    bool room = fromThere < MaxConnectionsPerAddress && (others_ < maxOthers_ || CloseLongestIdle());
    if (!room) {
        if (fromThere == 0) perAddress_.erase(address);
        socket.close(error);
        return;
    }
    ++fromThere;
    ++others_;
    socket.set_option(tcp::no_delay(true), error);
    auto connection = std::make_shared<HttpConnection>(*this, std::move(socket), address);
    connections_.insert(connection.get());
    connection->Start();
}

// As a web server reuses its idle kept-alive connections: a request that
// arrives is served, a connection that only waits is the one to go.
bool HttpServer::CloseLongestIdle() {
    HttpConnection* longest = nullptr;
    for (HttpConnection* connection : connections_)
        if (connection->phase_ == HttpConnection::Phase::Reading &&
            (longest == nullptr || connection->WaitingSince() < longest->WaitingSince()))
            longest = connection;
    if (longest == nullptr) return false;
    longest->Close();
    return true;
}

bool HttpServer::JoinHub(const ConnectionPtr& connection, const std::string& contentType, const SharedText& first) {
    if (!fanout_.HasRoom()) return false;
    std::size_t& streams = streamsPerAddress_[connection->address_];
    if (streams >= MaxStreamsPerAddress) {
        connection->Refuse(503, "too many event streams from " + connection->address_ + ": this gateway serves at most " +
                                    std::to_string(MaxStreamsPerAddress) + " to one address");
        return true;
    }
    ++streams;
    // A viewer counts against the viewers' limits, no longer against the other connections'.
    ReleaseAddress(*connection);
    beast::error_code ignored;
    connection->socket_.set_option(asio::socket_base::send_buffer_size(StreamSendBufferBytes), ignored);
    HandOver(connection, contentType, first);
    return true;
}

// The socket leaves this loop between two requests' worth of work: nothing
// is under way on it (no read while a request is answered, no deadline).
void HttpServer::HandOver(const ConnectionPtr& connection, const std::string& contentType, const SharedText& first) {
    connection->countedAsStream_ = true;
    std::size_t loop = fanout_.NextLoop();
    beast::error_code error;
    tcp::endpoint local = connection->socket_.local_endpoint(error);
    if (loop != 0 && !error) {
        auto handle = connection->socket_.release(error);
        if (!error) return MoveToWriterLoop(*connection, local.protocol(), handle, loop, contentType, first);
    }
    fanout_.Take(0);
    connection->StartStream(fanout_.HubOf(0), contentType, first);
}

void HttpServer::MoveToWriterLoop(HttpConnection& connection, const tcp& protocol,
                                  tcp::socket::native_handle_type handle, std::size_t loop,
                                  const std::string& contentType, const SharedText& first) {
    // The connection of this loop is done with: its socket is the writer loop's now.
    connections_.erase(&connection);
    connection.phase_ = HttpConnection::Phase::Closed;
    tcp::socket socket(fanout_.LoopOf(loop));
    beast::error_code error;
    socket.assign(protocol, handle, error);
    if (error) {
        CloseNative(handle);
        return StreamGone(connection.address_);
    }
    fanout_.Take(loop);
    auto moved = std::make_shared<HttpConnection>(*this, std::move(socket), connection.address_);
    moved->phase_ = HttpConnection::Phase::Answering;
    moved->countedAtAddress_ = false;
    moved->countedAsStream_ = moved->handedOver_ = true;
    moved->loop_ = loop;
    asio::post(fanout_.LoopOf(loop), [this, moved, loop, contentType, first] {
        moved->StartStream(fanout_.HubOf(loop), contentType, first);
    });
}

void HttpServer::Forget(HttpConnection& connection) {
    connections_.erase(&connection);
    ReleaseAddress(connection);
    if (!connection.countedAsStream_) return;
    connection.countedAsStream_ = false;
    fanout_.Left(connection.loop_, connection, connection.address_);
}

void HttpServer::StreamGone(const std::string& address) {
    auto found = streamsPerAddress_.find(address);
    if (found != streamsPerAddress_.end() && --found->second == 0) streamsPerAddress_.erase(found);
}

void HttpServer::ReleaseAddress(HttpConnection& connection) {
    if (!connection.countedAtAddress_) return;
    connection.countedAtAddress_ = false;
    --others_;
    auto found = perAddress_.find(connection.address_);
    if (found != perAddress_.end() && --found->second == 0) perAddress_.erase(found);
}

void HttpServer::Shutdown() {
    fanout_.EndAll();
    std::vector<HttpConnection*> open(connections_.begin(), connections_.end());
    for (HttpConnection* connection : open) {
        if (connection->phase_ == HttpConnection::Phase::Streaming) connection->EndStream();
        else connection->Close();
    }
    beast::error_code ignored;
    acceptor_.close(ignored);
    acceptPause_.cancel();
}

}  // namespace qw
