#include "web/ErrorTotal.h"

namespace qw {

void ErrorTotal::Observe(int64_t count) {
    if (count < 0 || count >= ErrorCountModulus) return;  // not a count the server gives
    if (!hasReading_) {
        // The errors counted before the gateway came are the server's history
        // and count too, so that the total is never below the server's count.
        total_ = count;
    } else if (restarted_) {
        total_ += count;
    } else if (count >= last_) {
        total_ += count - last_;
    } else if (reconnected_) {
        total_ += count;  // the server restarted or was retuned meanwhile
    } else {
        // Nobody else can retune while this connection is served, so a lower
        // count on the same connection is the wrap.
        total_ += ErrorCountModulus - last_ + count;
    }
    last_ = count;
    hasReading_ = true;
    restarted_ = false;
    reconnected_ = false;
}

}  // namespace qw
