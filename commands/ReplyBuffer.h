// The reply buffer: at most one reply text of at most 511 characters,
// zero-terminated, and how it leaves on the client connection.
#ifndef QUILLON_COMMANDS_REPLYBUFFER_H
#define QUILLON_COMMANDS_REPLYBUFFER_H

#include "commands/CommandLayout.h"
#include "commands/Console.h"
#include "net/SocketLayer.h"

struct ReplyBuffer {
    char Bytes[CommandBufferSize];
};

// Bounded formatting into the reply buffer. A text that would not fit with
// its terminating zero is dropped whole (the buffer is left empty) rather
// than sent cut: a partial line would look like a valid one with wrong
// figures.
void FormatReply(ReplyBuffer& reply, const char* format, ...) QUILLON_PRINTF_LIKE(2, 3);
int ReplyLength(const ReplyBuffer& reply);
void ClearReply(ReplyBuffer& reply);

// Sends the reply text (also when it is empty) on the client connection and
// zero-fills the buffer, whatever the send gave. Returns the send's result.
int SendReply(SocketHandle client, ReplyBuffer& reply);

#endif
