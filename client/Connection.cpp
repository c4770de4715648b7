/*
 * Sends a command to the server over a socket and cuts the reply out of the received bytes at the
 * earliest line ending. OpenAndAsk runs the whole exchange: it opens, sends and reads, and starts
 * again after a pause when the failure was a refusal or an early reset. ReadReply feeds what the
 * socket gives into the ReplyBuffer and asks it for a reply before each wait. Failing steps leave
 * the platform's error number in lastError_, which both the messages and the retry decision use,
 * so it must be read before another step replaces it. Send and ReadReply don't check the socket: a
 * successful Open has to come first.
 */
#include "client/Connection.h"

#include <chrono>
#include <cstdio>

#include "client/Platform.h"

namespace qc {

namespace {

// The pauses before each further try of OpenAndAsk: five tries within a second.
constexpr int RetryPausesMs[] = {100, 200, 300, 400};
// The first try has no pause before it, so four pauses make five tries. Tried() and the retry loop
// both follow the array when it changes.
constexpr int Tries = 1 + sizeof RetryPausesMs / sizeof RetryPausesMs[0];

// The length of the reply at the start of `pending`, or 0 while it is
// incomplete: up to the earliest ending found.
std::size_t CompleteReply(const std::string& pending, const std::vector<std::string>& endings) {
    std::size_t best = std::string::npos;
    for (const std::string& ending : endings) {
        std::size_t at = pending.find(ending);
        // Compares where the endings stop, not where they start. With endings "\r\n" and "\n", the
        // text "A\nB\r\n" gives 5 and 2, so the reply is the first 2 bytes.
        if (at != std::string::npos && (best == std::string::npos || at + ending.size() < best))
            best = at + ending.size();
    }
    return best == std::string::npos ? 0 : best;
}

// ", on each of 5 tries within 1.0 s": the pauses between them, summed.
std::string Tried() {
    int pausesMs = 0;
    for (int pause : RetryPausesMs) pausesMs += pause;
    char text[96];
    // 100 + 200 + 300 + 400 ms gives "1.0 s". Only the pauses are summed, not the time the tries
    // themselves take.
    std::snprintf(text, sizeof text, ", on each of %d tries within %.1f s", Tries, pausesMs / 1000.0);
    return text;
}

}  // namespace

// One receive may bring several replies: only the first is removed, and the rest stays in pending_
// for the next call.
ReplyBuffer::Cut ReplyBuffer::Take(const std::vector<std::string>& endings, std::string& line) {
    std::size_t length = CompleteReply(pending_, endings);
    if (length > 0) {
        line = pending_.substr(0, length);
        pending_.erase(0, length);
        return Cut::Reply;
    }
    // Tested only once no ending was found, so a complete reply is handed out however much is
    // buffered. Exactly 65536 bytes without an ending still ask for more; one byte more is
    // TooLong.
    return pending_.size() > MaxReplyBytes ? Cut::TooLong : Cut::NeedMore;
}

// The socket held so far is closed before the other's is taken over, and the other is left with
// InvalidSocket so that its destructor doesn't close the handle now owned here. The move
// constructor comes through here too; its socket_ starts as InvalidSocket, so Close does nothing
// then.
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this == &other) return *this;
    Close();
    socket_ = other.socket_;
    other.socket_ = InvalidSocket;
    host_ = std::move(other.host_);
    port_ = std::move(other.port_);
    received_ = std::move(other.received_);
    lastError_ = other.lastError_;
    heard_ = other.heard_;
    return *this;
}

// May be called again on a used object, as the retries do. Leftover bytes and heard_ are reset, or
// text from the previous connection could be taken for the new one's answer.
bool Connection::Open(const std::string& host, const std::string& port, int timeoutMs, std::string& error) {
    Close();
    host_ = host;
    port_ = port;
    received_.Clear();
    heard_ = false;
    socket_ = SocketConnect(host.c_str(), port.c_str(), timeoutMs);
    if (socket_ != InvalidSocket) return true;
    // Fetched before the lookup check, because a later system call may replace the platform's last
    // error.
    lastError_ = SocketLastError();
    std::string lookup = HostLookupProblem(host, port);
    if (!lookup.empty()) {
        error = "cannot look up the host name \"" + host + "\": " + lookup;
        return false;
    }
    error = "cannot connect to " + Where() +
            (IsTimedOut(lastError_) ? " within " + std::to_string(timeoutMs) + " ms" : std::string()) + ": " +
            ErrorText(lastError_);
    return false;
}

bool Connection::Send(const std::string& command, std::string& error) {
    int length = static_cast<int>(command.size());
    int sent = SocketSend(socket_, command.data(), length);
    if (sent == length) return true;
    // A partial send is no system error, so 0 is stored instead of a number left over from an
    // earlier call.
    lastError_ = sent == SocketError ? SocketLastError() : 0;
    error = "could not send the command to " + Where() + ": " +
            (sent == SocketError ? ErrorText(lastError_) : std::string("only part of it went out"));
    return false;
}

ReadResult Connection::ReadReply(const std::vector<std::string>& endings, int timeoutMs, std::string& line) {
    using Clock = std::chrono::steady_clock;
    // One deadline for the whole reply, set before the loop: bytes that trickle in don't extend
    // it. The steady clock keeps it independent of changes to the system time.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The buffer is asked first, since an earlier receive may already have brought this reply;
        // waiting first could time out with the answer in hand.
        ReplyBuffer::Cut cut = received_.Take(endings, line);
        if (cut == ReplyBuffer::Cut::Reply) return ReadResult::Line;
        if (cut == ReplyBuffer::Cut::TooLong) return ReadResult::TooLong;
        // The cast drops fractions, so less than a whole millisecond left counts as timed out. A
        // timeoutMs of 0 can therefore only give a reply that is already buffered.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        int ready = left > 0 ? SocketWaitReadable(socket_, static_cast<int>(left)) : 0;
        if (ready == 0) return ReadResult::TimedOut;
        char buffer[4096];
        // A wait that ends in anything but 1 (readable) or 0 (timed out) is turned into
        // SocketError, so that it shares the failure path of the receive below.
        int received = ready == 1 ? SocketReceive(socket_, buffer, sizeof buffer) : SocketError;
        if (received == 0) return ReadResult::Closed;
        if (received == SocketError) {
            lastError_ = SocketLastError();
            return ReadResult::Failed;
        }
        heard_ = true;
        received_.Feed(buffer, static_cast<std::size_t>(received));
    }
}

// Uses the current lastError_, so call it before any other step on this connection. Only the
// Failed message contains that text.
std::string Connection::ReadFailure(ReadResult result, int timeoutMs, const std::string& waitedFor) const {
    return DescribeReadFailure(result, Where(), timeoutMs, waitedFor, ErrorText(lastError_));
}

std::string DescribeReadFailure(ReadResult result, const std::string& where, int timeoutMs,
                                const std::string& waitedFor, const std::string& cause) {
    switch (result) {
    case ReadResult::TimedOut:
        return "no " + waitedFor + " from " + where + " within " + std::to_string(timeoutMs) + " ms";
    case ReadResult::Closed:
        return "the server at " + where + " closed the connection";
    case ReadResult::Failed:
        return "the connection to " + where + " failed: " + cause;
    case ReadResult::TooLong:
        return "the reply from " + where + " has no line end: is it a Quillon server?";
    case ReadResult::Line:
        break;
    }
    return "";
}

// Resetting the handle makes a second Close harmless. lastError_, heard_ and the buffered bytes
// survive it, so a caller can still ask about the failure.
void Connection::Close() {
    if (socket_ != InvalidSocket) SocketClose(socket_);
    socket_ = InvalidSocket;
}

ReadResult OpenAndAsk(Connection& connection, const std::string& host, const std::string& port,
                      int connectTimeoutMs, const std::string& command, const std::vector<std::string>& endings,
                      int timeoutMs, const std::string& waitedFor, std::string& line, std::string& error) {
    for (int attempt = 0;; ++attempt) {
        // Stands for a failed open or send as well, which have no ReadResult of their own.
        ReadResult result = ReadResult::Failed;
        bool refused = false, reset = false;
        if (!connection.Open(host, port, connectTimeoutMs, error)) {
            refused = IsConnectionRefused(connection.LastError());
            reset = IsConnectionReset(connection.LastError());
        } else if (!connection.Send(command, error)) {
            reset = IsConnectionReset(connection.LastError());
        } else {
            result = connection.ReadReply(endings, timeoutMs, line);
            if (result == ReadResult::Line) return result;
            error = connection.ReadFailure(result, timeoutMs, waitedFor);
            // Not tried again: the server may be working on the command. The connection stays
            // open, so the caller can go on reading from it.
            if (result == ReadResult::TimedOut) return result;
            // Once a byte has come, the server had begun to answer, and a reset then is reported
            // instead of sending the command a second time.
            reset = result == ReadResult::Failed && !connection.HeardFromServer() &&
                    IsConnectionReset(connection.LastError());
        }
        if (!refused && !reset) return result;
        connection.Close();
        // True at attempt 4, the fifth try, which gives up without a pause. This also keeps the
        // index into RetryPausesMs below within 0 to 3.
        if (attempt + 1 == Tries) {
            error += Tried() +
                     (refused ? ": quillon is not running there, or still waits at its \"Device number: \" prompt"
                              : ": each was reset before any answer (the server resets a client that waits while "
                                "it serves another)");
            return result;
        }
        SleepMillis(RetryPausesMs[attempt]);
    }
}

ReadResult OpenAndAsk(Connection& connection, const std::string& host, const std::string& port,
                      const std::string& command, const std::vector<std::string>& endings, int timeoutMs,
                      const std::string& waitedFor, std::string& line, std::string& error) {
    return OpenAndAsk(connection, host, port, timeoutMs, command, endings, timeoutMs, waitedFor, line, error);
}

}  // namespace qc
