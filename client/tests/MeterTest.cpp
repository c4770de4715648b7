// The live meter: what it keeps between readings and the picture it draws.
#include <gtest/gtest.h>

#include "client/Meter.h"
#include "client/Output.h"

using namespace qc;

namespace {

// Sets by hand the figures that feed the meter's extremes and error counts, so a test can choose
// them without writing a server line; all other fields stay as Report initialises them.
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

// The last argument of TakeReading is the seconds since the reading before, and it divides the
// error difference: 130 - 100 = 30 errors over 2.0 s gives 15.0 per second.
TEST(MeterReadings, KeepExtremesAndTheErrorsOfEachInterval) {
    LiveMeter meter;
    TakeReading(meter, FullReport(50.0, 70, 100), 0);
    EXPECT_EQ(meter.errorsThisInterval, 0);  // nothing to compare the first count with
    TakeReading(meter, FullReport(40.0, 80, 130), 2.0);
    EXPECT_EQ(meter.errorsThisInterval, 30);
    EXPECT_DOUBLE_EQ(meter.errorsPerSecond, 15.0);
    // The total falls from 130 to 4, so a plain difference would be -126. The new total counts as
    // the interval's errors instead: 4 over 0.5 s is 8.0 per second.
    TakeReading(meter, FullReport(45.0, 60, 4), 0.5);  // the count started again (a retune)
    EXPECT_EQ(meter.errorsThisInterval, 4);
    EXPECT_DOUBLE_EQ(meter.errorsPerSecond, 8.0);
    EXPECT_EQ(meter.readings, 3);
    // The level's extremes come from the first two readings, not the last, so they must be held
    // across calls; the quality's low of 60 arrives with the last one.
    EXPECT_DOUBLE_EQ(meter.level.low, 40.0);
    EXPECT_DOUBLE_EQ(meter.level.high, 50.0);
    EXPECT_DOUBLE_EQ(meter.quality.low, 60.0);
    EXPECT_DOUBLE_EQ(meter.quality.high, 80.0);
}

// Ten cells cover 0 to 100, so each stands for 10. A peak of 80 with a value of 50 fills five
// cells and puts the mark in the eighth. A peak inside the filled part shows no mark, and values
// outside the scale are clamped: -20 fills nothing, 150 fills everything.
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

// Uses EXPECT_TRUE because the fatal ASSERT macros compile only in functions returning void. A
// line that fails to parse is therefore reported, but the test carries on with the report as it
// stands.
static Report Parsed(const std::string& line) {
    Report report;
    EXPECT_TRUE(ParseReport(line, report)) << line;
    return report;
}

// Strength (69) and quality (70) differ so that swapping them would show, and the long decimals
// exercise the rounding to 29.72 and 5.90e-07.
const char* const FullLine =
    "SignalInfo;Y;490000;9142;DVB-T2;256QAM;2/3;19/128;29.7205662743;0.0000005900;29.4;56.8;69;70;7\r\n";

// At 80 columns a bar has 30 cells: a level of 56.8 fills 17 (17.04) and a quality of 70 fills 21.
// The short line carries no level, so strength takes the first bar and is not repeated among the
// figures below.
TEST(MeterLines, LabelEveryFigureWithItsUnitAndStateTheScaleOfTheBars) {
    const struct {
        std::string line, place;
        int intervalMs;
        std::vector<std::string> drawn;
    } cases[] = {
        {FullLine,
         "127.0.0.1 port 23",
         500,
         {
             "Quillon meter, 127.0.0.1 port 23, reading 1 every 500 ms (Ctrl-C ends)",
             "Level (dBµV)        56.8 [#################-------------] min   56.8 max   56.8",
             "Quality (%)           70 [#####################---------] min     70 max     70",
             "Bars from 0 to 100: level in dBµV, quality in %; '|' marks the highest",
             "Lock              Y (locked)            Frequency (kHz)   490000",
             "Symbol rate (kBd) 9142                  Delivery system   DVB-T2",
             "Modulation        256QAM                Code rate         2/3",
             "Guard interval    19/128                SNR (dB)          29.72",
             "Bit-error ratio   5.90e-07              MER (dB)          29.4",
             "Strength (%)      69",
             "Transport errors  7  +0 this interval  0.0/s",
         }},
        {"shortInfo;474.0;8000;74;61;0\n",
         "h port 23",
         1000,
         {
             "Quillon meter, h port 23, reading 1 every 1000 ms (Ctrl-C ends)",
             "Strength (%)          74 [######################--------] min     74 max     74",
             "Quality (%)           61 [##################------------] min     61 max     61",
             "Bars from 0 to 100: strength in %, quality in %; '|' marks the highest",
             "Channel (MHz)     474.0                 Bandwidth (kHz)   8000",
             "Transport errors  0  +0 this interval  0.0/s",
         }},
    };
    for (const auto& c : cases) {
        // A new meter for each case keeps the reading number at 1 and the minimum and maximum
        // equal to the value. The 7 errors already counted show as +0, since there is no earlier
        // total.
        LiveMeter meter;
        TakeReading(meter, Parsed(c.line), 0);
        EXPECT_EQ(MeterLines(meter, c.place, c.intervalMs, 80), c.drawn) << c.line;
    }
}

// Lines stop one column short of the terminal's width, and a width of 0 is drawn as if it were 80.
// Bars grow from 30 to 50 cells between 80 and 100 columns, but reach only 60 at 132.
TEST(MeterLines, FitTheTerminalWithoutWrapping) {
    LiveMeter meter;
    TakeReading(meter, Parsed(FullLine), 0);
    // The second reading drops the level from 56.8 to 17.8, so the bar under test also holds a
    // peak mark beyond its filled part.
    TakeReading(meter, Parsed("SignalInfo;N;0;0;Unknown;Unknown;?/?;AUTO;0.9476721334;0.5000000000;1.1;17.8;12;0;0\r\n"),
                1);
    // Longer than the widest case, so the title must be cut every time and its width has to equal
    // the limit exactly.
    const std::string longName(300, 'h');
    const struct {
        int columns;
        std::size_t widest;  // the longest line it may draw
        std::size_t bar;     // the cells of each bar (0: the line is cut before its end)
    } cases[] = {{0, 79, 30}, {40, 39, 0}, {80, 79, 30}, {100, 99, 50}, {132, 131, 60}};
    for (const auto& c : cases) {
        std::vector<std::string> lines = MeterLines(meter, longName, 1000, c.columns);
        ASSERT_GE(lines.size(), 9u) << c.columns;
        for (const std::string& line : lines) EXPECT_LE(DisplayWidth(line), c.widest) << c.columns << ": " << line;
        EXPECT_EQ(DisplayWidth(lines[0]), c.widest) << "a long server name is cut";
        // These are byte offsets, yet they count cells correctly: the two-byte µ of the label
        // comes before the opening bracket, and the bar itself is plain ASCII.
        std::size_t open = lines[1].find('['), close = lines[1].find(']');
        if (c.bar > 0) {
            EXPECT_EQ(close - open - 1, c.bar) << c.columns;
        } else {
            EXPECT_EQ(close, std::string::npos) << c.columns;
        }
    }
}

TEST(MeterPlainLine, CarriesEveryFieldAsKeyAndValue) {
    LiveMeter meter;
    TakeReading(meter, Parsed(FullLine), 0);
    EXPECT_EQ(MeterPlainLine(meter, "T"),
              "T reading=1 lock=Y frequency_khz=490000 symbol_rate_kbd=9142 delivery_system=DVB-T2 modulation=256QAM "
              "code_rate=2/3 guard_interval=19/128 snr_db=29.72 ber=5.90e-07 mer_db=29.4 level_dbuv=56.8 "
              "strength_percent=69 quality_percent=70 transport_errors=7 errors_per_second=0.0\n");
    // The short form leaves out the keys it has no figures for, such as lock and level. The rate
    // is 5 new errors over 2 s, 2.5 per second.
    LiveMeter shortMeter;
    TakeReading(shortMeter, Parsed("shortInfo;474.0;8000;74;61;0\n"), 0);
    TakeReading(shortMeter, Parsed("shortInfo;474.0;8000;74;61;5\n"), 2);
    EXPECT_EQ(MeterPlainLine(shortMeter, "T"),
              "T reading=2 frequency_mhz=474.0 bandwidth_khz=8000 strength_percent=74 quality_percent=61 "
              "transport_errors=5 errors_per_second=2.5\n");
}

// ESC[7F moves the cursor up seven lines to the first column. Nothing is sent for 0 lines, because
// terminals take a count of 0 as 1. Each line is erased before it is written, and the final ESC[J
// clears what a taller earlier picture left below.
TEST(MeterRedraw, GoesBackOverWhatWasDrawn) {
    EXPECT_EQ(RedrawFrom(0), "");
    EXPECT_EQ(RedrawFrom(7), "\x1b[7F");
    EXPECT_EQ(DrawLines({"a", "bc"}), "\x1b[2Ka\n\x1b[2Kbc\n\x1b[J");
}
