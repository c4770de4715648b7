#include "simtuner/PacketPump.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int PacketSize = 188;
// The thread's cost is in its wake-ups, not in the packets: at the rate of
// the fastest multiplex it takes well under 1% of a core.
constexpr auto BatchInterval = std::chrono::milliseconds(25);
constexpr double BatchesPerSecond = 40;
constexpr long long BurstBatch = 1000;
// After a stall (a suspended process) pacing starts afresh instead of
// catching up with a flood.
constexpr auto MostLate = std::chrono::milliseconds(200);

struct Pump {
    std::thread thread;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;

    // Joined at process exit too, so that the thread never outlives the
    // program that it calls back into.
    ~Pump() { Stop(); }

    void Stop() {
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
        }
        wake.notify_all();
        if (thread.joinable()) thread.join();
        stopping = false;
    }

    bool StopRequested() {
        std::lock_guard<std::mutex> hold(lock);
        return stopping;
    }

    // Sleeps until `time`; true when asked to stop meanwhile.
    bool StopRequestedBy(Clock::time_point time) {
        std::unique_lock<std::mutex> hold(lock);
        return wake.wait_until(hold, time, [this] { return stopping; });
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

// Whole packets due in this batch; the fraction carries over to the next.
long long PacketsDue(const PacketPlan& plan, double& carried) {
    if (plan.burst) return BurstBatch;
    if (plan.packetsPerSecond <= 0) {
        carried = 0;
        return 0;
    }
    carried += plan.packetsPerSecond / BatchesPerSecond;
    long long due = static_cast<long long>(carried);
    carried -= static_cast<double>(due);
    return due;
}

void Deliver(PacketCallbackFn callback, PacketPlanSource source, Pump& pump) {
    unsigned char packet[PacketSize] = {0x47};
    std::minstd_rand random(12345);
    double carried = 0;
    long long sequence = 0;
    Clock::time_point nextBatch = Clock::now();
    while (!pump.StopRequested()) {
        PacketPlan plan = source();
        for (long long due = PacketsDue(plan, carried); due > 0; --due, ++sequence) {
            if (plan.total >= 0 && sequence >= plan.total) return;
            int pid = static_cast<int>(sequence % 0x1FFF);
            packet[1] = static_cast<unsigned char>((CarriesError(plan, sequence, random) ? 0x80 : 0) | (pid >> 8));
            packet[2] = static_cast<unsigned char>(pid);
            callback(packet, 0);
        }
        if (plan.total >= 0 && sequence >= plan.total) return;
        if (plan.burst) continue;
        nextBatch = std::max(nextBatch + BatchInterval, Clock::now() - MostLate);
        if (pump.StopRequestedBy(nextBatch)) return;
    }
}

}  // namespace

void StartPacketPump(PacketCallbackFn callback, PacketPlanSource plan) {
    Pump& pump = ThePump();
    pump.Stop();
    pump.thread = std::thread(Deliver, callback, plan, std::ref(pump));
}

void StopPacketPump() { ThePump().Stop(); }

bool PacketPumpRunning() { return ThePump().thread.joinable(); }

}  // namespace sim
