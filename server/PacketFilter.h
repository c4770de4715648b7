// The packet filter that feeds the transport-error count, registered and
// removed at the connection loop's two points.
#ifndef QUILLON_SERVER_PACKETFILTER_H
#define QUILLON_SERVER_PACKETFILTER_H

#include "commands/MeterState.h"

// Point 1: after every successful receive, before the command text is built.
void RegisterPacketFilter(MeterState& state);
// Point 2: on every orderly close, before any socket is closed.
void RemovePacketFilter(MeterState& state);

#endif
