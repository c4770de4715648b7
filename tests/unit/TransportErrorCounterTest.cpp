// The transport-error counter: the bit test, the wrap, and resets racing
// increments from other threads.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tuner/TransportErrorCounter.h"
#include "tuner/StreamReader.h"

namespace {

// Calls the stream callback directly, so no stream has to run. The bytes after the first two are
// zero.
void Deliver(unsigned char first, unsigned char second) {
    unsigned char packet[188] = {first, second};
    PacketCallback(packet, 0);
}

}  // namespace

// 0x7F sets every bit of the second byte but the top one and must not count. First bytes 0x00 and
// 0xFF still count, so the sync byte plays no part.
TEST(TransportErrorCounter, CountsOnlyPacketsWithTheErrorBit) {
    ResetTransportErrorCount();
    struct Case {
        unsigned char first, second;
        int32_t counted;
    } cases[] = {{0x47, 0x00, 0}, {0x47, 0x7F, 0}, {0x47, 0x80, 1}, {0x47, 0xFF, 1},
                 {0x00, 0x80, 1}, {0x47, 0x1F, 0}, {0xFF, 0x9F, 1}};
    // The counter is not reset between cases, so the expectation is a running sum that ends at 4.
    int32_t expected = 0;
    for (const auto& c : cases) {
        Deliver(c.first, c.second);
        expected += c.counted;
        EXPECT_EQ(GetTransportErrorCount(), expected) << int(c.second);
    }
}

// The limit is itself a value the counter shows, and the wrap comes one packet later. Storing the
// limit less one saves delivering a million packets.
TEST(TransportErrorCounter, ReachesOneMillionThenWrapsToZero) {
    TransportErrorCount.store(TransportErrorCountLimit - 1);
    Deliver(0x47, 0x80);
    EXPECT_EQ(GetTransportErrorCount(), 1000000);
    Deliver(0x47, 0x80);
    EXPECT_EQ(GetTransportErrorCount(), 0);
    Deliver(0x47, 0x80);
    EXPECT_EQ(GetTransportErrorCount(), 1);
}

TEST(TransportErrorCounter, ConcurrentIncrementsAreAllCountedAndWrapHolds) {
    ResetTransportErrorCount();
    TransportErrorCount.store(TransportErrorCountLimit - 1000);
    constexpr int Threads = 4, PerThread = 50000;
    std::vector<std::thread> senders;
    for (int t = 0; t < Threads; ++t)
        senders.emplace_back([] {
            for (int i = 0; i < PerThread; ++i) Deliver(0x47, 0x80);
        });
    // The total is final only once all senders have finished, so the join must come before the
    // read.
    for (std::thread& sender : senders) sender.join();
    // 200,000 increments from 999,000: 1,000 up to the limit, one wrap to 0,
    // then 198,999 more.
    EXPECT_EQ(GetTransportErrorCount(), Threads * PerThread - 1001);
}

TEST(TransportErrorCounter, AResetIsNeverUndoneByAConcurrentIncrement) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
        senders.emplace_back([&] {
            while (!stop.load()) Deliver(0x47, 0x80);
        });
    // An increment that read the high count before the reset and wrote
    // after it would bring the high count back.
    constexpr int32_t High = 900000;
    int violations = 0;
    // The window between an increment's read and its write is short, so the race is tried many
    // times.
    for (int round = 0; round < 5000; ++round) {
        TransportErrorCount.store(High);
        ResetTransportErrorCount();
        // The senders keep counting after the reset, so the count need not be 0 here. It only has
        // to be below High, which they could not reach again in so short a time.
        if (GetTransportErrorCount() >= High) ++violations;
    }
    // Must precede the joins, because the senders loop until they see it.
    stop = true;
    for (std::thread& sender : senders) sender.join();
    EXPECT_EQ(violations, 0);
}
