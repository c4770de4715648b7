// One received command as text, and the rule for its fixed-width fields.
#ifndef QUILLON_COMMANDS_COMMANDTEXT_H
#define QUILLON_COMMANDS_COMMANDTEXT_H

#include <cstdint>

#include "commands/CommandLayout.h"

// The command as text: the bytes before the first zero, every byte after
// them zero. Handlers read it by position and length and never change it.
struct CommandText {
    char Bytes[CommandBufferSize];
    int Length;
};

// Rebuilds `command` from one receive: the bytes up to and including the
// first zero byte, at most 511 of them, so the text always ends in a zero.
void BuildCommandText(CommandText& command, const char* received, int receivedLength);

// The value of the field's characters, converted like atoi but never looking
// outside the field. Fields are at most 6 characters wide.
int32_t ReadFixedField(const CommandText& command, CommandField field);

// The white space that atoi skips before a number.
bool IsAtoiSpace(char c);

#endif
