#include "web/HttpServer.h"

#include <algorithm>
#include <cstdio>

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#ifndef _WIN32
#include <sys/ioctl.h>
#include <linux/sockios.h>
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

std::string RefusalBody(const std::string& message) { return Dumped(ErrorJson(message)) + "\n"; }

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
        if (error || self->gone_ || turn != self->deadlineTurn_) return;
        self->timedOut_ = true;
        beast::error_code ignored;
        self->socket_.cancel(ignored);
    });
}

void HttpConnection::ClearDeadline() {
    ++deadlineTurn_;
    deadline_.cancel();
}

void HttpConnection::ReadRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(MaxHeadBytes));
    parser_->body_limit(MaxBodyBytes);
    SetDeadline(RequestDeadline);
    auto self = shared_from_this();
    http::async_read(socket_, buffer_, *parser_,
                     [self](beast::error_code error, std::size_t) { self->OnRequest(error); });
}

void HttpConnection::OnRequest(beast::error_code error) {
    if (gone_) return;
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
    ++requests_;
    ClearDeadline();
    server_.handler_(request, shared_from_this());
}

void HttpConnection::Refuse(int status, const std::string& message) {
    Response response(static_cast<http::status>(status), 11);
    response.set(http::field::content_type, "application/json");
    response.body() = RefusalBody(message);
    Answer(std::move(response));
}

void HttpConnection::Answer(Response response) {
    if (gone_) return;
    for (const auto& header : HttpServer::SecurityHeaders) response.set(header[0], header[1]);
    bool closing = IsRefusal(response.result_int()) || !keepAlive_ || requests_ >= MaxRequestsPerConnection;
    response.keep_alive(!closing);
    response.prepare_payload();
    auto held = std::make_shared<Response>(std::move(response));
    auto self = shared_from_this();
    SetDeadline(AnswerWriteDeadline);
    http::async_write(socket_, *held, [self, held, closing](beast::error_code error, std::size_t) {
        if (error) return self->Close();
        if (closing) return self->Linger();
        self->ReadRequest();
    });
}

// Half-closes and reads what the client still sends for a while, so that
// the answer is read before the connection goes.
void HttpConnection::Linger() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    SetDeadline(LingerTime);
    buffer_.clear();
    buffer_.shrink_to_fit();
    DiscardInput(0);
}

void HttpConnection::DiscardInput(std::size_t discarded) {
    if (discarded >= LingerBytes) return Close();
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(Discarded), [self, discarded](beast::error_code error, std::size_t got) {
        if (error) return self->Close();
        self->DiscardInput(discarded + got);
    });
}

void HttpConnection::BeginStream(const std::string& contentType) {
    if (gone_) return;
    streaming_ = true;
    head_ = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType +
            "\r\nCache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n";
    for (const auto& header : HttpServer::SecurityHeaders)
        head_ += std::string(header[0]) + ": " + header[1] + "\r\n";
    head_ += "\r\n";
    // What the client reads is its business from now on; its close is watched for.
    buffer_.clear();
    buffer_.shrink_to_fit();
    WatchForClose();
    WriteQueued();
}

void HttpConnection::WatchForClose() {
    auto self = shared_from_this();
    socket_.async_wait(tcp::socket::wait_read, [self](beast::error_code error) {
        if (self->gone_) return;
        char discarded[512];
        beast::error_code readError;
        std::size_t got = error ? 0 : self->socket_.read_some(asio::buffer(discarded), readError);
        if (error || readError || got == 0) return self->Close();
        self->WatchForClose();
    });
}

void HttpConnection::Send(const SharedText& text) {
    if (gone_ || ending_) return;
    queued_.push_back(text);
    queuedBytes_ += text->size();
    if (!writing_) WriteQueued();
}

void HttpConnection::EndStream() {
    if (gone_ || ending_) return;
    ending_ = true;
    if (!writing_) WriteQueued();
}

// One write (a writev) of the head, all that is queued as one chunk, and the last chunk when ending.
void HttpConnection::WriteQueued() {
    if (gone_ || writing_ || (queued_.empty() && head_.empty() && !ending_)) return;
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
    auto self = shared_from_this();
    asio::async_write(socket_, buffers_,
                      [self, last](beast::error_code error, std::size_t) { self->OnStreamWritten(error, last); });
}

void HttpConnection::OnStreamWritten(beast::error_code error, bool last) {
    writing_ = false;
    head_.clear();
    std::size_t written = inflightBytes_;
    inflight_.clear();
    inflightBytes_ = 0;
    if (error) return Close();
    if (written > 0 && written_) written_(written);
    if (last) return Linger();
    WriteQueued();
}

bool HttpConnection::Deliver(const SharedText& event) {
    bool waiting = writing_;
    Send(event);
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
    if (gone_) return;
    gone_ = true;
    beast::error_code ignored;
    socket_.close(ignored);
    ClearDeadline();
    server_.Forget(*this);
    if (closed_) closed_();
    closed_ = nullptr;
    written_ = nullptr;
}

HttpServer::HttpServer(asio::io_context& loop, Hub& hub, Handler handler)
    : loop_(loop), hub_(hub), handler_(std::move(handler)), acceptor_(loop), acceptPause_(loop) {}

bool HttpServer::Bind(const std::string& host, int port, std::string& error) {
    beast::error_code failed;
    tcp::resolver resolver(loop_);
    auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service,
                                  failed);
    if (!failed && !found.empty()) {
        tcp::endpoint where = found.begin()->endpoint();
        acceptor_.open(where.protocol(), failed);
        if (!failed) acceptor_.set_option(asio::socket_base::reuse_address(true), failed);
        if (!failed) acceptor_.bind(where, failed);
        if (!failed) acceptor_.listen(asio::socket_base::max_listen_connections, failed);
    }
    if (!failed && acceptor_.is_open()) return true;
    error = "cannot listen on " + host + ":" + std::to_string(port) +
            " (is the address this machine's and the port free?)";
    return false;
}

void HttpServer::Start() { Accept(); }

void HttpServer::Accept() {
    acceptor_.async_accept([this](beast::error_code error, tcp::socket socket) {
        if (!acceptor_.is_open()) return;
        if (!error) {
            Admit(std::move(socket));
            return Accept();
        }
        // Out of descriptors, most likely: the connections that end free some.
        acceptPause_.expires_after(AcceptRetryPause);
        acceptPause_.async_wait([this](beast::error_code) {
            if (acceptor_.is_open()) Accept();
        });
    });
}

void HttpServer::Admit(tcp::socket socket) {
    beast::error_code error;
    tcp::endpoint peer = socket.remote_endpoint(error);
    if (error) return;
    std::string address = peer.address().to_string();
    std::size_t& fromThere = perAddress_[address];
    if (others_ >= MaxOtherConnections || fromThere >= MaxConnectionsPerAddress) {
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

bool HttpServer::JoinHub(const ConnectionPtr& connection, const std::string& contentType) {
    if (!hub_.Join(connection)) return false;
    // A viewer counts against the viewers' limit, no longer against its address.
    ReleaseAddress(*connection);
    beast::error_code ignored;
    connection->socket_.set_option(asio::socket_base::send_buffer_size(StreamSendBufferBytes), ignored);
    connection->BeginStream(contentType);
    return true;
}

void HttpServer::Forget(HttpConnection& connection) {
    hub_.Leave(connection);
    connections_.erase(&connection);
    ReleaseAddress(connection);
}

void HttpServer::ReleaseAddress(HttpConnection& connection) {
    if (!connection.countedAtAddress_) return;
    connection.countedAtAddress_ = false;
    --others_;
    auto found = perAddress_.find(connection.address_);
    if (found != perAddress_.end() && --found->second == 0) perAddress_.erase(found);
}

void HttpServer::Shutdown() {
    hub_.EndAll();
    std::vector<HttpConnection*> open(connections_.begin(), connections_.end());
    for (HttpConnection* connection : open) {
        if (connection->streaming_) connection->EndStream();
        else connection->Close();
    }
    beast::error_code ignored;
    acceptor_.close(ignored);
    acceptPause_.cancel();
}

}  // namespace qw
