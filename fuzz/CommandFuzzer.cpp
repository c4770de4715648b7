// Fuzzes what one client can send. An input is a series of pieces separated
// by the byte 0xFF; each piece reaches the server as the receives a socket
// would deliver (512 bytes at most each). They run through the connection
// loop itself (packet filter, command text, dispatch, every handler, the
// reply send) in both report modes, with the simulated tuner library in
// process and its default world, and whatever the server sends must be a
// series of well-formed reply lines.
//
// No command uses the byte 0xFF, and a field that holds it reads like one
// that holds any other non-digit, so reserving it as the separator closes no
// path.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/CapturedSocketLayer.h"
#include "commands/CommandLayout.h"
#include "commands/CommandText.h"
#include "server/ConnectionLoop.h"

namespace {

constexpr unsigned char PieceSeparator = 0xFF;

// A sweep measures every point, and its path is the same at each one: 400
// points in all keep an input within a millisecond or so while every shape
// of a sweep (one point, even steps, a longer last gap) stays reachable.
constexpr uint64_t MostSweepPoints = 400;

std::vector<std::string> SplitIntoReceives(const uint8_t* data, std::size_t size) {
    std::vector<std::string> receives;
    std::string piece;
    auto flush = [&] {
        for (std::size_t at = 0; at < piece.size(); at += CommandBufferSize)
            receives.push_back(piece.substr(at, CommandBufferSize));
        piece.clear();
    };
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == PieceSeparator) {
            flush();
        } else {
            piece.push_back(static_cast<char>(data[i]));
        }
    }
    flush();
    return receives;
}

// The points of a sweep that the handler is meant to run in full: start and
// step positive, end not below start. Only these are bounded here, so that a
// sweep which the handler should refuse but runs still shows up as a
// time-out (or a crash) instead of being filtered away.
uint64_t LegalSweepPoints(const std::string& received) {
    CommandText command;
    BuildCommandText(command, received.data(), static_cast<int>(received.size()));
    if (command.Length < RfScanMinimumLength ||
        std::memcmp(command.Bytes, RfScanKeyword, sizeof RfScanKeyword - 1) != 0)
        return 0;
    int64_t start = ReadFixedField(command, RfScanStartKhz);
    int64_t end = ReadFixedField(command, RfScanEndKhz);
    int64_t step = ReadFixedField(command, RfScanStepKhz);
    if (start < 0 || step < 1 || end < start) return 0;
    return static_cast<uint64_t>((end - start) / step + 1);
}

// The packet filter outlives each input, as it outlives a connection that
// ends with a receive failure: registering it once keeps the library's
// delivery thread running instead of starting one for every input.
int FilterHandle = 1;
bool FilterRegistered = false;

[[noreturn]] void Fail(const char* what, const std::string& sent, std::size_t at) {
    std::fprintf(stderr, "%s at byte %zu of the sent bytes:\n%s\n", what, at, sent.substr(at, 200).c_str());
    std::abort();
}

struct LineForm {
    const char* keyword;     // with its first ";" where it has fields
    const char* ending;      // "" for none
    std::size_t semicolons;  // in the whole line
};

bool IsFieldCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           std::strchr(".;-/?()", c) != nullptr;
}

// Every byte that reaches the client belongs to one of the reply lines, each
// whole, with its fields and its ending.
void CheckReplyLines(const std::string& sent, ReportForm mode) {
    const LineForm report = mode == ReportForm::Full ? LineForm{"SignalInfo;", "\r\n", 14}
                                                     : LineForm{"shortInfo;", "\n", 5};
    const LineForm forms[] = {
        report,
        {"IQScan2Range;", "\n", 2},
        {"IQScan;", "\n", 3},
        {"RFScan2Result;", "\n", 2},
        {"RFScan2Done", "", 0},
    };
    std::size_t at = 0;
    while (at < sent.size()) {
        const LineForm* form = nullptr;
        for (const LineForm& candidate : forms)
            if (sent.compare(at, std::strlen(candidate.keyword), candidate.keyword) == 0) form = &candidate;
        if (form == nullptr) Fail("no reply line begins", sent, at);
        std::size_t bodyStart = at + std::strlen(form->keyword);
        std::size_t bodyEnd = bodyStart;
        if (*form->ending != '\0') {
            bodyEnd = sent.find(form->ending, bodyStart);
            if (bodyEnd == std::string::npos) Fail("a reply line has no ending", sent, at);
        }
        std::size_t semicolons = form->semicolons > 0 ? 1 : 0;
        for (std::size_t i = bodyStart; i < bodyEnd; ++i) {
            if (!IsFieldCharacter(sent[i])) Fail("a reply line holds a stray byte", sent, at);
            if (sent[i] == ';') ++semicolons;
        }
        if (semicolons != form->semicolons) Fail("a reply line has the wrong number of fields", sent, at);
        at = bodyEnd + std::strlen(form->ending);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Progress marks are of no interest here, and the library must answer
    // from its default world.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    unsetenv("STREAMREADER_SCENARIO");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::vector<std::string> receives = SplitIntoReceives(data, size);
    uint64_t sweepPoints = 0;
    for (const std::string& received : receives) sweepPoints += LegalSweepPoints(received);
    if (sweepPoints > MostSweepPoints) return -1;  // legal, only slow: not kept

    for (ReportForm mode : {ReportForm::Full, ReportForm::Simple}) {
        MeterState state;
        state.ReportMode = mode;
        state.FilterHandle = FilterHandle;
        state.FilterRegistered = FilterRegistered;
        QueueReceives(receives);
        ConnectionEnd end = ServeConnection(CapturedClient, state);
        FilterHandle = state.FilterHandle;
        FilterRegistered = state.FilterRegistered;
        std::string sent = TakeSentBytes();
        if (end != ConnectionEnd::OrderlyClose) Fail("the connection did not end with the client's close", sent, 0);
        CheckReplyLines(sent, mode);
    }
    return 0;
}
