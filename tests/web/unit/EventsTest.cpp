// The event stream's fan-out: bounded queues that drop the oldest events of
// a viewer that does not keep up, and a limit on viewers.
#include <gtest/gtest.h>

#include "web/Events.h"

using namespace std::chrono_literals;

TEST(Hub, EveryViewerGetsEveryEventInOrder) {
    qw::Hub hub(10, 100);
    auto first = hub.Join(), second = hub.Join();
    hub.Publish("tuner", "{\"n\":1}");
    hub.Publish("sweep", "{\"n\":2}");
    std::string events;
    ASSERT_TRUE(first->Take(0ms, events));
    EXPECT_EQ("event: tuner\ndata: {\"n\":1}\n\nevent: sweep\ndata: {\"n\":2}\n\n", events);
    ASSERT_TRUE(second->Take(0ms, events));
    EXPECT_EQ("event: tuner\ndata: {\"n\":1}\n\nevent: sweep\ndata: {\"n\":2}\n\n", events);
    ASSERT_TRUE(first->Take(0ms, events));
    EXPECT_EQ("", events);
}

TEST(Hub, ASlowViewerLosesItsOldestEventsAndNobodyElseWaits) {
    qw::Hub hub(10, 3);
    auto slow = hub.Join(), quick = hub.Join();
    std::string events;
    for (int n = 1; n <= 5; ++n) {
        hub.Publish("tuner", std::to_string(n));
        ASSERT_TRUE(quick->Take(0ms, events));
        EXPECT_EQ("event: tuner\ndata: " + std::to_string(n) + "\n\n", events);
    }
    ASSERT_TRUE(slow->Take(0ms, events));
    EXPECT_EQ("event: tuner\ndata: 3\n\nevent: tuner\ndata: 4\n\nevent: tuner\ndata: 5\n\n", events);
    EXPECT_EQ(2u, slow->Dropped());
    EXPECT_EQ(2u, hub.DroppedEvents());
    hub.Leave(slow);
    EXPECT_EQ(2u, hub.DroppedEvents());  // the count stays when the viewer goes
    EXPECT_EQ(1u, hub.ViewerCount());
}

TEST(Hub, RefusesViewersBeyondItsLimitAndWakesAllAtTheEnd) {
    qw::Hub hub(2, 10);
    auto first = hub.Join(), second = hub.Join();
    EXPECT_EQ(nullptr, hub.Join());
    hub.Leave(first);
    auto third = hub.Join();
    EXPECT_NE(nullptr, third);
    hub.CloseAll();
    std::string events;
    EXPECT_FALSE(second->Take(1000ms, events));
    EXPECT_EQ(nullptr, hub.Join());
}
