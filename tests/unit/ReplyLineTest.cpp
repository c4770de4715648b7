// Reply lines written piece by piece against the printf formats they
// replace, and the drop of a line that does not fit.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "commands/ReplyBuffer.h"

namespace {

// The tests build a line with StartReplyLine, the Add functions and EndReplyLine, then compare the
// buffer's text with what vsnprintf makes of the same values. The text is taken by ReplyLength, so
// a dropped line reads as empty.
std::string Text(const ReplyBuffer& reply) { return std::string(reply.Bytes, ReplyLength(reply)); }

std::string Printf(const char* format, ...) QUILLON_PRINTF_LIKE(1, 2);
// Follows the same rule as the reply buffer: vsnprintf returns the length the whole text needs,
// and a length equal to the buffer size is already too long because of the terminating zero. Such
// a text comes back empty, never cut.
std::string Printf(const char* format, ...) {
    char line[CommandBufferSize];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return length >= 0 && length < static_cast<int>(sizeof line) ? std::string(line, length) : "";
}

}  // namespace

TEST(ReplyLine, EveryReplyShapeAsItsPrintfFormat) {
    // The fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937_64 random(13);
    std::uniform_real_distribution<double> figure(-1e6, 1e6);
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int i = 0; i < 20000; ++i) {
        // Rounds 0 and 1 use NaN, 2 and 3 minus infinity, and round 5 a negative zero, which
        // printf writes as "-0.0".
        double a = i < 4 ? (i < 2 ? nan : -HUGE_VAL) : figure(random), b = figure(random);
        float c = static_cast<float>(figure(random)), d = i == 5 ? -0.0f : static_cast<float>(figure(random));
        int32_t x = any(random), y = any(random), z = any(random);
        ReplyBuffer reply = {};
        ReplyLine line = StartReplyLine(reply, "SignalInfo");
        AddText(line, "Y");
        AddInteger(line, x);
        AddInteger(line, y);
        AddText(line, "DVB-C");
        AddFixed(line, a, 10);
        AddFixed(line, b, 10);
        AddFixed(line, c, 1);
        AddFixed(line, d, 1);
        AddInteger(line, z);
        EndReplyLine(line, "\r\n");
        ASSERT_EQ(Text(reply), Printf("SignalInfo;%s;%d;%d;%s;%.10f;%.10f;%.1f;%.1f;%d\r\n", "Y", x, y, "DVB-C", a, b,
                                      static_cast<double>(c), static_cast<double>(d), z));
        ClearReply(reply);
        ReplyLine sweep = StartReplyLine(reply, "RFScan2Result");
        AddFixed(sweep, x / 1000.0, 1);
        // Adding to NaN or minus infinity leaves it as it is, so the special values are tried with
        // two decimals too.
        AddFixed(sweep, a + 108.8, 2);
        EndReplyLine(sweep, "\n");
        ASSERT_EQ(Text(reply), Printf("RFScan2Result;%.1f;%.2f\n", x / 1000.0, a + 108.8));
        ClearReply(reply);
        ReplyLine capture = StartReplyLine(reply, "IQScan");
        AddInteger(capture, x);
        // Narrowed on both sides alike: 70000 becomes 4464.
        AddInteger(capture, static_cast<int16_t>(y));
        AddInteger(capture, static_cast<int16_t>(z));
        EndReplyLine(capture, "\n");
        ASSERT_EQ(Text(reply), Printf("IQScan;%i;%i;%i\n", x, static_cast<int16_t>(y), static_cast<int16_t>(z)));
    }
}

TEST(ReplyLine, LineThatDoesNotFitIsDroppedWhole) {
    // 511 characters fit beside the terminating zero; 512 do not.
    for (int length : {510, 511, 512, 600}) {
        ReplyBuffer reply = {};
        // "K;" and the ending take three characters. At 512 the field itself still fits and only
        // the ending crosses the limit, so EndReplyLine has to take back what was already written.
        std::string field(static_cast<std::size_t>(length - 3), 'r');
        ReplyLine line = StartReplyLine(reply, "K");
        AddText(line, field.c_str());
        EndReplyLine(line, "\r");  // "K;" + field + "\r"
        EXPECT_EQ(ReplyLength(reply), length <= 511 ? length : 0) << length;
        EXPECT_EQ(reply.Bytes[511], '\0');
    }
    // A number that would cross the end drops the line as well.
    ReplyBuffer reply = {};
    std::string field(500, 'r');
    ReplyLine line = StartReplyLine(reply, "K");
    AddText(line, field.c_str());
    // "K;", the field and the next separator make 503 characters; the 12 of "123456789.00" would
    // end at 515.
    AddFixed(line, 123456789.0, 2);
    EndReplyLine(line, "\n");
    EXPECT_EQ(ReplyLength(reply), 0);
}
