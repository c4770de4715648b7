// The reply buffer: at most one reply text of at most 511 characters,
// zero-terminated, and how it leaves on the client connection.
#ifndef QUILLON_COMMANDS_REPLYBUFFER_H
#define QUILLON_COMMANDS_REPLYBUFFER_H

#include <cstdint>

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

// One reply line written into the buffer piece by piece, with the bytes
// that printf gives: the keyword, each field after a ";", then the line's
// end. Like FormatReply, a line that would not fit with its terminating
// zero is dropped whole.
struct ReplyLine {
    ReplyBuffer& Reply;
    char* At;  // where the next piece goes; nullptr once the line does not fit
};

ReplyLine StartReplyLine(ReplyBuffer& reply, const char* keyword);
void AddText(ReplyLine& line, const char* field);
void AddInteger(ReplyLine& line, int32_t field);              // as "%d"
void AddFixed(ReplyLine& line, double field, int decimals);   // as "%.Nf", N = decimals
// Writes `ending` and the terminating zero, or leaves the buffer empty.
void EndReplyLine(ReplyLine& line, const char* ending);

// Sends the reply text (also when it is empty) on the client connection and
// zero-fills the buffer, whatever the send gave. Returns the send's result.
int SendReply(SocketHandle client, ReplyBuffer& reply);

#endif
