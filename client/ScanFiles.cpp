/*
 * Turns sweep points and IQ samples into CSV and SVG text, and writes finished text to disk. Both
 * plot builders settle the value ranges first, because Chart's X and Y divide by them, and only
 * then produce elements. SVG paints in document order, so header and grid come first, the data
 * next and markers or crosses last. The header leaves the svg element open, and each builder
 * closes it at its end. Nothing but the final write touches a file, so everything before it
 * depends on its arguments alone.
 */
#include "client/ScanFiles.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "client/Mer.h"

namespace qc {

namespace {

// The plot area inside the picture, in pixels.
struct Frame {
    double width, height;
    // These are margins, not coordinates: with width 800 and right 20 the plot area ends at x =
    // 780.
    double left, right, top, bottom;
};

// Value ranges mapped onto the plot area.
struct Chart {
    Frame frame;
    // Each high must differ from its low before X or Y is called, since both divide by the
    // difference.
    double xLow, xHigh, yLow, yHigh;
    double X(double x) const {
        // With the spectrum's frame (width 800, left 70, right 20) the plot is 710 pixels wide, so
        // 450 in a range of 400 to 500 lands at 70 + 0.5 * 710 = 425.
        return frame.left + (x - xLow) / (xHigh - xLow) * (frame.width - frame.left - frame.right);
    }
    double Y(double y) const {
        // SVG's y grows downwards, so the value is subtracted from the bottom edge: yLow maps to
        // height - bottom and yHigh to top.
        return frame.height - frame.bottom - (y - yLow) / (yHigh - yLow) * (frame.height - frame.top - frame.bottom);
    }
};

// The lowest and highest value of one pixel column.
struct Extent {
    // While this is false, low and high hold no level; their zeros must not enter a minimum or
    // maximum.
    bool seen = false;
    double low = 0, high = 0;
};

// Formats one element; the longest (the picture's header) takes under 300 characters.
std::string Format(const char* format, double a, double b = 0, double c = 0, double d = 0) {
    // printf ignores surplus arguments, so formats with fewer than four placeholders work, but
    // every placeholder must take a double. Text from callers is appended outside this function,
    // where its length and any percent sign do no harm.
    char text[512];
    std::snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}

// Works one character at a time, so the ampersand of a replacement is not escaped again: "a<b"
// becomes "a&lt;b". Text that callers supply must pass through here before it joins the SVG.
std::string EscapeXml(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '&') escaped += "&amp;";
        else if (c == '<') escaped += "&lt;";
        else if (c == '>') escaped += "&gt;";
        else if (c == '"') escaped += "&quot;";
        else escaped += c;
    }
    return escaped;
}

// A tick label with no more decimals than the tick step needs.
std::string TickLabel(double value, double step) {
    // A step of 0.5 gives ceil(0.30) = 1 decimal and 0.05 gives ceil(1.30) = 2. The 1e-9 keeps a
    // step such as 0.1 from gaining a decimal when its logarithm comes out a trace above 1.
    int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    char text[40];
    // A value that is zero but for rounding is printed as plain zero, otherwise a tiny negative
    // one would read "-0".
    std::snprintf(text, sizeof text, "%.*f", decimals, std::fabs(value) < step / 1e6 ? 0.0 : value);
    return text;
}

// Widens an empty or one-value range so that it can be drawn.
void Widen(double& low, double& high, double margin) {
    // A single frequency of 474 with a margin of 0.5 becomes 473.5 to 474.5, which X can divide
    // by.
    if (high - low < 1e-9) {
        low -= margin;
        high += margin;
    }
}

// Range rounded out to the ticks that cover it.
void RoundOut(double& low, double& high, int wanted) {
    // For 31.3 to 68.7 with 8 wanted the step is 5, so the range becomes 30 to 70. The 1e-9 below
    // leaves a bound that already lies on a tick where it is, instead of pushing it out by a whole
    // step.
    std::vector<double> ticks = AxisTicks(low, high, wanted);
    double step = ticks.size() > 1 ? ticks[1] - ticks[0] : 1;
    low = std::floor(low / step + 1e-9) * step;
    high = std::ceil(high / step - 1e-9) * step;
}

// Opens the svg element without closing it, so the caller must append the closing tag after its
// last element. The white rectangle comes first because it would cover whatever was painted before
// it.
std::string Header(const Chart& chart, const std::string& title, const std::string& subtitle,
                   const std::string& xLabel, const std::string& yLabel) {
    const Frame& f = chart.frame;
    std::string svg = Format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                             "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"12\">\n",
                             f.width, f.height, f.width, f.height);
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += Format("<text x=\"%.1f\" y=\"22\" text-anchor=\"middle\" font-size=\"16\">", f.width / 2) +
           EscapeXml(title) + "</text>\n";
    if (!subtitle.empty())
        svg += Format("<text x=\"%.1f\" y=\"40\" text-anchor=\"middle\" fill=\"#404040\">", f.width / 2) +
               EscapeXml(subtitle) + "</text>\n";
    svg += Format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">", (f.left + f.width - f.right) / 2,
                  f.height - 12) + EscapeXml(xLabel) + "</text>\n";
    double middle = (f.top + f.height - f.bottom) / 2;
    // The rotation turns about the text's own anchor point, so the label stays centred on the
    // plot's height while reading upwards.
    svg += Format("<text x=\"16\" y=\"%.1f\" text-anchor=\"middle\" transform=\"rotate(-90 16 %.1f)\">", middle,
                  middle) + EscapeXml(yLabel) + "</text>\n";
    return svg;
}

// Lines and labels are collected in two strings because each needs its own group: the stroke set
// for the lines would otherwise outline the letters too.
std::string Grid(const Chart& chart) {
    const Frame& f = chart.frame;
    std::string svg = "<g stroke=\"#d0d0d0\" stroke-width=\"1\">\n";
    std::string labels = "<g fill=\"#404040\">\n";
    std::vector<double> xs = AxisTicks(chart.xLow, chart.xHigh, 10);
    std::vector<double> ys = AxisTicks(chart.yLow, chart.yHigh, 8);
    double xStep = xs.size() > 1 ? xs[1] - xs[0] : 1;
    double yStep = ys.size() > 1 ? ys[1] - ys[0] : 1;
    for (double x : xs) {
        svg += Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", chart.X(x), f.top, chart.X(x),
                      f.height - f.bottom);
        labels += Format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">", chart.X(x), f.height - f.bottom + 16) +
                  TickLabel(x, xStep) + "</text>\n";
    }
    // Where both axes have a tick at the lower left corner their labels
    // would touch; when they say the same, the one below stands for both.
    const bool sharedCorner = !xs.empty() && !ys.empty() && std::fabs(chart.X(xs.front()) - f.left) < 1 &&
                              std::fabs(chart.Y(ys.front()) - (f.height - f.bottom)) < 1 &&
                              TickLabel(xs.front(), xStep) == TickLabel(ys.front(), yStep);
    for (double y : ys) {
        svg += Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", f.left, chart.Y(y),
                      f.width - f.right, chart.Y(y));
        if (sharedCorner && y == ys.front()) continue;
        // Labels end 6 pixels left of the plot, and the 4 pixels downwards bring the baseline to
        // where the text looks centred on its line.
        labels += Format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">", f.left - 6, chart.Y(y) + 4) +
                  TickLabel(y, yStep) + "</text>\n";
    }
    svg += "</g>\n" + labels + "</g>\n";
    // Drawn after the grid so that the black border covers the ends of the grey lines.
    svg += Format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"black\"/>\n",
                  f.left, f.top, f.width - f.left - f.right, f.height - f.top - f.bottom);
    return svg;
}

}  // namespace

// The ticks lie inside the range and need not touch its ends: 470 to 862 with 10 wanted gives a
// raw step of 39.2, hence a step of 50 and ticks from 500 to 850.
std::vector<double> AxisTicks(double low, double high, int wanted) {
    std::vector<double> ticks;
    double span = high - low;
    // Written as a negation so that a NaN span is caught as well as an empty or reversed one.
    // Callers that derive a step from two ticks must therefore cope with a single one.
    if (!(span > 0) || wanted < 1) return {low};
    double raw = span / wanted;
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    // Stands when the raw step is above five times the power: 7 leads to a step of 10.
    double step = power * 10;
    for (double factor : {1.0, 2.0, 5.0})
        if (power * factor >= raw - 1e-12) {
            step = power * factor;
            break;
        }
    // The additions gather rounding errors, so the limit has a small tolerance that keeps the last
    // tick, and a tick next to zero is stored as exactly zero.
    for (double tick = std::ceil(low / step - 1e-9) * step; tick <= high + step * 1e-9; tick += step)
        ticks.push_back(std::fabs(tick) < step * 1e-9 ? 0.0 : tick);
    return ticks;
}

std::vector<Channel> ChannelsBetween(double lowMhz, double highMhz) {
    struct Raster {
        const char* prefix;
        int first, last;
        double firstCentreMhz, spacingMhz;
    };
    // The rows are in rising frequency and do not overlap, so the result is sorted; ChannelLabels
    // relies on that when it measures the distance to the previous label.
    const Raster rasters[] = {{"", 5, 12, 177.5, 7}, {"S", 21, 41, 306, 8}, {"", 21, 69, 474, 8}};
    std::vector<Channel> channels;
    for (const Raster& raster : rasters)
        for (int number = raster.first; number <= raster.last; ++number) {
            // Channel 30 of the last row: 474 + (30 - 21) * 8 = 546 MHz.
            double centre = raster.firstCentreMhz + (number - raster.first) * raster.spacingMhz;
            if (centre >= lowMhz && centre <= highMhz) channels.push_back({raster.prefix + std::to_string(number), centre});
        }
    return channels;
}

// The reference points into the caller's vector and lasts only as long as that element does.
const SweepPoint& HighestPoint(const std::vector<SweepPoint>& points) {
    return *std::max_element(points.begin(), points.end(),
                             [](const SweepPoint& a, const SweepPoint& b) { return a.level < b.level; });
}

std::string SweepCsv(const std::vector<SweepPoint>& points) {
    std::string csv = "frequency_mhz,level_dbuv\n";
    // Rows keep the order of the points, with frequency rounded to one decimal and level to two.
    for (const SweepPoint& point : points) csv += Format("%.1f,%.2f\n", point.frequencyMhz, point.level);
    return csv;
}

namespace {

// A line through the points, with one circle (and its figures) per point.
std::string PointsTrace(const Chart& chart, const std::vector<SweepPoint>& points) {
    std::string line = "<polyline fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"1.5\" points=\"";
    // Circles are gathered apart from the line so that they follow it in the document and lie on
    // top. The title inside each one is what SVG viewers usually show as a tooltip.
    std::string marks = "<g fill=\"#1f5fbf\">\n";
    for (const SweepPoint& point : points) {
        line += Format("%.1f,%.1f ", chart.X(point.frequencyMhz), chart.Y(point.level));
        marks += Format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"2.5\"><title>%.1f MHz: %.2f dBµV</title></circle>\n",
                        chart.X(point.frequencyMhz), chart.Y(point.level), point.frequencyMhz, point.level);
    }
    return line + "\"/>\n" + marks + "</g>\n";
}

// The lowest and highest level within each pixel column, drawn as one band:
// a long sweep stays readable and its file small.
std::string EnvelopeTrace(const Chart& chart, const std::vector<SweepPoint>& points) {
    const Frame& f = chart.frame;
    // One more than the plot's width, so that both edges have a column: 710 pixels give 711
    // columns.
    const int columns = static_cast<int>(f.width - f.left - f.right) + 1;
    std::vector<Extent> extents(static_cast<std::size_t>(columns));
    for (const SweepPoint& point : points) {
        int column = static_cast<int>(std::lround(chart.X(point.frequencyMhz) - f.left));
        // The clamp keeps the index inside the vector if rounding lands a point just past an edge.
        Extent& extent = extents[static_cast<std::size_t>(std::max(0, std::min(columns - 1, column)))];
        extent.low = extent.seen ? std::min(extent.low, point.level) : point.level;
        extent.high = extent.seen ? std::max(extent.high, point.level) : point.level;
        extent.seen = true;
    }
    std::string upper, lower;
    for (int column = 0; column < columns; ++column) {
        const Extent& extent = extents[static_cast<std::size_t>(column)];
        // Columns without a point are skipped, so the band runs straight across the gap.
        if (!extent.seen) continue;
        upper += Format("%.1f,%.1f ", f.left + column, chart.Y(extent.high));
        // Each lower point is put in front, so the lower edge runs right to left after the upper
        // has run left to right. The polygon then closes around the band instead of crossing
        // itself.
        lower = Format("%.1f,%.1f ", f.left + column, chart.Y(extent.low)) + lower;
    }
    return "<polygon fill=\"#1f5fbf\" fill-opacity=\"0.6\" stroke=\"#1f5fbf\" stroke-width=\"1\" points=\"" + upper +
           lower + "\"><title>lowest and highest level per pixel column</title></polygon>\n";
}

// A triangle over the highest point, with its figures beside it.
std::string HighestMarker(const Chart& chart, const std::vector<SweepPoint>& points) {
    // HighestPoint needs at least one point, so an empty sweep gets no marker.
    if (points.empty()) return "";
    const SweepPoint& top = HighestPoint(points);
    double x = chart.X(top.frequencyMhz), y = chart.Y(top.level);
    // The text runs towards the middle of the picture, so a peak near either side does not push it
    // over the edge.
    const char* anchor = x < chart.frame.width / 2 ? "start" : "end";
    double textX = x < chart.frame.width / 2 ? x + 8 : x - 8;
    // The triangle's tip sits 3 pixels above the point. The text never rises above 12 pixels below
    // the plot's top, which keeps it clear of the channel numbers.
    return Format("<path d=\"M %.1f %.1f l -5 -9 h 10 z\" fill=\"#bf3f1f\"/>\n", x, y - 3) +
           Format("<text x=\"%.1f\" y=\"%.1f\" fill=\"#bf3f1f\" text-anchor=\"", textX, std::max(y - 6, chart.frame.top + 12)) +
           anchor + Format("\">highest %.2f dBµV at %.1f MHz</text>\n", top.level, top.frequencyMhz);
}

// The channel numbers along the top of the plot, as many as fit side by side.
std::string ChannelLabels(const Chart& chart) {
    const Frame& f = chart.frame;
    std::vector<Channel> channels = ChannelsBetween(chart.xLow, chart.xHigh);
    std::string svg = "<g fill=\"#606060\" font-size=\"10\" text-anchor=\"middle\">\n";
    // Far enough left that the first channel is always labelled.
    double lastX = -1e9;
    for (const Channel& channel : channels) {
        double x = chart.X(channel.centreMhz);
        // Over 470 to 862 MHz neighbouring 8 MHz channels are about 14.5 pixels apart, so every
        // second one is labelled.
        if (x - lastX < 26) continue;
        lastX = x;
        svg += Format("<text x=\"%.1f\" y=\"%.1f\">", x, f.top - 4) + channel.name + "</text>\n";
    }
    return svg + "</g>\n";
}

}  // namespace

std::string SpectrumSvg(const std::vector<SweepPoint>& points, const std::string& title) {
    // The ranges of 0 to 1 serve a sweep without points, which still yields a picture with axes.
    Chart chart{{800, 480, 70, 20, 56, 56}, 0, 1, 0, 1};
    if (!points.empty()) {
        chart.xLow = chart.xHigh = points[0].frequencyMhz;
        chart.yLow = chart.yHigh = points[0].level;
    }
    for (const SweepPoint& point : points) {
        chart.xLow = std::min(chart.xLow, point.frequencyMhz);
        chart.xHigh = std::max(chart.xHigh, point.frequencyMhz);
        chart.yLow = std::min(chart.yLow, point.level);
        chart.yHigh = std::max(chart.yHigh, point.level);
    }
    // Widening must precede the headroom below, which is a share of the span and would be nothing
    // for a sweep of one level.
    Widen(chart.xLow, chart.xHigh, 0.5);
    Widen(chart.yLow, chart.yHigh, 1.0);
    // Room above the highest point for its marker.
    chart.yHigh += (chart.yHigh - chart.yLow) * 0.08;
    // Levels of 40 to 65 reach 67 with the headroom and are rounded out to 40 to 70. The frequency
    // range is not rounded, so the trace fills the plot's width.
    RoundOut(chart.yLow, chart.yHigh, 8);
    std::string svg = Header(chart, title, "", "Frequency (MHz); TV channel numbers along the top", "Level (dBµV)") +
                      Grid(chart) + ChannelLabels(chart);
    svg += points.size() > EnvelopeAbove ? EnvelopeTrace(chart, points) : PointsTrace(chart, points);
    return svg + HighestMarker(chart, points) + "</svg>\n";
}

std::string ConstellationSvg(const std::vector<IqPoint>& samples, const std::string& title,
                             const std::string& subtitle, long constellation) {
    // Starting at 1 keeps the range from being empty when there are no samples or all are zero.
    double reach = 1;
    for (const IqPoint& sample : samples)
        reach = std::max({reach, std::fabs(static_cast<double>(sample.first)), std::fabs(static_cast<double>(sample.second))});
    std::vector<std::pair<double, double>> ideal = IdealPoints(samples, constellation);
    // Ideal points may lie further out than any sample, so they count towards the range too.
    for (const auto& point : ideal) reach = std::max({reach, std::fabs(point.first), std::fabs(point.second)});
    // The range is symmetric, which puts the origin in the middle: a reach of 90 becomes -100 to
    // 100.
    double low = -reach, high = reach;
    RoundOut(low, high, 8);
    // Room above the plot for the title, the unit and the MER figure.
    Chart chart{{560, 0, 70, 20, 76, 56}, low, high, low, high};
    chart.frame.height = chart.frame.width + chart.frame.top + chart.frame.bottom - chart.frame.left - chart.frame.right;
    std::string svg = Header(chart, title, subtitle, "I (first value)", "Q (second value)") + Grid(chart);
    svg += Format("<g stroke=\"#808080\"><line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>", chart.X(low),
                  chart.Y(0), chart.X(high), chart.Y(0));
    svg += Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/></g>\n", chart.X(0), chart.Y(low),
                  chart.X(0), chart.Y(high));
    // The opacity applies to each circle, so places where samples pile up look darker.
    svg += "<g fill=\"#bf3f1f\" fill-opacity=\"0.7\">\n";
    for (const IqPoint& sample : samples)
        svg += Format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\"/>\n", chart.X(static_cast<double>(sample.first)),
                      chart.Y(static_cast<double>(sample.second)));
    svg += "</g>\n";
    // The ideal points, as crosses over the samples.
    svg += "<g stroke=\"#1f5fbf\" stroke-width=\"2\" fill=\"none\">\n";
    for (const auto& point : ideal)
        svg += Format("<path d=\"M %.1f %.1f h 12 m -6 -6 v 12\"/>\n", chart.X(point.first) - 6, chart.Y(point.second));
    svg += "</g>\n";
    double mer = 0;
    std::string figure = "no MER estimate (no samples, or no power in them)";
    // When no estimate is possible the default text stays. An infinite ratio gets words, since
    // printing it as a number would give "inf dB".
    if (EstimateMer(samples, constellation, mer))
        figure = "MER " + (std::isinf(mer) ? std::string("without error") : Format("%.1f dB", mer)) + " against " +
                 std::to_string(constellation) + " ideal points (+)";
    svg += Format("<text x=\"%.1f\" y=\"58\" text-anchor=\"middle\" fill=\"#1f5fbf\">", chart.frame.width / 2) +
           EscapeXml(figure) + "</text>\n";
    return svg + "</svg>\n";
}

bool WriteTextFile(const std::string& path, const std::string& text, std::string& error) {
    // Binary mode keeps the line ends as they were built on every platform. Opening empties an
    // existing file, so its old content is gone even if the write then fails.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    bool written = file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Buffered data may reach the disk only on closing, so a failing fclose counts as a failed
    // write.
    if (file != nullptr && std::fclose(file) != 0) written = false;
    if (!written) error = "cannot write " + path + ": " + std::strerror(errno);
    return written;
}

}  // namespace qc
