// Start-up: banner, device list, prompt, device start, report mode, and the
// exit statuses of a start-up that cannot go on.
#include <sstream>

#include <gtest/gtest.h>

#include "Harness.h"

using namespace e2e;

namespace {

// The numbers leave a gap on purpose, so that answering 3 tells a device number from a position in
// the list.
const char* const TwoDevices =
    "device = 0 Tuner Zero\n"
    "device = 3 Tuner Three\n";

// Repeats the names and numbers of TwoDevices in the order they are listed, so both must be
// changed together.
std::string Listing() { return Banner() + DeviceLine(0, "Tuner Zero") + DeviceLine(3, "Tuner Three"); }

}  // namespace

// Full mode prints nothing after the prompt. The wait lets the console catch up, and the
// comparison of the whole text then shows that no further line has followed.
TEST(Startup, ListsDevicesPromptsAndServesInFullModeSilently) {
    ServerOptions options;
    options.scenario = std::string(TwoDevices) + "caps = 0x4001\n";
    options.answer = "3\n";
    QuillonProcess server(options);
    Client client = Client::Connect(server);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(server.WaitForConsole(Listing() + Prompt));  // the console reader may lag behind
    EXPECT_EQ(server.Console(), Listing() + Prompt);
    EXPECT_EQ(server.CallsNamed("StartDVBEx"), std::vector<std::string>{"StartDVBEx 3"});
}

TEST(Startup, DeviceWithoutExtendedCapabilityAnnouncesSimpleMode) {
    ServerOptions options;
    // 0x4000 is the one bit that is set in the 0x4001 of the test above and clear here. All other
    // low 16 bits are set, so none of them may be taken for the extended capability.
    options.scenario = std::string(TwoDevices) + "caps = 0xBFFF\n";
    QuillonProcess server(options);
    Client client = Client::Connect(server);
    ASSERT_TRUE(client.Connected());
    const std::string console = Listing() + Prompt + "Simple mode available only. Waiting for client requests.\n";
    ASSERT_TRUE(server.WaitForConsole(console));  // the console reader may lag behind
    EXPECT_EQ(server.Console(), console);
}

TEST(Startup, DefaultLibraryOffersACombinedAndABasicTuner) {
    // No scenario is given, so this covers the library's built-in devices: device 0 starts in full
    // mode and device 1 in simple mode.
    for (const char* answer : {"0\n", "1\n"}) {
        ServerOptions options;
        options.answer = answer;
        QuillonProcess server(options);
        Client client = Client::Connect(server);
        ASSERT_TRUE(client.Connected());
        // All of it is written before the server listens, but the console
        // reader may lag behind.
        ASSERT_TRUE(server.WaitForConsole(answer[0] == '1' ? "Waiting for client requests.\n" : Prompt));
        std::string console = server.Console();
        EXPECT_NE(console.find("Device 0: "), std::string::npos);
        EXPECT_NE(console.find("Device 1: "), std::string::npos);
        bool simple = console.find("Simple mode available only.") != std::string::npos;
        // Compares both ways: the message must appear for device 1 and must be absent for device
        // 0.
        EXPECT_EQ(simple, answer[0] == '1') << console;
    }
}

struct FailedStart {
    const char* name;
    const char* scenario;
    const char* answer;
    std::string console;  // after the banner
    // The status as the program gives it. ExitStatus turns it into what the platform reports,
    // since POSIX, for one, keeps only the low 8 bits and shows -2 as 254.
    int status;
};

void PrintTo(const FailedStart& c, std::ostream* out) { *out << c.name; }


class StartupFailure : public ::testing::TestWithParam<FailedStart> {};

TEST_P(StartupFailure, EndsWithItsMessageAndStatus) {
    const FailedStart& c = GetParam();
    ServerOptions options;
    options.scenario = c.scenario;
    options.answer = c.answer;
    QuillonProcess server(options);
    // Needed for the case with an empty answer: while its input stays open the server goes on
    // waiting at the prompt and would not exit.
    server.CloseInput();
    EXPECT_EQ(server.WaitExit(), TargetPlatform().ExitStatus(c.status));
    EXPECT_EQ(server.Console(), Banner() + c.console);
}

// Status -2 means that no usable device was found, and the prompt is then not shown, even if a
// device was listed before the enumeration failed. Status -3 means that the chosen device did not
// start. An answer without a number counts as 4294967295, and blank lines and spaces before a
// number are skipped, as "\n\n  0\n" shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailure,
    ::testing::Values(
        FailedStart{"NoDevices", "devices = none\n", "0\n", "No devices !\n", -2},
        FailedStart{"NoDevicesThoughLibrarySucceeded", "devices = none\ncheck.result = 1\n", "0\n",
                    "No devices !\n", -2},
        FailedStart{"EnumerationFailsAfterListing", "device = 0 Lonely\ncheck.result = 0\n", "0\n",
                    DeviceLine(0, "Lonely") + "No devices !\n", -2},
        FailedStart{"AnswerWithoutDigits", "device = 0 Lonely\n", "none\n",
                    DeviceLine(0, "Lonely") + Prompt + "Can't start device 4294967295 !\n", -3},
        FailedStart{"InputEndsBeforeAnAnswer", "device = 0 Lonely\n", "",
                    DeviceLine(0, "Lonely") + Prompt + "Can't start device 4294967295 !\n", -3},
        FailedStart{"NumberNoDeviceBears", "device = 0 Lonely\n", "7\n",
                    DeviceLine(0, "Lonely") + Prompt + "Can't start device 7 !\n", -3},
        FailedStart{"LibraryRefusesListedDevice", "device = 0 Lonely\nstart.result = 0\n", "\n\n  0\n",
                    DeviceLine(0, "Lonely") + Prompt + "Can't start device 0 !\n", -3}),
    [](const ::testing::TestParamInfo<FailedStart>& info) { return info.param.name; });

// The banner is read on consoles of 80 columns: none of its lines wraps.
TEST(Banner, EveryLineFitsEightyColumns) {
    ServerOptions options;
    // Without devices the server stops by itself right after the banner, so no answer or client is
    // needed. The closing message is measured along with the banner.
    options.scenario = "devices = none\n";
    QuillonProcess server(options);
    server.CloseInput();
    server.WaitExit();
    std::istringstream console(server.Console());
    for (std::string line; std::getline(console, line);) {
        // A console that ends its lines with CR LF leaves the CR in the string, where it would
        // count as an 81st column on a full line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        EXPECT_LE(line.size(), 80u) << line;
    }
}

struct DeviceAnswer {
    const char* name;
    const char* answer;
    const char* device;  // as the library gets it and the console shows it
};

void PrintTo(const DeviceAnswer& c, std::ostream* out) { *out << c.name; }

class DevicePrompt : public ::testing::TestWithParam<DeviceAnswer> {};

// The same text gives the same device on every build, whatever its C
// library makes of a number past the 32-bit range; no number reaches the
// library as all bits set.
TEST_P(DevicePrompt, ReadsTheSameDeviceOnEveryBuild) {
    const DeviceAnswer& c = GetParam();
    ServerOptions options;
    // The library refuses the start, so every answer ends the same way, and the number can be
    // checked twice: in the logged call and in the message on the console.
    options.scenario = "device = 0 Lonely\nstart.result = 0\n";
    options.answer = c.answer;
    QuillonProcess server(options);
    EXPECT_EQ(server.WaitExit(), TargetPlatform().ExitStatus(-3));
    EXPECT_EQ(server.CallsNamed("StartDVBEx"), std::vector<std::string>{std::string("StartDVBEx ") + c.device});
    EXPECT_EQ(server.Console(), Banner() + DeviceLine(0, "Lonely") + Prompt + "Can't start device " + c.device + " !\n");
}

// Numbers past the 32-bit range stop at 4294967295 instead of wrapping: 4294967296 would otherwise
// become 0, which is a listed device. A minus sign counts back from 4294967296, so -4294967295
// gives 1, while -4294967296 is past the range and gives 4294967295 again. Reading stops at the
// first character that is not a digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevicePrompt,
    ::testing::Values(DeviceAnswer{"NoDigits", "x\n", "4294967295"},
                      DeviceAnswer{"LoneSign", "-\n", "4294967295"},
                      DeviceAnswer{"StopsAtTheFirstNonDigit", " \t 12abc\n", "12"},
                      DeviceAnswer{"PlusSign", "+12\n", "12"},
                      DeviceAnswer{"ManyLeadingZeros", "000000000000000000003\n", "3"},
                      DeviceAnswer{"LargestThatFits", "4294967295\n", "4294967295"},
                      DeviceAnswer{"OnePastTheRange", "4294967296\n", "4294967295"},
                      DeviceAnswer{"FarPastTheRange", "99999999999999999999999\n", "4294967295"},
                      DeviceAnswer{"MinusOne", "-1\n", "4294967295"},
                      DeviceAnswer{"NegativeCountsBackFromTheRange", "-4294967295\n", "1"},
                      DeviceAnswer{"NegativePastTheRange", "-4294967296\n", "4294967295"}),
    [](const ::testing::TestParamInfo<DeviceAnswer>& info) { return info.param.name; });

TEST(Startup, InputThatEndsStartsNothingUntilTheOperatorAnswers) {
    ServerOptions options;
    options.scenario = "device = 0 Lonely\n";
    // The answer is empty but the input stays open, unlike in InputEndsBeforeAnAnswer, where
    // closing it makes the start fail.
    options.answer = "";
    QuillonProcess server(options);
    ASSERT_TRUE(server.WaitForConsole(Prompt));
    // Blank lines are not an answer. The pause gives the server time to act on them wrongly before
    // the two checks that it is still running and has started nothing.
    server.Type("\n\n");
    Pause();
    EXPECT_TRUE(server.Running());
    EXPECT_TRUE(server.CallsNamed("StartDVBEx").empty());
    // The same prompt still takes a number afterwards, and the connection shows that the device
    // start went through.
    server.Type("0\n");
    Client client = Client::Connect(server);
    EXPECT_TRUE(client.Connected());
}

struct ArgumentCase {
    const char* name;
    std::vector<std::string> args;
    // Ends with a semicolon, because the test adds the signal values and the packet count to it.
    std::string shortInfoStart;
};

void PrintTo(const ArgumentCase& c, std::ostream* out) { *out << c.name; }


class ChannelArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ChannelArguments, SeedTheShortReport) {
    ServerOptions options;
    options.args = GetParam().args;
    options.scenario = "device = 0 Basic\ncaps = 0\ngetsignal = 1 2\n";
    QuillonProcess server(options);
    Client client = Client::Connect(server);
    client.Send("GetData\n");
    // The 1 and 2 come from getsignal in the scenario, so only the first fields depend on the
    // arguments.
    EXPECT_EQ(client.ReceiveUntil("\n"), GetParam().shortInfoStart + "1;2;0\n");
}

// The arguments are whole megahertz and are kept in kilohertz, so a bandwidth of 8 is reported as
// 8000. Text without digits gives 0, and a missing bandwidth leaves 8000. The largest value,
// 2147483, becomes 2147483000 and still fits in a signed 32-bit number, whose limit is 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelArguments,
    ::testing::Values(ArgumentCase{"None", {}, "shortInfo;0.0;8000;"},
                      ArgumentCase{"FrequencyAndBandwidth", {"10", "8"}, "shortInfo;10.0;8000;"},
                      ArgumentCase{"FractionStopsAtThePoint", {"10.5", "7"}, "shortInfo;10.0;7000;"},
                      ArgumentCase{"NoDigits", {"abc", "8"}, "shortInfo;0.0;8000;"},
                      ArgumentCase{"Negative", {"-1", "8"}, "shortInfo;-1.0;8000;"},
                      ArgumentCase{"LeadingBlanks", {"  474", "8"}, "shortInfo;474.0;8000;"},
                      ArgumentCase{"LoneFrequencyKeepsBandwidth", {"474"}, "shortInfo;474.0;8000;"},
                      ArgumentCase{"ThirdIgnored", {"10", "8", "99"}, "shortInfo;10.0;8000;"},
                      ArgumentCase{"LargestThatFits", {"2147483", "-2147483"},
                                   "shortInfo;2147483.0;-2147483000;"}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return info.param.name; });

TEST(Startup, ChannelNumberTooLargeForKilohertzIsRefused) {
    // One step further no longer fits: 2147484 times 1000 is 2147484000, above 2147483647. The
    // second case has a valid frequency, so its bandwidth must be the one refused.
    for (std::vector<std::string> args : {std::vector<std::string>{"2147484", "8"},
                                          std::vector<std::string>{"10", "99999999999"},
                                          std::vector<std::string>{"-2147484"}}) {
        ServerOptions options;
        options.args = args;
        QuillonProcess server(options);
        EXPECT_EQ(server.WaitExit(), TargetPlatform().ExitStatus(-1));
        // The message names the argument that was refused, as it was typed. Here 10 is the one
        // valid first argument, so only that case expects the second one.
        std::string bad = args.size() > 1 && args[0] == "10" ? args[1] : args[0];
        EXPECT_EQ(server.Console(),
                  Banner() + "Channel number out of range: " + bad + " (from -2147483 to 2147483 MHz)\n");
        // The arguments are checked before the library is used, which is also why the console
        // shows no device list.
        EXPECT_TRUE(server.Calls().empty());
    }
}

TEST(Startup, AnotherLibraryOfTheSameNameTakesOver) {
    ServerOptions options;
    // The library found here brings its own device, number 5, and its own signal values 11 and 22,
    // so the reply shows which library was loaded.
    options.libraryPath = OtherTunerDir();
    options.answer = "5\n";
    QuillonProcess server(options);
    Client client = Client::Connect(server);
    ASSERT_TRUE(client.Connected());
    client.Send("GetData\n");
    EXPECT_EQ(client.ReceiveUntil("\n"), "shortInfo;0.0;8000;11;22;0\n");
    // The comparison below covers the whole console including the mark of the report, so that mark
    // must have arrived first.
    ASSERT_TRUE(server.WaitForMarks(1));
    EXPECT_EQ(server.Console(), Banner() + DeviceLine(5, "Other tuner backend") + Prompt +
                                    "Simple mode available only. Waiting for client requests.\n|");
}
