/*
 * Builds one zero-terminated reply in a fixed buffer, sends it and empties the buffer for the
 * next. A line starts with its keyword, takes fields through the Add calls and must be closed by
 * EndReplyLine, which terminates it or discards it. The write position travels in ReplyLine; once
 * a piece does not fit, it turns null and stays null, so only the end needs a check.
 */
#include "commands/ReplyBuffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "commands/DecimalText.h"

void FormatReply(ReplyBuffer& reply, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int written = std::vsnprintf(reply.Bytes, sizeof reply.Bytes, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text needs, so 511 fits and 512 means the text was
    // cut.
    if (written < 0 || written >= static_cast<int>(sizeof reply.Bytes)) ClearReply(reply);
}

int ReplyLength(const ReplyBuffer& reply) {
    return static_cast<int>(strnlen(reply.Bytes, sizeof reply.Bytes));
}

void ClearReply(ReplyBuffer& reply) { std::memset(reply.Bytes, 0, sizeof reply.Bytes); }

int SendReply(SocketHandle client, ReplyBuffer& reply) {
    int length = ReplyLength(reply);
    int result = SocketSend(client, reply.Bytes, length);
    // Only the text needs zeroing: the bytes after it are zero already,
    // since a text is only ever written into a zero-filled buffer.
    std::memset(reply.Bytes, 0, static_cast<std::size_t>(length));
    return result;
}

namespace {

// The last byte stays for the terminating zero.
char* LineEnd(ReplyBuffer& reply) { return reply.Bytes + sizeof reply.Bytes - 1; }

void AddSeparator(ReplyLine& line) {
    if (line.At != nullptr && line.At < LineEnd(line.Reply)) {
        *line.At++ = ';';
    } else {
        line.At = nullptr;
    }
}

}  // namespace

ReplyLine StartReplyLine(ReplyBuffer& reply, const char* keyword) {
    return ReplyLine{reply, WriteText(reply.Bytes, LineEnd(reply), keyword)};
}

void AddText(ReplyLine& line, const char* field) {
    AddSeparator(line);
    line.At = WriteText(line.At, LineEnd(line.Reply), field);
}

void AddInteger(ReplyLine& line, int32_t field) {
    AddSeparator(line);
    line.At = WriteInteger(line.At, LineEnd(line.Reply), field);
}

void AddFixed(ReplyLine& line, double field, int decimals) {
    AddSeparator(line);
    line.At = WriteFixed(line.At, LineEnd(line.Reply), field, decimals);
}

void EndReplyLine(ReplyLine& line, const char* ending) {
    line.At = WriteText(line.At, LineEnd(line.Reply), ending);
    // Earlier pieces are already in the buffer, so a line that failed at a late field is wiped
    // here; otherwise SendReply would send its beginning.
    if (line.At == nullptr) {
        ClearReply(line.Reply);
        return;
    }
    *line.At = '\0';
}
