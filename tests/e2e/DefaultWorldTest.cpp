// The simulated tuner without a script, as a user trying Quillon meets it:
// tuning to a multiplex of the default band plan locks it, a sweep shows its
// hump, an IQ capture its constellation. The figures carry measurement
// noise, so these tests check the form of the lines and the ranges of
// their values.
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "Harness.h"

using namespace e2e;

namespace {

// Fills in only the device prompt's answer, newline included, and leaves the scenario at its
// default, so the tuner runs its own band plan. Each test chooses the tuner with it: "0\n" gives
// the one with the long SignalInfo report, "1\n" the basic one.
ServerOptions DefaultLibrary(const char* device) {
    ServerOptions options;
    options.answer = device;
    return options;
}

// Sends a command that has no reply and waits until the server has read it.
void SendQuiet(Client& client, const std::string& command) {
    // Waiting for the read keeps this command apart from the next one sent, since two commands
    // that arrive in one receive match nothing.
    client.Send(command);
    ASSERT_TRUE(ServerHasReadEverything()) << command;
}

// The last field is the error count: a line ending in ";1200;3\r\n" gives 3, because atoi stops at
// the line end.
int ErrorCount(const std::string& line) { return std::atoi(line.c_str() + line.rfind(';') + 1); }

// Fields 8 to 14 of a SignalInfo line with its line end. Only field 10 may be negative.
const char* const Figures = R"(\d+\.\d{10};\d\.\d{10};-?\d+\.\d;\d+\.\d;\d+;\d+;\d+\r\n)";

}  // namespace

TEST(DefaultWorld, ReportBeforeAndAfterTuningToAMultiplex) {
    QuillonProcess server(DefaultLibrary("0\n"));
    Client client = Client::Connect(server);
    std::string untuned = AskReport(client, "\r\n");
    // regex_match must cover the whole text, so stray bytes before or after the report fail too.
    EXPECT_TRUE(std::regex_match(untuned, std::regex(std::string("SignalInfo;N;0;0;Unknown;Unknown;\\?/\\?;AUTO;") + Figures)))
        << untuned;
    EXPECT_EQ(Fields(untuned)[13], "0") << "no quality without a lock";

    SendQuiet(client, "Tune;490000;8\n");
    std::string locked = AskReport(client, "\r\n");
    EXPECT_TRUE(std::regex_match(locked, std::regex(std::string("SignalInfo;Y;490000;9142;DVB-T2;256QAM;2/3;19/128;") + Figures)))
        << locked;
    std::vector<std::string> fields = Fields(locked);
    // Guards the indexed reads below, up to field 13.
    ASSERT_EQ(fields.size(), 15u);
    double snr = std::atof(fields[8].c_str()), dbMicrovolt = std::atof(fields[11].c_str());
    EXPECT_TRUE(snr > 25 && snr < 35) << snr;
    EXPECT_TRUE(dbMicrovolt > 50 && dbMicrovolt < 65) << dbMicrovolt;
    EXPECT_GT(std::atoi(fields[13].c_str()), 50) << "quality";
    // A strong multiplex: packets flow, none with the error bit.
    Pause(Millis(300));
    EXPECT_EQ(ErrorCount(AskReport(client, "\r\n")), 0);
}

TEST(DefaultWorld, AWeakMultiplexShowsErrorsRisingBetweenReports) {
    QuillonProcess server(DefaultLibrary("0\n"));
    Client client = Client::Connect(server);
    SendQuiet(client, "Tune;682000;8\n");
    std::vector<int> counts;
    // Stops as soon as the newest count exceeds the first, so a quick rise costs little time.
    // Without one it gives up after 100 reports, about five seconds of pauses. The empty() test
    // comes first because back() needs an element.
    for (int report = 0; report < 100 && (counts.empty() || counts.back() <= counts.front()); ++report) {
        std::string line = AskReport(client, "\r\n");
        // The multiplex is weak but must stay locked in each report.
        ASSERT_EQ(line.substr(0, 13), "SignalInfo;Y;") << line;
        counts.push_back(ErrorCount(line));
        Pause(Millis(50));
    }
    EXPECT_GT(counts.back(), counts.front());
}

TEST(DefaultWorld, SweepShowsTheMultiplexAboveTheFloor) {
    QuillonProcess server(DefaultLibrary("0\n"));
    Client client = Client::Connect(server);
    client.Send("RFScan2;480000;500000;1000;8;\n");
    std::string sweep = client.ReceiveUntil("RFScan2Done");
    std::regex line(R"(RFScan2Result;(\d+\.\d);(\d+\.\d\d)\n)");
    // The iterator skips text that does not fit the pattern, so a malformed line shows up only as
    // a missing point in this count.
    int points = 0;
    for (auto match = std::sregex_iterator(sweep.begin(), sweep.end(), line); match != std::sregex_iterator();
         ++match, ++points) {
        double frequency = std::atof((*match)[1].str().c_str()), level = std::atof((*match)[2].str().c_str());
        // Points fall on whole MHz, so 487 to 493 are checked as signal, and 480 to 483 and 497 to
        // 500 as floor. The six points on the slopes between, 484 to 486 and 494 to 496, are held
        // to neither range.
        bool inChannel = frequency > 486.5 && frequency < 493.5;  // UHF 23, 8 MHz wide
        bool farOff = frequency < 484 || frequency > 496;
        EXPECT_TRUE(!inChannel || (level > 50 && level < 65)) << frequency << ": " << level;
        EXPECT_TRUE(!farOff || (level > 10 && level < 25)) << frequency << ": " << level;
    }
    // Both ends are included: (500000 - 480000) / 1000 + 1 = 21.
    EXPECT_EQ(points, 21);
    EXPECT_EQ(sweep.substr(sweep.size() - 11), "RFScan2Done");
}

TEST(DefaultWorld, IqCaptureOfAQpskMultiplexFillsFourQuadrants) {
    QuillonProcess server(DefaultLibrary("0\n"));
    Client client = Client::Connect(server);
    SendQuiet(client, "Tune;177500;7\n");
    client.Send("Scan2Range\n");
    EXPECT_EQ(client.ReceiveUntil("\n"), "IQScan2Range;449;10000\n");
    client.Send("IQScan;1775;40\n");  // 177.5 MHz
    std::set<int> quadrants;
    std::regex sample(R"(IQScan;1775;(-?\d+);(-?\d+)\n)");
    for (int i = 0; i < 40; ++i) {
        std::string text = client.ReceiveUntil("\n");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, sample)) << text;
        // Numbers the sign pair 0 to 3, with zero counted as negative: -5 and 7 give 0 * 2 + 1 =
        // 1. A set of four therefore means that each sign pair occurred.
        quadrants.insert((std::stoi(match[1]) > 0) * 2 + (std::stoi(match[2]) > 0));
    }
    EXPECT_EQ(quadrants.size(), 4u);
}

TEST(DefaultWorld, TheBasicTunerReceivesOnlyDvbT) {
    QuillonProcess server(DefaultLibrary("1\n"));
    Client client = Client::Connect(server);
    std::regex shortLine(R"(shortInfo;(\d+\.\d);8000;(\d+);(\d+);0\n)");
    struct Case {
        const char* tune;
        const char* frequency;
        bool locks;
    } cases[] = {{"Tune;522000;8\n", "522.0", true}, {"Tune;490000;8\n", "490.0", false}};  // DVB-T, DVB-T2
    // Both cases share one connection, so the second also shows that a retune drops the earlier
    // lock.
    for (const Case& c : cases) {
        SendQuiet(client, c.tune);
        std::string line = AskReport(client, "\n");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shortLine)) << line;
        EXPECT_EQ(match[1], c.frequency);
        EXPECT_GT(std::stoi(match[2]), 30) << "strength: a signal is there either way";
        // Quality must be above zero exactly when the case locks, while the strength check holds
        // for both.
        EXPECT_EQ(std::stoi(match[3]) > 0, c.locks) << "quality: " << line;
    }
}
