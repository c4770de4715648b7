// The server's transport-error count made into a running total that never
// goes down. The server counts 0, 1, ..., 1,000,000 and then 0 again, and
// starts again from 0 at every Tune; the total adds what each reading says
// happened since the one before.
#ifndef QUILLON_WEB_ERRORTOTAL_H
#define QUILLON_WEB_ERRORTOTAL_H

#include <cstdint>

namespace qw {

// The count takes this many values before it comes back to the same one.
constexpr int64_t ErrorCountModulus = 1000001;

class ErrorTotal {
  public:
    // The gateway sent a Tune since the last reading: the count started again
    // from 0, and every error in the next reading is new.
    void Retuned() { restarted_ = true; }
    // The connection was lost: whatever the server did meanwhile (a restart,
    // another client's Tune) is unknown. A lower count then means a restart.
    void Reconnected() { reconnected_ = true; }
    // Takes one reading of the server's count.
    void Observe(int64_t count);
    int64_t Total() const { return total_; }
    bool HasReading() const { return hasReading_; }

  private:
    int64_t total_ = 0;
    int64_t last_ = 0;
    bool hasReading_ = false;
    bool restarted_ = false;
    bool reconnected_ = false;
};

}  // namespace qw

#endif
