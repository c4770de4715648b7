#include "server/PacketFilter.h"

#include "tuner/StreamReader.h"

namespace {

// 0x2000 is one above the largest 13-bit packet identifier: all packets.
constexpr int AllPacketsPid = 0x2000;

}  // namespace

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
