// The library's own delivery thread: hands 188-byte transport packets to a
// registered callback, as a real driver does from its own context.
#ifndef QUILLON_SIMTUNER_PACKETPUMP_H
#define QUILLON_SIMTUNER_PACKETPUMP_H

#include "simtuner/World.h"
#include "tuner/StreamReader.h"

namespace sim {

// Asked again before every batch, so that delivery follows a retune.
using PacketPlanSource = PacketPlan (*)();

void StartPacketPump(PacketCallbackFn callback, PacketPlanSource plan);
// Returns once the thread has ended: no callback runs after it.
void StopPacketPump();
bool PacketPumpRunning();

}  // namespace sim

#endif
