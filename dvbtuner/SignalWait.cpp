/*
 * Keeps the latest signal times in a ring that Observe overwrites oldest first and Bound turns
 * into a wait.
 */
#include "dvbtuner/SignalWait.h"

#include <algorithm>

namespace dvb {

void SignalWait::Observe(std::chrono::microseconds toSignal) {
    recent_[observed_ % recent_.size()] = toSignal;
    ++observed_;
}

std::chrono::microseconds SignalWait::Bound(std::chrono::microseconds least, std::chrono::microseconds settle) const {
    if (observed_ == 0) return settle;
    std::size_t kept = std::min(observed_, recent_.size());
    std::chrono::microseconds slowest = *std::max_element(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(kept));
    // The outer min comes last, so settle caps even a larger least: 400 against 300 gives 300.
    return std::min(settle, std::max(least, 2 * slowest));
}

}  // namespace dvb
