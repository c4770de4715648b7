// The reply writers against the C library's printf: a table of the hard
// cases, then millions of values of every kind, compared byte for byte.
// NaN and infinity are compared with glibc's spelling, which the replies
// carry on every platform.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/DecimalText.h"

namespace {

constexpr int LineSize = 512;

std::string Fixed(double value, int decimals) {
    char line[LineSize];
    char* end = WriteFixed(line, line + sizeof line, value, decimals);
    return end != nullptr ? std::string(line, end) : "(does not fit)";
}

std::string Printf(double value, int decimals) {
    char line[LineSize];
    int length = std::snprintf(line, sizeof line, "%.*f", decimals, value);
    return std::string(line, static_cast<std::size_t>(length));
}

// What the reply carries: printf's text, but NaN and infinity as glibc's
// printf spells them on every platform (mingw-w64's drops a NaN's sign).
std::string Reference(double value, int decimals) {
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value)) return std::signbit(value) ? "-inf" : "inf";
    return Printf(value, decimals);
}

// The reply lines use these precisions.
const int Precisions[] = {1, 2, 10};

// Compares every value at every precision; reports the first few that differ.
class Comparison {
  public:
    void Check(double value) {
        for (int decimals : Precisions) {
            char ours[LineSize];
            char* end = WriteFixed(ours, ours + sizeof ours, value, decimals);
            std::string theirs = Reference(value, decimals);
            ++compared_;
            if (end != nullptr && std::string(ours, end) == theirs) continue;
            if (++differing_ <= 5)
                ADD_FAILURE() << "%." << decimals << "f of " << std::hexfloat << value << ": \""
                              << Fixed(value, decimals) << "\", printf \"" << theirs << "\"";
        }
    }
    ~Comparison() {
        EXPECT_EQ(differing_, 0) << "of " << compared_;
    }

  private:
    long compared_ = 0;
    long differing_ = 0;
};

double FromBits(uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

double FromFloatBits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return static_cast<double>(value);
}

}  // namespace

TEST(DecimalText, HardCasesSpelledAsPrintfDoes) {
    const double tiniest = std::numeric_limits<double>::denorm_min();
    struct Case {
        double value;
        int decimals;
        const char* text;
    } cases[] = {
        // Exact ties go to the even digit; just off a tie, to the nearer side.
        {0.25, 1, "0.2"},
        {0.75, 1, "0.8"},
        {-0.25, 1, "-0.2"},
        {2.5, 0, "2"},
        {3.5, 0, "4"},
        {0.125, 2, "0.12"},
        {0.375, 2, "0.38"},
        {1.0 / 2048, 10, "0.0004882812"},
        {3.0 / 2048, 10, "0.0014648438"},
        {std::nextafter(0.25, 1.0), 1, "0.3"},
        {std::nextafter(0.125, 0.0), 2, "0.12"},
        {std::nextafter(0.125, 1.0), 2, "0.13"},
        // Decimal fractions that binary holds a little above or below.
        {0.05, 1, "0.1"},
        {0.15, 1, "0.1"},
        {0.35, 1, "0.3"},
        {1.005, 2, "1.00"},
        {58.8, 2, "58.80"},
        {-50.0 + 108.8, 2, "58.80"},
        {470.01, 1, "470.0"},
        {static_cast<double>(63.8f), 1, "63.8"},
        {0.000012, 10, "0.0000120000"},
        // Signs: negative zero and negatives that round to zero keep "-".
        {0.0, 1, "0.0"},
        {-0.0, 1, "-0.0"},
        {-0.0, 10, "-0.0000000000"},
        {-0.04, 1, "-0.0"},
        {-1e-300, 2, "-0.00"},
        // Subnormals.
        {tiniest, 10, "0.0000000000"},
        {-tiniest, 1, "-0.0"},
        {DBL_MIN, 2, "0.00"},
        // Large and huge values: every digit of the exact binary value.
        {2147483.647, 1, "2147483.6"},
        {-2147483.648, 1, "-2147483.6"},
        {1e15 + 0.3, 1, "1000000000000000.2"},
        {9007199254740993.0, 1, "9007199254740992.0"},
        {1e23, 2, "99999999999999991611392.00"},
        {DBL_MAX, 1,
         "179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878"
         "171540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075"
         "868508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026"
         "184124858368.0"},
        // NaN and infinities as glibc spells them, the sign from the sign
        // bit: x86's NaN of 0/0 has it set, as a double and as a float.
        {std::numeric_limits<double>::infinity(), 1, "inf"},
        {-std::numeric_limits<double>::infinity(), 10, "-inf"},
        {FromBits(0x7ff8000000000000), 1, "nan"},
        {FromBits(0xfff8000000000000), 2, "-nan"},
        {FromBits(0x7ff0000000000001), 10, "nan"},
        {FromBits(0xffffffffffffffff), 10, "-nan"},
        {FromFloatBits(0xffc00000), 1, "-nan"},
        {FromFloatBits(0x7fc00000), 1, "nan"},
        {FromFloatBits(0xff800000), 1, "-inf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Fixed(c.value, c.decimals), c.text) << std::hexfloat << c.value << " %." << c.decimals << "f";
        EXPECT_EQ(Fixed(c.value, c.decimals), Reference(c.value, c.decimals)) << std::hexfloat << c.value;
    }
}

TEST(DecimalText, MillionsOfValuesSpelledAsPrintfDoes) {
    std::mt19937_64 random(20261218);
    Comparison comparison;
    // Every bit pattern: huge, tiny, subnormal, NaN and infinite values.
    for (int i = 0; i < 200000; ++i) comparison.Check(FromBits(random()));
    // The values the reply lines carry: levels, figures, MHz.
    std::uniform_real_distribution<double> level(-300.0, 300.0);
    for (int i = 0; i < 600000; ++i) comparison.Check(level(random));
    std::uniform_int_distribution<int32_t> anyKhz(INT32_MIN, INT32_MAX);
    for (int i = 0; i < 300000; ++i) comparison.Check(anyKhz(random) / 1000.0);
    std::uniform_int_distribution<int32_t> anyRaw(-200000, 0);
    for (int i = 0; i < 300000; ++i)
        comparison.Check(static_cast<double>(static_cast<float>(anyRaw(random) / 1000.0 + 108.8)));
    // Exact ties at each precision (an odd multiple of 2^-(N+1) has N+1
    // decimals, the last a 5) and their nearest neighbours.
    std::uniform_int_distribution<int64_t> odd(-(int64_t{1} << 40), int64_t{1} << 40);
    for (int i = 0; i < 100000; ++i) {
        for (int decimals : Precisions) {
            double tie = std::ldexp(static_cast<double>(odd(random) | 1), -(decimals + 1));
            comparison.Check(tie);
            comparison.Check(std::nextafter(tie, HUGE_VAL));
            comparison.Check(std::nextafter(tie, -HUGE_VAL));
        }
    }
}

// Where the exact integer path hands over to the general one: results near
// 2^64, exponents near the widest shift, and every precision up to 20.
TEST(DecimalText, EdgesOfTheIntegerPathSpelledAsPrintfDoes) {
    std::vector<double> values;
    for (int decimals = 0; decimals <= 20; ++decimals) {
        double limit = std::ldexp(1.0, 64) / std::pow(10.0, decimals);
        for (double scale : {0.5, 0.999999, 1.0, 1.000001, 2.0}) values.push_back(limit * scale);
    }
    for (int exponent = 50; exponent <= 66; ++exponent) values.push_back(std::ldexp(1.0, exponent));
    for (int exponent = -140; exponent <= -100; ++exponent) values.push_back(std::ldexp(1.0, exponent));
    values.push_back(9007199254740991.0);
    values.push_back(18446744073709549568.0);
    for (std::size_t i = 0, n = values.size(); i < n; ++i) {
        values.push_back(-values[i]);
        values.push_back(std::nextafter(values[i], HUGE_VAL));
        values.push_back(std::nextafter(values[i], 0.0));
    }
    for (double value : values)
        for (int decimals = 0; decimals <= 20; ++decimals)
            EXPECT_EQ(Fixed(value, decimals), Printf(value, decimals)) << std::hexfloat << value << " %." << decimals;
}

TEST(DecimalText, TextThatDoesNotFitIsRefusedWhole) {
    char line[8];
    char* end = line + sizeof line;
    EXPECT_EQ(WriteFixed(line, end, 12345.0, 2), line + 8);
    EXPECT_EQ(WriteFixed(line, end, 123456.0, 2), nullptr);
    EXPECT_EQ(WriteFixed(line, end, 1e30, 2), nullptr);
    EXPECT_EQ(WriteFixed(line, end, std::numeric_limits<double>::quiet_NaN(), 1), line + 3);
    EXPECT_EQ(WriteFixed(line + 4, end, FromBits(0xfff8000000000000), 1), line + 8);
    EXPECT_EQ(WriteFixed(line + 5, end, FromBits(0xfff8000000000000), 1), nullptr);
    EXPECT_EQ(WriteFixed(line + 6, end, -std::numeric_limits<double>::infinity(), 1), nullptr);
    EXPECT_EQ(WriteInteger(line, end, -1234567), line + 8);
    EXPECT_EQ(WriteInteger(line, end, INT32_MIN), nullptr);
    EXPECT_EQ(WriteText(line, end, "12345678"), line + 8);
    EXPECT_EQ(WriteText(line, end, "123456789"), nullptr);
    // A refused piece ends the whole chain.
    EXPECT_EQ(WriteText(WriteInteger(nullptr, end, 1), end, ""), nullptr);
    EXPECT_EQ(WriteFixed(nullptr, end, 1.0, 1), nullptr);
}

TEST(DecimalText, IntegersSpelledAsPrintfDoes) {
    std::mt19937_64 random(7);
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    std::vector<int32_t> values = {0, 1, -1, 9, 10, -10, 99, 100, 999999, 1000000, INT32_MAX, INT32_MIN};
    for (int i = 0; i < 1000000; ++i) values.push_back(any(random) >> (i % 32));
    int differing = 0;
    for (int32_t value : values) {
        char ours[16], theirs[16];
        char* end = WriteInteger(ours, ours + sizeof ours, value);
        int length = std::snprintf(theirs, sizeof theirs, "%d", value);
        if (end == nullptr || std::string(ours, end) != std::string(theirs, static_cast<std::size_t>(length)))
            if (++differing <= 5) ADD_FAILURE() << value;
    }
    EXPECT_EQ(differing, 0);
}
