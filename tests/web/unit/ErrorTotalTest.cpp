// The running total of transport errors across the server's wrap after
// 1,000,000, its restart at every Tune and lost connections.
#include <gtest/gtest.h>

#include "web/ErrorTotal.h"

namespace {

// Each case is a script of readings played into one fresh qw::ErrorTotal, whose total is compared
// after every step, so a mistake early in a script carries into the later expectations. Before
// says what the total is told ahead of a reading, since the same drop in the count means a wrap, a
// retune or a server that started over.
enum class Before { Nothing, Retune, Reconnect };

struct Reading {
    Before before;
    int64_t count;
    int64_t total;  // expected after the reading
};

struct Case {
    const char* name;
    std::vector<Reading> readings;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ErrorTotalTest : public ::testing::TestWithParam<Case> {};

TEST_P(ErrorTotalTest, GivesTheTrueRunningTotal) {
    qw::ErrorTotal total;
    for (const Reading& reading : GetParam().readings) {
        // The notice has to come before Observe, because it decides how the next count is read.
        // After 900, a 40 that follows Reconnected adds 40; with no notice it would pass for a
        // wrap and add 40 + 1,000,001 - 900 = 999,141.
        if (reading.before == Before::Retune) total.Retuned();
        if (reading.before == Before::Reconnect) total.Reconnected();
        total.Observe(reading.count);
        EXPECT_EQ(reading.total, total.Total()) << "after a reading of " << reading.count;
    }
}

const auto N = Before::Nothing;
const auto T = Before::Retune;
const auto R = Before::Reconnect;

// A wrap is worth 1,000,001, as the count runs from 0 to 1,000,000 inclusive: from 999,000 to 500
// adds 1,001,501 - 999,000 = 1,501.
INSTANTIATE_TEST_SUITE_P(
    Readings, ErrorTotalTest,
    ::testing::Values(
        Case{"rising counts add their differences", {{N, 5, 5}, {N, 5, 5}, {N, 12, 12}, {N, 1000, 1000}}},
        // 1,000,000 is reached and reported; the next error makes it 0.
        Case{"the wrap", {{N, 999990, 999990}, {N, 1000000, 1000000}, {N, 0, 1000001}, {N, 7, 1000008}}},
        Case{"a wrap between readings", {{N, 999000, 999000}, {N, 500, 1000501}}},
        Case{"two wraps", {{N, 600000, 600000}, {N, 100000, 1100001}, {N, 900000, 1900001}, {N, 1, 2000003}}},
        Case{"a retune restarts the count: all of it is new", {{N, 400, 400}, {T, 30, 430}, {N, 50, 450}}},
        Case{"a retune to a count above the last", {{N, 10, 10}, {T, 20, 30}}},
        Case{"a retune, then a wrap", {{N, 800000, 800000}, {T, 900000, 1700000}, {N, 3, 1800004}}},
        Case{"a reconnect with a lower count: a restart", {{N, 900, 900}, {R, 40, 940}}},
        Case{"a reconnect with a higher count: the difference", {{N, 900, 900}, {R, 950, 950}}},
        Case{"the first reading counts what the server counted before", {{N, 321, 321}, {N, 321, 321}}},
        Case{"counts the server never gives are left out", {{N, 10, 10}, {N, -1, 10}, {N, 1000001, 10}, {N, 11, 11}}}));

}  // namespace
