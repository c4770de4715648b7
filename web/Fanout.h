// The event stream's viewers spread over a few writer loops, each a thread
// of its own, so that their writes (the kernel's share of each is most of
// the cost) go out side by side. A writer loop's thread starts when the
// loops already running hold their share of viewers each, so that a few
// viewers cost no more threads than one. Each viewer belongs to one writer
// loop for its whole life, in that loop's hub; each event is one shared text posted
// once to each loop. The bookkeeping (how many viewers, the cap, what was
// dropped, whether the viewers keep up) stays on the main loop, which each
// writer loop tells of its changes by posting: nobody waits for a lock.
#ifndef QUILLON_WEB_FANOUT_H
#define QUILLON_WEB_FANOUT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "web/Events.h"

namespace qw {

namespace asio = boost::asio;

// Each writer loop's thread is named so.
constexpr const char* WriterLoopThreadName = "writer-loop";

class Fanout {
  public:
    // Runs on the main loop with the address of each stream that has gone.
    using StreamGone = std::function<void(const std::string& address)>;
    // The main loop's own hub (writer loop 0) takes the viewers whose
    // sockets cannot move to another loop; loops 1 to `threads` take the
    // rest, `viewersPerLoop` to each loop before the next one starts.
    Fanout(asio::io_context& main, std::size_t maxViewers, std::size_t threads, std::size_t viewersPerLoop,
           StreamGone gone);
    ~Fanout();
    Fanout(const Fanout&) = delete;
    Fanout& operator=(const Fanout&) = delete;

    // Stops and joins the writer loops' threads (the viewers still on them go with them).
    void Halt();

    // On the main loop. Whether one more viewer may come.
    bool HasRoom() const { return !ended_ && ViewerCount() < maxViewers_; }
    // Where the next viewer goes, its loop's thread running: the writer loop
    // with the fewest viewers among those in use, and one more once those are
    // full; the main loop's hub (0) when there are no writer loops or the
    // system would start no thread.
    std::size_t NextLoop();
    // Counts a new viewer on `loop`. Every event published before is on its
    // way to that loop first, so that the viewer, which joins after, gets none of them.
    void Take(std::size_t loop);
    asio::io_context& LoopOf(std::size_t loop) { return OnMain(loop) ? main_ : loops_[loop]->context; }
    // The hub of a writer loop, for that loop's thread alone.
    Hub& HubOf(std::size_t loop) { return loops_[loop]->hub; }
    // On the viewer's own loop, when its connection goes: `viewer` leaves that loop's hub.
    void Left(std::size_t loop, Viewer& viewer, const std::string& address);

    // On the main loop, as Hub's.
    void Publish(const SharedText& event);
    void EndAll();
    std::size_t ViewerCount() const;
    uint64_t DroppedEvents() const;
    uint64_t DroppedViewers() const;
    uint64_t PublishedEvents() const { return published_; }
    std::size_t WaitingEvents() const;
    bool ViewersKeepUp() const;
    void WhenCaughtUp(const void* reader, std::function<void()> resume);

  private:
    // What a writer loop last told the main loop: running totals, so that the newest report holds all before it.
    struct Report {
        uint64_t left = 0, droppedEvents = 0, droppedViewers = 0, handed = 0;
        bool keepsUp = true;
        std::vector<std::string> gone;  // the addresses of the streams gone since the last report
    };
    struct Loop {
        Loop(std::size_t maxViewers, Hub::Later later) : hub(maxViewers, std::move(later)) {}
        // One thread runs it: what it posts to itself takes no lock. Loop 0's is never run.
        asio::io_context context{1};
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
        std::thread thread;
        // Used by the loop's own thread alone.
        Hub hub;
        Report told;
        bool reportDue = false;
        // Used by the main loop alone.
        uint64_t joined = 0, posted = 0;  // viewers and events sent to it
        Report heard;
    };
    bool OnMain(std::size_t loop) const { return loop == 0; }
    bool StartThread(Loop& loop);
    // The viewers counted on a loop and not yet reported gone.
    std::size_t Viewers(std::size_t loop) const;
    void Flush();
    void Hand(std::size_t loop, const std::vector<SharedText>& events);
    // On a writer loop: tells the main loop once the work in hand is done, so that a drop's counts are in.
    void ReportSoon(std::size_t loop);
    void Heard(std::size_t loop, Report report);

    asio::io_context& main_;
    std::size_t maxViewers_, viewersPerLoop_;
    StreamGone gone_;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<SharedText> pending_;  // published in this turn of the main loop
    bool flushDue_ = false, ended_ = false;
    uint64_t published_ = 0;
    Resumers whenCaughtUp_;
};

}  // namespace qw

#endif
