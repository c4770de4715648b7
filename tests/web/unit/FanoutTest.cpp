// The fan-out over writer loops: viewers spread over the loops, a loop's
// thread started only when those running are full, every event to each in
// order, and the main loop's figures (count, cap, drops, whether the viewers
// keep up) from what the loops post back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>

#include "web/Fanout.h"
#include "web/Limits.h"

namespace {

namespace asio = boost::asio;

// A viewer of one writer loop, used on that loop alone; says it has fallen behind once it holds `cap` events.
class LoopViewer : public qw::Viewer {
  public:
    LoopViewer(qw::Fanout& fanout, std::size_t loop, std::size_t cap) : fanout_(fanout), loop_(loop), cap_(cap) {}
    bool Deliver(const qw::SharedText& event) override {
        events.push_back(event);
        return events.size() < cap_;
    }
    // As a connection does: it closes, and its loop is told.
    std::size_t Abandon() override {
        fanout_.Left(loop_, *this, "192.0.2.1");
        return 1;
    }
    void End() override { ended = true; }
    void Waiting(std::size_t bytes) { Paced(bytes); }
    std::vector<qw::SharedText> events;
    bool ended = false;

  private:
    qw::Fanout& fanout_;
    std::size_t loop_, cap_;
};

class FanoutTest : public ::testing::Test {
  protected:
    // Three writer loops; by default each viewer opens the next until all three are in use.
    explicit FanoutTest(std::size_t viewersPerLoop = 1)
        : fanout(main, 6, 3, viewersPerLoop, [this](const std::string&) { ++gone; }) {}
    ~FanoutTest() override { fanout.Halt(); }

    std::shared_ptr<LoopViewer> Join(std::size_t cap = 1000) {
        std::size_t loop = fanout.NextLoop();
        fanout.Take(loop);
        auto viewer = std::make_shared<LoopViewer>(fanout, loop, cap);
        OnLoop(loop, [this, loop, viewer] { fanout.HubOf(loop).Join(viewer); });
        loops.push_back(loop);
        return viewer;
    }
    // Runs `work` on a writer loop and waits for it.
    void OnLoop(std::size_t loop, std::function<void()> work) {
        std::promise<void> done;
        asio::post(fanout.LoopOf(loop), [&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }
    // Runs the main loop until `done` holds, for 10 s at most.
    bool RunUntil(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            main.restart();
            main.run_for(std::chrono::milliseconds(5));
        }
        return done();
    }

    asio::io_context main;
    int gone = 0;
    qw::Fanout fanout;
    std::vector<std::size_t> loops;
};

}  // namespace

TEST_F(FanoutTest, ViewersSpreadOverTheLoopsAndEachGetsEveryEventInOrder) {
    std::vector<std::shared_ptr<LoopViewer>> viewers;
    for (int i = 0; i < 6; ++i) viewers.push_back(Join());
    EXPECT_EQ((std::vector<std::size_t>{1, 2, 3, 1, 2, 3}), loops);
    EXPECT_EQ(6u, fanout.ViewerCount());
    EXPECT_FALSE(fanout.HasRoom());
    std::vector<qw::SharedText> published;
    for (int n = 0; n < 50; ++n) {
        published.push_back(qw::FormatEvent("tuner", std::to_string(n)));
        fanout.Publish(published.back());
        if (n % 7 == 0) main.poll();  // some in batches, some alone
    }
    ASSERT_TRUE(RunUntil([&] { return fanout.WaitingEvents() == 0; }));
    for (std::size_t i = 0; i < viewers.size(); ++i)
        OnLoop(loops[i], [&] { EXPECT_EQ(published, viewers[i]->events) << "viewer " << i; });
    fanout.EndAll();
    for (std::size_t i = 0; i < viewers.size(); ++i) OnLoop(loops[i], [&] { EXPECT_TRUE(viewers[i]->ended); });
    EXPECT_FALSE(fanout.HasRoom());
}

// Two viewers to a loop before the next one starts.
class GrowingFanoutTest : public FanoutTest {
  protected:
    GrowingFanoutTest() : FanoutTest(2) {}
};

std::size_t WriterLoopThreads() {
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        count += name == qw::WriterLoopThreadName;
    }
    return count;
}

// The writer loops' threads once they are `expected`, or after 10 s: under
// an emulator a thread that has been joined can linger for a moment.
std::size_t WriterLoopThreadsOnceThereAre(std::size_t expected) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t threads = WriterLoopThreads();
    for (; threads != expected && std::chrono::steady_clock::now() < deadline; threads = WriterLoopThreads())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return threads;
}

TEST_F(GrowingFanoutTest, ALoopsThreadStartsOnlyOnceTheLoopsInUseAreFull) {
    ASSERT_EQ(0u, WriterLoopThreadsOnceThereAre(0));
    std::vector<std::shared_ptr<qw::Viewer>> viewers;
    // The writer loops' threads after each viewer's joining.
    const std::vector<std::size_t> threads = {1, 1, 2, 2, 3, 3};
    for (std::size_t i = 0; i < threads.size(); ++i) {
        viewers.push_back(Join());
        EXPECT_EQ(threads[i], WriterLoopThreadsOnceThereAre(threads[i])) << "after viewer " << i;
    }
    EXPECT_EQ((std::vector<std::size_t>{1, 1, 2, 2, 3, 3}), loops);
    fanout.Halt();
    EXPECT_EQ(0u, WriterLoopThreadsOnceThereAre(0));
}

TEST_F(FanoutTest, TheMainLoopLearnsOfDropsAndOfAViewerThatFallsBehind) {
    auto slow = Join(2), quick = Join(), other = Join();
    for (int n = 0; n < 3; ++n) fanout.Publish(qw::FormatEvent("tuner", std::to_string(n)));
    ASSERT_TRUE(RunUntil([&] { return fanout.DroppedViewers() == 1; }));
    EXPECT_EQ(1u, fanout.DroppedEvents());
    EXPECT_EQ(2u, fanout.ViewerCount());
    EXPECT_EQ(1, gone);
    EXPECT_TRUE(fanout.HasRoom());

    int resumed = 0;
    OnLoop(loops[1], [&] { quick->Waiting(qw::ViewerHighWaterBytes + 1); });
    ASSERT_TRUE(RunUntil([&] { return !fanout.ViewersKeepUp(); }));
    fanout.WhenCaughtUp(&resumed, [&] { ++resumed; });
    OnLoop(loops[1], [&] { quick->Waiting(qw::ViewerLowWaterBytes); });
    ASSERT_TRUE(RunUntil([&] { return resumed == 1; }));
    EXPECT_TRUE(fanout.ViewersKeepUp());
}
