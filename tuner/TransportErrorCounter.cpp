#include "tuner/TransportErrorCounter.h"

#include "tuner/StreamReader.h"

// Global: PacketCallback, on the library's thread, gets no context argument.
std::atomic<int32_t> TransportErrorCount{0};

namespace {

constexpr unsigned char TransportErrorBit = 0x80;

}  // namespace

extern "C" void SR_CALLBACK PacketCallback(const unsigned char* packet, int /*unused*/) {
    if ((packet[1] & TransportErrorBit) == 0) return;
    // The wrap is part of the one atomic step, so a reset from the program's
    // thread is never undone by an increment that read the count before it.
    int32_t seen = TransportErrorCount.load(std::memory_order_relaxed);
    int32_t next;
    do {
        next = seen >= TransportErrorCountLimit ? 0 : seen + 1;
    } while (!TransportErrorCount.compare_exchange_weak(seen, next, std::memory_order_relaxed));
}

int32_t GetTransportErrorCount() { return TransportErrorCount.load(); }

void ResetTransportErrorCount() { TransportErrorCount.store(0); }
