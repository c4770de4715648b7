// One connection to the server: the command sent in one piece, and the
// replies read back until their own line ends, each with a time-out.
#ifndef QUILLON_CLIENT_CONNECTION_H
#define QUILLON_CLIENT_CONNECTION_H

#include <string>
#include <vector>

#include "net/SocketLayer.h"

namespace qc {

enum class ReadResult { Line, TimedOut, Closed, Failed, TooLong };

struct Connection {
    SocketHandle socket = InvalidSocket;
    std::string host, port;
    std::string pending;  // bytes received after the last line taken
    int lastError = 0;    // of the failed connect, send or receive
};

// Connects; on failure `error` holds a message for the user.
bool Open(Connection& connection, const std::string& host, const std::string& port, std::string& error);
// Sends the whole command in one send, so that the server receives it as one.
bool SendCommand(Connection& connection, const std::string& command, std::string& error);
// Reads until the reply text ends with one of `endings` (the first ending
// found wins) and moves that text into `line`. Waits at most timeoutMs for
// each piece of data.
ReadResult ReadReply(Connection& connection, const std::vector<std::string>& endings, int timeoutMs,
                     std::string& line);
// The user's message for a ReadReply that gave no line.
std::string ReadFailure(const Connection& connection, ReadResult result, int timeoutMs, const std::string& waitedFor);
void Close(Connection& connection);

}  // namespace qc

#endif
