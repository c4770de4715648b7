// One received command, the reply buffer, and what a handler is given.
#ifndef QUILLON_SERVER_COMMAND_H
#define QUILLON_SERVER_COMMAND_H

#include <cstddef>
#include <cstdint>

#include "net/SocketLayer.h"
#include "server/Console.h"
#include "server/MeterState.h"

constexpr int CommandBufferSize = 512;

// The command as text: the bytes before the first zero, every byte after
// them zero. Handlers read it by position and length and never change it.
struct CommandText {
    char bytes[CommandBufferSize];
    int length;
};

// At most one reply text of at most 511 characters, zero-terminated.
struct ReplyBuffer {
    char bytes[CommandBufferSize];
};

// Everything a command handler may use.
struct CommandContext {
    const CommandText& command;
    MeterState& state;
    SocketHandle client;
    ReplyBuffer& reply;
};

// Rebuilds `command` from one receive: the bytes up to and including the
// first zero byte, at most 511 of them, so the text always ends in a zero.
void BuildCommandText(CommandText& command, const char* received, int receivedLength);

// The value of the fixed-width field at [first, first + width), converted
// like atoi but never looking outside the field. Width is at most 6.
int32_t ReadFixedField(const CommandText& command, int first, int width);

// Bounded formatting into the reply buffer. A text that would not fit with
// its terminating zero is dropped whole (the buffer is left empty) rather
// than sent cut: a partial line would look like a valid one with wrong
// figures.
void FormatReply(ReplyBuffer& reply, const char* format, ...) QUILLON_PRINTF_LIKE(2, 3);
int ReplyLength(const ReplyBuffer& reply);
void ClearReply(ReplyBuffer& reply);

// Sends the reply text at once on the client connection and clears the
// buffer; used by the scans for their streamed lines. Returns the send's
// result.
int SendReplyNow(const CommandContext& context);

#endif
