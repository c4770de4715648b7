#include "client/Connection.h"

#include <chrono>

#include "client/Platform.h"

namespace qc {

namespace {

constexpr std::size_t MaxReplyBytes = 65536;

std::string Where(const Connection& connection) { return connection.host + " port " + connection.port; }

// The length of the reply at the start of `pending`, or 0 while it is
// incomplete: up to the earliest ending found.
std::size_t CompleteReply(const std::string& pending, const std::vector<std::string>& endings) {
    std::size_t best = std::string::npos;
    for (const std::string& ending : endings) {
        std::size_t at = pending.find(ending);
        if (at != std::string::npos && (best == std::string::npos || at + ending.size() < best))
            best = at + ending.size();
    }
    return best == std::string::npos ? 0 : best;
}

}  // namespace

bool Open(Connection& connection, const std::string& host, const std::string& port, std::string& error) {
    connection.host = host;
    connection.port = port;
    if (SocketLayerStart() != 0) {
        error = "the socket layer did not start";
        return false;
    }
    connection.socket = SocketConnect(host.c_str(), port.c_str());
    if (connection.socket != InvalidSocket) return true;
    connection.lastError = SocketLastError();
    std::string lookup = HostLookupProblem(host, port);
    if (!lookup.empty()) {
        error = "cannot look up the host name \"" + host + "\": " + lookup;
        return false;
    }
    error = "cannot connect to " + Where(connection) + ": " + ErrorText(connection.lastError);
    // The server listens only between clients and once its operator has
    // answered the device prompt.
    if (IsConnectionRefused(connection.lastError))
        error += ": quillon is not running there, still waits at its \"Device number: \" prompt, or is between "
                 "two clients (then try again in a moment)";
    return false;
}

bool SendCommand(Connection& connection, const std::string& command, std::string& error) {
    int length = static_cast<int>(command.size());
    int sent = SocketSend(connection.socket, command.data(), length);
    if (sent == length) return true;
    connection.lastError = sent == SocketError ? SocketLastError() : 0;
    error = "could not send the command to " + Where(connection) + ": " +
            (sent == SocketError ? ErrorText(connection.lastError) : std::string("only part of it went out"));
    return false;
}

ReadResult ReadReply(Connection& connection, const std::vector<std::string>& endings, int timeoutMs,
                     std::string& line) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::size_t length = CompleteReply(connection.pending, endings);
        if (length > 0) {
            line = connection.pending.substr(0, length);
            connection.pending.erase(0, length);
            return ReadResult::Line;
        }
        // No reply line of this protocol comes near this size: a peer that
        // sends more without a line end is not the server.
        if (connection.pending.size() > MaxReplyBytes) return ReadResult::TooLong;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        int ready = left > 0 ? SocketWaitReadable(connection.socket, static_cast<int>(left)) : 0;
        if (ready == 0) return ReadResult::TimedOut;
        char buffer[4096];
        int received = ready == 1 ? SocketReceive(connection.socket, buffer, sizeof buffer) : SocketError;
        if (received == 0) return ReadResult::Closed;
        if (received == SocketError) {
            connection.lastError = SocketLastError();
            return ReadResult::Failed;
        }
        connection.pending.append(buffer, static_cast<std::size_t>(received));
    }
}

std::string ReadFailure(const Connection& connection, ReadResult result, int timeoutMs, const std::string& waitedFor) {
    switch (result) {
    case ReadResult::TimedOut:
        return "no " + waitedFor + " from " + Where(connection) + " within " + std::to_string(timeoutMs) + " ms";
    case ReadResult::Closed:
        return "the server at " + Where(connection) + " closed the connection";
    case ReadResult::Failed:
        return "the connection to " + Where(connection) + " failed: " + ErrorText(connection.lastError);
    case ReadResult::TooLong:
        return "the reply from " + Where(connection) + " has no line end: is it a Quillon server?";
    case ReadResult::Line:
        break;
    }
    return "";
}

void Close(Connection& connection) {
    // An orderly close: whatever was sent is still delivered before the end.
    SocketClose(connection.socket);
    connection.socket = InvalidSocket;
    SocketLayerStop();
}

}  // namespace qc
