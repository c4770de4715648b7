#include "web/Fanout.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <limits>
#include <system_error>

#ifdef __linux__
#include <pthread.h>
#endif

namespace qw {

namespace {
// The cap is the main loop's to keep: a writer loop's hub takes every viewer it is given.
constexpr std::size_t Unbounded = std::numeric_limits<std::size_t>::max();

// So that `top -H` and /proc tell the writer loops from the main loop.
void NameThisThread() {
#ifdef __linux__
    pthread_setname_np(pthread_self(), WriterLoopThreadName);
#endif
}
}  // namespace

Fanout::Fanout(asio::io_context& main, std::size_t maxViewers, std::size_t threads, std::size_t viewersPerLoop,
               StreamGone gone)
    : main_(main),
      maxViewers_(maxViewers),
      viewersPerLoop_(std::max<std::size_t>(viewersPerLoop, 1)),
      gone_(std::move(gone)) {
    // The main loop's hub hands an event out a slice at a time, so that
    // requests are answered between slices; the writer loops answer none.
    loops_.emplace_back(new Loop(Unbounded, [this](std::function<void()> work) { asio::post(main_, std::move(work)); }));
    for (std::size_t i = 0; i < threads; ++i) loops_.emplace_back(new Loop(Unbounded, nullptr));
    for (std::size_t i = 0; i < loops_.size(); ++i) loops_[i]->hub.OnChange([this, i] { ReportSoon(i); });
}

Fanout::~Fanout() { Halt(); }

// A loop whose thread the system refuses (a limit of threads or memory)
// takes no viewer, rather than the refusal ending the gateway.
bool Fanout::StartThread(Loop& loop) {
    if (loop.thread.joinable()) return true;
    loop.work.emplace(loop.context.get_executor());
    try {
        loop.thread = std::thread([&loop] {
            NameThisThread();
            loop.context.run();
        });
    } catch (const std::system_error&) {
        loop.work.reset();
        return false;
    }
    return true;
}

void Fanout::Halt() {
    for (std::size_t i = 1; i < loops_.size(); ++i) {
        Loop& loop = *loops_[i];
        if (!loop.thread.joinable()) continue;
        loop.work.reset();
        loop.context.stop();
        loop.thread.join();
    }
}

std::size_t Fanout::Viewers(std::size_t loop) const { return loops_[loop]->joined - loops_[loop]->heard.left; }

std::size_t Fanout::NextLoop() {
    if (loops_.size() == 1) return 0;
    std::size_t inUse = std::min(loops_.size() - 1, ViewerCount() / viewersPerLoop_ + 1);
    std::size_t chosen = 1;
    for (std::size_t i = 2; i <= inUse; ++i)
        if (Viewers(i) < Viewers(chosen)) chosen = i;
    return StartThread(*loops_[chosen]) ? chosen : 0;
}

void Fanout::Take(std::size_t loop) {
    Flush();
    ++loops_[loop]->joined;
}

void Fanout::Left(std::size_t loop, Viewer& viewer, const std::string& address) {
    Loop& own = *loops_[loop];
    own.hub.Leave(viewer);
    ++own.told.left;
    own.told.gone.push_back(address);
    ReportSoon(loop);
}

void Fanout::ReportSoon(std::size_t loop) {
    Loop& own = *loops_[loop];
    if (own.reportDue) return;
    own.reportDue = true;
    asio::post(LoopOf(loop), [this, loop] {
        Loop& own = *loops_[loop];
        own.reportDue = false;
        own.told.droppedEvents = own.hub.DroppedEvents();
        own.told.droppedViewers = own.hub.DroppedViewers();
        own.told.keepsUp = own.hub.ViewersKeepUp();
        Report report = own.told;
        own.told.gone.clear();
        asio::post(main_, [this, loop, report = std::move(report)]() mutable { Heard(loop, std::move(report)); });
    });
}

void Fanout::Heard(std::size_t loop, Report report) {
    for (const std::string& address : report.gone) gone_(address);
    report.gone.clear();
    loops_[loop]->heard = std::move(report);
    if (ViewersKeepUp()) whenCaughtUp_.ResumeAll();
}

void Fanout::Publish(const SharedText& event) {
    ++published_;
    if (ended_) return;
    pending_.push_back(event);
    if (flushDue_) return;
    // Whatever else this turn of the loop publishes goes out with it.
    flushDue_ = true;
    asio::post(main_, [this] { Flush(); });
}

// One post to each writer loop that has viewers, whatever the number of viewers or events.
void Fanout::Flush() {
    flushDue_ = false;
    if (pending_.empty()) return;
    auto events = std::make_shared<const std::vector<SharedText>>(std::move(pending_));
    pending_.clear();
    Hand(0, *events);
    for (std::size_t i = 1; i < loops_.size(); ++i) {
        if (Viewers(i) == 0) continue;
        loops_[i]->posted += events->size();
        asio::post(loops_[i]->context, [this, i, events] { Hand(i, *events); });
    }
}

void Fanout::Hand(std::size_t loop, const std::vector<SharedText>& events) {
    Loop& own = *loops_[loop];
    // The same text under a count of this loop's own: the count that each
    // viewer's queue takes and gives back is then touched by this thread
    // alone, not by every writer loop at once.
    for (const SharedText& event : events)
        own.hub.Publish(OnMain(loop) ? event : SharedText(std::make_shared<SharedText>(event), event.get()));
    if (OnMain(loop)) return;
    own.told.handed += events.size();
    ReportSoon(loop);
}

void Fanout::EndAll() {
    ended_ = true;
    pending_.clear();
    whenCaughtUp_.Clear();
    loops_[0]->hub.EndAll();
    for (std::size_t i = 1; i < loops_.size(); ++i) asio::post(loops_[i]->context, [this, i] { loops_[i]->hub.EndAll(); });
}

std::size_t Fanout::ViewerCount() const {
    std::size_t count = 0;
    for (std::size_t i = 0; i < loops_.size(); ++i) count += Viewers(i);
    return count;
}

uint64_t Fanout::DroppedEvents() const {
    uint64_t dropped = 0;
    for (const auto& loop : loops_) dropped += loop->heard.droppedEvents;
    return dropped;
}

uint64_t Fanout::DroppedViewers() const {
    uint64_t dropped = 0;
    for (const auto& loop : loops_) dropped += loop->heard.droppedViewers;
    return dropped;
}

// Those of this turn, those on their way to a writer loop, and those the main loop's hub has still to hand out.
std::size_t Fanout::WaitingEvents() const {
    std::size_t waiting = pending_.size() + loops_[0]->hub.WaitingEvents();
    for (std::size_t i = 1; i < loops_.size(); ++i) waiting += loops_[i]->posted - loops_[i]->heard.handed;
    return waiting;
}

bool Fanout::ViewersKeepUp() const {
    for (const auto& loop : loops_)
        if (!loop->heard.keepsUp) return false;
    return true;
}

void Fanout::WhenCaughtUp(const void* reader, std::function<void()> resume) {
    whenCaughtUp_.Add(reader, std::move(resume));
}

}  // namespace qw
