// The event stream's fan-out: every event is formatted once and handed to
// each viewer's own bounded queue. Publishing never waits for a viewer; a
// viewer whose queue is full loses its oldest events instead.
#ifndef QUILLON_WEB_EVENTS_H
#define QUILLON_WEB_EVENTS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qw {

using SharedText = std::shared_ptr<const std::string>;

// "event: NAME\ndata: JSON\n\n"; the JSON holds no line breaks.
SharedText FormatEvent(const std::string& name, const std::string& json);

class Viewer {
  public:
    explicit Viewer(std::size_t capacity) : capacity_(capacity) {}
    // Queues one event; drops the oldest when the queue is full.
    void Push(const SharedText& event);
    // Waits up to `wait` for events and takes all that are queued, joined;
    // false once the viewer is closed.
    bool Take(std::chrono::milliseconds wait, std::string& events);
    void Close();
    uint64_t Dropped() const { return dropped_; }

  private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<SharedText> queue_;
    std::size_t capacity_;
    bool closed_ = false;
    std::atomic<uint64_t> dropped_{0};
};

class Hub {
  public:
    Hub(std::size_t maxViewers, std::size_t queueCapacity) : maxViewers_(maxViewers), capacity_(queueCapacity) {}
    // A new viewer, or nullptr when there are already as many as allowed.
    std::shared_ptr<Viewer> Join();
    void Leave(const std::shared_ptr<Viewer>& viewer);
    void Publish(const std::string& name, const std::string& json);
    // Wakes every viewer and refuses new ones (at shutdown).
    void CloseAll();
    std::size_t ViewerCount();
    // Events dropped for viewers that did not keep up, over the whole run.
    uint64_t DroppedEvents();
    uint64_t PublishedEvents() const { return published_; }

  private:
    std::mutex lock_;
    std::vector<std::shared_ptr<Viewer>> viewers_;
    std::size_t maxViewers_, capacity_;
    bool closed_ = false;
    uint64_t droppedByLeavers_ = 0;
    std::atomic<uint64_t> published_{0};
};

}  // namespace qw

#endif
