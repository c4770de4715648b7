// quillon-client as a user runs it: against the real quillon with the
// simulated tuner, and against a stand-in server on loopback where a test
// needs the exact bytes the client sends or a server that misbehaves.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Harness.h"
#include "PseudoTerminal.h"
#include "client/Connection.h"
#include "client/Protocol.h"
#include "SvgCheck.h"

#ifndef QUILLON_CLIENT_BINARY
#error "QUILLON_CLIENT_BINARY must name the client under test"
#endif

using namespace e2e;

namespace {

// The two devices differ in their caps line, and the tests expect different reports from them:
// FullDevice, once FullScenario has added its figures, answers with a SignalInfo line,
// SimpleDevice with a shortInfo line that holds little more than channel, strength and quality.
// SimpleDevice's getsignal pair 3 4 is the strength 3 and quality 4 that many expected texts below
// repeat.
const char* const FullDevice = "device = 0 Combo\ncaps = 0x4000\npackets.count = 0\n";
const char* const SimpleDevice = "device = 0 Basic\ncaps = 0\npackets.count = 0\ngetsignal = 3 4\n";

// The program's path goes in as argv[0] and the arguments follow unchanged and in order, so a test
// can put options before or after the command word.
std::vector<std::string> ClientCommand(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ProgramUnderTest(QUILLON_CLIENT_BINARY)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Runs the client once the server listens afresh, so that it is served at once.
ToolResult RunClient(QuillonProcess& server, const std::vector<std::string>& args) {
    // EXPECT and not ASSERT, because a fatal gtest assertion needs a function that returns void.
    // If the server is not listening, the failure is recorded and the client runs all the same.
    EXPECT_TRUE(WaitForFreshListener(server));
    return RunTool(ClientCommand(args));
}

// The process id keeps two test runs on one machine from writing to the same file, and the name
// separates the files within a run. The file is the caller's to remove.
std::string TempPath(const std::string& name) {
    return "/tmp/quillon-client-e2e-" + std::to_string(getpid()) + "-" + name;
}

// A stand-in server on a loopback port: keeps every byte it receives and
// answers the first receive with a scripted reply; then either waits for
// the client to close or resets the connection. A stand-in that resets
// does so to every client that comes within its patience, one that resets
// once answers the client after the first.
enum class StandInMode { Answer, Reset, ResetOnce, Never };

class StandIn {
  public:
    static constexpr int Port = 2323;
    // A `piece` above 0 sends the reply in pieces of that many bytes, `apart` in time.
    explicit StandIn(std::string reply = "", StandInMode mode = StandInMode::Answer, std::size_t piece = 0,
                     Millis apart = Millis(10))
        : reply_(std::move(reply)),
          resets_(mode == StandInMode::Reset ? 1000 : mode == StandInMode::ResetOnce ? 1 : 0),
          piece_(piece),
          apart_(apart) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address = LoopbackAddress(Port);
        // A failure to bind or listen is only kept here, as a constructor has no result to return;
        // each test asserts Listening() before it runs the client, so a taken port shows as such
        // and not as an odd client error.
        listening_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     listen(listener_, 4) == 0;
        // The thread starts last, when every member it uses has its value. With Never there is no
        // thread: the kernel still completes a client's handshake, and the connection stays in the
        // backlog, where Connected() finds it.
        if (listening_ && mode != StandInMode::Never) serving_ = std::thread([this] { Serve(); });
    }
    ~StandIn() {
        // The join comes before the close, so that the thread never polls a descriptor that has
        // been closed. Destroying a std::thread that is still joinable would end the test program.
        if (serving_.joinable()) serving_.join();
        close(listener_);
    }
    bool Listening() const { return listening_; }
    // Everything received, once the client has gone (or the time ran out).
    std::string Received() {
        // Blocks until the thread has finished, which in Reset mode means until 1500 ms pass
        // without another client. After the first join the thread is no longer joinable, so later
        // calls return at once.
        if (serving_.joinable()) serving_.join();
        return received_;
    }
    // Whether a client connected: accepted, or waiting in the backlog of a
    // stand-in that never serves.
    bool Connected() {
        if (serving_.joinable()) serving_.join();
        // A listener turns readable when a finished connection waits to be accepted. The time-out
        // of 0 only looks and does not wait, which is enough because the client has already exited
        // by then.
        pollfd entry{listener_, POLLIN, 0};
        return accepted_ > 0 || poll(&entry, 1, 0) > 0;
    }
    // The connections it accepted.
    int Accepted() {
        if (serving_.joinable()) serving_.join();
        return accepted_;
    }

  private:
    // Takes clients one after another and stops after the first that is not reset. With ResetOnce,
    // resets_ is 1: client 1 gives 1 <= 1 and is reset, client 2 gives 2 <= 1, false, so it is
    // answered and the loop ends. With Answer, resets_ is 0 and the first client is the only one.
    void Serve() {
        for (;;) {
            pollfd entry{listener_, POLLIN, 0};
            // The wait starts anew for each client. 1500 ms is longer than the 1.0 s over which
            // the client spreads its tries, so the thread does not leave between two of them. A
            // time-out (0) and an error (-1) both end it.
            if (poll(&entry, 1, 1500) <= 0) return;
            int client = accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            ++accepted_;
            bool reset = accepted_ <= resets_;
            ServeOne(client, reset);
            if (!reset) return;
        }
    }
    void ServeOne(int client, bool reset) {
        std::string received;
        for (auto deadline = Clock::now() + Patience; Clock::now() < deadline;) {
            pollfd data{client, POLLIN, 0};
            // Short polls of 20 ms bring the loop back to its deadline check; one blocking recv
            // would hang the thread, and with it the join, on a client that neither sends nor
            // closes.
            if (poll(&data, 1, 20) <= 0) continue;
            char buffer[4096];
            ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            // Taken before the append, as afterwards the string is no longer empty. The reply thus
            // goes out once, even when the client's command arrives in several pieces.
            bool first = received.empty();
            received.append(buffer, static_cast<std::size_t>(n));
            if (reset) {
                // Lingering switched on with a time of 0 makes close() send a reset in place of
                // the orderly end, which the client sees as "Connection reset by peer". It has to
                // be set before the close below, and the command is already recorded by then.
                linger abort{1, 0};
                setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                break;
            }
            if (first && !reset) Reply(client);
        }
        // Connections are joined end to end, so a client that sends its command on each of five
        // tries leaves five copies in a row, which the tests compare as one string.
        received_ += received;
        close(client);
    }
    void Reply(int client) {
        // Without a piece size the whole reply is one piece. For an empty reply the step is 0, but
        // the loop below does not run at all, since 0 < 0 is false, so nothing is sent.
        std::size_t piece = piece_ > 0 ? piece_ : reply_.size();
        for (std::size_t at = 0; at < reply_.size(); at += piece) {
            if (at > 0) Pause(apart_);
            // std::min cuts the last piece to what is left: 58 bytes in pieces of 23 go out as 23,
            // 23 and 12. MSG_NOSIGNAL keeps a client that has already gone from killing the test
            // program with SIGPIPE.
            send(client, reply_.data() + at, std::min(piece, reply_.size() - at), MSG_NOSIGNAL);
        }
    }
    std::string reply_;
    int resets_;  // the first this many clients are reset
    std::size_t piece_;
    Millis apart_;
    int listener_ = -1;
    bool listening_ = false;
    int accepted_ = 0;
    std::string received_;
    // Joined by whichever comes first, an accessor or the destructor; both ask joinable()
    // beforehand, as it is also false when no thread was ever started.
    std::thread serving_;
};

ToolResult RunAgainstStandIn(const std::vector<std::string>& args) {
    std::vector<std::string> withPort{"--port", std::to_string(StandIn::Port)};
    withPort.insert(withPort.end(), args.begin(), args.end());
    return RunTool(ClientCommand(withPort));
}

// The figures are picked so that each conversion shows. 474500 is reported as 475 (rounded),
// 6875999 as 6875 (cut off), and the level -60 as 48.8, which is 108.8 more. The small ratio
// 0.0000012345678 tells the outputs apart: 1.23e-06 in the table, 0.0000012346 raw and 1.2346e-06
// in JSON.
const std::string FullScenario = std::string(FullDevice) +
                                 "signalinfo.indicator = 1\n"
                                 "signalinfo.rounded = 474500\n"
                                 "signalinfo.truncated = 6875999\n"
                                 "signalinfo.delivery = 7\n"
                                 "signalinfo.modulation = 22\n"
                                 "signalinfo.coderate = 11\n"
                                 "signalinfo.guard = 6\n"
                                 "signalinfo.figure1 = 31.25\n"
                                 "signalinfo.figure2 = 0.0000012345678\n"
                                 "exex.level = -60\n"
                                 "exex.extended = 12.5\n"
                                 "getsignal = 87 -3\n";

}  // namespace

// One server serves all three runs in turn, so each output is made from the same figures and
// differs only by its format.
TEST(ClientReport, PrintsTheFullLineAsATableRawOrJson) {
    QuillonProcess server(WithScenario(FullScenario));
    ToolResult table = RunClient(server, {"report"});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out,
              "Report                   SignalInfo\n"
              "Lock                     Y\n"
              "Frequency (kHz)          475\n"
              "Symbol rate (kBd)        6875\n"
              "Delivery system          DVB-T2\n"
              "Modulation               256QAM\n"
              "Code rate                1/3\n"
              "Guard interval           19/128\n"
              "SNR (dB)                 31.25\n"
              "Bit-error ratio          1.23e-06\n"
              "MER (dB)                 12.5\n"
              "Level (dBµV)             48.8\n"
              "Strength (%)             87\n"
              "Quality (%)              -3\n"
              "Transport errors         0\n");
    EXPECT_EQ(table.err, "");

    ToolResult raw = RunClient(server, {"report", "--raw"});
    EXPECT_EQ(raw.status, 0) << raw.err;
    // Raw keeps the server's line as it came, down to its CR LF and its ten decimals, where the
    // table trims 31.2500000000 to 31.25.
    EXPECT_EQ(raw.out, "SignalInfo;Y;475;6875;DVB-T2;256QAM;1/3;19/128;31.2500000000;0.0000012346;12.5;48.8;87;-3;0\r\n");

    ToolResult json = RunClient(server, {"--json", "report"});
    EXPECT_EQ(json.status, 0) << json.err;
    // Fatal on purpose: substr throws when its start lies past the end, so a short or empty output
    // has to stop the test here and not at the substr(33) below.
    ASSERT_GT(json.out.size(), 40u);
    EXPECT_EQ(json.out.substr(0, 9), "{\"time\":\"");
    // The time changes from run to run and is skipped by position: the opening takes 9 characters
    // and the time 24, and 9 + 24 = 33 is the quote that closes it.
    EXPECT_EQ(json.out.substr(33),
              "\",\"type\":\"SignalInfo\",\"lock\":true,\"frequency_khz\":475,\"symbol_rate_kbd\":6875,"
              "\"delivery_system\":\"DVB-T2\",\"modulation\":\"256QAM\",\"code_rate\":\"1/3\",\"guard_interval\":"
              "\"19/128\",\"snr_db\":31.25,\"ber\":1.2346e-06,\"mer_db\":12.5,"
              "\"level_dbuv\":48.8,\"strength_percent\":87,\"quality_percent\":-3,\"transport_errors\":0}\n")
        << json.out;
    // One call for each of the three reports, so no output format asks the tuner twice.
    EXPECT_EQ(server.CallsNamed("GetSignalExEx").size(), 3u);
}

TEST(ClientTune, SendsTheFourteenCharactersAndAFollowingReportShowsTheChannel) {
    QuillonProcess server(WithScenario(SimpleDevice));
    ToolResult tune = RunClient(server, {"tune", "474000", "8"});
    EXPECT_EQ(tune.status, 0) << tune.err;
    EXPECT_EQ(tune.out, "Tune sent: 474000 kHz, bandwidth 8 MHz (the server does not reply to it)\n");
    // A tune gets no reply, so the client may be gone before the server has carried the command
    // out. Only once the server has closed the connection is its list of calls complete.
    ASSERT_TRUE(server.WaitForConsole("\nConnection closed\n"));
    // The bandwidth travels as one digit in MHz and reaches the tuner in kHz: 8 becomes 8000.
    EXPECT_EQ(server.CallsNamed("SetChannel2"), std::vector<std::string>{"SetChannel2 474000 8000"});

    ToolResult report = RunClient(server, {"report"});
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(report.out,
              "Report                   shortInfo\n"
              "Channel (MHz)            474.0\n"
              "Bandwidth (kHz)          8000\n"
              "Strength (%)             3\n"
              "Quality (%)              4\n"
              "Transport errors         0\n");

    {
        StandIn standIn;
        ASSERT_TRUE(standIn.Listening());
        ToolResult exact = RunAgainstStandIn({"tune", "5000", "7", "--force"});
        EXPECT_EQ(exact.status, 0) << exact.err;
        // 5000 is filled up to six digits, which gives 4 + 1 + 6 + 1 + 1 characters and the line
        // end, 14 in all. --force is needed because 5000 kHz lies below the TV bands.
        EXPECT_EQ(standIn.Received(), "Tune;005000;7\n");
    }
    // A connection dropped at once, every time it is tried, is no success,
    // even without a reply to wait for.
    StandIn dropping("", StandInMode::Reset);
    ASSERT_TRUE(dropping.Listening());
    ToolResult dropped = RunAgainstStandIn({"tune", "474000", "8"});
    EXPECT_EQ(dropped.status, 1);
    // The "Tune sent" line must not appear: the client may print it only when the connection did
    // not end in a reset.
    EXPECT_EQ(dropped.out, "");
    EXPECT_EQ(dropped.err, "quillon-client: the connection to 127.0.0.1 port 2323 failed: Connection reset by peer "
                           "(error 104), on each of 5 tries within 1.0 s: each was reset before any answer (the "
                           "server resets a client that waits while it serves another)\n");
    EXPECT_EQ(dropping.Received(), "Tune;474000;8\n" "Tune;474000;8\n" "Tune;474000;8\n" "Tune;474000;8\n"
                                   "Tune;474000;8\n");
}

// Each case has to be refused from the command line alone, with status 2 and its exact message.
// The hints follow the slip that the value suggests: 490 offers 490000, 177500 offers 1775 and
// 490040 offers 4900, a hundredth with the rest cut off. No hint is given where the corrected
// value would not fit either: a hundredth of 1000000 is 10000, and 29999 MHz is more than 999999
// kHz.
TEST(ClientRefusal, ValuesThatDoNotFitAreNeverSent) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"tune", "1000000", "8"},
         "quillon-client: frequency 1000000 does not fit its field: it must be 0 to 999999 kHz; nothing was sent\n"},
        {{"tune", "-5", "8"},
         "quillon-client: frequency -5 does not fit its field: it must be 0 to 999999 kHz; nothing was sent\n"},
        {{"tune", "474000", "10"},
         "quillon-client: bandwidth 10 does not fit its field: it must be 0 to 9 MHz; nothing was sent\n"},
        {{"tune", "474MHz", "8"}, "quillon-client: FREQ_KHZ must be a whole number, not \"474MHz\"; nothing was sent\n"},
        {{"sweep", "490000", "470000", "1000", "8"},
         "quillon-client: end frequency 470000 kHz lies below the start frequency 490000 kHz; nothing was sent\n"},
        {{"sweep", "470000", "490000", "0", "8"},
         "quillon-client: step 0 does not fit its field: it must be 1 to 9999 kHz; nothing was sent\n"},
        {{"iq", "10000", "4"},
         "quillon-client: IQ frequency 10000 does not fit its field: it must be 0 to 9999; nothing was sent\n"},
        // Kilohertz where the tuner's own steps belong.
        {{"iq", "177500", "99"},
         "quillon-client: IQ frequency 177500 does not fit its field: it must be 0 to 9999: did you mean 1775? (IQ "
         "frequency in the tuner library's unit: 100 kHz steps on the simulated tuner); nothing was sent\n"},
        {{"iq", "490040", "4"},
         "quillon-client: IQ frequency 490040 does not fit its field: it must be 0 to 9999: did you mean 4900? (IQ "
         "frequency in the tuner library's unit: 100 kHz steps on the simulated tuner); nothing was sent\n"},
        {{"iq", "1000000", "4"},
         "quillon-client: IQ frequency 1000000 does not fit its field: it must be 0 to 9999; nothing was sent\n"},
        {{"iq", "1234", "100"},
         "quillon-client: sample count 100 does not fit its field: it must be 1 to 99; nothing was sent\n"},
        // Megahertz where kilohertz belong.
        {{"tune", "490", "8"},
         "quillon-client: 490 kHz is below every TV band: did you mean 490000? (frequencies are in kHz; --force "
         "sends it as it is); nothing was sent\n"},
        {{"tune", "29999", "8"},
         "quillon-client: 29999 kHz is below every TV band (frequencies are in kHz; --force sends it as it is); "
         "nothing was sent\n"},
        {{"sweep", "470", "862", "8", "8"},
         "quillon-client: 470 kHz is below every TV band: did you mean 470000? (frequencies are in kHz; --force "
         "sends it as it is); nothing was sent\n"},
        {{"sweep", "0", "490000", "1000", "8"},
         "quillon-client: 0 kHz is below every TV band (frequencies are in kHz; --force sends it as it is); "
         "nothing was sent\n"},
    };
    for (const auto& c : cases) {
        StandIn standIn("", StandInMode::Never);
        ASSERT_TRUE(standIn.Listening());
        ToolResult result = RunAgainstStandIn(c.args);
        EXPECT_EQ(result.status, 2) << c.args[0];
        EXPECT_EQ(result.err, c.message);
        EXPECT_EQ(result.out, "");
        // Stronger than looking for sent bytes: the client may not even connect, so the check of
        // the values has to come before the connection is opened.
        EXPECT_FALSE(standIn.Connected()) << c.message;
    }
}

TEST(ClientRefusal, ForceSendsAFrequencyBelowTheTvBands) {
    // The sweep asks for 470 to 862 kHz in steps of 392, which makes two points, so the scripted
    // reply has two results and then the closing keyword. The tune has an empty reply because
    // nothing is expected back. --force stands once after and once before the command, and both
    // places must work.
    const struct {
        std::vector<std::string> args;
        const char* reply;
        const char* sent;
    } cases[] = {
        {{"tune", "490", "8", "--force"}, "", "Tune;000490;8\n"},
        {{"--force", "sweep", "470", "862", "392", "8"}, "RFScan2Result;0.5;1.00\nRFScan2Result;0.9;1.00\nRFScan2Done",
         "RFScan2;000470;000862;0392;8;\n"},
    };
    for (const auto& c : cases) {
        StandIn standIn(c.reply);
        ASSERT_TRUE(standIn.Listening());
        ToolResult result = RunAgainstStandIn(c.args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(standIn.Received(), c.sent);
    }
}

TEST(ClientUsage, AWrongCommandLineExitsWithTwoAndOneLineThatPointsToTheHelp) {
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{}, "no command given"},
        {{"measure"}, "unknown command \"measure\""},
        {{"tune", "474000"}, "tune takes 2 values, not 1"},
        {{"report", "--csv", "x.csv"}, "report does not take --csv"},
        {{"report", "--raw", "--json"}, "report takes --raw or --json, not both"},
        {{"watch", "--interval", "0"}, "bad value \"0\" for --interval"},
        {{"iq", "1", "2", "--points", "8"}, "bad value \"8\" for --points"},
        {{"--port", "0", "report"}, "bad value \"0\" for --port"},
        {{"--timeout", "0", "report"}, "bad value \"0\" for --timeout"},
        {{"report", "--colour"}, "unknown option --colour"},
        {{"iq", "1775", "8", "--force"}, "iq does not take --force"},
    };
    // No server runs here, and none is needed: a client that went on to connect would end with
    // status 1 and another message, so status 2 also shows that it stopped at the command line.
    for (const auto& c : cases) {
        ToolResult result = RunTool(ClientCommand(c.args));
        EXPECT_EQ(result.status, 2) << c.error;
        EXPECT_EQ(result.err,
                  std::string("quillon-client: ") + c.error + " (quillon-client --help lists the commands and options)\n");
        EXPECT_EQ(result.out, "");
    }
    ToolResult help = RunTool(ClientCommand({"--help"}));
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 looks at the very start only, so this reads as "begins with".
    EXPECT_EQ(help.out.rfind("usage: quillon-client", 0), 0u);
    for (const char* says : {"the client's frequencies are in kHz (490000 is 490 MHz), while the\n"
                             "server's own command line takes MHz (quillon 490 8)",
                             "--force", "steps of 100 kHz\non the simulated tuner", "level in dBµV",
                             "a tuner\nlibrary may fill them otherwise", "the\nfirst Ctrl-C only warns"})
        EXPECT_NE(help.out.find(says), std::string::npos) << says;
}

// The levels are set 108.8 below what the client prints: -60 gives 48.80, -50.5 gives 58.30,
// -108.8 gives 0.00 and -70.25 gives 38.55. That covers a zero and a level with two decimals.
TEST(ClientSweep, PrintsEachPointAndWritesCsvAndSvg) {
    QuillonProcess server(WithScenario(std::string(SimpleDevice) +
                                       "rfscan.level = 470000 -60\n"
                                       "rfscan.level = 471000 -50.5\n"
                                       "rfscan.level = 472000 -108.8\n"
                                       "rfscan.level = 473000 -70.25\n"));
    const std::string csv = TempPath("sweep.csv"), svg = TempPath("sweep.svg");
    ToolResult sweep = RunClient(server, {"sweep", "470000", "473000", "1000", "8", "--csv", csv, "--svg", svg});
    EXPECT_EQ(sweep.status, 0) << sweep.err;
    EXPECT_EQ(sweep.out,
              "   470.0 MHz     48.80 dBµV\n"
              "   471.0 MHz     58.30 dBµV\n"
              "   472.0 MHz      0.00 dBµV\n"
              "   473.0 MHz     38.55 dBµV\n");
    // The summary and the file notes go to standard error, so that standard output carries the
    // rows alone and can be piped on.
    EXPECT_EQ(sweep.err, "4 points, highest level 58.30 dBµV at 471.0 MHz\nCSV written to " + csv +
                             "\nSVG written to " + svg + "\n");
    EXPECT_EQ(ReadFile(csv), "frequency_mhz,level_dbuv\n470.0,48.80\n471.0,58.30\n472.0,0.00\n473.0,38.55\n");
    std::string plot = ReadFile(svg);
    EXPECT_EQ(svgcheck::Problem(plot), "");
    EXPECT_EQ(svgcheck::Count(plot, "<circle"), 4u);
    EXPECT_NE(plot.find("Spectrum 470.0 to 473.0 MHz, step 1000 kHz, bandwidth 8 MHz"), std::string::npos);
    EXPECT_NE(plot.find(">Level (dBµV)</text>"), std::string::npos);
    EXPECT_NE(plot.find(">highest 58.30 dBµV at 471.0 MHz</text>"), std::string::npos);

    std::vector<std::string> calls = server.CallsNamed("RFScan2");
    // Both ends of the sweep are measured: 470000 to 473000 in steps of 1000 is 3 steps and 4
    // points, one tuner call each and in rising order.
    EXPECT_EQ(calls, (std::vector<std::string>{"RFScan2 470000 8", "RFScan2 471000 8", "RFScan2 472000 8",
                                               "RFScan2 473000 8"}));
    std::remove(csv.c_str());
    std::remove(svg.c_str());

    // A long sweep into a pipe shows no progress; JSON has one object per point.
    ToolResult longSweep = RunClient(server, {"sweep", "470000", "490000", "500", "8", "--json"});
    EXPECT_EQ(longSweep.status, 0) << longSweep.err;
    // 20000 / 500 + 1 = 41 points. The comparison is exact, so any progress text written to the
    // pipe would break it.
    EXPECT_EQ(longSweep.err, "41 points, highest level 58.30 dBµV at 471.0 MHz\n");
    EXPECT_EQ(svgcheck::Count(longSweep.out, "{\"time\":\""), 41u);
    EXPECT_EQ(svgcheck::Count(longSweep.out, "\"type\":\"sweep_point\",\"frequency_mhz\":"), 41u);
    EXPECT_NE(longSweep.out.find("\"frequency_mhz\":471.0,\"level_dbuv\":58.3}\n"), std::string::npos);

    // Equal start and end make a sweep of one point, which is valid; the summary then uses the
    // singular.
    ToolResult onePoint = RunClient(server, {"sweep", "471000", "471000", "1000", "8"});
    EXPECT_EQ(onePoint.status, 0) << onePoint.err;
    EXPECT_EQ(onePoint.err, "1 point, highest level 58.30 dBµV at 471.0 MHz\n");
}

TEST(ClientSweep, SendsTheThirtyCharactersAndReadsTheDoneWithoutLineEnd) {
    // Whole, and in pieces that cut through the lines and the closing keyword.
    for (std::size_t piece : {0, 5, 1}) {
        // The closing keyword has no line end, so a client that waited for one would run into its
        // time-out. In pieces of 1 the client sees each unfinished prefix of a line and of
        // "RFScan2Done" and must not act on it early.
        StandIn standIn("RFScan2Result;0.1;1.00\nRFScan2Result;0.5;-2.50\nRFScan2Done", StandInMode::Answer, piece);
        ASSERT_TRUE(standIn.Listening());
        ToolResult sweep = RunAgainstStandIn({"sweep", "100", "500", "300", "0", "--force"});
        EXPECT_EQ(sweep.status, 0) << sweep.err;
        EXPECT_EQ(sweep.out, "     0.1 MHz      1.00 dBµV\n     0.5 MHz     -2.50 dBµV\n") << piece;
        EXPECT_EQ(standIn.Received(), "RFScan2;000100;000500;0300;0;\n");
    }
}

// Leaving in the middle of a sweep would end the server: a point that is
// late past the time-out is waited for, and the wait is said once.
TEST(ClientSweep, WaitsOnPastTheTimeOutInTheMiddleAndSaysSo) {
    // The first result line is exactly 23 bytes and arrives whole. The second has 24, so its line
    // end comes only with the third piece, in front of the keyword. The pieces are 1000 ms apart
    // against a time-out of 300 ms, so the client overruns it more than once between the first
    // point and the end.
    StandIn standIn("RFScan2Result;0.1;1.00\nRFScan2Result;0.5;-2.50\nRFScan2Done", StandInMode::Answer, 23,
                    Millis(1000));
    ASSERT_TRUE(standIn.Listening());
    ToolResult sweep = RunAgainstStandIn({"--timeout", "300", "sweep", "100", "500", "300", "0", "--force"});
    EXPECT_EQ(sweep.status, 0) << sweep.err;
    EXPECT_EQ(sweep.out, "     0.1 MHz      1.00 dBµV\n     0.5 MHz     -2.50 dBµV\n");
    // Exactly 1 although the wait runs over several time-outs: the notice belongs to the sweep and
    // not to each time-out.
    EXPECT_EQ(Occurrences(sweep.err, "quillon-client: no further sweep point for 300 ms: waiting on, as leaving "
                                     "would end the server (Ctrl-C twice leaves anyway)\n"),
              1u)
        << sweep.err;
    EXPECT_EQ(standIn.Received(), "RFScan2;000100;000500;0300;0;\n");
}

TEST(ClientRange, ReportsTheServersIqRange) {
    QuillonProcess server(WithScenario(std::string(SimpleDevice) + "iqrange = 100 200\n"));
    ToolResult range = RunClient(server, {"range"});
    EXPECT_EQ(range.status, 0) << range.err;
    EXPECT_EQ(range.out, "IQ range: 100 to 200 (IQ frequency in the tuner library's unit: 100 kHz steps on the "
                         "simulated tuner; a capture frequency must lie strictly between them)\n");
}

// The scenario holds four samples and the client asks for six, so the list starts again from its
// first pair. Each sample lies 10 off (±100, ±100) in I, an error power of 100 against a signal
// power of about 20000: a ratio near 200, or 23.0 dB. An offset that all samples share thus counts
// as error and is not taken out.
TEST(ClientIq, PrintsTheSamplesTheirMerAndAConstellation) {
    QuillonProcess server(WithScenario(std::string(SimpleDevice) +
                                       "iqscan.samples = 110 100 -90 100 110 -100 -90 -100\n"));
    const std::string svg = TempPath("iq.svg");
    ToolResult iq = RunClient(server, {"iq", "1234", "6", "--svg", svg});
    EXPECT_EQ(iq.status, 0) << iq.err;
    EXPECT_EQ(iq.out,
              "IQ capture at 1234 (IQ frequency in the tuner library's unit: 100 kHz steps on the simulated tuner), "
              "6 samples\n"
              "      I       Q\n"
              "    110     100\n"
              "    -90     100\n"
              "    110    -100\n"
              "    -90    -100\n"
              "    110     100\n"
              "    -90     100\n"
              "MER estimate against QPSK (the report names no constellation; --points sets one): 23.0 dB\n");
    EXPECT_EQ(server.CallsNamed("IQScan2"), std::vector<std::string>{"IQScan2 1234 6"});
    std::string plot = ReadFile(svg);
    EXPECT_EQ(svgcheck::Problem(plot), "");
    // One circle for each of the six samples, even though the fifth and sixth fall on top of the
    // first and second.
    EXPECT_EQ(svgcheck::Count(plot, "<circle"), 6u);
    EXPECT_NE(plot.find(">IQ frequency in the tuner library's unit: 100 kHz steps on the simulated tuner</text>"),
              std::string::npos);
    EXPECT_NE(plot.find(">MER 23.0 dB against 4 ideal points (+)</text>"), std::string::npos);
    EXPECT_EQ(svgcheck::Count(plot, "<path d=\"M "), 4u);  // the ideal points
    std::remove(svg.c_str());

    ToolResult json = RunClient(server, {"iq", "99", "2", "--json", "--points", "16"});
    EXPECT_EQ(json.status, 0) << json.err;
    // The JSON output has one object per sample and then a separate one of type "mer", so the two
    // kinds are looked for on their own.
    EXPECT_EQ(svgcheck::Count(json.out, "\"type\":\"iq_sample\",\"frequency\":99,"), 2u) << json.out;
    EXPECT_NE(json.out.find("\"i\":110,\"q\":100}\n"), std::string::npos);
    EXPECT_NE(json.out.find("\"type\":\"mer\",\"constellation_points\":16,\"mer_db\":"), std::string::npos);
}

// Without --points the client first asks for a report and takes its modulation, here 256QAM; with
// --points it uses the number given and sends no extra request. The first case leaves the dB
// figure out of the comparison, the second expects the same 23.0 dB as the QPSK test above.
TEST(ClientIq, MeasuresAgainstTheConstellationThatTheReportNamesUnlessTold) {
    QuillonProcess server(WithScenario(FullScenario + "iqscan.samples = 110 100 -90 100 110 -100 -90 -100\n"));
    const struct {
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {{"iq", "1234", "4"}, "MER estimate against 256QAM (the report's modulation): "},
        {{"iq", "1234", "4", "--points", "4"}, "MER estimate against QPSK (--points 4): 23.0 dB\n"},
    };
    for (const auto& c : cases) {
        ToolResult iq = RunClient(server, c.args);
        EXPECT_EQ(iq.status, 0) << iq.err;
        EXPECT_NE(iq.out.find(c.line), std::string::npos) << iq.out;
    }
    EXPECT_EQ(server.CallsNamed("GetSignal").size(), 1u);  // --points asks no report
}

// The server sends nothing for a frequency it does not accept, so the client cannot tell this from
// a failed capture and its message has to name both. The short time-out keeps the test quick.
TEST(ClientIq, AFrequencyOutsideTheRangeTimesOut) {
    QuillonProcess server(WithScenario(SimpleDevice));
    ToolResult iq = RunClient(server, {"--timeout", "300", "iq", "0", "4"});
    EXPECT_EQ(iq.status, 1);
    EXPECT_EQ(iq.out, "");
    EXPECT_EQ(iq.err,
              "quillon-client: no IQ samples from 127.0.0.1 port 23 within 300 ms: the frequency 0 may lie outside "
              "the server's IQ range (see \"quillon-client range\"), or the capture failed\n");
}

TEST(ClientErrors, NoReplyRefusedAndResetEndWithAClearMessage) {
    QuillonProcess server(WithScenario(SimpleDevice));
    // The server serves one client at a time: a second one waits unanswered.
    Client holder = Client::Connect(server);
    ASSERT_TRUE(holder.Connected());
    // RunTool and not RunClient: RunClient waits for the server to listen afresh, which cannot
    // happen while the holder is connected.
    ToolResult waiting = RunTool(ClientCommand({"report", "--timeout", "300"}));
    EXPECT_EQ(waiting.status, 1);
    EXPECT_EQ(waiting.err,
              "quillon-client: no report from 127.0.0.1 port 23 within 300 ms (the server serves one client at a "
              "time: is another one connected?)\n");

    auto started = Clock::now();
    ToolResult refused = RunTool(ClientCommand({"--port", "24", "range"}));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "quillon-client: cannot connect to 127.0.0.1 port 24: Connection refused (error 111), on "
                           "each of 5 tries within 1.0 s: quillon is not running there, or still waits at its "
                           "\"Device number: \" prompt\n");
    // The five tries are spread over a second. A lower time would mean that the client gave up
    // before a server that is just starting had its chance.
    EXPECT_GE(Clock::now() - started, Millis(1000));

    // The ending .invalid is reserved and never resolves. The resolver's own reason follows the
    // colon and differs between systems, so only the start of the message is compared.
    ToolResult unknown = RunTool(ClientCommand({"--host", "no-such-host.invalid", "report"}));
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err.rfind("quillon-client: cannot look up the host name \"no-such-host.invalid\": ", 0), 0u)
        << unknown.err;
    EXPECT_EQ(unknown.err.find("route"), std::string::npos) << unknown.err;

    {
        StandIn resetting("", StandInMode::Reset);
        ASSERT_TRUE(resetting.Listening());
        ToolResult reset = RunAgainstStandIn({"report"});
        EXPECT_EQ(reset.status, 1);
        EXPECT_EQ(reset.err, "quillon-client: the connection to 127.0.0.1 port 2323 failed: Connection reset by peer "
                             "(error 104), on each of 5 tries within 1.0 s: each was reset before any answer (the "
                             "server resets a client that waits while it serves another)\n");
        EXPECT_EQ(resetting.Accepted(), 5);
    }
    StandIn strange("HELLO\r\n");
    ASSERT_TRUE(strange.Listening());
    ToolResult odd = RunAgainstStandIn({"report"});
    EXPECT_EQ(odd.status, 1);
    // The CR and LF of the reply are written out as escapes, so a strange reply cannot break the
    // message over several lines.
    EXPECT_EQ(odd.err, "quillon-client: unexpected reply \"HELLO\\r\\n\"\n");
}

TEST(ClientErrors, AClientCutOffBetweenTwoClientsTriesAgain) {
    // Each command of a client that arrives while another is served: the
    // server cuts it off as it goes back to listening, and the next try is served.
    QuillonProcess server(WithScenario(std::string(SimpleDevice) + "iqrange = 100 200\n"));
    // The order matters: the report comes before the tune, while the server's channel is still
    // 0.0. After the tune the same report would show 474.0.
    const struct {
        std::vector<std::string> args;
        const char* out;
    } cases[] = {
        {{"report", "--raw"}, "shortInfo;0.0;8000;3;4;0\n"},
        {{"tune", "474000", "8"}, "Tune sent: 474000 kHz, bandwidth 8 MHz (the server does not reply to it)\n"},
        {{"range"}, "IQ range: 100 to 200 (IQ frequency in the tuner library's unit: 100 kHz steps on the "
                    "simulated tuner; a capture frequency must lie strictly between them)\n"},
    };
    for (const auto& c : cases) {
        Client holder = Client::Connect(server);
        ASSERT_TRUE(holder.Connected());
        // Started without waiting for its end, since this client can finish only after the holder
        // below has closed.
        ToolProcess waiting(ClientCommand(c.args));
        Pause(Millis(300));  // in the backlog by now
        holder.Close();
        ToolResult result = waiting.Finish();
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.out);
        // The tries in between stay silent: a client that is served in the end says nothing of
        // having been cut off.
        EXPECT_EQ(result.err, "");
    }
    // A stand-in that resets the first try answers the second.
    StandIn once("shortInfo;474.0;8000;1;2;3\n", StandInMode::ResetOnce);
    ASSERT_TRUE(once.Listening());
    ToolResult report = RunAgainstStandIn({"report", "--raw"});
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(report.out, "shortInfo;474.0;8000;1;2;3\n");
    // The command is sent again in full on the new connection, as the server forgets a connection
    // that it has reset.
    EXPECT_EQ(once.Received(), "GetData\nGetData\n");
}

// A listener that takes no connection and whose queue is full: the kernel
// drops every further SYN, as a wrong or firewalled address does, so that a
// connect to it gets no answer at all.
class SilentAddress {
  public:
    static constexpr int Port = 2424;
    SilentAddress() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = LoopbackAddress(Port);
        // With a backlog of 0 Linux still keeps one finished connection in the queue, so a single
        // filler is enough to fill it.
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 0) != 0)
            return;
        filler_ = socket(AF_INET, SOCK_STREAM, 0);
        // The kernel completes this connection without an accept. Only when it has succeeded is
        // the queue full, so Ready() is the test's proof that the next connect will get no answer.
        ready_ = connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~SilentAddress() {
        // After a failed bind filler_ is still -1, and close() then only returns an error.
        close(filler_);
        close(listener_);
    }
    bool Ready() const { return ready_; }

  private:
    int listener_ = -1, filler_ = -1;
    bool ready_ = false;
};

TEST(ClientConnection, TheTimeOutBoundsAConnectThatGetsNoAnswer) {
    SilentAddress silent;
    ASSERT_TRUE(silent.Ready());
    const std::string port = std::to_string(SilentAddress::Port);
    // Only the beginning of the message, compared with rfind at position 0, because what the
    // client adds after it is not this test's concern.
    const std::string refusal =
        "quillon-client: cannot connect to 127.0.0.1 port " + port + " within 400 ms: Connection timed out (error 110)";
    // Without the bound each would wait for the kernel's own minutes, well past the patience here.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"report"}, {"tune", "490000", "8"}, {"sweep", "470000", "480000", "1000", "8"},
          {"range"}, {"iq", "1234", "4"}}) {
        std::vector<std::string> argv = ClientCommand({"--port", port, "--timeout", "400"});
        argv.insert(argv.end(), command.begin(), command.end());
        // The patience is far above the 400 ms time-out, so a slow machine does not fail the test,
        // while a client that waited for the kernel's limit still would.
        ToolResult result = RunTool(argv, Millis(30000));
        EXPECT_EQ(result.status, 1) << command[0];
        EXPECT_EQ(result.err.rfind(refusal, 0), 0u) << result.err;
    }
    // The meter waits as for a server not started yet, saying why.
    TerminalTool watch(ClientCommand({"--port", port, "--timeout", "400", "watch"}), 80, 24);
    EXPECT_TRUE(watch.WaitForOutput("\x1b[2KQuillon meter, 127.0.0.1 port " + port + ": no server yet, retrying"));
    EXPECT_TRUE(watch.WaitForOutput("\x1b[2Kcannot connect to 127.0.0.1 port " + port + " within 400 ms", 1,
                                    Millis(30000)));
    // The meter has never been connected at this point, and an interrupt must still count as a
    // normal end with status 0.
    watch.Signal(SIGINT);
    EXPECT_EQ(watch.Finish().status, 0);
}

// Descriptors are plain numbers, and the system hands out the lowest free one again. A connection
// that closed its number twice, or closed one it had passed on, could therefore shut another
// connection's socket; this test closes by call, by destructor and after a move, and then uses the
// one that must still work.
TEST(ClientConnection, ClosingOneConnectionLeavesTheOthersOpen) {
    QuillonProcess server(WithScenario(SimpleDevice));
    ASSERT_TRUE(WaitForFreshListener(server));
    StandIn other("", StandInMode::Answer);
    ASSERT_TRUE(other.Listening());
    std::string error, line;
    qc::Connection toServer, toOther;
    ASSERT_TRUE(toServer.Open("127.0.0.1", "23", 3000, error)) << error;
    ASSERT_TRUE(toOther.Open("127.0.0.1", std::to_string(StandIn::Port), 3000, error)) << error;
    ASSERT_TRUE(toOther.Send("GetData\n", error)) << error;
    toOther.Close();
    {
        qc::Connection gone;
        ASSERT_TRUE(gone.Open("127.0.0.1", std::to_string(StandIn::Port), 3000, error)) << error;
    }  // and one closed at its end
    // A moved connection takes its socket along; the one moved from holds none.
    qc::Connection moved = std::move(toServer);
    EXPECT_FALSE(toServer.IsOpen());
    // Closing the connection that was moved from must do nothing; if it still knew the old number,
    // the send below would fail.
    toServer.Close();
    ASSERT_TRUE(moved.Send(qc::GetDataCommand, error)) << error;
    ASSERT_EQ(qc::ReadResult::Line, moved.ReadReply({"\n"}, 3000, line)) << moved.ReadFailure(qc::ReadResult::Failed, 0, "");
    EXPECT_EQ("shortInfo;0.0;8000;3;4;0\n", line);
    EXPECT_EQ(other.Received(), "GetData\n");
}

// The characters of a line as a terminal shows them: UTF-8 counted once.
std::size_t Shown(const std::string& line) {
    std::size_t characters = 0;
    for (char c : line)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
    return characters;
}

TEST(ClientWatch, RedrawsInPlaceWithinTheTerminalsWidth) {
    QuillonProcess server(WithScenario(FullScenario));
    // The bars grow with the terminal, up to 60 cells.
    for (const auto& [columns, widest] : {std::pair<int, std::size_t>{80, 79}, {132, 109}}) {
        ASSERT_TRUE(WaitForFreshListener(server));
        TerminalTool watch(ClientCommand({"watch", "--count", "3", "--interval", "20"}), columns, 24);
        ASSERT_TRUE(watch.Started());
        ToolResult result = watch.Finish();
        EXPECT_EQ(result.status, 0) << result.out;
        const std::string& out = result.out;
        EXPECT_EQ(out.rfind("\x1b[?25l\x1b[2KQuillon meter, 127.0.0.1 port 23, reading 1 every 20 ms", 0), 0u) << out;
        // The cursor, hidden by the first bytes of the output, has to be shown again at the end,
        // or the user's shell would be left without one.
        const std::string end = "\x1b[?25hMeter stopped after 3 readings.\n";
        ASSERT_GE(out.size(), end.size());
        EXPECT_EQ(out.substr(out.size() - end.size()), end);
        // Each picture goes back over every line of the one before, and
        // no line reaches the last column (where a terminal may wrap).
        const std::size_t firstPicture = out.find("\x1b[J");
        // Each line of a picture starts with the sequence that clears it, and the picture ends
        // with the one that clears the rest of the screen. Counting the former up to the first of
        // the latter gives the height without fixing it in the test.
        const std::size_t lines = svgcheck::Count(out.substr(0, firstPicture), "\x1b[2K");
        // Three readings need two moves back up, each by the full height; a smaller move would
        // leave an old line above the picture.
        EXPECT_EQ(svgcheck::Count(out, "\x1b[" + std::to_string(lines) + "F"), 2u) << columns;
        EXPECT_EQ(svgcheck::Count(out, "\x1b[2K"), 3 * lines);
        std::size_t longest = 0;
        for (std::size_t at = out.find("\x1b[2K"); at != std::string::npos; at = out.find("\x1b[2K", at + 1)) {
            // The clearing sequence is 4 bytes long, so the text runs from at + 4 to the line end,
            // which is "end - at - 4" characters.
            std::string line = out.substr(at + 4, out.find('\n', at) - at - 4);
            longest = std::max(longest, Shown(line));
        }
        EXPECT_EQ(longest, widest) << columns;
        EXPECT_NE(out.find("\x1b[2KLevel (dBµV)        48.8 ["), std::string::npos);
        EXPECT_NE(out.find("\x1b[2KBars from 0 to 100: level in dBµV, quality in %"), std::string::npos);
        EXPECT_NE(out.find("SNR (dB)          31.25"), std::string::npos);
        EXPECT_NE(out.find("reading 3 every 20 ms"), std::string::npos);
    }
    // Two terminal widths with three readings each, and one tuner call per reading.
    EXPECT_EQ(server.CallsNamed("GetSignal").size(), 6u);
}

TEST(ClientWatch, WritesOnePlainLinePerReadingIntoAPipe) {
    QuillonProcess server(WithScenario(FullScenario));
    ToolResult watch = RunClient(server, {"watch", "--count", "3", "--interval", "20"});
    EXPECT_EQ(watch.status, 0) << watch.err;
    EXPECT_EQ(watch.out.find('\x1b'), std::string::npos) << watch.out;
    EXPECT_EQ(watch.err, "Meter stopped after 3 readings.\n");
    std::istringstream lines(watch.out);
    std::string line;
    for (int reading = 1; reading <= 3; ++reading) {
        ASSERT_TRUE(std::getline(lines, line)) << reading;
        // Guards the two accesses below. The date takes 10 characters, so the T has index 10; the
        // time with its milliseconds ends before index 23, where the Z stands and the fixed part
        // begins.
        ASSERT_GT(line.size(), 24u);  // the time, then the fields
        EXPECT_EQ(line[10], 'T');
        EXPECT_EQ(line.substr(23),
                  "Z reading=" + std::to_string(reading) +
                      " lock=Y frequency_khz=475 symbol_rate_kbd=6875 delivery_system=DVB-T2 modulation=256QAM "
                      "code_rate=1/3 guard_interval=19/128 snr_db=31.25 ber=1.23e-06 mer_db=12.5 "
                      "level_dbuv=48.8 strength_percent=87 quality_percent=-3 transport_errors=0 errors_per_second=0.0");
    }
    // Nothing may follow the third reading: the closing message belongs on standard error.
    EXPECT_FALSE(std::getline(lines, line));
}

TEST(ClientWatch, CtrlCAndSigtermEndItCleanly) {
    QuillonProcess server(WithScenario(SimpleDevice));
    for (int signal : {SIGINT, SIGTERM}) {
        ASSERT_TRUE(WaitForFreshListener(server));
        TerminalTool watch(ClientCommand({"watch", "--interval", "50"}), 80, 24);
        // The space after the number keeps "reading 2" from matching a reading 20, and the second
        // reading shows that the meter is already in its loop when the signal comes.
        ASSERT_TRUE(watch.WaitForOutput("reading 2 ")) << signal;
        watch.Signal(signal);
        ToolResult result = watch.Finish();
        EXPECT_EQ(result.status, 0) << signal;
        EXPECT_NE(result.out.find("\x1b[?25hMeter stopped after "), std::string::npos) << signal;
        EXPECT_EQ(result.out.back(), '\n');
        EXPECT_TRUE(server.WaitForConsole("\nConnection closed\n"));
    }
}

TEST(ClientWatch, OutlivesAServerRestartOnATerminal) {
    // Held by pointer so that the test can replace the server while the client keeps running.
    auto server = std::make_unique<QuillonProcess>(WithScenario(SimpleDevice));
    ASSERT_TRUE(WaitForFreshListener(*server));
    TerminalTool watch(ClientCommand({"watch", "--interval", "50"}), 80, 24);
    ASSERT_TRUE(watch.WaitForOutput("reading 1 "));
    server->Kill(SIGKILL);
    // The harness reports an end by signal as -1001 less the signal's number. Waiting for it here
    // also makes sure that the old process has let go of its port before a new one starts.
    EXPECT_EQ(server->WaitExit(), -1001 - SIGKILL);
    // The picture stays, its first line saying why; the time since the last
    // reading grows while the pause between tries does.
    ASSERT_TRUE(watch.WaitForOutput("\x1b[2KQuillon meter, 127.0.0.1 port 23: server gone, retrying (last reading "));
    EXPECT_TRUE(watch.WaitForOutput("\x1b[2Kthe server at 127.0.0.1 port 23 closed the connection\n"));
    // The reason, wrapped to the terminal's width.
    EXPECT_TRUE(watch.WaitForOutput("\x1b[2Kcannot connect to 127.0.0.1 port 23: Connection refused (error 111), on each of\n"
                                    "\x1b[2K5 tries within 1.0 s: quillon is not running there, or still waits at its\n"
                                    "\x1b[2K\"Device number: \" prompt\n"));
    // No bar and no lock as if current: the last figures say they are past.
    EXPECT_TRUE(watch.WaitForOutput("\x1b[2KNo current figures; the last reading had Strength (%) 3, Quality (%) 4.\n"));
    server = std::make_unique<QuillonProcess>(WithScenario(SimpleDevice));
    ASSERT_TRUE(watch.WaitForOutput("\x1b[2KQuillon meter, 127.0.0.1 port 23, reading ", 2, Millis(15000)));
    watch.Signal(SIGINT);
    ToolResult result = watch.Finish();
    EXPECT_EQ(result.status, 0) << result.out;
    const std::string end = "\x1b[?25hMeter stopped after ";
    EXPECT_NE(result.out.rfind(end), std::string::npos);
    // The last positions are compared because the "server gone" picture is drawn many times: the
    // end message must come after the last of them.
    EXPECT_GT(result.out.rfind(end), result.out.rfind("server gone"));
    EXPECT_TRUE(server->WaitForConsole("\nConnection closed\n"));
}

TEST(ClientWatch, WaitsForAServerThatIsNotStartedYet) {
    TerminalTool watch(ClientCommand({"watch", "--interval", "50"}), 80, 24);
    ASSERT_TRUE(watch.WaitForOutput("\x1b[2KQuillon meter, 127.0.0.1 port 23: no server yet, retrying (for "));
    // The time it has waited is drawn again while it waits (at whatever times a loaded machine
    // lets it draw).
    ASSERT_TRUE(watch.WaitForOutput("\x1b[2KQuillon meter, 127.0.0.1 port 23: no server yet, retrying (for ", 2,
                                    Millis(15000)));
    EXPECT_TRUE(watch.WaitForOutput("\x1b[2Kcannot connect to 127.0.0.1 port 23: Connection refused (error 111)"));
    QuillonProcess server(WithScenario(SimpleDevice));
    // The number counts readings and not tries, so the first answer is reading 1 however long the
    // client waited before.
    ASSERT_TRUE(watch.WaitForOutput("\x1b[2KQuillon meter, 127.0.0.1 port 23, reading 1 ", 1, Millis(15000)));
    watch.Signal(SIGINT);
    ToolResult result = watch.Finish();
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_NE(result.out.find("\x1b[?25hMeter stopped after "), std::string::npos);
}

TEST(ClientWatch, OutlivesAServerRestartInAPipe) {
    auto server = std::make_unique<QuillonProcess>(WithScenario(SimpleDevice));
    ASSERT_TRUE(WaitForFreshListener(*server));
    ToolProcess watch(ClientCommand({"watch", "--interval", "50", "--count", "4"}));
    ASSERT_TRUE(watch.WaitForOutput(" reading=2 "));
    server->Kill(SIGKILL);
    EXPECT_EQ(server->WaitExit(), -1001 - SIGKILL);
    // Longer than the 1.0 s that a connect spends on its tries, so the client meets a missing
    // server and not just a short gap.
    Pause(Millis(1500));
    server = std::make_unique<QuillonProcess>(WithScenario(SimpleDevice));
    ToolResult result = watch.Finish(Millis(20000));
    EXPECT_EQ(result.status, 0) << result.err;
    // The count of 4 runs on across the restart, and the news of the lost server stays off
    // standard output, so a program that reads the pipe sees readings alone.
    EXPECT_EQ(svgcheck::Count(result.out, "\n"), 4u) << result.out;
    EXPECT_NE(result.out.find(" reading=4 "), std::string::npos) << result.out;
    EXPECT_EQ(result.err.rfind("quillon-client: server gone, retrying (last reading ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(" s ago): the server at 127.0.0.1 port 23 closed the connection\n"), std::string::npos)
        << result.err;
    const std::string end = "\nMeter stopped after 4 readings.\n";
    ASSERT_GE(result.err.size(), end.size());
    EXPECT_EQ(result.err.substr(result.err.size() - end.size()), end);
}

// Rows and progress share the terminal, so the output is cut at each clearing sequence. Every
// piece then holds one row, its line end and the progress written after it, and what remains
// behind the last cut is the summary.
TEST(ClientSweep, ShowsProgressOnItsOwnLineOnATerminal) {
    QuillonProcess server(WithScenario(SimpleDevice));
    ASSERT_TRUE(WaitForFreshListener(server));
    TerminalTool sweep(ClientCommand({"sweep", "470000", "490000", "500", "8"}), 80, 24);
    ToolResult result = sweep.Finish();
    EXPECT_EQ(result.status, 0) << result.out;
    // Each row, then the progress after it; the progress is cleared before
    // the next row and at the end.
    std::vector<std::string> pieces;
    const std::string clear = "\r\x1b[K";
    std::size_t start = 0;
    for (std::size_t at = result.out.find(clear); at != std::string::npos; at = result.out.find(clear, start)) {
        pieces.push_back(result.out.substr(start, at - start));
        start = at + clear.size();
    }
    ASSERT_EQ(pieces.size(), 41u) << result.out;
    for (long done = 1; done <= 41; ++done) {
        const std::string& piece = pieces[static_cast<std::size_t>(done - 1)];
        std::size_t rowEnd = piece.find('\n');
        ASSERT_NE(rowEnd, std::string::npos) << piece;
        // The percentage is a whole-number division: 1 of 41 gives 100 / 41 = 2%, and 41 of 41
        // gives 100%.
        EXPECT_EQ(piece.substr(rowEnd + 1),
                  "sweep: " + std::to_string(done) + " of 41 points (" + std::to_string(done * 100 / 41) + "%)");
        char frequency[32];
        std::snprintf(frequency, sizeof frequency, "%8.1f MHz  ", 470.0 + (done - 1) * 0.5);
        // The format makes 8 characters for the number, 4 for " MHz" and 2 spaces, 14 in all, such
        // as "   470.0 MHz  ".
        EXPECT_EQ(piece.substr(0, 14), frequency) << piece;
        // " dBµV" shows as 5 characters but takes 6 bytes, as µ has two, hence the 6.
        EXPECT_EQ(piece.substr(0, rowEnd).substr(rowEnd - 6), " dBµV") << piece;
    }
    EXPECT_EQ(result.out.substr(start).rfind("41 points, highest level ", 0), 0u) << result.out.substr(start);
}

TEST(ClientSweep, TheFirstCtrlCWarnsAndReadsOnTheSecondLeaves) {
    QuillonProcess server(WithScenario(SimpleDevice));
    ASSERT_TRUE(WaitForFreshListener(server));
    {
        // 20,001 points: more than half a second on an idle machine, time enough for the signal
        // to come in the middle of the sweep; seconds under the sanitizers on loaded cores.
        ToolProcess sweep(ClientCommand({"--force", "sweep", "0", "20000", "1", "8"}));
        // Waits for the first row, so that the signal reaches a client that is inside the sweep;
        // an earlier one would test the start of the program instead.
        ASSERT_TRUE(sweep.WaitForOutput(" MHz "));
        sweep.Signal(SIGINT);
        ToolResult result = sweep.Finish(Millis(60000));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err.rfind("quillon-client: leaving a sweep ends the server (it cannot stop a sweep, and its "
                                   "next send to a closed connection fails); reading the sweep to its end: press "
                                   "Ctrl-C again to leave anyway\n20001 points, highest level ",
                                   0),
                  0u)
            << result.err;
        EXPECT_EQ(svgcheck::Count(result.out, "\n"), 20001u);
    }
    // The proof that the first Ctrl-C did no harm: the same server still serves another client
    // after the sweep.
    ToolResult report = RunClient(server, {"report"});
    EXPECT_EQ(report.status, 0) << report.err;

    ASSERT_TRUE(WaitForFreshListener(server));
    // 50,001 points: a second and a half on an idle machine, for two signals 100 ms apart.
    ToolProcess sweep(ClientCommand({"--force", "sweep", "0", "50000", "1", "8"}));
    ASSERT_TRUE(sweep.WaitForOutput(" MHz "));
    sweep.Signal(SIGINT);
    // Two equal signals that are pending at the same time merge into one, so the second has to
    // wait until the client has taken the first.
    Pause(Millis(100));
    sweep.Signal(SIGINT);
    ToolResult result = sweep.Finish(Millis(60000));
    EXPECT_EQ(result.status, 1);
    const std::size_t rows = svgcheck::Count(result.out, "\n");
    EXPECT_LT(rows, 50001u);
    // The number in the message has to match the rows really printed, so it is built from the
    // count of lines and not fixed.
    EXPECT_NE(result.err.find("quillon-client: left the sweep after " + std::to_string(rows) +
                              " of 50001 points: the server ends as soon as one of its sends to the closed "
                              "connection fails\n"),
              std::string::npos)
        << result.err;
    // As the warning said (once the server has measured its last point: seconds under the
    // sanitizers).
    EXPECT_TRUE(server.WaitForConsole("\nsend failed: ", Millis(30000)));
}

TEST(ClientSweep, AReaderThatGoesAwayDoesNotEndTheServer) {
    QuillonProcess server(WithScenario(std::string(SimpleDevice) + "iqscan.samples = 1200 -800 -1150 790\n"));
    // `head` leaves after the first line of a sweep; the scan is read to its end all the same. The
    // sweep's 7,841 lines are more than the pipe holds, so the client still writes after `head`
    // has gone. A capture's few lines fit the pipe before `head` could leave, so there the reader
    // has gone before the client starts.
    const struct {
        const char* command;
        const char* reader;
        std::size_t linesRead;
    } cases[] = {
        {" sweep 470000 862000 50 8", " | head -1; exit ${PIPESTATUS[0]}", 1},
        {" iq 1234 99", "", 0},
    };
    for (const auto& c : cases) {
        const std::string command = c.command;
        ASSERT_TRUE(WaitForFreshListener(server));
        const std::string client = "'" + ProgramUnderTest(QUILLON_CLIENT_BINARY) + "'" + command;
        // A pipeline's status is that of its last command, so PIPESTATUS[0] passes on the client's
        // and not head's. In the other case standard output leads to a process that does nothing
        // and ends, and "wait $!" holds the client back until that reader is gone.
        ToolResult piped = RunTool({"bash", "-c",
                                    *c.reader ? client + c.reader
                                              : "exec > >(:); wait $!; " + client},
                                   Millis(30000));
        // Status 1 means that the client noticed the closed output and ended by itself; death by
        // SIGPIPE would show in bash as 141.
        EXPECT_EQ(piped.status, 1) << command;
        EXPECT_EQ(svgcheck::Count(piped.out, "\n"), c.linesRead) << command;
        EXPECT_EQ(piped.err, "quillon-client: standard output was closed during the scan; it was read to its end all "
                             "the same\n")
            << command;
        // The server has to be done with this client before Running() says anything, as it would
        // still be running in the middle of a scan too.
        ASSERT_TRUE(server.WaitForConsole("\nConnection closed\n")) << command;
        EXPECT_TRUE(server.Running()) << command;
    }
    ToolResult report = RunClient(server, {"report"});
    EXPECT_EQ(report.status, 0) << report.err;
}

// A missing range alone does not tell why. The client therefore asks for a report afterwards: an
// answer points to the tuner library, while silence points to a server that is busy or has
// stopped. The two halves of the test bring about one each.
TEST(ClientRange, SaysWhatItSawWhenNoRangeComes) {
    QuillonProcess server(WithScenario(std::string(SimpleDevice) + "iqrange.result = 0\n"));
    ToolResult failed = RunClient(server, {"--timeout", "300", "range"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "quillon-client: no IQ range from 127.0.0.1 port 23 within 300 ms, yet it answers reports: "
                          "its tuner library could not give the range (the server's console shows \"error\")\n");
    EXPECT_TRUE(server.WaitForConsole("error"));

    Client holder = Client::Connect(server);
    ASSERT_TRUE(holder.Connected());
    // RunTool again, since the holder keeps the server from listening afresh. The client's
    // follow-up report also goes unanswered, which turns the message into its second form.
    ToolResult held = RunTool(ClientCommand({"--timeout", "300", "range"}));
    EXPECT_EQ(held.status, 1);
    EXPECT_EQ(held.err, "quillon-client: no IQ range from 127.0.0.1 port 23 within 300 ms, nor a report after it: the "
                        "server serves one client at a time (is another one connected?), or it has stopped\n");
}
