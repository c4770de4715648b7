// The connection loop: one client's commands, one at a time.
#ifndef QUILLON_SERVER_CONNECTIONLOOP_H
#define QUILLON_SERVER_CONNECTIONLOOP_H

#include "commands/MeterState.h"
#include "net/SocketLayer.h"

enum class ConnectionEnd { OrderlyClose, ReceiveFailure, SendFailure };

// Runs the command loop on one accepted client until the connection ends.
// Closes no socket: the listening cycle ends each connection.
ConnectionEnd ServeConnection(SocketHandle client, MeterState& state);

#endif
