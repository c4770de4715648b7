// CSV tables and SVG plots of sweeps and IQ captures.
#include <gtest/gtest.h>

#include "SvgCheck.h"
#include "client/Plot.h"

using namespace qc;

// Frequencies get one decimal and levels two, negative ones included. An empty sweep still yields
// the header row.
TEST(SweepCsv, OneRowPerPointAsTheServerSentIt) {
    EXPECT_EQ(SweepCsv({{470.0, 48.8}, {471.0, -1.25}}), "frequency_mhz,level\n470.0,48.80\n471.0,-1.25\n");
    EXPECT_EQ(SweepCsv({}), "frequency_mhz,level\n");
}

TEST(SpectrumSvg, IsWellFormedWithOneMarkPerPointAndLabelledAxes) {
    const std::vector<std::vector<SweepPoint>> sweeps = {
        {{470.0, 48.8}, {471.0, 26.1}, {472.0, 25.2}},
        {{474.0, 30.0}},  // one point: both ranges are empty
        {},
    };
    for (const std::vector<SweepPoint>& points : sweeps) {
        std::string svg = SpectrumSvg(points, "Spectrum <A & B>");
        EXPECT_EQ(svgcheck::Problem(svg), "") << svg;
        // Counting circles works only while the plot draws them for nothing but points; a circle
        // used as decoration would break this check.
        EXPECT_EQ(svgcheck::Count(svg, "<circle"), points.size());
        EXPECT_NE(svg.find(">Frequency (MHz)</text>"), std::string::npos);
        EXPECT_NE(svg.find(">Level</text>"), std::string::npos);
        EXPECT_NE(svg.find(">Spectrum &lt;A &amp; B&gt;</text>"), std::string::npos);
        EXPECT_GE(svgcheck::Count(svg, "<line "), 4u);  // the grid
    }
}

TEST(ConstellationSvg, IsWellFormedWithOneMarkPerSample) {
    // The first sample reaches both ends of the signed 16-bit range. The last two are identical
    // and must still give two circles, so duplicates are not merged.
    std::vector<IqPoint> samples = {{1, -32768, 32767}, {1, 0, 0}, {1, 100, -100}, {1, 100, -100}};
    std::string svg = ConstellationSvg(samples, "IQ");
    EXPECT_EQ(svgcheck::Problem(svg), "") << svg;
    EXPECT_EQ(svgcheck::Count(svg, "<circle"), 4u);
    EXPECT_NE(svg.find(">I (first value)</text>"), std::string::npos);
    EXPECT_NE(svg.find(">Q (second value)</text>"), std::string::npos);
}

// The plot tests rely on this checker, and one that always returned an empty string would let them
// pass. It must reject an unclosed element, an unterminated attribute and a second root, yet
// accept a prolog and a self-closing tag.
TEST(SvgCheck, FindsTheFaultsItIsThereFor) {
    EXPECT_NE(svgcheck::Problem("<svg a=\"1\"><g></svg>"), "");
    EXPECT_NE(svgcheck::Problem("<svg a=\"1></svg>"), "");
    EXPECT_NE(svgcheck::Problem("<svg ></svg><svg ></svg>"), "");
    EXPECT_EQ(svgcheck::Problem("<?xml?><svg x=\"1\"><g/><text>a</text></svg>"), "");
}

// The last argument limits the steps, not the ticks: 470 to 490 in 10 steps of 2 gives 11 ticks.
// For 0 to 100 with 8, the raw step of 12.5 goes up to 20. An empty range gives a single tick.
TEST(AxisTicks, PicksRoundStepsThatCoverTheRange) {
    EXPECT_EQ(AxisTicks(470, 490, 10), (std::vector<double>{470, 472, 474, 476, 478, 480, 482, 484, 486, 488, 490}));
    EXPECT_EQ(AxisTicks(0, 100, 8), (std::vector<double>{0, 20, 40, 60, 80, 100}));
    EXPECT_EQ(AxisTicks(-3, 3, 6), (std::vector<double>{-3, -2, -1, 0, 1, 2, 3}));
    EXPECT_EQ(AxisTicks(5, 5, 10), (std::vector<double>{5}));
}
