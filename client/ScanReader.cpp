#include "client/ScanReader.h"

#include <algorithm>

namespace qc {

namespace {

// Waits for each line of a scan as the pace says, and tells when the lines
// turn slow and when they come in time again.
class LineWaiter {
  public:
    LineWaiter(Connection& connection, const ScanPace& pace) : connection_(connection), pace_(pace) {}
    ~LineWaiter() { MarkSlow(false); }

    ReadResult Next(const std::vector<std::string>& endings, std::string& line) {
        for (int waitedMs = 0;;) {
            ReadResult result = connection_.ReadReply(endings, pace_.slowMs, line);
            waitedMs += pace_.slowMs;
            if (result == ReadResult::TimedOut && pace_.keepWaiting && pace_.keepWaiting(waitedMs)) {
                MarkSlow(true);
                continue;
            }
            if (result == ReadResult::Line && waitedMs == pace_.slowMs) MarkSlow(false);
            lastWaitMs_ = waitedMs;
            return result;
        }
    }
    int LastWaitMs() const { return lastWaitMs_; }

  private:
    void MarkSlow(bool slow) {
        if (slow == slow_) return;
        slow_ = slow;
        if (pace_.slowChanged) pace_.slowChanged(slow);
    }

    Connection& connection_;
    const ScanPace& pace_;
    bool slow_ = false;
    int lastWaitMs_ = 0;
};

ScanResult Failed(const Connection& connection, ReadResult read, int waitedMs, const char* waitedFor, long lines) {
    ScanResult result;
    result.end = ScanEnd::Broken;
    result.lines = lines;
    result.error = connection.ReadFailure(read, waitedMs, waitedFor);
    return result;
}

ScanResult Strange(const std::string& line, long lines) {
    ScanResult result;
    result.end = ScanEnd::Unexpected;
    result.lines = lines;
    result.line = line;
    return result;
}

ScanResult Ended(ScanEnd end, long lines) {
    ScanResult result;
    result.end = end;
    result.lines = lines;
    return result;
}

}  // namespace

ScanResult ReadSweep(Connection& connection, const ScanPace& pace, const std::string* first,
                     const std::function<bool(const SweepPoint&)>& point) {
    LineWaiter waiter(connection, pace);
    for (long lines = 0;; ++lines) {
        std::string line;
        if (lines == 0 && first != nullptr) {
            line = *first;
        } else {
            ReadResult read = waiter.Next({"\n", SweepDone}, line);
            if (read != ReadResult::Line)
                return Failed(connection, read, waiter.LastWaitMs(), lines == 0 ? "sweep point" : "further sweep point",
                              lines);
        }
        if (line == SweepDone) return Ended(ScanEnd::Done, lines);
        SweepPoint parsed;
        if (!ParseSweepPoint(line, parsed)) return Strange(line, lines);
        if (!point(parsed)) return Ended(ScanEnd::Left, lines + 1);
    }
}

ScanResult ReadCapture(Connection& connection, long frequency, long count, const ScanPace& pace,
                       const std::string* first, const std::function<bool(const IqPoint&)>& sample) {
    LineWaiter waiter(connection, pace);
    for (long lines = 0; lines < count; ++lines) {
        std::string line;
        if (lines == 0 && first != nullptr) {
            line = *first;
        } else {
            // The server refuses a capture by saying nothing: the first
            // sample is not waited for beyond the slow mark.
            ReadResult read = lines == 0 ? connection.ReadReply({"\n"}, pace.slowMs, line) : waiter.Next({"\n"}, line);
            if (read == ReadResult::TimedOut && lines == 0) return Ended(ScanEnd::Silent, 0);
            if (read != ReadResult::Line)
                return Failed(connection, read, lines == 0 ? pace.slowMs : waiter.LastWaitMs(),
                              lines == 0 ? "IQ sample" : "further IQ sample", lines);
        }
        IqPoint parsed;
        if (!ParseIqPoint(line, parsed) || parsed.frequency != frequency) return Strange(line, lines);
        if (!sample(parsed)) return Ended(ScanEnd::Left, lines + 1);
    }
    return Ended(ScanEnd::Done, count);
}

}  // namespace qc
