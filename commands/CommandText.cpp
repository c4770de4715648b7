/*
 * Turns received bytes into bounded, zero-filled text and reads whole numbers from fixed positions
 * in it. The zero fill makes a field that lies past the end of a short command read as 0 instead
 * of picking up leftover bytes.
 */
#include "commands/CommandText.h"

#include <cstring>

void BuildCommandText(CommandText& command, const char* received, int receivedLength) {
    int limit = receivedLength < CommandBufferSize - 1 ? receivedLength : CommandBufferSize - 1;
    const void* zero = std::memchr(received, '\0', static_cast<std::size_t>(limit));
    int length = zero != nullptr ? static_cast<int>(static_cast<const char*>(zero) - received) : limit;
    std::memcpy(command.Bytes, received, static_cast<std::size_t>(length));
    std::memset(command.Bytes + length, 0, sizeof command.Bytes - static_cast<std::size_t>(length));
    command.Length = length;
}

bool IsAtoiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int32_t ReadFixedField(const CommandText& command, CommandField field) {
    int end = field.First + field.Width;
    // A field that reaches past the buffer is cut at the buffer's end.
    if (end > CommandBufferSize) end = CommandBufferSize;
    int at = field.First;
    while (at < end && IsAtoiSpace(command.Bytes[at])) ++at;
    bool negative = false;
    if (at < end && (command.Bytes[at] == '+' || command.Bytes[at] == '-')) {
        negative = command.Bytes[at] == '-';
        ++at;
    }
    // Conversion stops at the first character that is not a digit, so "-12x45" gives -12 and a
    // field with no digits gives 0.
    int32_t value = 0;
    for (; at < end && command.Bytes[at] >= '0' && command.Bytes[at] <= '9'; ++at) {
        value = value * 10 + (command.Bytes[at] - '0');
    }
    return negative ? -value : value;
}
