// How long a sweep point waits for the frontend to find a signal. The DVB
// API has no "nothing here" that every driver gives (FE_TIMEDOUT comes from
// few of them), and "not tuned yet" reads like "no signal": the only
// measure of how long a card takes is the card itself. So a point waits
// twice the longest time the card took to show a signal after its recent
// tunings, never less than the least wait of the settings (a weak channel
// is found later than the strong ones) and never longer than the settling
// time, which is the wait until the card has shown a signal.
#ifndef QUILLON_DVBTUNER_SIGNALWAIT_H
#define QUILLON_DVBTUNER_SIGNALWAIT_H

#include <array>
#include <chrono>
#include <cstddef>

namespace dvb {

class SignalWait {
public:
    // A time from a tuning handed to the kernel to the first status with a
    // signal.
    void Observe(std::chrono::microseconds toSignal);
    // The wait for a point's signal: at least least, at most settle.
    std::chrono::microseconds Bound(std::chrono::microseconds least, std::chrono::microseconds settle) const;

private:
    // The last few times: a card's time changes with the channel and its
    // strength, and one slow tuning a while ago says little about now.
    std::array<std::chrono::microseconds, 8> recent_{};
    std::size_t observed_ = 0;
};

}  // namespace dvb

#endif
