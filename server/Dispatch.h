#ifndef QUILLON_SERVER_DISPATCH_H
#define QUILLON_SERVER_DISPATCH_H

#include "server/Command.h"

// Hands the command to the first row of the command table that matches it,
// or writes one progress mark when none does. On return the reply buffer
// holds whatever the handler left in it (possibly nothing); the caller sends
// it whatever happened.
void DispatchCommand(const CommandContext& context);

#endif
