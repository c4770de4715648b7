// Runs the shell examples of the README and the troubleshooting guide as a
// reader would paste them, against the real quillon with the simulated
// tuner: the sessions by hand (bash and Python) and the measuring client's
// commands. Their output is the client's to choose, so the checks are what
// a reader would notice: a failure, a missing reply, a shell prompt stuck
// to the last reply, a tune that missed every multiplex.
#include <cstdio>
#include <regex>
#include <sstream>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Harness.h"

#if !defined(QUILLON_SOURCE_DIR) || !defined(QUILLON_CLIENT_BINARY)
#error "QUILLON_SOURCE_DIR and QUILLON_CLIENT_BINARY must name the source tree and the client"
#endif

using namespace e2e;

namespace {

const Millis LongCommand{60000};

// The ```sh blocks of the section that starts with this heading line.
std::vector<std::string> ShellBlocks(const std::string& document, const std::string& heading) {
    std::vector<std::string> blocks;
    std::istringstream lines(ReadFile(std::string(QUILLON_SOURCE_DIR) + "/" + document));
    bool inSection = false, inBlock = false;
    for (std::string line; std::getline(lines, line);) {
        if (inBlock) {
            if (line == "```") inBlock = false;
            else blocks.back() += line + "\n";
        } else if (line.rfind("## ", 0) == 0) {
            inSection = line == heading;
        } else if (inSection && line == "```sh") {
            inBlock = true;
            blocks.emplace_back();
        }
    }
    return blocks;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

bool IsReplyLine(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (const char* keyword : {"SignalInfo;", "shortInfo;", "RFScan2Result;", "IQScan2Range;", "IQScan;"})
        if (line.rfind(keyword, 0) == 0) return true;
    return line == "RFScan2Done";
}

std::string TempFolder() {
    char path[] = "/tmp/quillon-readme-XXXXXX";
    return mkdtemp(path) != nullptr ? path : "";
}

bool NonEmptyFile(const std::string& path) {
    struct stat about;
    return stat(path.c_str(), &about) == 0 && about.st_size > 0;
}

struct Section {
    const char* document;
    const char* heading;
};

}  // namespace

// Each block talks to the server over one connection: every command gets
// its reply (or, for Tune, the pause before the next), the output ends with
// a line break, and a Tune in it lands on a multiplex.
TEST(ReadmeExamples, SessionsByHandGetEveryReply) {
    const Section sections[] = {{"README.md", "## Talking to the server by hand"},
                                {"docs/troubleshooting.md", "## Telnet gets no answer"}};
    bool python = RunTool({"bash", "-c", "command -v python3"}).status == 0;
    for (const Section& section : sections) {
        std::vector<std::string> blocks = ShellBlocks(section.document, section.heading);
        EXPECT_GE(blocks.size(), 2u) << section.document << ": no shell examples under " << section.heading;
        for (const std::string& block : blocks) {
            SCOPED_TRACE(std::string(section.document) + ":\n" + block);
            if (block.find("python3") != std::string::npos && !python) {
                std::printf("SKIPPING a Python example: python3 is not installed.\n");
                continue;
            }
            QuillonProcess server(ServerOptions{});
            ASSERT_TRUE(WaitForFreshListener(server)) << server.Console();
            ToolResult run = RunTool({"bash", "-c", block}, LongCommand);
            EXPECT_EQ(run.status, 0) << run.err;
            ASSERT_FALSE(run.out.empty()) << "no reply at all\n" << run.err;
            EXPECT_EQ(run.out.back(), '\n') << "the shell prompt would follow the last reply on its line";
            for (const std::string& line : Lines(run.out)) EXPECT_TRUE(IsReplyLine(line)) << "not a reply: " << line;
            if (block.find("Tune;") == std::string::npos) continue;
            Client client = Client::Connect(server);
            ASSERT_TRUE(client.Connected()) << server.Console();
            std::vector<std::string> report = Fields(AskReport(client, "\r\n"));
            ASSERT_GE(report.size(), 3u);
            EXPECT_EQ(report[1], "Y") << "the Tune of the example missed every multiplex, or arrived with the "
                                         "next command (tuned to "
                                      << report[2] << " kHz)";
        }
    }
}

// The client's commands one after another, as typed at a prompt (the live
// meter left out: it runs until Ctrl-C). Each one succeeds, writes the
// files it names, and a capture measures a real constellation: against
// noise or the wrong modulation the MER estimate stays below 10 dB.
TEST(ReadmeExamples, ClientCommandsWorkAsWritten) {
    const Section sections[] = {{"README.md", "## A first walk-through"}, {"README.md", "## Measuring client"}};
    const std::regex mer("MER[^\\n]*?([0-9]+(\\.[0-9]+)?) dB");
    for (const Section& section : sections) {
        std::vector<std::string> blocks = ShellBlocks(section.document, section.heading);
        ASSERT_FALSE(blocks.empty()) << section.document << ": no shell examples under " << section.heading;
        QuillonProcess server(ServerOptions{});
        std::string folder = TempFolder();
        ASSERT_FALSE(folder.empty());
        int captures = 0;
        for (std::string line : Lines(blocks.front())) {
            line = line.substr(0, line.find('#'));
            const std::string client = "./build/default/quillon-client";
            std::size_t at = line.find(client);
            if (at == std::string::npos || line.find(client + " watch") != std::string::npos) continue;
            line.replace(at, client.size(), ProgramUnderTest(QUILLON_CLIENT_BINARY));
            SCOPED_TRACE(std::string(section.heading) + ": " + line);
            ASSERT_TRUE(WaitForFreshListener(server)) << server.Console();
            ToolResult run = RunTool({"bash", "-c", "cd '" + folder + "' && " + line}, LongCommand);
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            std::smatch words;
            for (std::string rest = line; std::regex_search(rest, words, std::regex("--(svg|csv) (\\S+)"));
                 rest = words.suffix())
                EXPECT_TRUE(NonEmptyFile(folder + "/" + words[2].str())) << words[2] << " not written";
            if (line.find(" iq ") == std::string::npos) continue;
            ++captures;
            std::smatch figure;
            ASSERT_TRUE(std::regex_search(run.out, figure, mer)) << "no MER figure in\n" << run.out;
            EXPECT_GE(std::stod(figure[1].str()), 10.0) << "a capture of noise, or of another modulation";
        }
        EXPECT_GT(captures, 0) << "no iq example under " << section.heading;
        RunTool({"rm", "-rf", folder});
    }
}
