// The gateway's HTTP side: one loop thread accepts, reads each request
// within its limits, hands it to the gateway and writes the answers and the
// streams. Every member is used on the loop alone; other threads post. An
// event stream's connection moves to a writer loop of the fan-out (see
// web/Fanout.h) and is that loop's from then on.
#ifndef QUILLON_WEB_HTTPSERVER_H
#define QUILLON_WEB_HTTPSERVER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web/Events.h"
#include "web/Fanout.h"
#include "web/Limits.h"

namespace qw {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

class HttpServer;

// One client's connection: its requests one after another, then perhaps a
// stream (the event stream as a viewer of the hub, or the lines of a
// command's answer). It is in one phase at a time, and in each at most one
// read is under way:
//   Reading    a request arrives (the one read fills the request buffer);
//   Answering  the request is with the gateway or its answer is being
//              written: nothing is read, so that pipelined requests are
//              answered in order;
//   Streaming  the stream's writes go out; the one read discards what the
//              client sends and sees it go;
//   Lingering  half-closed after the last answer: the same read discards
//              what still comes, for a while, so that the answer is not lost
//              to a reset;
//   Closed     the socket is closed and nothing is under way.
// No call on the socket ever waits.
class HttpConnection : public Viewer, public std::enable_shared_from_this<HttpConnection> {
  public:
    enum class Phase { Reading, Answering, Streaming, Lingering, Closed };

    HttpConnection(HttpServer& server, asio::ip::tcp::socket socket, std::string address);
    ~HttpConnection() override;
    void Start();

    // The answer to the request; a refusal (400, 408, 413, 431, 503) closes the connection.
    void Answer(Response response);
    // A 200 answer whose body is a shared text, written as it is (not copied).
    void Answer(const std::string& contentType, const SharedText& body);
    // A chunked answer whose parts follow with Send.
    void BeginStream(const std::string& contentType);
    void Send(const SharedText& text);
    // The last chunk, then the connection closes.
    void EndStream();
    // Called with the bytes of each finished write of a stream, and once when the connection goes.
    void OnWritten(std::function<void(std::size_t)> written) { written_ = std::move(written); }
    void OnClosed(std::function<void()> closed) { closed_ = std::move(closed); }
    void Close();

    // As a viewer of the hub (after BeginStream).
    bool Deliver(const SharedText& event) override;
    void Flush() override { WriteQueued(); }
    std::size_t Abandon() override;
    void End() override { EndStream(); }

  private:
    // What is under way on the socket ends when the time is up.
    void SetDeadline(std::chrono::steady_clock::duration time);
    void ClearDeadline();
    // A viewer's writes: the deadline by which the one under way must have left.
    void WatchStall(std::chrono::steady_clock::duration time);
    void StallDeadline();
    void ReadRequest();
    // Parses what the buffer holds; reads more when the request is not whole.
    void ParseBuffered();
    void OnRequestBytes(boost::beast::error_code error, std::size_t got);
    void OnRequest(boost::beast::error_code error);
    bool FramingIsStrict(const Request& request, std::string& why) const;
    void Refuse(int status, const std::string& message);
    // Writes the answer that `held` keeps (and `body` with it) until it is out.
    template <typename Message>
    void WriteAnswer(const std::shared_ptr<Message>& held, const SharedText& body);
    void Linger();
    // The one read of the streaming and lingering phases.
    void Discard();
    void WriteSoon();
    // Adds a text to the next write; false when the connection takes no more.
    bool Queue(const SharedText& text);
    void WriteQueued();
    // Takes what a partial write sent off the front of the buffers.
    void DropSent(std::size_t sent);
    void OnStreamWritten(boost::beast::error_code error, bool last);
    std::size_t Backlog() const;
    // Joins the hub of its loop and starts the stream with `first`.
    void StartStream(Hub& hub, const std::string& contentType, const SharedText& first);
    // Since when it waits for the client (in the reading phase): the one idle longest goes first when slots run out.
    std::chrono::steady_clock::time_point WaitingSince() const { return waitingSince_; }

    HttpServer& server_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer deadline_;
    std::string address_;
    Phase phase_ = Phase::Reading;
    boost::beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    unsigned requests_ = 0, deadlineTurn_ = 0;
    bool keepAlive_ = true;
    bool ending_ = false, writing_ = false, writeSoon_ = false, reading_ = false, timedOut_ = false,
         watchingStall_ = false;
    std::size_t discarded_ = 0;
    std::chrono::steady_clock::time_point waitingSince_;
    std::string head_, chunkHead_;
    std::vector<SharedText> queued_, inflight_;
    std::size_t queuedBytes_ = 0, inflightBytes_ = 0;
    std::chrono::steady_clock::time_point writeStarted_;
    std::vector<asio::const_buffer> buffers_;
    std::function<void(std::size_t)> written_;
    std::function<void()> closed_;
    friend class HttpServer;
    bool countedAtAddress_ = true, countedAsStream_ = false;
    // The fan-out's loop of a stream; whether its socket moved there from the main loop.
    std::size_t loop_ = 0;
    bool handedOver_ = false;
};

using ConnectionPtr = std::shared_ptr<HttpConnection>;

class HttpServer {
  public:
    // Called on the loop with each request that passed the limits.
    using Handler = std::function<void(Request& request, const ConnectionPtr& connection)>;
    // `maxOthers`: the connections that are not streams, at most (MaxOtherConnections, or fewer when the
    // descriptors allow no more).
    HttpServer(asio::io_context& loop, Fanout& fanout, Handler handler, std::size_t maxOthers = MaxOtherConnections);

    bool Bind(const std::string& host, int port, std::string& error);
    // The address actually bound (after Bind).
    asio::ip::tcp::endpoint Bound() const;
    void Start();
    // Ends every stream cleanly, closes every other connection, then the listener.
    void Shutdown();
    // Turns the connection into a viewer that reads `first`, then every
    // event; false when the viewers are as many as allowed. When its address
    // holds as many streams as it may, the connection is refused here (503)
    // and the answer is true as well.
    bool JoinHub(const ConnectionPtr& connection, const std::string& contentType, const SharedText& first);
    // A stream from `address` has gone (told by the fan-out).
    void StreamGone(const std::string& address);
    // The headers that every answer carries.
    static const char* const SecurityHeaders[][2];

  private:
    friend class HttpConnection;
    void Accept();
    void OnAcceptFailed(const boost::beast::error_code& error);
    void Admit(asio::ip::tcp::socket socket);
    // Makes room for one more connection by closing the one idle longest; false when none is idle.
    bool CloseLongestIdle();
    void Forget(HttpConnection& connection);
    void ReleaseAddress(HttpConnection& connection);
    // Moves a stream's socket to the writer loop that the fan-out names;
    // where the platform cannot move a socket, or no writer loop runs, the stream stays here.
    void HandOver(const ConnectionPtr& connection, const std::string& contentType, const SharedText& first);
    void MoveToWriterLoop(HttpConnection& connection, const asio::ip::tcp& protocol,
                          asio::ip::tcp::socket::native_handle_type handle, std::size_t loop,
                          const std::string& contentType, const SharedText& first);

    asio::io_context& loop_;
    Fanout& fanout_;
    Handler handler_;
    std::size_t maxOthers_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer acceptPause_;
    std::unordered_set<HttpConnection*> connections_;
    std::unordered_map<std::string, std::size_t> perAddress_, streamsPerAddress_;
    std::unordered_set<int> loggedAcceptFailures_;
    std::size_t others_ = 0;  // connections that are not streams
};

}  // namespace qw

#endif
