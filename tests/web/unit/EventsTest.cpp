// The event stream's fan-out: one shared text for every viewer, a limit on
// viewers, and a viewer that falls behind dropped without delaying the rest.
#include <gtest/gtest.h>

#include "web/Events.h"
#include "web/Limits.h"

namespace {

// Keeps what it is given; says it has fallen behind once it holds `cap` events.
class FakeViewer : public qw::Viewer {
  public:
    explicit FakeViewer(std::size_t cap = 1000) : cap_(cap) {}
    bool Deliver(const qw::SharedText& event) override {
        events.push_back(event);
        return events.size() < cap_;
    }
    std::size_t Abandon() override {
        abandoned = true;
        return events.size();
    }
    void End() override { ended = true; }
    // What its connection would say after a write or a delivery.
    void Waiting(std::size_t bytes) { Paced(bytes); }
    std::vector<qw::SharedText> events;
    bool abandoned = false, ended = false;

  private:
    std::size_t cap_;
};

}  // namespace

TEST(Hub, EveryViewerGetsTheSameTextOfEveryEventInOrder) {
    qw::Hub hub(10);
    auto first = std::make_shared<FakeViewer>(), second = std::make_shared<FakeViewer>();
    ASSERT_TRUE(hub.Join(first));
    ASSERT_TRUE(hub.Join(second));
    hub.Publish(qw::FormatEvent("tuner", "{\"n\":1}"));
    hub.Publish(qw::FormatEvent("sweep", "{\"n\":2}"));
    ASSERT_EQ(2u, first->events.size());
    EXPECT_EQ("event: tuner\ndata: {\"n\":1}\n\n", *first->events[0]);
    EXPECT_EQ("event: sweep\ndata: {\"n\":2}\n\n", *first->events[1]);
    // Formatted once: both viewers refer to the same text.
    EXPECT_EQ(first->events, second->events);
    EXPECT_EQ(2u, hub.PublishedEvents());
}

TEST(Hub, AViewerThatFallsBehindIsDroppedAndTheOthersGoOn) {
    qw::Hub hub(10);
    auto slow = std::make_shared<FakeViewer>(3), quick = std::make_shared<FakeViewer>();
    ASSERT_TRUE(hub.Join(slow));
    ASSERT_TRUE(hub.Join(quick));
    for (int n = 1; n <= 5; ++n) hub.Publish(qw::FormatEvent("tuner", std::to_string(n)));
    EXPECT_TRUE(slow->abandoned);
    EXPECT_EQ(3u, slow->events.size());
    EXPECT_EQ(5u, quick->events.size());
    EXPECT_FALSE(quick->abandoned);
    EXPECT_EQ(1u, hub.ViewerCount());
    EXPECT_EQ(3u, hub.DroppedEvents());
    EXPECT_EQ(1u, hub.DroppedViewers());
}

TEST(Hub, RefusesViewersBeyondItsLimitAndEndsAllAtTheEnd) {
    qw::Hub hub(2);
    auto first = std::make_shared<FakeViewer>(), second = std::make_shared<FakeViewer>(),
         third = std::make_shared<FakeViewer>();
    ASSERT_TRUE(hub.Join(first));
    ASSERT_TRUE(hub.Join(second));
    EXPECT_FALSE(hub.Join(third));
    hub.Leave(*first);
    hub.Leave(*first);  // a second leave changes nothing
    EXPECT_EQ(1u, hub.ViewerCount());
    ASSERT_TRUE(hub.Join(third));
    hub.Publish(qw::FormatEvent("tuner", "{}"));
    EXPECT_TRUE(first->events.empty());
    EXPECT_EQ(1u, second->events.size());
    EXPECT_EQ(1u, third->events.size());
    hub.EndAll();
    EXPECT_TRUE(second->ended && third->ended);
    EXPECT_FALSE(first->ended);
    EXPECT_EQ(0u, hub.ViewerCount());
    EXPECT_FALSE(hub.Join(first));
}

TEST(Hub, AnEventReachesManyViewersASliceAtATimeAndThoseThatCameMeanwhileTogetherInOrder) {
    std::vector<std::function<void()>> later;
    qw::Hub hub(1000, [&](std::function<void()> work) { later.push_back(std::move(work)); });
    std::vector<std::shared_ptr<FakeViewer>> viewers;
    for (int i = 0; i < 200; ++i) {
        viewers.push_back(std::make_shared<FakeViewer>());
        ASSERT_TRUE(hub.Join(viewers.back()));
    }
    hub.Publish(qw::FormatEvent("tuner", "1"));
    hub.Publish(qw::FormatEvent("tuner", "2"));
    hub.Publish(qw::FormatEvent("tuner", "3"));
    // Only the first slice went out at once; the rest waits its turn on the loop.
    EXPECT_EQ(1u, viewers.front()->events.size());
    EXPECT_TRUE(viewers.back()->events.empty());
    EXPECT_EQ(3u, hub.WaitingEvents());
    hub.Leave(*viewers[150]);  // one goes meanwhile and gets nothing more
    for (std::size_t i = 0; i < later.size(); ++i) {
        later[i]();
        // What was published during a fan-out reaches each viewer in one go: never 2 without 3.
        for (const auto& viewer : viewers) ASSERT_NE(2u, viewer->events.size()) << "after step " << i;
    }
    EXPECT_TRUE(viewers[150]->events.empty());
    EXPECT_EQ(0u, hub.WaitingEvents());
    for (std::size_t i = 0; i < viewers.size(); ++i) {
        if (i == 150) continue;
        ASSERT_EQ(3u, viewers[i]->events.size()) << i;
        for (int n = 0; n < 3; ++n)
            EXPECT_EQ("event: tuner\ndata: " + std::to_string(n + 1) + "\n\n", *viewers[i]->events[n]);
    }
}

// The scans' readers wait while one viewer has more than the high-water mark
// waiting, and go on once it is under the low one, or gone.
TEST(Hub, ReadersWaitForAViewerPastTheHighWaterMarkUntilItDrainsOrGoes) {
    qw::Hub hub(10);
    auto slow = std::make_shared<FakeViewer>(), quick = std::make_shared<FakeViewer>();
    ASSERT_TRUE(hub.Join(slow));
    ASSERT_TRUE(hub.Join(quick));
    int first = 0, second = 0, replaced = 0;
    slow->Waiting(qw::ViewerHighWaterBytes);
    EXPECT_TRUE(hub.ViewersKeepUp());
    slow->Waiting(qw::ViewerHighWaterBytes + 1);
    quick->Waiting(0);
    EXPECT_FALSE(hub.ViewersKeepUp());
    // A reader that asks again is resumed once.
    hub.WhenCaughtUp(&first, [&] { ++replaced; });
    hub.WhenCaughtUp(&first, [&] { ++first; });
    hub.WhenCaughtUp(&second, [&] { ++second; });
    // Between the marks it is still behind.
    slow->Waiting(qw::ViewerLowWaterBytes + 1);
    EXPECT_FALSE(hub.ViewersKeepUp());
    EXPECT_EQ(0, first + second);
    slow->Waiting(qw::ViewerLowWaterBytes);
    EXPECT_TRUE(hub.ViewersKeepUp());
    EXPECT_EQ(1, first);
    EXPECT_EQ(1, second);
    EXPECT_EQ(0, replaced);

    // Behind again, then let go: what it held goes on, and its later word counts no more.
    slow->Waiting(qw::ViewerBacklogBytes);
    hub.WhenCaughtUp(&first, [&] { ++first; });
    hub.Drop(*slow);
    EXPECT_TRUE(slow->abandoned);
    EXPECT_EQ(1u, hub.DroppedViewers());
    EXPECT_TRUE(hub.ViewersKeepUp());
    EXPECT_EQ(2, first);
    slow->Waiting(qw::ViewerBacklogBytes);
    EXPECT_TRUE(hub.ViewersKeepUp());
}
