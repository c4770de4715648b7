// What a command handler is given.
#ifndef QUILLON_COMMANDS_COMMANDCONTEXT_H
#define QUILLON_COMMANDS_COMMANDCONTEXT_H

#include "commands/CommandText.h"
#include "commands/MeterState.h"
#include "commands/ReplyBuffer.h"
#include "net/SocketLayer.h"

// The command, the run's state, the client connection (for the lines that
// the scans stream themselves) and the reply buffer, empty on entry. All of
// it belongs to the connection loop; a handler keeps none of it.
struct CommandContext {
    const CommandText& Command;
    MeterState& State;
    SocketHandle Client;
    ReplyBuffer& Reply;
};

#endif
