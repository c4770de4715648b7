#include "simtuner/PacketPump.h"

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

namespace sim {

namespace {

constexpr int PacketSize = 188;
constexpr auto BatchInterval = std::chrono::milliseconds(10);

struct Pump {
    std::thread thread;
    std::atomic<bool> stopping{false};

    // Joined at process exit too, so that the thread never outlives the
    // program that it calls back into.
    ~Pump() { Stop(); }

    void Stop() {
        stopping = true;
        if (thread.joinable()) thread.join();
        stopping = false;
    }
};

Pump& ThePump() {
    static Pump pump;
    return pump;
}

bool CarriesError(const PacketPlan& plan, long long sequence, std::minstd_rand& random) {
    if (plan.errorEvery > 0) return (sequence + 1) % plan.errorEvery == 0;
    return std::uniform_real_distribution<double>(0.0, 1.0)(random) < plan.errorShare;
}

void Deliver(PacketCallbackFn callback, PacketPlan plan, const std::atomic<bool>& stopping) {
    unsigned char packet[PacketSize] = {0x47};
    std::minstd_rand random(12345);
    long long perBatch = plan.packetsPerSecond > 0 ? static_cast<long long>(plan.packetsPerSecond / 100.0) : 1000;
    if (perBatch < 1) perBatch = 1;
    auto nextBatch = std::chrono::steady_clock::now();
    for (long long sequence = 0; !stopping && (plan.total < 0 || sequence < plan.total);) {
        for (long long i = 0; i < perBatch && (plan.total < 0 || sequence < plan.total); ++i, ++sequence) {
            int pid = static_cast<int>(sequence % 0x1FFF);
            packet[1] = static_cast<unsigned char>((CarriesError(plan, sequence, random) ? 0x80 : 0) | (pid >> 8));
            packet[2] = static_cast<unsigned char>(pid);
            callback(packet, 0);
        }
        if (plan.packetsPerSecond > 0) {
            nextBatch += BatchInterval;
            while (!stopping && std::chrono::steady_clock::now() < nextBatch)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

}  // namespace

void StartPacketPump(PacketCallbackFn callback, PacketPlan plan) {
    Pump& pump = ThePump();
    pump.Stop();
    pump.thread = std::thread(Deliver, callback, plan, std::cref(pump.stopping));
}

void StopPacketPump() { ThePump().Stop(); }

bool PacketPumpRunning() { return ThePump().thread.joinable(); }

}  // namespace sim
