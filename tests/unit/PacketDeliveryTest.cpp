// The packet filter against the simulated library's own delivery thread, in
// process: registered, fed with packets as fast as the thread can deliver
// them, and removed again, over and over, while another thread reads the
// count. Built with the thread sanitizer this shows any unguarded sharing.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "server/PacketFilter.h"
#include "tuner/TransportErrorCounter.h"

namespace {

using Clock = std::chrono::steady_clock;

// Packets without end and without pause, every one with the error bit.
const char* const FloodScenario = "packets.count = -1\npackets.error_every = 1\n";

bool WaitForCount(Clock::time_point deadline) {
    while (GetTransportErrorCount() == 0)
        if (Clock::now() >= deadline) return false;
    return true;
}

}  // namespace

TEST(PacketDelivery, RemovalStopsEveryCallbackWhileTheCountIsRead) {
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::atomic<long> outOfRange{0};
    std::thread reader([&] {
        while (!done) {
            int32_t count = GetTransportErrorCount();
            if (count < 0 || count > TransportErrorCountLimit) ++outOfRange;
            ++reads;
        }
    });
    MeterState state;
    constexpr int Rounds = 200;
    for (int round = 0; round < Rounds && !HasFailure(); ++round) {
        ResetTransportErrorCount();
        RegisterPacketFilter(state);
        EXPECT_TRUE(state.FilterRegistered) << "round " << round;
        EXPECT_TRUE(WaitForCount(Clock::now() + std::chrono::seconds(5))) << "no packet arrived in round " << round;
        RemovePacketFilter(state);
        EXPECT_FALSE(state.FilterRegistered);
        // Once the removal has returned, nothing may count any more.
        int32_t afterRemoval = GetTransportErrorCount();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        EXPECT_EQ(GetTransportErrorCount(), afterRemoval) << "a packet was counted after removal, round " << round;
    }
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(outOfRange.load(), 0);
}

// The library reads its scenario once, at its first call: it is set before
// any test runs.
int main(int argc, char** argv) {
    char path[] = "/tmp/quillon-delivery-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, FloodScenario, std::strlen(FloodScenario)) < 0) {
        std::perror("scenario file");
        return 1;
    }
    close(fd);
    setenv("STREAMREADER_SCENARIO", path, 1);
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    std::remove(path);
    return result;
}
