// The command text built from one receive, the fixed-width field rule, and
// the bounded reply buffer.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "commands/CommandText.h"
#include "commands/ReplyBuffer.h"

namespace {

CommandText Build(const std::string& received) {
    CommandText command;
    // Without this fill, a zero tail could be mere luck with fresh memory; with it, the zeros must
    // come from BuildCommandText.
    std::memset(&command, 0x55, sizeof command);  // garbage from an earlier command
    BuildCommandText(command, received.data(), static_cast<int>(received.size()));
    return command;
}

// Starts at Length itself, so it covers the terminator as well as the unused tail.
bool RestIsZero(const CommandText& command) {
    for (int i = command.Length; i < CommandBufferSize; ++i)
        if (command.Bytes[i] != '\0') return false;
    return true;
}

}  // namespace

TEST(CommandText, StopsAtTheFirstZeroAndZeroesTheRest) {
    // The explicit lengths keep the embedded zeros: 13 is eight characters, the zero and "more".
    // Of 512 received characters 511 remain, which leaves room for the terminator.
    struct Case {
        std::string received;
        std::string text;
    } cases[] = {
        {"GetData\n", "GetData\n"},
        {std::string("GetData\n\0more", 13), "GetData\n"},
        {std::string("\0GetData\n", 9), ""},
        {"", ""},
        {std::string(512, 'a'), std::string(511, 'a')},
        {std::string(511, 'b'), std::string(511, 'b')},
    };
    for (const Case& c : cases) {
        CommandText command = Build(c.received);
        EXPECT_EQ(command.Length, static_cast<int>(c.text.size()));
        EXPECT_EQ(std::string(command.Bytes, command.Length), c.text);
        EXPECT_TRUE(RestIsZero(command));
    }
}

TEST(ReadFixedField, ConvertsExactlyTheFieldsCharactersLikeAtoi) {
    // Positions count from zero. In "Tune; -987 ;8\n" the field is characters 5 to 10, " -987 ":
    // the leading blank is skipped and the digits end at the trailing one, giving -987. A field
    // without a number gives 0, as does one that lies wholly beyond the text.
    struct Case {
        const char* text;
        int first;
        int width;
        int32_t value;
    } cases[] = {
        {"Tune;010000;8\n", 5, 6, 10000},
        {"Tune;123456;8\n", 5, 6, 123456},
        {"Tune;12a456;8\n", 5, 6, 12},
        {"Tune; -987 ;8\n", 5, 6, -987},
        {"Tune;      ;8\n", 5, 6, 0},
        {"Tune;+00042;8\n", 5, 6, 42},
        {"Tune;--1234;8\n", 5, 6, 0},
        {"Tune;\t\n\v\f\r7;8\n", 5, 6, 7},
        {"Tune;999999999", 5, 6, 999999},  // digits right after the field are not read
        {"Tune;010000;8\n", 12, 1, 8},
        {"Tune;010000;x\n", 12, 1, 0},
        {"IQScan;0500;3", 12, 2, 3},       // the field meets the text's end
        {"IQScan", 7, 4, 0},
        {"X", 510, 2, 0},                 // never past the buffer
    };
    for (const auto& c : cases) {
        CommandText command = Build(c.text);
        EXPECT_EQ(ReadFixedField(command, {c.first, c.width}), c.value) << c.text << " at " << c.first;
    }
}

// A text of 511 characters still fits with its terminator; one more and the reply stays empty
// instead of being cut.
TEST(ReplyBuffer, FormatsUpTo511CharactersAndDropsLongerTextsWhole) {
    ReplyBuffer reply;
    ClearReply(reply);
    FormatReply(reply, "%s", std::string(511, 'r').c_str());
    EXPECT_EQ(ReplyLength(reply), 511);
    ClearReply(reply);
    FormatReply(reply, "%s", std::string(512, 'r').c_str());
    EXPECT_EQ(ReplyLength(reply), 0);
    // Looks at the whole buffer, not just the length, so that no part of the refused text may
    // remain behind the first zero.
    for (char byte : reply.Bytes) ASSERT_EQ(byte, '\0');
}
