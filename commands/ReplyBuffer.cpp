#include "commands/ReplyBuffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void FormatReply(ReplyBuffer& reply, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int written = std::vsnprintf(reply.Bytes, sizeof reply.Bytes, format, args);
    va_end(args);
    if (written < 0 || written >= static_cast<int>(sizeof reply.Bytes)) ClearReply(reply);
}

int ReplyLength(const ReplyBuffer& reply) {
    return static_cast<int>(strnlen(reply.Bytes, sizeof reply.Bytes));
}

void ClearReply(ReplyBuffer& reply) { std::memset(reply.Bytes, 0, sizeof reply.Bytes); }

int SendReply(SocketHandle client, ReplyBuffer& reply) {
    int result = SocketSend(client, reply.Bytes, ReplyLength(reply));
    ClearReply(reply);
    return result;
}
