#include "commands/CommandText.h"

#include <cstring>

void BuildCommandText(CommandText& command, const char* received, int receivedLength) {
    std::memset(command.Bytes, 0, sizeof command.Bytes);
    int limit = receivedLength < CommandBufferSize - 1 ? receivedLength : CommandBufferSize - 1;
    int length = 0;
    while (length < limit && received[length] != '\0') {
        command.Bytes[length] = received[length];
        ++length;
    }
    command.Length = length;
}

bool IsAtoiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int32_t ReadFixedField(const CommandText& command, CommandField field) {
    int end = field.First + field.Width;
    if (end > CommandBufferSize) end = CommandBufferSize;
    int at = field.First;
    while (at < end && IsAtoiSpace(command.Bytes[at])) ++at;
    bool negative = false;
    if (at < end && (command.Bytes[at] == '+' || command.Bytes[at] == '-')) {
        negative = command.Bytes[at] == '-';
        ++at;
    }
    int32_t value = 0;
    for (; at < end && command.Bytes[at] >= '0' && command.Bytes[at] <= '9'; ++at) {
        value = value * 10 + (command.Bytes[at] - '0');
    }
    return negative ? -value : value;
}
