// The event stream's fan-out to the viewers of one loop, used by that
// loop's thread alone (web/Fanout.h spreads the viewers over a few such
// loops): every event is formatted once into one shared text that each
// viewer's write refers to, and nothing waits for a lock.
#ifndef QUILLON_WEB_EVENTS_H
#define QUILLON_WEB_EVENTS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qw {

using SharedText = std::shared_ptr<const std::string>;

// "event: NAME\ndata: JSON\n\n"; the JSON holds no line breaks.
SharedText FormatEvent(const std::string& name, const std::string& json);

class Hub;

// The readers of scans waiting for the viewers to catch up: each is resumed
// once, and one that asks again replaces its own.
class Resumers {
  public:
    void Add(const void* reader, std::function<void()> resume);
    void ResumeAll();
    void Clear() { waiting_.clear(); }

  private:
    std::vector<std::pair<const void*, std::function<void()>>> waiting_;
};

// One viewer as the hub sees it: the connection that writes its events.
class Viewer {
  public:
    virtual ~Viewer() = default;
    // Queues one event; false when the viewer's backlog has passed its cap.
    virtual bool Deliver(const SharedText& event) = 0;
    // Sends what Deliver queued: the hub calls it after each batch, so that
    // a batch leaves in one write, at once.
    virtual void Flush() {}
    // Closes a viewer that fell behind; the events it will never send.
    virtual std::size_t Abandon() = 0;
    // Ends the stream cleanly (at a stop).
    virtual void End() = 0;

  protected:
    // Lets itself go from its hub as one that fell behind; nothing when it is in none.
    void FellBehind();
    // Tells the hub how much waits for this viewer after each change, so
    // that the scans are read no faster than it takes their events.
    void Paced(std::size_t backlogBytes);

  private:
    friend class Hub;
    Hub* hub_ = nullptr;     // while it is in the hub
    std::size_t place_ = 0;  // in the hub's list
    bool behind_ = false;    // past the high-water mark, and not yet back under the low one
};

class Hub {
  public:
    // Runs a piece of work after what is already waiting on the loop.
    using Later = std::function<void(std::function<void()>)>;
    // An event reaches its viewers a slice at a time, each slice a piece of
    // work of its own, so that requests between slices are answered at once
    // however many viewers there are; without `later` all at once.
    explicit Hub(std::size_t maxViewers, Later later = nullptr) : maxViewers_(maxViewers), later_(std::move(later)) {}
    // False when there are already as many viewers as allowed.
    bool Join(const std::shared_ptr<Viewer>& viewer);
    // A viewer that has gone; nothing when it is not in the hub.
    void Leave(Viewer& viewer);
    // Lets go a viewer that fell behind, counting what it will never get; nothing when it is not in the hub.
    void Drop(Viewer& viewer);
    void Publish(const SharedText& event);
    // Ends every stream and refuses new ones.
    void EndAll();
    std::size_t ViewerCount() const { return viewers_.size(); }
    // Over the whole run: events that viewers who fell behind never got, and those viewers.
    uint64_t DroppedEvents() const { return droppedEvents_; }
    uint64_t DroppedViewers() const { return droppedViewers_; }
    uint64_t PublishedEvents() const { return published_; }
    // Events published and not yet handed to every viewer.
    std::size_t WaitingEvents() const { return batch_.size() + waiting_.size(); }
    // Whether every viewer keeps up: none has more waiting than the high-water mark.
    bool ViewersKeepUp() const { return behind_ == 0; }
    // Runs `resume` once every viewer has caught up (or gone); a reader that asks again replaces its own.
    void WhenCaughtUp(const void* reader, std::function<void()> resume) { whenCaughtUp_.Add(reader, std::move(resume)); }
    // Called whenever ViewersKeepUp() changes.
    void OnChange(std::function<void()> changed) { changed_ = std::move(changed); }

  private:
    friend class Viewer;
    bool Holds(const Viewer& viewer) const;
    void SetBehind(Viewer& viewer, bool behind);
    void FanOut();
    void DeliverSlice();
    bool DeliverBatch(Viewer& viewer);

    std::vector<std::shared_ptr<Viewer>> viewers_;
    std::size_t maxViewers_;
    Later later_;
    // A fan-out hands every event published before it began to each viewer
    // in one go, so that a viewer gets them in one write however many came
    // meanwhile: `batch_` to `reaching_` from `next_` on. What is published
    // during it waits for the next.
    std::vector<SharedText> batch_, waiting_;
    std::vector<std::shared_ptr<Viewer>> reaching_;
    std::size_t next_ = 0;
    bool ended_ = false;
    std::size_t behind_ = 0;  // viewers past the high-water mark
    Resumers whenCaughtUp_;
    std::function<void()> changed_;
    uint64_t droppedEvents_ = 0, droppedViewers_ = 0, published_ = 0;
};

}  // namespace qw

#endif
