// One connection to the server: the command sent in one piece, and the
// replies read back until their own line ends, each with a time-out.
#ifndef QUILLON_CLIENT_CONNECTION_H
#define QUILLON_CLIENT_CONNECTION_H

#include <cstddef>
#include <string>
#include <vector>

#include "net/SocketLayer.h"

namespace qc {

enum class ReadResult { Line, TimedOut, Closed, Failed, TooLong };

// The bytes received from the server, cut into replies. The blocking
// connection below and the gateway's asynchronous one feed it what they
// receive, so that both read replies the same way.
class ReplyBuffer {
  public:
    enum class Cut { Reply, NeedMore, TooLong };
    void Feed(const char* bytes, std::size_t size) { pending_.append(bytes, size); }
    // Moves the reply at the start into `line`: up to the earliest of
    // `endings` found. No reply of this protocol comes near MaxReplyBytes
    // without a line end: a peer that sends more is not the server.
    Cut Take(const std::vector<std::string>& endings, std::string& line);
    void Clear() { pending_.clear(); }
    static constexpr std::size_t MaxReplyBytes = 65536;

  private:
    std::string pending_;  // bytes received after the last reply taken
};

// Owns exactly one socket: movable, not copyable, and closing it (or its
// end) closes that socket and no other. The socket layer itself is started
// once by the program and never stopped per connection, because stopping
// it releases every socket of the process.
class Connection {
  public:
    Connection() = default;
    ~Connection() { Close(); }
    Connection(Connection&& other) noexcept { *this = std::move(other); }
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects within timeoutMs; on failure `error` holds a message for the user.
    bool Open(const std::string& host, const std::string& port, int timeoutMs, std::string& error);
    bool IsOpen() const { return socket_ != InvalidSocket; }
    // Sends the whole command in one send, so that the server receives it as one.
    bool Send(const std::string& command, std::string& error);
    // Reads until the reply text ends with one of `endings` (the first ending
    // found wins) and moves that text into `line`. Waits at most timeoutMs
    // for each piece of data.
    ReadResult ReadReply(const std::vector<std::string>& endings, int timeoutMs, std::string& line);
    // The user's message for a ReadReply that gave no line.
    std::string ReadFailure(ReadResult result, int timeoutMs, const std::string& waitedFor) const;
    // Whether any byte of a reply has come since the connection opened.
    bool HeardFromServer() const { return heard_; }
    // The platform's error number of the failed connect, send or receive.
    int LastError() const { return lastError_; }
    // "HOST port PORT", for messages.
    std::string Where() const { return host_ + " port " + port_; }
    // An orderly close: whatever was sent is still delivered before the end.
    void Close();

  private:
    SocketHandle socket_ = InvalidSocket;
    std::string host_, port_;
    ReplyBuffer received_;
    int lastError_ = 0;
    bool heard_ = false;
};

// The user's message for a read that gave no line: from `where` ("HOST
// port PORT"), `cause` the system's text for a failed read.
std::string DescribeReadFailure(ReadResult result, const std::string& where, int timeoutMs,
                                const std::string& waitedFor, const std::string& cause);

// Connects to the server within connectTimeoutMs, sends `command` and
// reads the first reply line into `line`, waiting at most timeoutMs (a
// command without a reply may pass a short time-out and take TimedOut as
// success). The listening server closes its listener while
// it serves a client, so that a connection refused, or reset before the
// first byte of its answer, means it was between two clients (or is not
// running): such an attempt is made again, a few times within about a
// second, and only then given up, with a message that says so in `error`.
// Every command may be sent again: a connection dropped so was never served.
// On anything but Line the connection may still be open (a time-out).
ReadResult OpenAndAsk(Connection& connection, const std::string& host, const std::string& port,
                      int connectTimeoutMs, const std::string& command, const std::vector<std::string>& endings,
                      int timeoutMs, const std::string& waitedFor, std::string& line, std::string& error);
// The same with the connect bounded by timeoutMs too.
ReadResult OpenAndAsk(Connection& connection, const std::string& host, const std::string& port,
                      const std::string& command, const std::vector<std::string>& endings, int timeoutMs,
                      const std::string& waitedFor, std::string& line, std::string& error);

}  // namespace qc

#endif
