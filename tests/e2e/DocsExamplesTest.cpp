// Runs every worked example of docs/protocol.md against the real quillon
// with the simulated tuner, so that the protocol reference cannot drift
// from what the server sends.
//
// The reference holds two kinds of fenced blocks:
//
//   ```scenario NAME          the scenario file of the simulated tuner
//   ```example NAME SCENARIO  one client connection, one step a line:
//     start: quillon ARGS     (optional, before the first step) the command line
//     send: "BYTES"           one write; the next step waits until the server
//                             has read it, so every send is a receive of its own
//     receive: "BYTES"        the next bytes on the connection, exactly
//     receive: nothing        the command just sent gets no reply bytes
//
// Strings are written like C strings: \n \r \t \0 \\ \" \xHH. Lines that
// begin with "#" are comments. The device prompt is answered with 0.
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "Harness.h"

#ifndef QUILLON_PROTOCOL_DOC
#error "QUILLON_PROTOCOL_DOC must name docs/protocol.md"
#endif

using namespace e2e;

namespace {

// For NoReply the bytes stay empty. The line is the one in the reference, for failure messages.
struct Step {
    enum Kind { Send, Receive, NoReply } kind;
    std::string bytes;
    int line;
};

// The scenario is a key into Reference::scenarios, not the text itself, and args leaves out the
// leading word "quillon".
struct Example {
    std::string name;
    std::string scenario;
    std::vector<std::string> args;
    std::vector<Step> steps;
    int line;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Example.
// It makes messages show the name instead of a dump of the object.
void PrintTo(const Example& example, std::ostream* out) { *out << example.name; }

// Errors are collected rather than ending the parse, so one run can report several of them.
struct Reference {
    std::map<std::string, std::string> scenarios;
    std::vector<Example> examples;
    std::vector<std::string> errors;
};

// Stripping \r as well lets a reference with CRLF line ends parse the same way.
std::string Trim(const std::string& text) {
    std::size_t first = text.find_first_not_of(" \t\r");
    // A blank text must leave here, since substr would throw on a start of npos.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::vector<std::string> Words(const std::string& text) {
    std::istringstream stream(text);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a whole C-like quoted string; false when the text is anything else.
bool Unquote(const std::string& text, std::string& bytes) {
    // The length test refuses a lone quote, which would otherwise serve as both the opening and
    // the closing one.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
    bytes.clear();
    // The bound stops before the closing quote. On a refusal, bytes keeps whatever was decoded up
    // to then.
    for (std::size_t at = 1; at + 1 < text.size(); ++at) {
        char c = text[at];
        // A bare quote inside means more than one string, as in "a" "b".
        if (c == '"') return false;
        if (c != '\\') {
            bytes += c;
            continue;
        }
        // After the step forward, this is true when the backslash stands right before the closing
        // quote, so there is no character left to escape.
        if (++at + 1 >= text.size()) return false;
        switch (text[at]) {
            case 'n': bytes += '\n'; break;
            case 'r': bytes += '\r'; break;
            case 't': bytes += '\t'; break;
            // Always a single zero byte, unlike C's octal escapes: \012 is a zero followed by the
            // characters 1 and 2.
            case '0': bytes += '\0'; break;
            case '\\': bytes += '\\'; break;
            case '"': bytes += '"'; break;
            case 'x': {
                // Both digits must lie before the closing quote. For "\x4" the text has 5
                // characters and at is 2, so 2 + 3 >= 5 refuses it.
                if (at + 3 >= text.size()) return false;
                int high = HexDigit(text[at + 1]), low = HexDigit(text[at + 2]);
                if (high < 0 || low < 0) return false;
                // Exactly two digits are taken, where C would go on: \x41B is 4 * 16 + 1 = 65, the
                // letter A, and then a plain B.
                bytes += static_cast<char>(high * 16 + low);
                at += 2;
                break;
            }
            default: return false;
        }
    }
    return true;
}

// The bytes as the reference writes them, for readable failure messages.
std::string Quote(const std::string& bytes) {
    std::string text = "\"";
    // The bytes must be unsigned here: with a signed char, those from 0x80 up would be negative
    // and would index outside the hex digits below. 0xe9 becomes \xe9.
    for (unsigned char c : bytes) {
        if (c == '\n') text += "\\n";
        else if (c == '\r') text += "\\r";
        else if (c == '\t') text += "\\t";
        else if (c == '\0') text += "\\0";
        else if (c == '\\' || c == '"') text += std::string("\\") + static_cast<char>(c);
        else if (c < 0x20 || c >= 0x7f) {
            const char* hex = "0123456789abcdef";
            text += std::string("\\x") + hex[c >> 4] + hex[c & 15];
        } else text += static_cast<char>(c);
    }
    return text + "\"";
}

// The underscore is left out on purpose of uniqueness: test names turn - into _, so two different
// valid names can never become the same test name.
bool ValidName(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// One line inside an example block. Returns an error text, or "" when fine.
std::string ReadStep(const std::string& line, int number, Example& example) {
    // Only the first colon splits the line, so colons within the bytes are kept.
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) return "expected \"send:\", \"receive:\" or \"start:\"";
    std::string key = line.substr(0, colon);
    std::string value = Trim(line.substr(colon + 1));
    if (key == "start") {
        // Arguments are split at white space alone; quotes have no meaning here.
        std::vector<std::string> words = Words(value);
        if (!example.steps.empty() || words.empty() || words[0] != "quillon")
            return "\"start: quillon ...\" must come before the first step";
        example.args.assign(words.begin() + 1, words.end());
        return "";
    }
    Step step{Step::Send, "", number};
    if (key == "receive") {
        step.kind = Step::Receive;
        if (value == "nothing") {
            // The send must be the step directly before, because the claim is about the reply to
            // that command.
            if (example.steps.empty() || example.steps.back().kind != Step::Send)
                return "\"receive: nothing\" must follow a send";
            step.kind = Step::NoReply;
        }
    } else if (key != "send") {
        return "unknown step \"" + key + "\"";
    }
    if (step.kind != Step::NoReply && !Unquote(value, step.bytes)) return "not a quoted string: " + value;
    // An empty receive would pass whatever the server did, and an empty send would give it nothing
    // to read.
    if (step.kind != Step::NoReply && step.bytes.empty()) return "empty string";
    // Reached only when the checks above have passed, so a refused line leaves the example's steps
    // unchanged.
    example.steps.push_back(step);
    return "";
}

// Reads line by line, with the kind of the current block as its state. Problems go into the errors
// of the result, and reading goes on after them.
Reference ParseReference(const std::string& text) {
    Reference reference;
    enum { Outside, OtherBlock, ScenarioBlock, ExampleBlock } where = Outside;
    std::string scenarioName;
    Example example;
    std::istringstream lines(text);
    int number = 0;
    // Captures by reference, so each message carries the number of the line being read when it is
    // called.
    auto fail = [&](const std::string& why) {
        reference.errors.push_back("protocol.md:" + std::to_string(number) + ": " + why);
    };
    for (std::string raw; std::getline(lines, raw);) {
        ++number;
        std::string line = Trim(raw);
        if (where == Outside) {
            // Outside a block only an opening fence matters. Searching from position 0 alone makes
            // rfind a test for a prefix.
            if (line.rfind("```", 0) != 0) continue;
            std::vector<std::string> info = Words(line.substr(3));
            std::string kind = info.empty() ? "" : info[0];
            if (kind == "scenario" && info.size() == 2 && ValidName(info[1])) {
                where = ScenarioBlock;
                scenarioName = info[1];
                if (reference.scenarios.count(scenarioName)) fail("scenario " + scenarioName + " defined twice");
                // A second definition replaces the text of the first, with the error already
                // noted.
                reference.scenarios[scenarioName] = "";
            } else if (kind == "example" && info.size() == 3 && ValidName(info[1])) {
                where = ExampleBlock;
                // Starts from a fresh object, so no steps or arguments carry over from the example
                // before.
                example = Example{info[1], info[2], {}, {}, number};
            } else if (kind == "scenario" || kind == "example") {
                // The rest of a block with a bad heading is skipped as an OtherBlock. Its lines
                // then cause no further errors, and its closing fence is still matched to it.
                fail("expected \"```scenario NAME\" or \"```example NAME SCENARIO\" (names of a-z, 0-9 and -)");
                where = OtherBlock;
            } else {
                where = OtherBlock;
            }
            continue;
        }
        // Only a bare fence closes a block. In any other kind of block, lines with more text after
        // the fence count as content.
        if (line == "```") {
            if (where == ExampleBlock) {
                if (example.steps.empty() || example.steps.front().kind != Step::Send)
                    fail("example " + example.name + " must begin with a send");
                // Stored even after a complaint, so that the checks after the loop see its name
                // and scenario too.
                reference.examples.push_back(example);
            }
            where = Outside;
            continue;
        }
        // Takes the untrimmed line, so the simulated tuner gets the scenario as written, with its
        // blank lines and comments.
        if (where == ScenarioBlock) reference.scenarios[scenarioName] += raw + "\n";
        if (where != ExampleBlock || line.empty() || line[0] == '#') continue;
        std::string error = ReadStep(line, number, example);
        if (!error.empty()) fail(error);
    }
    // An example that is still open here was never stored, so without this error it would vanish
    // unnoticed.
    if (where != Outside) fail("the last fenced block is not closed");
    std::map<std::string, int> seen;
    // Checked after the whole text is read, so an example may stand before the scenario it names.
    for (const Example& each : reference.examples) {
        if (!reference.scenarios.count(each.scenario))
            reference.errors.push_back("example " + each.name + ": no scenario named " + each.scenario);
        if (++seen[each.name] > 1) reference.errors.push_back("example " + each.name + " appears twice");
    }
    return reference;
}

const Reference& TheReference() {
    // Parsed once, on first use, and kept until the program ends. References and iterators into it
    // therefore stay valid in each test.
    static const Reference reference = [] {
        std::ifstream file(QUILLON_PROTOCOL_DOC);
        std::stringstream text;
        text << file.rdbuf();
        Reference parsed = ParseReference(text.str());
        // An unreadable file gives an empty text, which parses without complaint. This error is
        // what makes the parse test name the cause.
        if (!file) parsed.errors.push_back(std::string("cannot read ") + QUILLON_PROTOCOL_DOC);
        return parsed;
    }();
    return reference;
}

// Examples with a name that appears twice are left out here; the parse test
// reports them.
std::vector<Example> RunnableExamples() {
    std::vector<Example> runnable;
    std::map<std::string, int> seen;
    // Keeps the first example of each name, since GoogleTest needs the names of a suite's tests to
    // differ.
    for (const Example& example : TheReference().examples)
        if (++seen[example.name] == 1) runnable.push_back(example);
    return runnable;
}

}  // namespace

TEST(DocsReference, ParsesAndShowsEveryCommand) {
    const Reference& reference = TheReference();
    // ADD_FAILURE does not end the test, so all the errors are listed in one run.
    for (const std::string& error : reference.errors) ADD_FAILURE() << error;
    std::map<std::string, bool> shown{{"GetData", false}, {"Tune", false}, {"Scan2Range", false},
                                      {"IQScan", false},  {"RFScan2", false}};
    bool refusalShown = false;
    for (const Example& example : reference.examples) {
        for (const Step& step : example.steps) {
            // Compares only the beginning, so a send with arguments such as "Tune;490000;8\n"
            // counts for Tune.
            for (auto& command : shown)
                if (step.kind == Step::Send && step.bytes.rfind(command.first, 0) == 0) command.second = true;
            if (step.kind == Step::NoReply) refusalShown = true;
        }
    }
    for (const auto& command : shown) EXPECT_TRUE(command.second) << "no example sends " << command.first;
    EXPECT_TRUE(refusalShown) << "no example shows a command that gets no reply";
}

// The checker must not pass a reference whose examples it cannot read.
TEST(DocsReference, MalformedExamplesAreReportedNotSkipped) {
    // A valid scenario for the cases below, so that a missing one is not what makes them fail.
    const std::string scenario = "```scenario s\ncaps = 0\n```\n";
    struct Case {
        const char* why;
        std::string text;
    };
    const Case cases[] = {
        {"missing scenario name", "```example one\nsend: \"GetData\\n\"\n```\n"},
        {"unknown scenario", "```example one nowhere\nsend: \"GetData\\n\"\n```\n"},
        {"unknown step", scenario + "```example one s\nsned: \"GetData\\n\"\n```\n"},
        {"unquoted bytes", scenario + "```example one s\nsend: GetData\n```\n"},
        {"bad escape", scenario + "```example one s\nsend: \"GetData\\q\"\n```\n"},
        {"nothing without a send", scenario + "```example one s\nreceive: nothing\n```\n"},
        {"start after a step", scenario + "```example one s\nsend: \"x\"\nstart: quillon 1\n```\n"},
        {"unclosed block", scenario + "```example one s\nsend: \"x\"\n"},
        {"twice the same name", scenario + "```example one s\nsend: \"x\"\n```\n```example one s\nsend: \"y\"\n```\n"},
    };
    // Asks only for some error, not for its text. One mistake can give two: a misspelt only step
    // is refused, and the example is then reported as not beginning with a send.
    for (const Case& c : cases) EXPECT_FALSE(ParseReference(c.text).errors.empty()) << c.why;
    // The counterpart: without a text that parses cleanly, a parser that refused everything would
    // pass the cases above.
    Reference fine = ParseReference(scenario +
                                    "```example one s\nstart: quillon 474 8\n# a comment\nsend: \"A\\x41\\0\\r\\n\"\n"
                                    "receive: nothing\nreceive: \"\\\"\\\\\"\n```\n");
    ASSERT_TRUE(fine.errors.empty()) << fine.errors.front();
    ASSERT_EQ(fine.examples.size(), 1u);
    EXPECT_EQ(fine.examples[0].args, (std::vector<std::string>{"474", "8"}));
    // Three, because the start line fills args and the comment is skipped.
    ASSERT_EQ(fine.examples[0].steps.size(), 3u);
    // The length is given because the text holds a zero byte; without it the string would end
    // after "AA".
    EXPECT_EQ(fine.examples[0].steps[0].bytes, std::string("AA\0\r\n", 5));
    EXPECT_EQ(fine.examples[0].steps[1].kind, Step::NoReply);
    EXPECT_EQ(fine.examples[0].steps[2].bytes, "\"\\");
}

// Adds nothing to its base but a suite name. Each example becomes a test of its own, with its own
// server and connection.
class DocsExample : public ::testing::TestWithParam<Example> {};

TEST_P(DocsExample, GivesExactlyTheDocumentedBytes) {
    const Example& example = GetParam();
    auto scenario = TheReference().scenarios.find(example.scenario);
    // The iterator is dereferenced below, so the test must stop here when the name is unknown.
    ASSERT_NE(scenario, TheReference().scenarios.end()) << "no scenario named " << example.scenario;
    ServerOptions options;
    options.args = example.args;
    options.scenario = scenario->second;
    QuillonProcess server(options);
    Client client = Client::Connect(server);
    ASSERT_TRUE(client.Connected()) << server.Console();
    for (const Step& step : example.steps) {
        // Adds the reference's line to a failure within this step, so the reader is led to the
        // example and not only to this loop.
        SCOPED_TRACE("docs/protocol.md line " + std::to_string(step.line));
        if (step.kind == Step::Send) {
            client.Send(step.bytes);
            ASSERT_TRUE(ServerHasReadEverything()) << "the server did not read " << Quote(step.bytes);
        } else if (step.kind == Step::Receive) {
            // Takes just as many bytes as documented and leaves any others for the next step or
            // the final report. The plain comparison lets the message show both sides through
            // Quote, with control bytes visible.
            std::string received = client.Receive(step.bytes.size());
            ASSERT_TRUE(received == step.bytes)
                << "received   " << Quote(received) << "\ndocumented " << Quote(step.bytes);
        } else {
            // Late bytes of a command that should get none would arrive
            // before the next expected reply, or before the final report.
            ASSERT_TRUE(client.Silent(Millis(0))) << "a reply to a command documented to get none";
        }
    }
    // Whatever the server sent beyond the example would come before this
    // report, which every scenario answers with one line.
    client.Send("GetData\n");
    // Surplus bytes would be read first and push the report away from the start of this text,
    // which is why only its beginning is compared.
    std::string next = client.ReceiveUntil("\n");
    EXPECT_TRUE(next.rfind("SignalInfo;", 0) == 0 || next.rfind("shortInfo;", 0) == 0)
        << "bytes after the example: " << Quote(next);
}

INSTANTIATE_TEST_SUITE_P(Reference, DocsExample, ::testing::ValuesIn(RunnableExamples()),
                         [](const ::testing::TestParamInfo<Example>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so the hyphens of the reference have to go.
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });
