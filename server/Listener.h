#ifndef QUILLON_SERVER_LISTENER_H
#define QUILLON_SERVER_LISTENER_H

#include "net/SocketLayer.h"
#include "server/MeterState.h"

enum class ConnectionEnd { OrderlyClose, ReceiveFailure, SendFailure };

// Serves one client at a time on TCP port 23, cycle after cycle. Returns
// only to end the program, with exit status 1.
int ServeClients(MeterState& state);

// Runs the command loop on one accepted client until the connection ends.
ConnectionEnd ServeConnection(SocketHandle client, MeterState& state);

#endif
