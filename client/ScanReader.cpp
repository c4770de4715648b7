/*
 * Reads the lines of a sweep or an IQ capture from a connection and hands each parsed value to the
 * caller's callback. ReadScan drives both kinds: a line comes from the caller, a direct read or
 * LineWaiter, then the scan's Take judges whether to go on. Each way out yields a ScanResult with
 * the kind of end and the number of lines accepted so far.
 */
#include "client/ScanReader.h"

#include <algorithm>

namespace qc {

namespace {

// Waits for each line of a scan as the pace says, and tells when the lines
// turn slow and when they come in time again.
class LineWaiter {
  public:
    // Keeps references only, so the connection and the pace must outlive the waiter.
    LineWaiter(Connection& connection, const ScanPace& pace) : connection_(connection), pace_(pace) {}
    // Reports the end of a slow spell however the scan ends, so a caller told "slow" is also told
    // when that is over.
    ~LineWaiter() { MarkSlow(false); }

    ReadResult Next(const std::vector<std::string>& endings, std::string& line) {
        for (int waitedMs = 0;;) {
            ReadResult result = connection_.ReadReply(endings, pace_.slowMs, line);
            waitedMs += pace_.slowMs;
            // Waiting goes in slices of slowMs, and keepWaiting hears the total so far: with 2000
            // it is asked at 2000, 4000 and so on. Without that callback the first timeout is
            // final.
            if (result == ReadResult::TimedOut && pace_.keepWaiting && pace_.keepWaiting(waitedMs)) {
                MarkSlow(true);
                continue;
            }
            // Only a line that came within its first slice ends the slow state. One that needed
            // longer leaves it on, so a steadily slow scan does not flip the state at every line.
            if (result == ReadResult::Line && waitedMs == pace_.slowMs) MarkSlow(false);
            lastWaitMs_ = waitedMs;
            return result;
        }
    }
    int LastWaitMs() const { return lastWaitMs_; }

  private:
    void MarkSlow(bool slow) {
        // Callers hear of changes only, not of every line.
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

// Hands the rejected line back so that the caller can interpret it; it is not part of the count.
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

// Reads the scan's lines into `scan` until it is done. A capture's server
// refuses it by saying nothing: its first sample is not waited for beyond
// the slow mark (`silentAtFirst`).
ScanResult ReadScan(Connection& connection, const ScanPace& pace, const std::string* first, ScanLines& scan,
                    bool silentAtFirst, const char* waitedFor, const char* waitedForLater) {
    LineWaiter waiter(connection, pace);
    // Checked before reading, so a scan that is complete from the start takes nothing from the
    // connection.
    while (!scan.Complete()) {
        std::string line;
        long lines = scan.Lines();
        // A line the caller has already read goes through Take like the others, and clearing the
        // pointer makes sure it is used once.
        if (first != nullptr) {
            line = *first;
            first = nullptr;
        } else {
            // The first read of a capture bypasses the waiter, so silence there neither asks
            // keepWaiting nor reports slowness.
            bool quickFirst = silentAtFirst && lines == 0;
            ReadResult read = quickFirst ? connection.ReadReply(scan.Endings(), pace.slowMs, line)
                                         : waiter.Next(scan.Endings(), line);
            if (read == ReadResult::TimedOut && quickFirst) return Ended(ScanEnd::Silent, 0);
            // The waiter has measured nothing for a quick first read, so its single slice is given
            // as the time waited.
            if (read != ReadResult::Line)
                return Failed(connection, read, quickFirst ? pace.slowMs : waiter.LastWaitMs(),
                              lines == 0 ? waitedFor : waitedForLater, lines);
        }
        switch (scan.Take(line)) {
        case LineTaken::More: break;
        case LineTaken::Done: return Ended(ScanEnd::Done, scan.Lines());
        case LineTaken::Unexpected: return Strange(line, scan.Lines());
        case LineTaken::Left: return Ended(ScanEnd::Left, scan.Lines());
        }
    }
    return Ended(ScanEnd::Done, scan.Lines());
}

}  // namespace

const std::vector<std::string>& SweepLines::Endings() const {
    // The closing mark is an ending in its own right, so the read need not wait for a newline
    // after it.
    static const std::vector<std::string> endings = {"\n", SweepDone};
    return endings;
}

LineTaken SweepLines::Take(const std::string& line) {
    // Tested before parsing, because the mark is not a point and must not be counted or taken for
    // a strange line.
    if (line == SweepDone) return LineTaken::Done;
    SweepPoint parsed;
    if (!ParseSweepPoint(line, parsed)) return LineTaken::Unexpected;
    // Counted before the callback runs, so a point at which the caller stops is included.
    ++lines_;
    return point_(parsed) ? LineTaken::More : LineTaken::Left;
}

const std::vector<std::string>& CaptureLines::Endings() const {
    static const std::vector<std::string> endings = {"\n"};
    return endings;
}

LineTaken CaptureLines::Take(const std::string& line) {
    IqPoint parsed;
    // A sample that parses but carries another frequency than the one asked for is as unexpected
    // as an unreadable line.
    if (!ParseIqPoint(line, parsed) || parsed.frequency != frequency_) return LineTaken::Unexpected;
    ++lines_;
    // The callback's refusal comes before the completeness check, so stopping at the very last
    // sample gives Left, not Done.
    if (!sample_(parsed)) return LineTaken::Left;
    return Complete() ? LineTaken::Done : LineTaken::More;
}

ScanResult ReadSweep(Connection& connection, const ScanPace& pace, const std::string* first,
                     const std::function<bool(const SweepPoint&)>& point) {
    SweepLines scan(point);
    return ReadScan(connection, pace, first, scan, false, "sweep point", "further sweep point");
}

ScanResult ReadCapture(Connection& connection, long frequency, long count, const ScanPace& pace,
                       const std::string* first, const std::function<bool(const IqPoint&)>& sample) {
    CaptureLines scan(frequency, count, sample);
    return ReadScan(connection, pace, first, scan, true, "IQ sample", "further IQ sample");
}

}  // namespace qc
