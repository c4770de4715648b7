// The line streams of the two scans, read the same way by quillon-client
// and the gateway: a sweep's RFScan2Result lines up to its RFScan2Done
// (which has no line end), and a capture's IQScan lines, one per sample
// asked for, with nothing after the last.
#ifndef QUILLON_CLIENT_SCANREADER_H
#define QUILLON_CLIENT_SCANREADER_H

#include <functional>
#include <string>
#include <vector>

#include "client/Connection.h"
#include "client/Protocol.h"

namespace qc {

// How a reader waits for each line. A line that takes longer than slowMs
// marks the stream as slow; then `keepWaiting`, asked after each further
// slowMs with the time waited for the line so far, says whether to go on.
// The server cannot stop a scan and ends when one of its sends to a closed
// connection fails, so a reader that can afford it (the gateway) waits on
// rather than close in the middle. Without `keepWaiting` the reader gives
// up after slowMs.
struct ScanPace {
    int slowMs = 3000;
    std::function<bool(int waitedMs)> keepWaiting;
    // Told true when a line is slow and false when lines come in time again; may be empty.
    std::function<void(bool slow)> slowChanged;
};

// The longest silence in the middle of a sweep or capture before a reader
// gives the server up (which ends the server's scan, and the server with
// it): long enough for any link that still carries data, or a tuner that
// settles slowly on each point.
constexpr int ScanGiveUpMs = 10 * 60 * 1000;

enum class ScanEnd {
    Done,        // every line read: the connection is in step
    Silent,      // a capture whose first sample never came: the server refused it by saying nothing
    Unexpected,  // a line of another kind: `line` holds it
    Broken,      // the read failed: `error` says how
    Left,        // the caller's handler asked to stop reading
};

struct ScanResult {
    ScanEnd end = ScanEnd::Done;
    long lines = 0;  // points or samples handed over
    std::string line;
    std::string error;
};

// The lines of one scan taken one at a time, however they arrive: the
// blocking readers below and the gateway's loop hand each line to one.
enum class LineTaken { More, Done, Unexpected, Left };

class ScanLines {
  public:
    virtual ~ScanLines() = default;
    // What ends each of the scan's lines.
    virtual const std::vector<std::string>& Endings() const = 0;
    // Every line has come (a capture of all its samples); a sweep knows only from its last line.
    virtual bool Complete() const { return false; }
    // A line with its ending: More, Done after the last, Unexpected for a
    // line of another kind, Left when the handler asked to stop.
    virtual LineTaken Take(const std::string& line) = 0;
    long Lines() const { return lines_; }

  protected:
    long lines_ = 0;  // points or samples handed over
};

// A sweep's RFScan2Result lines up to its RFScan2Done. `point` returns false to stop reading.
class SweepLines : public ScanLines {
  public:
    explicit SweepLines(std::function<bool(const SweepPoint&)> point) : point_(std::move(point)) {}
    const std::vector<std::string>& Endings() const override;
    LineTaken Take(const std::string& line) override;

  private:
    std::function<bool(const SweepPoint&)> point_;
};

// A capture's `count` IQScan lines at `frequency`. `sample` returns false to stop reading.
class CaptureLines : public ScanLines {
  public:
    CaptureLines(long frequency, long count, std::function<bool(const IqPoint&)> sample)
        : frequency_(frequency), count_(count), sample_(std::move(sample)) {}
    const std::vector<std::string>& Endings() const override;
    bool Complete() const override { return lines_ >= count_; }
    LineTaken Take(const std::string& line) override;

  private:
    long frequency_, count_;
    std::function<bool(const IqPoint&)> sample_;
};

// After the sweep's command was sent: hands each point to `point`, which
// returns false to stop reading. `first` is a line already read, or null.
ScanResult ReadSweep(Connection& connection, const ScanPace& pace, const std::string* first,
                     const std::function<bool(const SweepPoint&)>& point);

// After the capture's command was sent: hands each of the `count` samples
// at `frequency` to `sample`, which returns false to stop reading.
ScanResult ReadCapture(Connection& connection, long frequency, long count, const ScanPace& pace,
                       const std::string* first, const std::function<bool(const IqPoint&)>& sample);

}  // namespace qc

#endif
