// The text of /metrics: families, names and what a tuner without a
// connection shows.
#include <gtest/gtest.h>

#include "web/Metrics.h"

namespace {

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
    status.errorsTotal = 1000013;
    status.lastGoodTime = 1797600000.25;
    status.polls = 40;
    return status;
}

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
    std::string text = qw::MetricsText({Connected("roof"), down}, {3, 9});
    EXPECT_EQ(1u, Occurrences(text, "# TYPE quillon_up gauge\n"));
    EXPECT_NE(std::string::npos, text.find("quillon_up{tuner=\"roof\"} 1\nquillon_up{tuner=\"mast\"} 0\n"));
    EXPECT_NE(std::string::npos, text.find("# TYPE quillon_transport_errors_total counter\n"
                                           "quillon_transport_errors_total{tuner=\"roof\"} 1000013\n"
                                           "quillon_transport_errors_total{tuner=\"mast\"} 7\n"));
    EXPECT_NE(std::string::npos, text.find("quillon_level_dbuv{tuner=\"roof\"} 56.8\n"));
    EXPECT_NE(std::string::npos, text.find("quillon_lock{tuner=\"roof\"} 1\n"));
    EXPECT_NE(std::string::npos, text.find("quillon_server_transport_error_count{tuner=\"roof\"} 12\n"));
    EXPECT_NE(std::string::npos, text.find("quillon_last_good_reading_timestamp_seconds{tuner=\"roof\"} 1797600000.250\n"));
    EXPECT_NE(std::string::npos, text.find("quillon_connection_state{tuner=\"mast\",state=\"down\"} 1\n"));
    EXPECT_NE(std::string::npos, text.find(",modulation=\"256QAM\","));
    EXPECT_NE(std::string::npos, text.find("quillon_web_viewers 3\n"));
    EXPECT_NE(std::string::npos, text.find("quillon_web_dropped_events_total 9\n"));
    // No reading of a tuner that is not connected: it would be stale.
    EXPECT_EQ(std::string::npos, text.find("quillon_level_dbuv{tuner=\"mast\"}"));
    EXPECT_EQ(std::string::npos, text.find("quillon_lock{tuner=\"mast\"}"));
}

TEST(WebMetrics, LabelValuesAreEscaped) {
    EXPECT_EQ("a\\\\b\\\"c\\nd", qw::LabelValue("a\\b\"c\nd"));
    qw::TunerStatus status = Connected("roof");
    status.report.modulation = "Q\"A\nM";
    EXPECT_NE(std::string::npos, qw::MetricsText({status}, {}).find("modulation=\"Q\\\"A\\nM\""));
}
