// Tune: exactly 14 characters retune the device, reset the error count and
// change the channel of short reports; anything else does nothing at all.
#include <gtest/gtest.h>

#include "Harness.h"

using namespace e2e;

namespace {

// The extra lines follow the defaults. TuneCount sets packets.count a second time there, so it
// relies on the later line of a repeated key taking effect.
ServerOptions SimpleServer(const std::string& extra = "") {
    ServerOptions options;
    options.scenario = "device = 0 Basic\ncaps = 0\ngetsignal = 3 4\npackets.count = 0\n" + extra;
    return options;
}

}  // namespace

// One command with its expected effects. reportStart covers the reply up to the bandwidth; the
// test itself appends the signal values and the error count.
struct TuneCase {
    const char* name;
    std::string command;
    std::string libraryCall;  // "" when the library must not be called
    std::string reportStart;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of the struct's bytes.
void PrintTo(const TuneCase& c, std::ostream* out) { *out << c.name; }


class Tune : public ::testing::TestWithParam<TuneCase> {};

TEST_P(Tune, RetunesOnlyAFourteenCharacterCommand) {
    const TuneCase& c = GetParam();
    QuillonProcess server(SimpleServer());
    Client client = Client::Connect(server);
    ASSERT_TRUE(client.Connected());
    client.Send(c.command);
    // A refused command leaves no mark to wait for. The test therefore waits until the input has
    // been read, since a count of 0 taken earlier could only mean that the server had not got to
    // it.
    if (c.libraryCall.empty()) {
        ASSERT_TRUE(ServerHasReadEverything());
        EXPECT_EQ(server.Marks(), 0u);
    } else {
        ASSERT_TRUE(server.WaitForMarks(1));
    }
    // Checked before AskReport sends its own request, after which a line from the server would be
    // expected.
    EXPECT_TRUE(client.Silent());
    std::vector<std::string> expected;
    if (!c.libraryCall.empty()) expected.push_back(c.libraryCall);
    // Compares the whole list, so a second call fails the test just as a missing one does; a
    // refused command expects an empty list.
    EXPECT_EQ(server.CallsNamed("SetChannel2"), expected);
    EXPECT_EQ(AskReport(client), c.reportStart + "3;4;0\n");
}

// Only the length and the two fields count: in "TuneX474000Y7Z" positions 5 to 10 give 474000 and
// position 12 gives 7, sent on as 7000. "12a456" reads as 12 kHz, which one decimal of a megahertz
// shows as 0.0. Refused commands leave the starting channel, 0.0 and 8000, in the report.
INSTANTIATE_TEST_SUITE_P(
    Cases, Tune,
    ::testing::Values(
        TuneCase{"Plain", "Tune;010000;8\n", "SetChannel2 10000 8000", "shortInfo;10.0;8000;"},
        TuneCase{"UnexaminedPositionsAnything", "TuneX474000Y7Z", "SetChannel2 474000 7000", "shortInfo;474.0;7000;"},
        TuneCase{"BlankPaddedFrequency", "Tune; 10000;8\n", "SetChannel2 10000 8000", "shortInfo;10.0;8000;"},
        TuneCase{"NegativeFrequency", "Tune;-10000;8\n", "SetChannel2 -10000 8000", "shortInfo;-10.0;8000;"},
        TuneCase{"DigitsStopAtALetter", "Tune;12a456;8\n", "SetChannel2 12 8000", "shortInfo;0.0;8000;"},
        TuneCase{"NonDigitBandwidth", "Tune;010000;x\n", "SetChannel2 10000 0", "shortInfo;10.0;0;"},
        TuneCase{"ThirteenCharacters", "Tune;010000;8", "", "shortInfo;0.0;8000;"},
        TuneCase{"FifteenCharacters", "Tune;010000;8\r\n", "", "shortInfo;0.0;8000;"},
        TuneCase{"KeywordAlone", "Tune", "", "shortInfo;0.0;8000;"}),
    [](const ::testing::TestParamInfo<TuneCase>& info) { return info.param.name; });

// Reports until the line ends with `end`; returns how many reports (and
// so progress marks) that took, 0 when it never did.
std::size_t ReportUntil(Client& client, const std::string& end) {
    // Gives up after 499 requests, with 10 ms between them. `end` must not be empty, because its
    // last character is what ReceiveUntil waits for.
    for (std::size_t reports = 1; reports < 500; ++reports) {
        client.Send("GetData\n");
        std::string line = client.ReceiveUntil(end.substr(end.size() - 1));
        // The size test comes first because the unsigned subtraction would wrap for a line shorter
        // than `end`.
        if (line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0) return reports;
        Pause(Millis(10));
    }
    return 0;
}

TEST(TuneCount, RestartsFromZeroEvenOnTheSameChannel) {
    // A burst of 40 error packets at registration, none after.
    QuillonProcess server(SimpleServer("packets.count = 40\npackets.error_every = 1\n"));
    Client client = Client::Connect(server);
    std::size_t reports = ReportUntil(client, ";40\n");
    ASSERT_GT(reports, 0u);
    client.Send("Tune;000000;8\n");
    // Each report left one mark, so the retune's own mark is number reports + 1.
    ASSERT_TRUE(server.WaitForMarks(reports + 1));
    EXPECT_EQ(AskReport(client), "shortInfo;0.0;8000;3;4;0\n");
}

TEST(TuneCount, FullModeLineRestartsItsCountToo) {
    ServerOptions options;
    options.scenario = "device = 0 Combo\ncaps = 0x4000\npackets.count = 20\npackets.error_every = 1\n";
    QuillonProcess server(options);
    Client client = Client::Connect(server);
    std::size_t reports = ReportUntil(client, ";20\r\n");
    ASSERT_GT(reports, 0u);
    client.Send("Tune;474000;8\n");
    ASSERT_TRUE(server.WaitForMarks(reports + 1));
    // A result of 1 means that the very first report after the retune already ended in 0; a count
    // that fell only later would give 2 or more.
    EXPECT_EQ(ReportUntil(client, ";0\r\n"), 1u);
}

// With the library call's result set to 0, the report still shows the requested channel: 602000
// kHz as 602.0 and 8 MHz as 8000.
TEST(TuneCount, AFailedRetuneStillChangesTheReportedChannel) {
    QuillonProcess server(SimpleServer("setchannel.result = 0\n"));
    Client client = Client::Connect(server);
    client.Send("Tune;602000;8\n");
    ASSERT_TRUE(server.WaitForMarks(1));
    EXPECT_EQ(AskReport(client), "shortInfo;602.0;8000;3;4;0\n");
}
