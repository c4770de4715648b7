// The live meter: what it keeps between readings and the picture it draws.
#include <gtest/gtest.h>

#include "client/Meter.h"

using namespace qc;

namespace {

Report FullReport(double level, long quality, long errors) {
    Report r;
    r.form = ReportForm::Full;
    r.locked = true;
    r.level = level;
    r.signalFigure2 = quality;
    r.transportErrors = errors;
    return r;
}

}  // namespace

TEST(MeterReadings, KeepExtremesAndTheErrorsOfEachInterval) {
    LiveMeter meter;
    TakeReading(meter, FullReport(50.0, 70, 100), 0);
    EXPECT_EQ(meter.errorsThisInterval, 0);  // nothing to compare the first count with
    TakeReading(meter, FullReport(40.0, 80, 130), 2.0);
    EXPECT_EQ(meter.errorsThisInterval, 30);
    EXPECT_DOUBLE_EQ(meter.errorsPerSecond, 15.0);
    TakeReading(meter, FullReport(45.0, 60, 4), 0.5);  // the count started again (a retune)
    EXPECT_EQ(meter.errorsThisInterval, 4);
    EXPECT_DOUBLE_EQ(meter.errorsPerSecond, 8.0);
    EXPECT_EQ(meter.readings, 3);
    EXPECT_DOUBLE_EQ(meter.level.low, 40.0);
    EXPECT_DOUBLE_EQ(meter.level.high, 50.0);
    EXPECT_DOUBLE_EQ(meter.quality.low, 60.0);
    EXPECT_DOUBLE_EQ(meter.quality.high, 80.0);
}

TEST(MeterBar, FillsToTheValueAndMarksTheHeldPeak) {
    const struct {
        double value, peak;
        const char* bar;
    } cases[] = {
        {0, 0, "----------"},      {100, 100, "##########"}, {50, 50, "#####-----"}, {50, 80, "#####--|--"},
        {-20, 30, "--|-------"},   {150, 150, "##########"}, {30, 100, "###------|"},
    };
    for (const auto& c : cases) EXPECT_EQ(MeterBar(c.value, c.peak, 10), c.bar) << c.value << " " << c.peak;
}

TEST(MeterLines, ShowTheFiguresOfEitherReportForm) {
    LiveMeter meter;
    TakeReading(meter, FullReport(48.8, 4, 7), 0);
    std::vector<std::string> full = MeterLines(meter, "127.0.0.1 port 23", 500);
    ASSERT_EQ(full.size(), 8u);
    EXPECT_EQ(full[0], "Quillon meter, 127.0.0.1 port 23, reading 1 every 500 ms (Ctrl-C ends)");
    EXPECT_EQ(full[1], "Lock              Y (locked)");
    EXPECT_EQ(full[2], "Level               48.8  [###############---------------]  min   48.8  max   48.8");
    EXPECT_EQ(full[7], "Transport errors  7  +0 this interval  0.0/s");

    Report brief;
    brief.frequencyMhz = 474.0;
    brief.bandwidthKhz = 8000;
    LiveMeter shortMeter;
    TakeReading(shortMeter, brief, 0);
    std::vector<std::string> lines = MeterLines(shortMeter, "h port 23", 1000);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], "Channel           474.0 MHz, 8000 kHz wide");
    EXPECT_EQ(lines[2], "Level             not in short reports");
}

TEST(MeterRedraw, GoesBackOverWhatWasDrawn) {
    EXPECT_EQ(RedrawFrom(0), "");
    EXPECT_EQ(RedrawFrom(7), "\x1b[7F");
    EXPECT_EQ(DrawLines({"a", "bc"}), "\x1b[2Ka\n\x1b[2Kbc\n");
}
