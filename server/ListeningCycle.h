// The listening cycle: one client at a time on TCP port 23, cycle after
// cycle, for the whole run.
#ifndef QUILLON_SERVER_LISTENINGCYCLE_H
#define QUILLON_SERVER_LISTENINGCYCLE_H

#include "commands/MeterState.h"

// Returns only to end the program, with exit status 1.
int ServeClients(MeterState& state);

#endif
