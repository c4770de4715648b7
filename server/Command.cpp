/*
 * Turns received bytes into command text, reads numbers out of it by position, and fills, measures
 * and sends the reply. BuildCommandText must come first, because ReadFixedField relies on the
 * zeros after the text to end a field early. SendReplyNow empties the buffer whether or not the
 * send worked, so a streamed line is not left there to be sent twice.
 */
#include "server/Command.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void BuildCommandText(CommandText& command, const char* received, int receivedLength) {
    std::memset(command.bytes, 0, sizeof command.bytes);
    // A full receive of 512 bytes is cut to 511, which leaves the last byte zero.
    int limit = receivedLength < CommandBufferSize - 1 ? receivedLength : CommandBufferSize - 1;
    int length = 0;
    while (length < limit && received[length] != '\0') {
        command.bytes[length] = received[length];
        ++length;
    }
    command.length = length;
}

namespace {

bool IsAtoiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int32_t ReadFixedField(const CommandText& command, int first, int width) {
    int end = first + width;
    if (end > CommandBufferSize) end = CommandBufferSize;
    int at = first;
    while (at < end && IsAtoiSpace(command.bytes[at])) ++at;
    bool negative = false;
    if (at < end && (command.bytes[at] == '+' || command.bytes[at] == '-')) {
        negative = command.bytes[at] == '-';
        ++at;
    }
    int32_t value = 0;
    for (; at < end && command.bytes[at] >= '0' && command.bytes[at] <= '9'; ++at) {
        // The field " -42x" skips the space, notes the sign, builds 4 and then 42, stops at x and
        // gives -42; a field without digits gives 0.
        value = value * 10 + (command.bytes[at] - '0');
    }
    return negative ? -value : value;
}

void FormatReply(ReplyBuffer& reply, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int written = std::vsnprintf(reply.bytes, sizeof reply.bytes, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text needs without its zero, so 512 already means it
    // was cut.
    if (written < 0 || written >= static_cast<int>(sizeof reply.bytes)) ClearReply(reply);
}

int ReplyLength(const ReplyBuffer& reply) {
    return static_cast<int>(strnlen(reply.bytes, sizeof reply.bytes));
}

void ClearReply(ReplyBuffer& reply) { std::memset(reply.bytes, 0, sizeof reply.bytes); }

int SendReplyNow(const CommandContext& context) {
    int result = SocketSend(context.client, context.reply.bytes, ReplyLength(context.reply));
    ClearReply(context.reply);
    return result;
}
