// The reply buffer and the scan lines that the blocking client and the
// gateway's loop both feed with the bytes they receive: however the bytes
// are cut on the way, the same replies and points come out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/Connection.h"
#include "client/ScanReader.h"

namespace {

// The closing "RFScan2Done" has no line feed, so a buffer that cut at line feeds alone would go on
// waiting for more.
const std::string Sweep = "RFScan2Result;470.000;36.5\nRFScan2Result;470.001;-2.25\nRFScan2Result;470.002;40.0\n"
                          "RFScan2Done";

// Feeds `bytes` in pieces of `piece` bytes and takes every sweep line that is complete.
std::vector<qc::SweepPoint> FedInPieces(const std::string& bytes, std::size_t piece, qc::LineTaken& last) {
    std::vector<qc::SweepPoint> points;
    qc::SweepLines scan([&](const qc::SweepPoint& point) {
        points.push_back(point);
        return true;
    });
    qc::ReplyBuffer buffer;
    last = qc::LineTaken::More;
    // Feeding stops as soon as a line ends the scan or does not belong to it, since `last` is then
    // no longer More.
    for (std::size_t at = 0; at < bytes.size() && last == qc::LineTaken::More; at += piece) {
        buffer.Feed(bytes.data() + at, std::min(piece, bytes.size() - at));
        std::string line;
        // One piece may complete several lines, so they are taken until the buffer needs more. The
        // endings are asked for again before each cut, because the scan decides what may end its
        // next line.
        while (last == qc::LineTaken::More && buffer.Take(scan.Endings(), line) == qc::ReplyBuffer::Cut::Reply)
            last = scan.Take(line);
    }
    return points;
}

}  // namespace

TEST(ScanLines, GiveTheSamePointsHoweverTheBytesAreCut) {
    // The pieces run from single bytes, which split every keyword and number, to the whole text at
    // once.
    for (std::size_t piece = 1; piece <= Sweep.size(); ++piece) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        qc::LineTaken last;
        std::vector<qc::SweepPoint> points = FedInPieces(Sweep, piece, last);
        EXPECT_EQ(qc::LineTaken::Done, last);
        ASSERT_EQ(3u, points.size());
        EXPECT_DOUBLE_EQ(470.001, points[1].frequencyMhz);
        EXPECT_DOUBLE_EQ(-2.25, points[1].level);
    }
}

TEST(ScanLines, StopAtALineOfAnotherKind) {
    const struct {
        const char* bytes;
        long frequency, count;
        qc::LineTaken last;
        long lines;
    } cases[] = {
        {"IQScan;1000;5;-3\nIQScan;1000;1;2\n", 1000, 2, qc::LineTaken::Done, 2},
        {"IQScan;1000;5;-3\nIQScan;1001;1;2\n", 1000, 2, qc::LineTaken::Unexpected, 1},  // another frequency
        {"IQScan;1000;5;-3\nSignalInfo;N\r\n", 1000, 2, qc::LineTaken::Unexpected, 1},
        {"IQScan;1000;5\n", 1000, 1, qc::LineTaken::Unexpected, 0},
    };
    // Lines() counts accepted lines only. In the second case 1000 is taken and 1001 refused, which
    // leaves 1; in the last the only line lacks a field, which leaves 0. The first case is Done
    // because its count of 2 is reached.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        qc::CaptureLines scan(c.frequency, c.count, [](const qc::IqPoint&) { return true; });
        qc::ReplyBuffer buffer;
        buffer.Feed(c.bytes, std::string(c.bytes).size());
        qc::LineTaken last = qc::LineTaken::More;
        std::string line;
        while (last == qc::LineTaken::More && buffer.Take(scan.Endings(), line) == qc::ReplyBuffer::Cut::Reply)
            last = scan.Take(line);
        EXPECT_EQ(c.last, last);
        EXPECT_EQ(c.lines, scan.Lines());
    }
}

TEST(ReplyBuffer, RefusesAReplyThatNeverEnds) {
    qc::ReplyBuffer buffer;
    std::string line;
    std::string endless(qc::ReplyBuffer::MaxReplyBytes, 'x');
    buffer.Feed(endless.data(), endless.size());
    // A reply of exactly MaxReplyBytes without an ending may still go on; the one byte more that
    // follows is what makes it too long.
    EXPECT_EQ(qc::ReplyBuffer::Cut::NeedMore, buffer.Take({"\n"}, line));
    buffer.Feed("x", 1);
    EXPECT_EQ(qc::ReplyBuffer::Cut::TooLong, buffer.Take({"\n"}, line));
}
