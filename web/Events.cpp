#include "web/Events.h"

namespace qw {

SharedText FormatEvent(const std::string& name, const std::string& json) {
    return std::make_shared<const std::string>("event: " + name + "\ndata: " + json + "\n\n");
}

bool Hub::Holds(const Viewer& viewer) const {
    return viewer.place_ < viewers_.size() && viewers_[viewer.place_].get() == &viewer;
}

bool Hub::Join(const std::shared_ptr<Viewer>& viewer) {
    if (ended_ || viewers_.size() >= maxViewers_) return false;
    viewer->place_ = viewers_.size();
    viewers_.push_back(viewer);
    return true;
}

void Hub::Leave(Viewer& viewer) {
    if (!Holds(viewer)) return;
    // The last viewer takes the place of the one that goes.
    std::size_t place = viewer.place_;
    viewers_[place] = std::move(viewers_.back());
    viewers_[place]->place_ = place;
    viewers_.pop_back();
}

void Hub::Publish(const SharedText& event) {
    ++published_;
    std::vector<std::shared_ptr<Viewer>> behind;
    for (const std::shared_ptr<Viewer>& viewer : viewers_)
        if (!viewer->Deliver(event)) behind.push_back(viewer);
    for (const std::shared_ptr<Viewer>& viewer : behind) {
        Leave(*viewer);
        droppedEvents_ += viewer->Abandon();
        ++droppedViewers_;
    }
}

void Hub::EndAll() {
    ended_ = true;
    std::vector<std::shared_ptr<Viewer>> ending;
    ending.swap(viewers_);
    for (const std::shared_ptr<Viewer>& viewer : ending) viewer->End();
}

}  // namespace qw
