#include "web/Events.h"

#include <algorithm>

#include "web/Limits.h"

namespace qw {

SharedText FormatEvent(const std::string& name, const std::string& json) {
    return std::make_shared<const std::string>("event: " + name + "\ndata: " + json + "\n\n");
}

bool Hub::Holds(const Viewer& viewer) const {
    return viewer.place_ < viewers_.size() && viewers_[viewer.place_].get() == &viewer;
}

bool Hub::Join(const std::shared_ptr<Viewer>& viewer) {
    if (ended_ || viewers_.size() >= maxViewers_) return false;
    viewer->hub_ = this;
    viewer->behind_ = false;
    viewer->place_ = viewers_.size();
    viewers_.push_back(viewer);
    return true;
}

void Hub::Leave(Viewer& viewer) {
    if (!Holds(viewer)) return;
    SetBehind(viewer, false);
    viewer.hub_ = nullptr;
    // The last viewer takes the place of the one that goes.
    std::size_t place = viewer.place_;
    viewers_[place] = std::move(viewers_.back());
    viewers_[place]->place_ = place;
    viewers_.pop_back();
}

void Hub::Drop(Viewer& viewer) {
    if (!Holds(viewer)) return;
    Leave(viewer);
    droppedEvents_ += viewer.Abandon();
    ++droppedViewers_;
}

void Viewer::Paced(std::size_t backlogBytes) {
    if (hub_ == nullptr) return;
    // Between the two marks a viewer stays as it was, so that a scan is not held and freed at every event.
    hub_->SetBehind(*this, backlogBytes > (behind_ ? ViewerLowWaterBytes : ViewerHighWaterBytes));
}

void Viewer::FellBehind() {
    if (hub_ != nullptr) hub_->Drop(*this);
}

void Hub::SetBehind(Viewer& viewer, bool behind) {
    if (viewer.behind_ == behind || !Holds(viewer)) return;
    viewer.behind_ = behind;
    behind ? ++behind_ : --behind_;
    bool crossed = behind_ == (behind ? 1u : 0u);
    if (crossed && changed_) changed_();
    if (behind_ == 0) whenCaughtUp_.ResumeAll();
}

void Resumers::Add(const void* reader, std::function<void()> resume) {
    for (auto& waiting : waiting_)
        if (waiting.first == reader) {
            waiting.second = std::move(resume);
            return;
        }
    waiting_.emplace_back(reader, std::move(resume));
}

void Resumers::ResumeAll() {
    std::vector<std::pair<const void*, std::function<void()>>> waiting;
    waiting.swap(waiting_);
    for (auto& reader : waiting) reader.second();
}

// Viewers served by one slice of a fan-out: a few hundred microseconds.
constexpr std::size_t FanOutSlice = 64;

void Hub::Publish(const SharedText& event) {
    ++published_;
    waiting_.push_back(event);
    // A fan-out under way takes the new event in the next.
    if (batch_.empty()) FanOut();
}

void Hub::FanOut() {
    if (waiting_.empty()) return;  // ended meanwhile
    batch_.swap(waiting_);
    // The viewers of the moment: one who joins meanwhile has read the newest state already.
    reaching_ = viewers_;
    next_ = 0;
    DeliverSlice();
}

// Whether the viewer took every event of the batch; it is let go at the first it did not.
bool Hub::DeliverBatch(Viewer& viewer) {
    for (const SharedText& event : batch_)
        if (!viewer.Deliver(event)) return false;
    return true;
}

void Hub::DeliverSlice() {
    if (batch_.empty()) return;  // ended meanwhile
    std::size_t end = later_ ? std::min(reaching_.size(), next_ + FanOutSlice) : reaching_.size();
    for (; next_ < end; ++next_) {
        const std::shared_ptr<Viewer>& viewer = reaching_[next_];
        if (!Holds(*viewer)) continue;
        if (DeliverBatch(*viewer)) viewer->Flush();
        else Drop(*viewer);
    }
    if (next_ < reaching_.size()) return later_([this] { DeliverSlice(); });
    reaching_.clear();
    batch_.clear();
    if (waiting_.empty()) return;
    if (later_) return later_([this] { FanOut(); });
    FanOut();
}

void Hub::EndAll() {
    ended_ = true;
    waiting_.clear();
    batch_.clear();
    whenCaughtUp_.Clear();
    reaching_.clear();
    std::vector<std::shared_ptr<Viewer>> ending;
    ending.swap(viewers_);
    behind_ = 0;
    for (const std::shared_ptr<Viewer>& viewer : ending) {
        viewer->hub_ = nullptr;
        viewer->End();
    }
}

}  // namespace qw
