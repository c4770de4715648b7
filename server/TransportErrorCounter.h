// The count of transport packets that carry the transport-error bit, and the
// packet filter that feeds it.
#ifndef QUILLON_SERVER_TRANSPORTERRORCOUNTER_H
#define QUILLON_SERVER_TRANSPORTERRORCOUNTER_H

#include <atomic>
#include <cstdint>

#include "server/MeterState.h"

// The only value shared with the tuner library's context: one atomic,
// never locked. Runs 0 .. 1,000,000 and then wraps to 0.
extern std::atomic<int32_t> TransportErrorCount;
constexpr int32_t TransportErrorCountLimit = 1000000;

int32_t GetTransportErrorCount();
void ResetTransportErrorCount();

// Connection-loop point 1: after every successful receive.
void RegisterPacketFilter(MeterState& state);
// Connection-loop point 2: on every orderly close.
void RemovePacketFilter(MeterState& state);

#endif
