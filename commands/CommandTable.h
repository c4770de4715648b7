// The command table: which handler a command text reaches.
#ifndef QUILLON_COMMANDS_COMMANDTABLE_H
#define QUILLON_COMMANDS_COMMANDTABLE_H

#include "commands/CommandContext.h"

// Hands the command to the first row of the command table that matches it,
// or writes one progress mark when none does. On return the reply buffer
// holds whatever the handler left in it (possibly nothing); the caller sends
// it whatever happened.
void DispatchCommand(const CommandContext& context);

#endif
