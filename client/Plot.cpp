/*
 * Turns sweep points and IQ samples into CSV and SVG text, and writes finished text to disk. Both
 * plots first settle their value ranges, because the header, grid and data marks place themselves
 * through the same Chart. AxisTicks picks the round steps, used once to round ranges outward and
 * again to draw the grid. Header opens the svg element and the two plot functions close it after
 * adding their data, so the pieces must be joined in that order.
 */
#include "client/Plot.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace qc {

namespace {

// The plot area inside the picture, in pixels.
struct Frame {
    double width, height;
    double left, right, top, bottom;
};

// Value ranges mapped onto the plot area.
struct Chart {
    Frame frame;
    double xLow, xHigh, yLow, yHigh;
    // xLow lands on the left margin and xHigh on the right one. The range must not be empty, or
    // this divides by zero; the plot functions see to that before they map a value.
    double X(double x) const {
        return frame.left + (x - xLow) / (xHigh - xLow) * (frame.width - frame.left - frame.right);
    }
    // SVG counts y downwards, so the value is subtracted from the lower edge: in the 480-pixel
    // spectrum yLow lands at 480 - 56 = 424 and yHigh at 40.
    double Y(double y) const {
        return frame.height - frame.bottom - (y - yLow) / (yHigh - yLow) * (frame.height - frame.top - frame.bottom);
    }
};

// Formats one element; the longest (the picture's header) takes under 300 characters.
std::string Format(const char* format, double a, double b = 0, double c = 0, double d = 0) {
    char text[512];
    // All four values are passed whatever the format uses, and printf ignores the surplus. They
    // are doubles, so a format may hold floating-point conversions only.
    std::snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}

std::string EscapeXml(const std::string& text) {
    std::string escaped;
    // Going byte by byte is fine for UTF-8, since the bytes of a multi-byte character never equal
    // one of these ASCII signs.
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
    // A step of 0.5 gives ceil(0.301) = 1 decimal and 0.05 gives ceil(1.301) = 2. The 1e-9 keeps a
    // step of 0.1 with a rounding error from getting a second decimal.
    int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    char text[40];
    // A value that is zero but for rounding would otherwise be able to print as "-0".
    std::snprintf(text, sizeof text, "%.*f", decimals, std::fabs(value) < step / 1e6 ? 0.0 : value);
    return text;
}

// Widens an empty or one-value range so that it can be drawn.
void Widen(double& low, double& high, double margin) {
    if (high - low < 1e-9) {
        low -= margin;
        high += margin;
    }
}

// Range rounded out to the ticks that cover it.
void RoundOut(double& low, double& high, int wanted) {
    std::vector<double> ticks = AxisTicks(low, high, wanted);
    // AxisTicks returns a single value for an empty range, hence the fallback to 1. For -3.2 to 41
    // with 8 wanted the step is 10, and the range becomes -10 to 50.
    double step = ticks.size() > 1 ? ticks[1] - ticks[0] : 1;
    low = std::floor(low / step + 1e-9) * step;
    high = std::ceil(high / step - 1e-9) * step;
}

std::string Header(const Chart& chart, const std::string& title, const std::string& xLabel,
                   const std::string& yLabel) {
    const Frame& f = chart.frame;
    std::string svg = Format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                             "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"12\">\n",
                             f.width, f.height, f.width, f.height);
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += Format("<text x=\"%.1f\" y=\"24\" text-anchor=\"middle\" font-size=\"16\">", f.width / 2) +
           EscapeXml(title) + "</text>\n";
    svg += Format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">", (f.left + f.width - f.right) / 2,
                  f.height - 12) + EscapeXml(xLabel) + "</text>\n";
    // The centre of the plot area's height serves as both the text position and the pivot, so the
    // label turns on the spot.
    double middle = (f.top + f.height - f.bottom) / 2;
    svg += Format("<text x=\"16\" y=\"%.1f\" text-anchor=\"middle\" transform=\"rotate(-90 16 %.1f)\">", middle,
                  middle) + EscapeXml(yLabel) + "</text>\n";
    return svg;
}

std::string Grid(const Chart& chart) {
    const Frame& f = chart.frame;
    std::string svg = "<g stroke=\"#d0d0d0\" stroke-width=\"1\">\n";
    // Lines and labels are collected side by side in one pass but belong to two groups with
    // different styles, so the labels are appended once the line group is closed.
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
    for (double y : ys) {
        svg += Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", f.left, chart.Y(y),
                      f.width - f.right, chart.Y(y));
        labels += Format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">", f.left - 6, chart.Y(y) + 4) +
                  TickLabel(y, yStep) + "</text>\n";
    }
    svg += "</g>\n" + labels + "</g>\n";
    svg += Format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"black\"/>\n",
                  f.left, f.top, f.width - f.left - f.right, f.height - f.top - f.bottom);
    return svg;
}

}  // namespace

std::vector<double> AxisTicks(double low, double high, int wanted) {
    std::vector<double> ticks;
    double span = high - low;
    // Written as a negation so that a NaN span also ends here instead of reaching the logarithm.
    if (!(span > 0) || wanted < 1) return {low};
    double raw = span / wanted;
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    // This stands when even 5 times the power is too small. A span of 44.2 in 8 parts gives raw
    // 5.525 and power 1, so the step is 10; a span of 30 gives raw 3.75 and step 5.
    double step = power * 10;
    for (double factor : {1.0, 2.0, 5.0})
        if (power * factor >= raw - 1e-12) {
            step = power * factor;
            break;
        }
    // The small tolerances keep a tick that falls on low or high despite rounding errors. Sums
    // that should be zero but miss it slightly are stored as exactly 0.
    for (double tick = std::ceil(low / step - 1e-9) * step; tick <= high + step * 1e-9; tick += step)
        ticks.push_back(std::fabs(tick) < step * 1e-9 ? 0.0 : tick);
    return ticks;
}

std::string SweepCsv(const std::vector<SweepPoint>& points) {
    std::string csv = "frequency_mhz,level\n";
    for (const SweepPoint& point : points) csv += Format("%.1f,%.2f\n", point.frequencyMhz, point.level);
    return csv;
}

std::string SpectrumSvg(const std::vector<SweepPoint>& points, const std::string& title) {
    // The frame is 800 by 480 pixels with margins of 70 left, 20 right, 40 top and 56 bottom. The
    // ranges 0 to 1 remain when there are no points, so an empty sweep still gets axes.
    Chart chart{{800, 480, 70, 20, 40, 56}, 0, 1, 0, 1};
    if (!points.empty()) {
        // Starting from the first point rather than from 0 keeps zero out of the range unless the
        // data reach it.
        chart.xLow = chart.xHigh = points[0].frequencyMhz;
        chart.yLow = chart.yHigh = points[0].level;
    }
    for (const SweepPoint& point : points) {
        chart.xLow = std::min(chart.xLow, point.frequencyMhz);
        chart.xHigh = std::max(chart.xHigh, point.frequencyMhz);
        chart.yLow = std::min(chart.yLow, point.level);
        chart.yHigh = std::max(chart.yHigh, point.level);
    }
    Widen(chart.xLow, chart.xHigh, 0.5);
    Widen(chart.yLow, chart.yHigh, 1.0);
    // Only the level axis is rounded out; the frequency axis ends at the outermost points, so the
    // sweep fills the width.
    RoundOut(chart.yLow, chart.yHigh, 8);
    std::string svg = Header(chart, title, "Frequency (MHz)", "Level") + Grid(chart);
    std::string line = "<polyline fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"1.5\" points=\"";
    std::string marks = "<g fill=\"#1f5fbf\">\n";
    for (const SweepPoint& point : points) {
        line += Format("%.1f,%.1f ", chart.X(point.frequencyMhz), chart.Y(point.level));
        marks += Format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"2.5\"><title>%.1f MHz: %.2f</title></circle>\n",
                        chart.X(point.frequencyMhz), chart.Y(point.level), point.frequencyMhz, point.level);
    }
    svg += line + "\"/>\n" + marks + "</g>\n</svg>\n";
    return svg;
}

std::string ConstellationSvg(const std::vector<IqPoint>& samples, const std::string& title) {
    // Starting at 1 keeps the range from being empty without samples or when they are all zero.
    // The range is symmetric, so zero lies in the middle: a largest magnitude of 37 gives a step
    // of 10 and axes from -40 to 40.
    double reach = 1;
    for (const IqPoint& sample : samples)
        reach = std::max({reach, std::fabs(static_cast<double>(sample.first)), std::fabs(static_cast<double>(sample.second))});
    double low = -reach, high = reach;
    RoundOut(low, high, 8);
    Chart chart{{560, 560, 70, 20, 40, 56}, low, high, low, high};
    std::string svg = Header(chart, title, "I (first value)", "Q (second value)") + Grid(chart);
    svg += Format("<g stroke=\"#808080\"><line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>", chart.X(low),
                  chart.Y(0), chart.X(high), chart.Y(0));
    svg += Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/></g>\n", chart.X(0), chart.Y(low),
                  chart.X(0), chart.Y(high));
    svg += "<g fill=\"#bf3f1f\" fill-opacity=\"0.7\">\n";
    for (const IqPoint& sample : samples)
        svg += Format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\"/>\n", chart.X(static_cast<double>(sample.first)),
                      chart.Y(static_cast<double>(sample.second)));
    svg += "</g>\n</svg>\n";
    return svg;
}

bool WriteTextFile(const std::string& path, const std::string& text, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    bool written = file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Buffered data may reach the disk only on closing, so a failed fclose counts as a failed
    // write. The file is closed after a short write too.
    if (file != nullptr && std::fclose(file) != 0) written = false;
    if (!written) error = "cannot write " + path + ": " + std::strerror(errno);
    return written;
}

}  // namespace qc
