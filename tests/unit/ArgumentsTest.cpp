/*
 * Runs ReadChannelArguments over a table of argument lists and checks both the verdict and the
 * resulting channel. Missing arguments give 0 and 8000, fractions are dropped, and text that is no
 * number counts as 0.
 */
#include <gtest/gtest.h>

#include "app/Startup.h"

TEST(ChannelArguments, MegahertzBecomeKilohertzWithoutOverflow) {
    // The limit is the 32-bit result: 2147483 gives 2147483000, which fits below 2147483647, while
    // 2147484 would give 2147484000 and is refused.
    struct Case {
        std::vector<const char*> args;
        bool accepted;
        int32_t frequencyKhz;
        int32_t bandwidthKhz;
    } cases[] = {
        {{"quillon"}, true, 0, 8000},
        {{"quillon", "10", "8"}, true, 10000, 8000},
        {{"quillon", "474"}, true, 474000, 8000},
        {{"quillon", "10.5", "7"}, true, 10000, 7000},
        {{"quillon", "x", "y"}, true, 0, 0},
        {{"quillon", "-1", "8"}, true, -1000, 8000},
        {{"quillon", "2147483", "-2147483"}, true, 2147483000, -2147483000},
        {{"quillon", "2147484", "8"}, false, 0, 0},
        {{"quillon", "-2147484", "8"}, false, 0, 0},
        {{"quillon", "10", "000000000000000000009"}, true, 10000, 9000},
        {{"quillon", "10", "99999999999999999999999"}, false, 0, 0},
    };
    testing::internal::CaptureStdout();
    for (const auto& c : cases) {
        Channel channel{};
        bool accepted = ReadChannelArguments(static_cast<int>(c.args.size()), c.args.data(), channel);
        EXPECT_EQ(accepted, c.accepted) << c.args.back();
        // After a refusal the channel's contents are not checked, so the zeros in those rows are
        // only placeholders.
        if (!accepted || !c.accepted) continue;
        EXPECT_EQ(channel.FrequencyKhz, c.frequencyKhz) << c.args.back();
        EXPECT_EQ(channel.BandwidthKhz, c.bandwidthKhz) << c.args.back();
    }
    testing::internal::GetCapturedStdout();
}
