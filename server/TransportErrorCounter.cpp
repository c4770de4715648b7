#include "server/TransportErrorCounter.h"

#include "tuner/StreamReader.h"

std::atomic<int32_t> TransportErrorCount{0};

namespace {

// 0x2000 is one above the largest 13-bit packet identifier: all packets.
constexpr int AllPacketsPid = 0x2000;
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

void RegisterPacketFilter(MeterState& state) {
    if (state.FilterRegistered) return;
    // A failed registration is retried silently at the next command.
    state.FilterRegistered = SetFilter(AllPacketsPid, PacketCallback, 2, 1, &state.FilterHandle) != 0;
}

void RemovePacketFilter(MeterState& state) {
    // Always handed the last handle, even when this connection never
    // registered: the library decides what an unknown handle means.
    DelFilter(state.FilterHandle);
    state.FilterRegistered = false;
}
