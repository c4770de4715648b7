#include "web/Events.h"

#include <algorithm>

namespace qw {

SharedText FormatEvent(const std::string& name, const std::string& json) {
    return std::make_shared<const std::string>("event: " + name + "\ndata: " + json + "\n\n");
}

void Viewer::Push(const SharedText& event) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (closed_) return;
        if (queue_.size() >= capacity_) {
            queue_.pop_front();
            ++dropped_;
        }
        queue_.push_back(event);
    }
    ready_.notify_one();
}

bool Viewer::Take(std::chrono::milliseconds wait, std::string& events) {
    events.clear();
    std::unique_lock<std::mutex> hold(lock_);
    ready_.wait_for(hold, wait, [this] { return closed_ || !queue_.empty(); });
    if (closed_) return false;
    for (const SharedText& event : queue_) events += *event;
    queue_.clear();
    return true;
}

void Viewer::Close() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        closed_ = true;
        queue_.clear();
    }
    ready_.notify_all();
}

std::shared_ptr<Viewer> Hub::Join() {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_ || viewers_.size() >= maxViewers_) return nullptr;
    viewers_.push_back(std::make_shared<Viewer>(capacity_));
    return viewers_.back();
}

void Hub::Leave(const std::shared_ptr<Viewer>& viewer) {
    viewer->Close();
    std::lock_guard<std::mutex> hold(lock_);
    auto found = std::find(viewers_.begin(), viewers_.end(), viewer);
    if (found == viewers_.end()) return;
    droppedByLeavers_ += viewer->Dropped();
    viewers_.erase(found);
}

void Hub::Publish(const std::string& name, const std::string& json) {
    SharedText event = FormatEvent(name, json);
    ++published_;
    std::lock_guard<std::mutex> hold(lock_);
    for (const std::shared_ptr<Viewer>& viewer : viewers_) viewer->Push(event);
}

void Hub::CloseAll() {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    for (const std::shared_ptr<Viewer>& viewer : viewers_) viewer->Close();
}

std::size_t Hub::ViewerCount() {
    std::lock_guard<std::mutex> hold(lock_);
    return viewers_.size();
}

uint64_t Hub::DroppedEvents() {
    std::lock_guard<std::mutex> hold(lock_);
    uint64_t dropped = droppedByLeavers_;
    for (const std::shared_ptr<Viewer>& viewer : viewers_) dropped += viewer->Dropped();
    return dropped;
}

}  // namespace qw
