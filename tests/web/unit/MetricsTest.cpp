// The text of /metrics: families, names and what a tuner without a
// connection shows.
#include <functional>

#include <gtest/gtest.h>

#include "web/Metrics.h"

namespace {

// Renders hand-built tuner statuses with qw::MetricsText and searches the result for exact sample
// lines, so that names, labels, units and number formats are all pinned down. Connected gives a
// tuner with a full report, which the tests then alter, mostly one aspect at a time, to see which
// series change or vanish. The last test turns to qw::MetricsPage, which lives on between calls,
// and takes a fresh MetricsText of the same tuners as the right answer.
qw::TunerStatus Connected(const std::string& name) {
    qw::TunerStatus status;
    status.name = name;
    status.state = qw::LinkState::Connected;
    status.hasReport = true;
    status.report.form = qc::ReportForm::Full;
    status.report.locked = true;
    status.report.level = 56.8;
    status.report.modulation = "256QAM";
    status.report.transportErrors = 12;
    // Equals the server's count of 12 one wrap later, 12 + 1,000,001, so the running total and the
    // raw count cannot be mistaken for each other in the text.
    status.errorsTotal = 1000013;
    status.lastGoodTime = 1797600000.25;
    status.polls = 40;
    return status;
}

// The search resumes one character after a match, so overlapping matches count as well.
std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

}  // namespace

TEST(WebMetrics, OneFamilyPerMetricWithASamplePerTuner) {
    qw::TunerStatus down;
    down.name = "mast";
    down.state = qw::LinkState::Down;
    down.errorsTotal = 7;
    // The gateway's own figures, in order: viewers, dropped events, dropped viewers. Three
    // different numbers show up a swap.
    std::string text = qw::MetricsText({Connected("roof"), down}, {3, 9, 2});
    EXPECT_EQ(1u, Occurrences(text, "# TYPE quillon_up gauge\n"));
    // Both samples are in one search string, which also requires them to be adjacent and in the
    // order the tuners were passed.
    EXPECT_NE(std::string::npos, text.find("quillon_up{tuner=\"roof\"} 1\nquillon_up{tuner=\"mast\"} 0\n"));
    EXPECT_NE(std::string::npos, text.find("# TYPE quillon_transport_errors_total counter\n"
                                           "quillon_transport_errors_total{tuner=\"roof\"} 1000013\n"
                                           "quillon_transport_errors_total{tuner=\"mast\"} 7\n"));
    EXPECT_NE(std::string::npos, text.find("quillon_level_dbuv{tuner=\"roof\"} 56.8\n"));
    EXPECT_NE(std::string::npos, text.find("quillon_lock{tuner=\"roof\"} 1\n"));
    EXPECT_NE(std::string::npos, text.find("quillon_server_transport_errors{tuner=\"roof\"} 12\n"));
    // The time is given with three decimals, so .25 becomes .250.
    EXPECT_NE(std::string::npos, text.find("quillon_last_good_reading_timestamp_seconds{tuner=\"roof\"} 1797600000.250\n"));
    EXPECT_NE(std::string::npos, text.find("quillon_connection_state{tuner=\"mast\",state=\"down\"} 1\n"));
    EXPECT_NE(std::string::npos, text.find(",modulation=\"256QAM\","));
    EXPECT_NE(std::string::npos, text.find("quillon_web_viewers 3\n"));
    EXPECT_NE(std::string::npos, text.find("quillon_web_dropped_events_total 9\n"));
    EXPECT_NE(std::string::npos, text.find("quillon_web_dropped_viewers_total 2\n"));
    // No reading of a tuner that is not connected: it would be stale.
    EXPECT_EQ(std::string::npos, text.find("quillon_level_dbuv{tuner=\"mast\"}"));
    EXPECT_EQ(std::string::npos, text.find("quillon_lock{tuner=\"mast\"}"));
}

TEST(WebMetrics, ReportFiguresInBaseUnitsWithOneNamePerQuantity) {
    // The two reports hold the same quantities in different fields and units: 490000 kHz in one
    // and 177.5 MHz in the other must both come out in hertz, under one name.
    qw::TunerStatus full = Connected("roof");
    full.report.figureRounded = 490000;   // kHz
    full.report.figureTruncated = 6817;   // kBd
    full.report.signalFigure1 = 69;       // %
    full.report.signalFigure2 = 72;
    // This figure arrives as text and is expected as a number in its shortest form, 5.9e-07.
    full.report.decimalFigure2 = "0.0000005900";
    qw::TunerStatus channel = Connected("mast");
    channel.report.form = qc::ReportForm::Short;
    channel.report.frequencyMhz = 177.5;
    channel.report.bandwidthKhz = 7000;
    std::string text = qw::MetricsText({full, channel}, {});
    for (const char* sample : {
             "quillon_frequency_hertz{tuner=\"roof\"} 490000000\n",
             "quillon_frequency_hertz{tuner=\"mast\"} 177500000\n",
             "quillon_symbol_rate_baud{tuner=\"roof\"} 6817000\n",
             "quillon_strength_ratio{tuner=\"roof\"} 0.69\n",
             "quillon_quality_ratio{tuner=\"roof\"} 0.72\n",
             "quillon_bit_error_ratio{tuner=\"roof\"} 5.9e-07\n",
             "quillon_bandwidth_hertz{tuner=\"mast\"} 7000000\n",
         })
        EXPECT_NE(std::string::npos, text.find(sample)) << sample;
    EXPECT_EQ(1u, Occurrences(text, "# TYPE quillon_frequency_hertz gauge\n"));
    // The whole text is searched, so one of these suffixes in a help or type line fails the test
    // too.
    for (const char* unit : {"_khz", "_mhz", "_kbd", "_percent", "_count"})
        EXPECT_EQ(std::string::npos, text.find(unit)) << unit;
}

TEST(WebMetrics, ATunerWithoutAConnectionHasNoReadingSeriesAtAll) {
    qw::TunerStatus gone = Connected("roof");
    // Only the state changes: hasReport and the report's figures stay set, so the series must be
    // left out because of the state and not for want of data.
    gone.state = qw::LinkState::Down;
    gone.pollSeconds = 0.004;
    std::string text = qw::MetricsText({gone}, {});
    for (const char* family : {"quillon_poll_duration_seconds", "quillon_level_dbuv", "quillon_lock",
                               "quillon_signal_info", "quillon_server_transport_errors"})
        EXPECT_EQ(std::string::npos, text.find(family)) << family;
    // What tells an operator how long it has been gone stays.
    EXPECT_NE(std::string::npos, text.find("quillon_last_good_reading_timestamp_seconds{tuner=\"roof\"} "));
    EXPECT_NE(std::string::npos, text.find("quillon_up{tuner=\"roof\"} 0\n"));
}

TEST(WebMetrics, EverySeriesOfAServerCarriesItsLabels) {
    qw::TunerStatus roof = Connected("roof");
    // The expected text keeps the labels in this order, after the tuner's name, and the quotes in
    // the second value check that server labels are escaped.
    roof.labels = {{"site", "north"}, {"mast", "A \"1\""}};
    std::string text = qw::MetricsText({roof, Connected("lab")}, {});
    std::size_t series = 0, labelled = 0;
    // Walks the text line by line; a last line without a newline would not be looked at.
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = text.substr(at, end - at);
        if (line.find("tuner=\"roof\"") == std::string::npos) continue;
        ++series;
        if (line.find("tuner=\"roof\",site=\"north\",mast=\"A \\\"1\\\"\"") != std::string::npos) ++labelled;
    }
    // Without this the comparison below would also hold at 0 and 0, if no line named the tuner.
    EXPECT_GT(series, 10u);
    EXPECT_EQ(series, labelled);
    EXPECT_NE(std::string::npos, text.find("quillon_up{tuner=\"lab\"} 1\n"));
    EXPECT_NE(std::string::npos, text.find("quillon_connection_state{tuner=\"roof\",site=\"north\",mast=\"A \\\"1\\\"\",state=\"connected\"} 1\n"));
}

TEST(WebMetrics, LabelValuesAreEscaped) {
    EXPECT_EQ("a\\\\b\\\"c\\nd", qw::LabelValue("a\\b\"c\nd"));
    qw::TunerStatus status = Connected("roof");
    status.report.modulation = "Q\"A\nM";
    EXPECT_NE(std::string::npos, qw::MetricsText({status}, {}).find("modulation=\"Q\\\"A\\nM\""));
}

// The page keeps each tuner's lines between scrapes: every change of a
// figure shows at the next one, and a text still being written is never
// written over.
TEST(WebMetrics, APageKeptAcrossScrapesShowsEveryChangeAndLeavesAHeldTextAsItWas) {
    std::vector<qw::TunerStatus> tuners = {Connected("roof"), Connected("mast"), Connected("lab")};
    // Gathers the pointers anew for each call. The addresses stay the same from scrape to scrape,
    // as the vector never grows, so a changed tuner can be told only by its contents.
    auto pointers = [&] {
        std::vector<const qw::TunerStatus*> all;
        for (const qw::TunerStatus& tuner : tuners) all.push_back(&tuner);
        return all;
    };
    qw::MetricsPage page;
    qw::SharedText held = page.Text(pointers(), {1, 0, 0});
    // A copy of the characters, not another reference: held compared with itself at the end would
    // prove nothing.
    const std::string first = *held;
    EXPECT_EQ(qw::MetricsText(tuners, {1, 0, 0}), first);
    const std::vector<std::function<void(qw::TunerStatus&)>> changes = {
        [](qw::TunerStatus& t) { ++t.polls; },
        [](qw::TunerStatus& t) { t.report.level = 61.2; },
        [](qw::TunerStatus& t) { t.report.modulation = "64QAM"; },
        [](qw::TunerStatus& t) { t.state = qw::LinkState::Down; },
        [](qw::TunerStatus& t) { t.lastGoodTime += 1; },
        [](qw::TunerStatus& t) { t.hasTunedChannel = true; },
        [](qw::TunerStatus& t) { ++t.connects; },
    };
    // The changes go round the three tuners and add up: roof gets 0, 3 and 6, mast 1 and 4, lab 2
    // and 5. So roof's last change, to its connects, comes when it is already down. The gateway's
    // figures move along with i, which checks that they are not kept from an earlier scrape
    // either.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        changes[i](tuners[i % tuners.size()]);
        qw::GatewayFigures figures{i, i, 0};
        EXPECT_EQ(qw::MetricsText(tuners, figures), *page.Text(pointers(), figures)) << "change " << i;
    }
    EXPECT_EQ(first, *held);
}
