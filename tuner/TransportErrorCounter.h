// The count of transport packets that carry the transport-error bit, kept by
// PacketCallback (declared with the library's interface), which the tuner
// library calls from its own context while the packet filter is registered.
#ifndef QUILLON_TUNER_TRANSPORTERRORCOUNTER_H
#define QUILLON_TUNER_TRANSPORTERRORCOUNTER_H

#include <atomic>
#include <cstdint>

// Global because the library's thread reaches it through PacketCallback,
// which gets no context argument. The only value shared with that thread:
// one atomic, never locked. Runs 0 .. 1,000,000 and then wraps to 0.
extern std::atomic<int32_t> TransportErrorCount;
constexpr int32_t TransportErrorCountLimit = 1000000;

int32_t GetTransportErrorCount();
void ResetTransportErrorCount();

#endif
