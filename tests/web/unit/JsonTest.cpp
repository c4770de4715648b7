// The tuner as the API and the event stream give it: what a viewer needs
// to tell a report of the channel before a tune from one after it.
#include <functional>

#include <gtest/gtest.h>

#include "web/Json.h"

TEST(WebJson, ATunerSaysWhichTuneItsReportFollowsAndWhetherTheServerLostIt) {
    qw::TunerStatus status;
    status.name = "roof";
    status.tunes = 3;
    status.reportTunes = 2;
    nlohmann::json untuned = qw::TunerJson(status);
    EXPECT_EQ(3, untuned["tunes"]);
    EXPECT_EQ(2, untuned["report_tunes"]);
    EXPECT_TRUE(untuned["tuned"].is_null());
    EXPECT_EQ(false, untuned["tune_lost"]);
    EXPECT_EQ(false, untuned["slow_scan"]);

    status.hasTunedChannel = true;
    status.tunedFrequencyKhz = 490000;
    status.tunedBandwidthMhz = 8;
    status.tuneLost = true;
    status.slowScan = true;
    nlohmann::json lost = qw::TunerJson(status);
    EXPECT_EQ(nlohmann::json({{"frequency_khz", 490000}, {"bandwidth_mhz", 8}}), lost["tuned"]);
    EXPECT_EQ(true, lost["tune_lost"]);
    EXPECT_EQ(true, lost["slow_scan"]);
}

TEST(WebJson, EveryKeyIsSnakeCase) {
    qw::TunerStatus status;
    status.hasReport = true;
    status.hasTunedChannel = true;
    status.hasErrorRate = true;
    std::function<void(const nlohmann::json&)> check = [&](const nlohmann::json& value) {
        if (!value.is_object()) return;
        for (auto item = value.begin(); item != value.end(); ++item) {
            for (char c : item.key()) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << item.key();
            check(item.value());
        }
    };
    check(qw::TunerJson(status));
}
