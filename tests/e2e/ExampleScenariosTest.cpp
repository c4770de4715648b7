// The example scenarios shipped with the simulated tuner, loaded by the
// real quillon as a user would load them: each behaves as its comments say.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "Harness.h"

#ifndef QUILLON_SCENARIO_DIR
#error "QUILLON_SCENARIO_DIR must name the folder of the example scenarios"
#endif

using namespace e2e;

namespace {

// Loads one scenario file into the options of a new server. A file that cannot be read leaves the
// text empty, which is recorded as a failure here, but the options are still returned and the test
// goes on with them.
ServerOptions Example(const std::string& file) {
    std::ifstream input(std::string(QUILLON_SCENARIO_DIR) + "/" + file);
    std::stringstream text;
    text << input.rdbuf();
    ServerOptions options;
    options.scenario = text.str();
    EXPECT_FALSE(options.scenario.empty()) << file;
    return options;
}

double Number(const std::string& line, std::size_t field) { return std::atof(Fields(line).at(field).c_str()); }

// The error count is the last field of a report, so it is read after the last semicolon; atoi
// stops at the line end.
int ErrorCount(const std::string& line) { return std::atoi(line.c_str() + line.rfind(';') + 1); }

// Sends a Tune and waits until the library has been asked to tune, so that
// the next command is a receive of its own. (A progress mark would not do:
// the mark of the report before may reach the console only now.)
void SendTune(QuillonProcess& server, Client& client, const std::string& command) {
    // Taken before the send, because the call log keeps the tunes of earlier commands and only its
    // growth tells that this one has arrived.
    std::size_t tunes = server.CallsNamed("SetChannel2").size();
    client.Send(command);
    // At most 500 waits of 10 ms, about five seconds.
    for (int i = 0; i < 500 && server.CallsNamed("SetChannel2").size() == tunes; ++i) Pause(Millis(10));
    // Exactly one more call, so a command that tunes twice fails as well. The assertion leaves
    // this helper alone; the calling test continues.
    ASSERT_EQ(server.CallsNamed("SetChannel2").size(), tunes + 1) << command;
}

// Reports until the error count has risen above the first one, at most
// some 100 reports.
std::vector<int> ErrorCountsUntilRising(Client& client) {
    std::vector<int> counts;
    // It takes two reports at least, since a single count is both first and last. Counts of 0, 0,
    // 3 end the loop after the third report; if nothing rises, the caller's comparison of last and
    // first fails.
    for (int report = 0; report < 100 && (counts.empty() || counts.back() <= counts.front()); ++report) {
        counts.push_back(ErrorCount(AskReport(client, "\r\n")));
        Pause(Millis(50));
    }
    return counts;
}

// Each point of a sweep as (MHz, dBµV text).
std::vector<std::pair<double, std::string>> Sweep(Client& client, const std::string& command) {
    client.Send(command);
    std::string sweep = client.ReceiveUntil("RFScan2Done");
    // The search passes over a line in any other form, such as one with a negative level, so it
    // shows up as a missing point in the callers' size checks.
    std::regex line(R"(RFScan2Result;(\d+\.\d);(\d+\.\d\d)\n)");
    std::vector<std::pair<double, std::string>> points;
    for (std::sregex_iterator match(sweep.begin(), sweep.end(), line), end; match != end; ++match)
        points.emplace_back(std::atof((*match)[1].str().c_str()), (*match)[2].str());
    // The end mark is 11 characters long and must be the very end of what was received.
    EXPECT_EQ(sweep.substr(sweep.size() - 11), "RFScan2Done");
    return points;
}

// A text shorter than the start compares as different, so a cut or empty report gives false.
bool Starts(const std::string& text, const std::string& start) { return text.compare(0, start.size(), start) == 0; }

}  // namespace

TEST(WeakSignalScenario, TheLocalMultiplexIsCleanTheDistantOneShowsErrorsRising) {
    QuillonProcess server(Example("weak-signal.txt"));
    Client client = Client::Connect(server);
    SendTune(server, client, "Tune;514000;8\n");
    std::string local = AskReport(client, "\r\n");
    // The fields up to the guard interval are compared exactly, the measured ones after them
    // within a tolerance.
    EXPECT_TRUE(Starts(local, "SignalInfo;Y;514000;9142;DVB-T;64QAM;2/3;1/4;")) << local;
    EXPECT_NEAR(Number(local, 11), 50.8, 1.5) << local;
    EXPECT_GT(Number(local, 13), 50) << "quality: " << local;
    // Gives errors time to appear, so that the zero below means more than a count read just after
    // tuning.
    Pause(Millis(300));
    EXPECT_EQ(ErrorCount(AskReport(client, "\r\n")), 0);

    SendTune(server, client, "Tune;562000;8\n");
    std::string distant = AskReport(client, "\r\n");
    EXPECT_TRUE(Starts(distant, "SignalInfo;Y;562000;9142;DVB-T;64QAM;3/4;1/32;")) << distant;
    EXPECT_NEAR(Number(distant, 11), 27.8, 1.5) << distant;
    EXPECT_LT(Number(distant, 12), 35) << "strength: " << distant;
    EXPECT_LT(Number(distant, 13), 25) << "quality: " << distant;
    std::vector<int> counts = ErrorCountsUntilRising(client);
    EXPECT_GT(counts.back(), counts.front());

    // 538 MHz lies 24 MHz from both multiplexes, so an 8 MHz channel there touches neither.
    SendTune(server, client, "Tune;538000;8\n");
    std::string empty = AskReport(client, "\r\n");
    EXPECT_TRUE(Starts(empty, "SignalInfo;N;538000;0;Unknown;Unknown;?/?;AUTO;")) << empty;
}

TEST(WeakSignalScenario, TheSweepShowsBothHumpsOverTheFloor) {
    QuillonProcess server(Example("weak-signal.txt"));
    Client client = Client::Connect(server);
    auto points = Sweep(client, "RFScan2;500000;580000;2000;8;\n");
    // 80 MHz in steps of 2 MHz, both ends included: 80 / 2 + 1 = 41.
    EXPECT_EQ(points.size(), 41u);
    for (const auto& point : points) {
        double mhz = point.first, level = std::atof(point.second.c_str());
        // The points at 510, 518, 558 and 566 MHz, 4 MHz from a centre, sit on the channel edges
        // and match no branch, so their levels go unchecked.
        if (std::abs(mhz - 514) <= 3) {
            EXPECT_NEAR(level, 50.8, 1.5) << mhz;
        } else if (std::abs(mhz - 562) <= 3) {
            EXPECT_NEAR(level, 27.8, 1.5) << mhz;
        } else if (std::abs(mhz - 514) >= 6 && std::abs(mhz - 562) >= 6) {
            EXPECT_NEAR(level, 9.8, 3) << mhz;
        }
    }
}

TEST(CableHeadendScenario, OneDvbCMonitorLocksEveryCableChannelAndNothingElse) {
    QuillonProcess server(Example("cable-headend.txt"));
    Client client = Client::Connect(server);
    EXPECT_TRUE(Starts(server.Console(), Banner() + DeviceLine(0, "Headend DVB-C Monitor") + Prompt))
        << server.Console();
    // One row for each tuning: the command, the exact start of its report and the expected level.
    // The level is checked without a lock too, as in the last row.
    struct Channel {
        const char* tune;
        const char* reportStart;
        double dbMicrovolt;
    } channels[] = {
        {"Tune;306000;8\n", "SignalInfo;Y;306000;6900;DVB-C;64QAM;?/?;AUTO;", 65.8},
        {"Tune;314000;8\n", "SignalInfo;Y;314000;6900;DVB-C;64QAM;?/?;AUTO;", 65.3},
        {"Tune;322000;8\n", "SignalInfo;Y;322000;6900;DVB-C;64QAM;?/?;AUTO;", 64.8},
        {"Tune;330000;8\n", "SignalInfo;Y;330000;6900;DVB-C;256QAM;?/?;AUTO;", 64.3},
        {"Tune;338000;8\n", "SignalInfo;Y;338000;6900;DVB-C;256QAM;?/?;AUTO;", 63.8},
        {"Tune;346000;8\n", "SignalInfo;Y;346000;6900;DVB-C;256QAM;?/?;AUTO;", 63.3},
        {"Tune;354000;8\n", "SignalInfo;Y;354000;6900;DVB-C;256QAM;?/?;AUTO;", 62.8},
        {"Tune;362000;8\n", "SignalInfo;Y;362000;6900;DVB-C;256QAM;?/?;AUTO;", 62.3},
        {"Tune;306000;7\n", "SignalInfo;Y;306000;6900;DVB-C;64QAM;?/?;AUTO;", 65.8},  // any width
        {"Tune;490000;8\n", "SignalInfo;N;490000;0;Unknown;Unknown;?/?;AUTO;", 34.8},  // the DVB-T2 leak
    };
    for (const Channel& channel : channels) {
        SendTune(server, client, channel.tune);
        std::string report = AskReport(client, "\r\n");
        EXPECT_TRUE(Starts(report, channel.reportStart)) << report;
        EXPECT_NEAR(Number(report, 11), channel.dbMicrovolt, 1.5) << report;
        EXPECT_EQ(ErrorCount(report), 0) << report;
    }
}

TEST(CableHeadendScenario, TheSweepIsOnePlateauOverTheFloor) {
    QuillonProcess server(Example("cable-headend.txt"));
    Client client = Client::Connect(server);
    auto points = Sweep(client, "RFScan2;300000;370000;1000;8;\n");
    EXPECT_EQ(points.size(), 71u);
    for (const auto& point : points) {
        double mhz = point.first, level = std::atof(point.second.c_str());
        // Eight adjoining 8 MHz channels centred on 306 to 362 MHz cover 302 to 366 MHz. The
        // points from 303 to 365 must be high; 301, 302, 366 and 367 lie on the slopes and are not
        // checked.
        if (mhz > 302.5 && mhz < 365.5) {
            EXPECT_GT(level, 60) << mhz;
        } else if (mhz <= 300 || mhz >= 368) {
            EXPECT_LT(level, 25) << mhz;
        }
    }
}

TEST(FaultyTunerScenario, QuillonKeepsServingWhatTheLibraryFails) {
    QuillonProcess server(Example("faulty-tuner.txt"));
    Client client = Client::Connect(server);
    SendTune(server, client, "Tune;682000;8\n");
    // The width of 8 in the command reaches the library as 8000, in kHz like the frequency.
    EXPECT_EQ(server.CallsNamed("SetChannel2"), std::vector<std::string>{"SetChannel2 682000 8000"});

    // The report's record comes through; GetSignalExEx writes nothing.
    std::string first = AskReport(client, "\r\n");
    EXPECT_TRUE(Starts(first, "SignalInfo;Y;682000;9142;DVB-T;64QAM;3/4;1/32;")) << first;
    EXPECT_EQ(Fields(first).at(10), "0.0") << first;
    EXPECT_EQ(Fields(first).at(11), "0.0") << first;
    EXPECT_EQ(ErrorCount(first), 0) << "no packets before a registration succeeds";
    std::string second = AskReport(client, "\r\n");  // the third command: its registration succeeds
    // One attempt for each command so far: the Tune and the first report fail to register, the
    // second report succeeds.
    EXPECT_EQ(server.CallsNamed("SetFilter").size(), 3u);

    // Strength and quality as the second report found them, errors rising.
    std::vector<std::string> later;
    // Stops at the first report with a nonzero error count, which shows that packets now arrive.
    for (int report = 0; report < 100 && (later.empty() || ErrorCount(later.back()) == 0); ++report) {
        later.push_back(AskReport(client, "\r\n"));
        Pause(Millis(50));
    }
    EXPECT_GT(ErrorCount(later.back()), 0);
    for (const std::string& report : later) {
        // Compared as text with the second report, so the slightest change in either value fails.
        EXPECT_EQ(Fields(report).at(12), Fields(second).at(12)) << report;
        EXPECT_EQ(Fields(report).at(13), Fields(second).at(13)) << report;
    }

    client.Send("Scan2Range\n");
    EXPECT_TRUE(client.Silent());
    EXPECT_TRUE(server.WaitForConsole("\nerror\n"));
    // The count is sent as 08 and must reach the library as 8; the client gets no reply, yet the
    // call is made once.
    client.Send("IQScan;1775;08\n");
    EXPECT_TRUE(client.Silent());
    EXPECT_EQ(server.CallsNamed("IQScan2"), std::vector<std::string>{"IQScan2 1775 8"});

    // The unwritten points repeat the level before them.
    auto points = Sweep(client, "RFScan2;484000;496000;2000;8;\n");
    // An assertion, since the indexes below need the points to exist. Index 0 is 484 MHz and each
    // step adds 2, so points[1] is 486 MHz, the level that is repeated.
    ASSERT_EQ(points.size(), 7u);
    EXPECT_EQ(points[2].second, points[1].second);  // 488 MHz
    EXPECT_EQ(points[3].second, points[1].second);  // 490 MHz
    // A high level here shows that the repetition ends once the library writes levels again.
    EXPECT_GT(std::atof(points[4].second.c_str()), 50) << "492 MHz, inside UHF 23";
    EXPECT_TRUE(server.Running());
}
