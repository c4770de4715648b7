// The command texts and reply lines, field by field.
#include <cmath>

#include <gtest/gtest.h>

#include "client/Mer.h"
#include "client/Protocol.h"

using namespace qc;

namespace {

// The fields hold the formatter's number arguments in their order. The two-argument formatters get
// only a and b, so their tables leave c and d at 0.
struct FormatCase {
    long a, b, c, d;
    const char* command;  // nullptr: refused
};

}  // namespace

TEST(FormatTune, PadsTheFieldsOrRefusesMisfits) {
    // The limits are tested from both sides: 999999 still fits six digits and 1000000 does not.
    // -99999 is six characters long with its minus sign, so a check of the printed width alone
    // would let it through.
    const FormatCase cases[] = {
        {474000, 8, 0, 0, "Tune;474000;8\n"}, {10000, 8, 0, 0, "Tune;010000;8\n"}, {0, 0, 0, 0, "Tune;000000;0\n"},
        {999999, 9, 0, 0, "Tune;999999;9\n"}, {1000000, 8, 0, 0, nullptr},         {-1, 8, 0, 0, nullptr},
        {-99999, 8, 0, 0, nullptr},           {474000, 10, 0, 0, nullptr},          {474000, -1, 0, 0, nullptr},
    };
    for (const FormatCase& c : cases) {
        // The seed text shows that a refusal leaves the caller's command as it was, not emptied or
        // half written.
        std::string command = "untouched", error;
        bool formatted = FormatTune(c.a, c.b, command, error);
        EXPECT_EQ(formatted, c.command != nullptr) << c.a << " " << c.b;
        if (formatted) {
            EXPECT_EQ(command, c.command);
            // "Tune;" is 5 characters, the frequency 6, then ";", one digit and "\n": 5 + 6 + 1 +
            // 1 + 1 = 14, the exact length that TuneLength sets for the receiving side.
            EXPECT_EQ(command.size(), 14u);
        } else {
            EXPECT_EQ(command, "untouched");
            EXPECT_NE(error.find("does not fit"), std::string::npos) << error;
        }
    }
}

TEST(FormatSweep, PadsTheFieldsOrRefusesMisfits) {
    // Start and end may be equal, as in 5 to 5, but the end may not lie below the start. The step
    // must be 1 to 9999 because its field has four digits, and the bandwidth has to be a single
    // digit.
    const FormatCase cases[] = {
        {470000, 490000, 1000, 8, "RFScan2;470000;490000;1000;8;\n"},
        {100, 300, 100, 0, "RFScan2;000100;000300;0100;0;\n"},
        {5, 5, 1, 9, "RFScan2;000005;000005;0001;9;\n"},
        {0, 999999, 9999, 8, "RFScan2;000000;999999;9999;8;\n"},
        {470000, 460000, 1000, 8, nullptr},   // end below start
        {470000, 490000, 0, 8, nullptr},      // step 0
        {470000, 490000, 10000, 8, nullptr},  // step of five digits
        {-1, 490000, 1000, 8, nullptr},
        {470000, 1000000, 1000, 8, nullptr},
        {470000, 490000, 1000, 10, nullptr},
    };
    for (const FormatCase& c : cases) {
        std::string command, error;
        bool formatted = FormatSweep(c.a, c.b, c.c, c.d, command, error);
        // ASSERT ends the test on a mismatch, so the comparison below cannot run with a null
        // expected command.
        ASSERT_EQ(formatted, c.command != nullptr) << c.a << " " << c.b << " " << c.c << " " << c.d;
        if (formatted) {
            EXPECT_EQ(command, c.command);
            // The keyword and its ";" take 8 characters, start and end 7 each with their
            // separators, the step 5, the bandwidth 2 and "\n" 1: 8 + 7 + 7 + 5 + 2 + 1 = 30,
            // which is RfScanMinimumLength.
            EXPECT_EQ(command.size(), 30u);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(FormatIqScan, PadsTheFieldsOrRefusesMisfits) {
    // The frequency is padded to four digits and may be 0. The count is padded to two and may not
    // be 0, so it runs from 1 to 99.
    const FormatCase cases[] = {
        {1234, 4, 0, 0, "IQScan;1234;04\n"}, {5, 99, 0, 0, "IQScan;0005;99\n"}, {0, 1, 0, 0, "IQScan;0000;01\n"},
        {10000, 4, 0, 0, nullptr},           {-1, 4, 0, 0, nullptr},            {1234, 0, 0, 0, nullptr},
        {1234, 100, 0, 0, nullptr},
    };
    for (const FormatCase& c : cases) {
        std::string command, error;
        bool formatted = FormatIqScan(c.a, c.b, command, error);
        ASSERT_EQ(formatted, c.command != nullptr) << c.a << " " << c.b;
        if (formatted) {
            EXPECT_EQ(command, c.command);
        }
    }
}

// The expected figures are the whole steps that fit between start and end, plus one. From 100 to
// 500 by 300, 400 / 300 gives one whole step, hence 2; equal ends give 0 + 1 = 1; 20000 / 1000 + 1
// gives 21.
TEST(SweepPointCount, CountsBothEndsAndTheStepsBetween) {
    EXPECT_EQ(SweepPointCount(100, 300, 100), 3);
    EXPECT_EQ(SweepPointCount(100, 500, 300), 2);  // 400 is not measured
    EXPECT_EQ(SweepPointCount(5, 5, 1), 1);
    EXPECT_EQ(SweepPointCount(470000, 490000, 1000), 21);
}

// A full line carries 14 fields after its keyword and ends with "\r\n". Each field gets its own
// value here, so two fields swapped by the parser would show.
TEST(ParseReport, ReadsTheFullLine) {
    Report r;
    ASSERT_TRUE(ParseReport(
        "SignalInfo;Y;475;6875;DVB-T2;256QAM;1/3;19/128;31.2500000000;0.0000012346;12.5;48.8;87;-3;12\r\n", r));
    EXPECT_EQ(r.form, ReportForm::Full);
    EXPECT_TRUE(r.locked);
    EXPECT_EQ(r.figureRounded, 475);
    EXPECT_EQ(r.figureTruncated, 6875);
    EXPECT_EQ(r.deliverySystem, "DVB-T2");
    EXPECT_EQ(r.modulation, "256QAM");
    EXPECT_EQ(r.codeRate, "1/3");
    EXPECT_EQ(r.guardInterval, "19/128");
    // The two decimal figures are kept as text, so that digits and trailing zeros survive just as
    // they were sent.
    EXPECT_EQ(r.decimalFigure1, "31.2500000000");
    EXPECT_EQ(r.decimalFigure2, "0.0000012346");
    EXPECT_DOUBLE_EQ(r.extendedFigure, 12.5);
    EXPECT_DOUBLE_EQ(r.level, 48.8);
    EXPECT_EQ(r.signalFigure1, 87);
    EXPECT_EQ(r.signalFigure2, -3);
    EXPECT_EQ(r.transportErrors, 12);
}

// A short line carries five fields and ends with "\n" alone. Its last three go into the same
// members as the last three of a full line, so a reader of those need not ask for the form.
TEST(ParseReport, ReadsTheShortLine) {
    Report r;
    ASSERT_TRUE(ParseReport("shortInfo;474.0;8000;3;-4;1000000\n", r));
    EXPECT_EQ(r.form, ReportForm::Short);
    EXPECT_DOUBLE_EQ(r.frequencyMhz, 474.0);
    EXPECT_EQ(r.bandwidthKhz, 8000);
    EXPECT_EQ(r.signalFigure1, 3);
    EXPECT_EQ(r.signalFigure2, -4);
    EXPECT_EQ(r.transportErrors, 1000000);
}

TEST(ParseReport, RefusesLinesThatAreNotReports) {
    // Nearly all of these are a good line with one thing wrong: the line ending, the field count,
    // the lock letter, a digit, the keyword's case or a stray space. A parser that is lenient on
    // any one of them fails here.
    const char* const lines[] = {
        "SignalInfo;Y;475;6875;DVB-T2;256QAM;1/3;19/128;31.25;0.1;12.5;48.8;87;-3;12\n",  // no \r
        "SignalInfo;Y;475;6875;DVB-T2;256QAM;1/3;19/128;31.25;0.1;12.5;48.8;87;-3\r\n",   // 13 fields
        "SignalInfo;X;475;6875;DVB-T2;256QAM;1/3;19/128;31.25;0.1;12.5;48.8;87;-3;12\r\n",
        "SignalInfo;Y;4x5;6875;DVB-T2;256QAM;1/3;19/128;31.25;0.1;12.5;48.8;87;-3;12\r\n",
        "shortInfo;474.0;8000;3;4;0\r\n",  // a short line ends with \n alone
        "shortInfo;474.0;8000;3;4\n",
        "shortInfo;474.0;8000;3;4;0",
        "shortinfo;474.0;8000;3;4;0\n",
        "shortInfo;474.0;8000;3;4; 0\n",
        "RFScan2Done",
        "",
    };
    for (const char* line : lines) {
        Report r;
        EXPECT_FALSE(ParseReport(line, r)) << line;
    }
}

TEST(ParseScanLines, ReadSweepPointsRangesAndSamples) {
    SweepPoint point;
    ASSERT_TRUE(ParseSweepPoint("RFScan2Result;474.0;-12.35\n", point));
    EXPECT_DOUBLE_EQ(point.frequencyMhz, 474.0);
    EXPECT_DOUBLE_EQ(point.level, -12.35);
    EXPECT_FALSE(ParseSweepPoint("RFScan2Result;474.0;12.35", point));
    EXPECT_FALSE(ParseSweepPoint("RFScan2Result;474.0\n", point));

    IqRange range;
    // 65535 is beyond a signed 16-bit value, so the limits of the range need a wider type than the
    // samples below.
    ASSERT_TRUE(ParseIqRange("IQScan2Range;100;65535\n", range));
    EXPECT_EQ(range.low, 100);
    EXPECT_EQ(range.high, 65535);
    EXPECT_FALSE(ParseIqRange("IQScan2Range;100\n", range));

    IqPoint sample;
    // -32768 and 32767 are the two ends of a signed 16-bit value; both must come through with
    // their sign.
    ASSERT_TRUE(ParseIqPoint("IQScan;1234;-32768;32767\n", sample));
    EXPECT_EQ(sample.frequency, 1234);
    EXPECT_EQ(sample.first, -32768);
    EXPECT_EQ(sample.second, 32767);
    EXPECT_FALSE(ParseIqPoint("IQScan;1234;1\n", sample));
    // This keyword begins with the same six letters as "IQScan", yet the line must not be taken
    // for a sample.
    EXPECT_FALSE(ParseIqPoint("IQScan2Range;1;2\n", sample));
}

TEST(ParseWholeNumber, TakesDigitsWithAnOptionalMinusOnly) {
    const struct {
        const char* text;
        bool good;
        long value;
    } cases[] = {{"0", true, 0},   {"474000", true, 474000}, {"-12", true, -12}, {"", false, 0},
                 {"-", false, 0},  {"+5", false, 0},         {" 5", false, 0},   {"5 ", false, 0},
                 {"4.5", false, 0}, {"12abc", false, 0},     {"99999999999999999999", false, 0}};
    for (const auto& c : cases) {
        // -999 is not among the expected values, so a parser that reports success without storing
        // a number is found out. After a refusal the value is not looked at.
        long value = -999;
        EXPECT_EQ(ParseWholeNumber(c.text, value), c.good) << c.text;
        if (c.good) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(EstimateMer, MeasuresTheDistanceToTheNearestIdealPoints) {
    double mer = 0;
    // On the ideal points the capture has no error, whatever its gain.
    EXPECT_TRUE(EstimateMer({{0, 700, 700}, {0, -700, 700}, {0, 700, -700}, {0, -700, -700}}, 4, mer));
    EXPECT_TRUE(std::isinf(mer));
    // The squared distances from the origin are 18, 2, 10 and 10. Their mean is 10, the same as
    // that of the whole 16-point grid at ±1 and ±3, so a scale taken from the mean power puts
    // these four exactly on it.
    EXPECT_TRUE(EstimateMer({{0, 3, 3}, {0, -1, 1}, {0, 1, -3}, {0, -3, -1}}, 16, mer));
    EXPECT_TRUE(std::isinf(mer));

    // QPSK points a tenth off in one axis: about 23 dB once scaled.
    ASSERT_TRUE(EstimateMer({{0, 110, 100}, {0, -90, 100}, {0, 110, -100}, {0, -90, -100}}, 4, mer));
    // The ideal power is 100² + 100² = 20000 and the squared error 10² = 100, a ratio of 200,
    // which is 10·log10(200) = 23.0 dB. All four points are shifted by the same +10, so an
    // estimate that took out the mean first would find no error and give infinity.
    EXPECT_NEAR(mer, 23.0, 0.1);

    // There is no estimate without samples, nor from samples at the origin alone, which have no
    // power to scale by. A constellation of 8 points is refused too.
    EXPECT_FALSE(EstimateMer({}, 4, mer));
    EXPECT_FALSE(EstimateMer({{0, 0, 0}}, 4, mer));
    EXPECT_FALSE(EstimateMer({{0, 1, 1}}, 8, mer));
}
