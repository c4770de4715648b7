// CSV tables and SVG plots of sweeps and IQ captures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "SvgCheck.h"
#include "client/Mer.h"
#include "client/ScanFiles.h"

using namespace qc;

TEST(SweepCsv, OneRowPerPointAsTheServerSentIt) {
    // Frequencies get one decimal and levels two, so 48.8 becomes "48.80". An empty sweep still
    // gives the heading row.
    EXPECT_EQ(SweepCsv({{470.0, 48.8}, {471.0, -1.25}}), "frequency_mhz,level_dbuv\n470.0,48.80\n471.0,-1.25\n");
    EXPECT_EQ(SweepCsv({}), "frequency_mhz,level_dbuv\n");
}

TEST(SpectrumSvg, IsWellFormedWithOneMarkPerPointLabelledAxesAndTheHighestPoint) {
    const std::vector<std::vector<SweepPoint>> sweeps = {
        {{470.0, 48.8}, {471.0, 58.1}, {472.0, 25.2}},
        {{474.0, 30.0}},  // one point: both ranges are empty
        {},
    };
    for (const std::vector<SweepPoint>& points : sweeps) {
        // The title holds "<", "&" and ">", which would break the markup if they were not escaped.
        std::string svg = SpectrumSvg(points, "Spectrum <A & B>");
        EXPECT_EQ(svgcheck::Problem(svg), "") << svg;
        EXPECT_EQ(svgcheck::Count(svg, "<circle"), points.size());
        EXPECT_NE(svg.find(">Frequency (MHz); TV channel numbers along the top</text>"), std::string::npos);
        EXPECT_NE(svg.find(">Level (dBµV)</text>"), std::string::npos);
        EXPECT_NE(svg.find(">Spectrum &lt;A &amp; B&gt;</text>"), std::string::npos);
        EXPECT_GE(svgcheck::Count(svg, "<line "), 4u);  // the grid
        // An empty sweep has no highest point, so the label must be missing there and not name a
        // made-up one.
        EXPECT_EQ(svgcheck::Count(svg, ">highest "), points.empty() ? 0u : 1u);
    }
    std::string svg = SpectrumSvg(sweeps[0], "S");
    EXPECT_NE(svg.find(">highest 58.10 dBµV at 471.0 MHz</text>"), std::string::npos);
    // UHF channels are 8 MHz wide and channel 21 is centred on 474 MHz, so 490 MHz is channel 21 +
    // 16 / 8 = 23.
    EXPECT_NE(SpectrumSvg({{470.0, 20}, {500.0, 30}}, "S").find(">23</text>"), std::string::npos);  // 490 MHz
}

TEST(SpectrumSvg, DrawsTheEnvelopeOfALongSweep) {
    // UHF in 10 kHz steps: 39,201 points, one narrow peak among them.
    std::vector<SweepPoint> points;
    // (862000 - 470000) / 10 + 1 = 39201 points. The noise runs from 20 to 26, and the peak at
    // 600010 kHz is a single point, which a plot that merely skipped points could lose.
    for (long khz = 470000; khz <= 862000; khz += 10) {
        double level = khz == 600010 ? 80.0 : 20.0 + (khz / 10 % 7);
        points.push_back({khz / 1000.0, level});
    }
    ASSERT_EQ(points.size(), 39201u);
    std::string svg = SpectrumSvg(points, "UHF");
    EXPECT_EQ(svgcheck::Problem(svg), "");
    // 80000 bytes are about two per point, too few to write out every point's coordinates.
    EXPECT_LT(svg.size(), 80000u);
    EXPECT_EQ(svgcheck::Count(svg, "<circle"), 0u);
    EXPECT_EQ(svgcheck::Count(svg, "<polygon"), 1u);
    // The peak lies at 600.01 MHz; the label rounds to one decimal.
    EXPECT_NE(svg.find(">highest 80.00 dBµV at 600.0 MHz</text>"), std::string::npos);
    // The band reaches up to the peak and down to the floor of the noise.
    std::size_t start = svg.find("points=\"", svg.find("<polygon")) + 8;
    std::string coordinates = svg.substr(start, svg.find('"', start) - start);
    // In SVG y grows downwards, so the highest point has the smallest y. Both start values lie
    // outside any plot and give way to the first pair.
    double top = 1e9, bottom = -1e9;
    for (std::size_t at = coordinates.find(','); at != std::string::npos; at = coordinates.find(',', at + 1)) {
        double y = std::stod(coordinates.substr(at + 1));
        top = std::min(top, y);
        bottom = std::max(bottom, y);
    }
    std::string marker = svg.substr(svg.find("<path d=\"M "), 40);
    // The text up to and including "M " is 11 characters long, so x starts at 11. The search from
    // 12 finds the space after x, and y follows it.
    double markerY = std::stod(marker.substr(marker.find(' ', 12) + 1));
    EXPECT_NEAR(top, markerY + 3, 0.11) << marker;  // the triangle sits 3 px over the highest point
    EXPECT_GT(bottom - top, 300);
    // Below the limit every point keeps its circle.
    points.resize(EnvelopeAbove);
    EXPECT_EQ(svgcheck::Count(SpectrumSvg(points, "UHF"), "<circle"), EnvelopeAbove);
}

TEST(ChannelsBetween, NamesTheChannelsOfEachBand) {
    const struct {
        double low, high;
        std::vector<std::string> names;
    } cases[] = {
        {170, 230, {"5", "6", "7", "8", "9", "10", "11", "12"}},
        {338, 354, {"S25", "S26", "S27"}},
        {470, 500, {"21", "22", "23", "24"}},
        {474, 474, {"21"}},
        {862, 900, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        // The order counts as well: the names must come in the order of rising frequency.
        for (const Channel& channel : ChannelsBetween(c.low, c.high)) names.push_back(channel.name);
        EXPECT_EQ(names, c.names) << c.low;
    }
    // UHF centres lie 8 MHz apart from 474 for channel 21, so channel 23 is at 474 + 2·8 = 490. In
    // the band of channels 5 to 12 the step is 7 MHz from 177.5, so channel 9 is at 177.5 + 4·7 =
    // 205.5.
    EXPECT_DOUBLE_EQ(ChannelsBetween(489, 491)[0].centreMhz, 490.0);
    EXPECT_DOUBLE_EQ(ChannelsBetween(205, 206)[0].centreMhz, 205.5);
}

TEST(ConstellationSvg, ShowsTheSamplesTheIdealPointsAndTheMer) {
    std::vector<IqPoint> samples = {{1, -32768, 32767}, {1, 0, 0}, {1, 100, -100}, {1, 100, -100}};
    std::string svg = ConstellationSvg(samples, "IQ", "unit <of it>", 4);
    EXPECT_EQ(svgcheck::Problem(svg), "") << svg;
    // The last two samples are equal and still get a circle each; samples are not merged.
    EXPECT_EQ(svgcheck::Count(svg, "<circle"), 4u);
    EXPECT_NE(svg.find(">I (first value)</text>"), std::string::npos);
    EXPECT_NE(svg.find(">Q (second value)</text>"), std::string::npos);
    EXPECT_NE(svg.find(">unit &lt;of it&gt;</text>"), std::string::npos);

    // Four clean clusters near +-9000: four ideal crosses on them, the MER,
    // and one "-10000" in the corner where both axes meet.
    std::vector<IqPoint> clusters;
    // i % 2 picks the sign of the first value and i / 2 % 2 that of the second, so four turns in a
    // row visit all four corners and each gets ten samples. The small terms spread them by 0 to 40
    // and 0 to -20, so the error is not zero and the MER is finite.
    for (int i = 0; i < 40; ++i)
        clusters.push_back({1, (i % 2 ? 9000 : -9000) + (i % 5) * 10, (i / 2 % 2 ? 9000 : -9000) - (i % 3) * 10});
    svg = ConstellationSvg(clusters, "IQ", "", 4);
    EXPECT_EQ(svgcheck::Problem(svg), "");
    EXPECT_EQ(svgcheck::Count(svg, "<path d=\"M "), 4u);
    EXPECT_EQ(svgcheck::Count(svg, ">-10000</text>"), 1u);
    double mer = 0;
    // The expected label is built from the estimator's own result, so the plot must show the same
    // figure and not one worked out separately.
    ASSERT_TRUE(EstimateMer(clusters, 4, mer));
    char figure[80];
    std::snprintf(figure, sizeof figure, ">MER %.1f dB against 4 ideal points (+)</text>", mer);
    EXPECT_NE(svg.find(figure), std::string::npos) << svg;
    // All 64 ideal points are drawn, although the samples fill only four places.
    EXPECT_EQ(svgcheck::Count(ConstellationSvg(clusters, "IQ", "", 64), "<path d=\"M "), 64u);
    EXPECT_NE(ConstellationSvg({}, "IQ", "", 4).find(">no MER estimate"), std::string::npos);
}

TEST(SvgCheck, FindsTheFaultsItIsThereFor) {
    // The three faults are a <g> still open when </svg> comes, an odd number of quotes, and two
    // roots. The last line must pass: its prolog is skipped and <g/> closes itself.
    EXPECT_NE(svgcheck::Problem("<svg a=\"1\"><g></svg>"), "");
    EXPECT_NE(svgcheck::Problem("<svg a=\"1></svg>"), "");
    EXPECT_NE(svgcheck::Problem("<svg ></svg><svg ></svg>"), "");
    EXPECT_EQ(svgcheck::Problem("<?xml?><svg x=\"1\"><g/><text>a</text></svg>"), "");
}

TEST(AxisTicks, PicksRoundStepsThatCoverTheRange) {
    // The third argument limits the number of steps. 20 / 10 gives 2 at once; 100 / 8 = 12.5 is no
    // round step and goes up to 20; 6 / 6 gives 1. A range without width has one tick.
    EXPECT_EQ(AxisTicks(470, 490, 10), (std::vector<double>{470, 472, 474, 476, 478, 480, 482, 484, 486, 488, 490}));
    EXPECT_EQ(AxisTicks(0, 100, 8), (std::vector<double>{0, 20, 40, 60, 80, 100}));
    EXPECT_EQ(AxisTicks(-3, 3, 6), (std::vector<double>{-3, -2, -1, 0, 1, 2, 3}));
    EXPECT_EQ(AxisTicks(5, 5, 10), (std::vector<double>{5}));
}
