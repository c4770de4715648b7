// quillon-client: a measuring client for the Quillon signal meter.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/Subcommands.h"
#include "client/Mer.h"
#include "client/Platform.h"
#include "client/Protocol.h"
#include "Version.h"
#include "net/SocketLayer.h"

using namespace qc;

namespace {

// The ranges, defaults and option names given here are plain text: the defaults live in Options,
// the options of each command in the Commands table, and the limits in the parsing and formatting
// code. A change to one of those needs the same change here.
const char* const Usage =
    "usage: quillon-client [--host H] [--port P] [--timeout MS] COMMAND ...\n"
    "\n"
    "  report [--raw | --json]           one signal report as a table, the line as received, or JSON\n"
    "  watch [--interval MS] [--count N]\n"
    "                                    live meter until Ctrl-C (or N readings): redrawn in place\n"
    "                                    on a terminal of 80 columns or more, one plain line per\n"
    "                                    reading (time, key=value) in a pipe or file; it rides out a\n"
    "                                    server restart, saying so, and carries on\n"
    "  tune FREQ_KHZ BW_MHZ [--force]    retune: frequency 0..999999 kHz, bandwidth 0..9 MHz\n"
    "  sweep START_KHZ END_KHZ STEP_KHZ BW_MHZ [--csv FILE] [--svg FILE] [--json] [--force]\n"
    "                                    level sweep: frequencies 0..999999 kHz, step 1..9999 kHz\n"
    "  range                             the range of IQ frequencies that a capture may use\n"
    "  iq FREQ COUNT [--svg FILE] [--points 4|16|64|256] [--json]\n"
    "                                    IQ capture (FREQ 0..9999, COUNT 1..99), constellation and MER\n"
    "                                    against the constellation of a report asked first (QPSK\n"
    "                                    where it names none), or the one --points gives\n"
    "\n"
    "Units: the client's frequencies are in kHz (490000 is 490 MHz), while the\n"
    "server's own command line takes MHz (quillon 490 8). A frequency below\n"
    "30000 kHz lies below every TV band: tune and sweep refuse it unless --force\n"
    "is given. The IQ frequency is in the tuner library's unit: steps of 100 kHz\n"
    "on the simulated tuner (1775 is 177.5 MHz); range shows the server's bounds.\n"
    "\n"
    "Report fields: frequency in kHz, symbol rate in kBd, SNR and MER in dB, the\n"
    "bit-error ratio, level in dBµV, strength and quality in %, transport errors\n"
    "counted since the last tune. That is what the fields usually hold; a tuner\n"
    "library may fill them otherwise. Sweep levels are in dBµV.\n"
    "\n"
    "A sweep shows its progress on standard error when that is a terminal. The\n"
    "server cannot stop a sweep and ends if the client leaves during one: the\n"
    "first Ctrl-C only warns, the second leaves anyway. When standard output\n"
    "closes during a sweep or capture (| head), the client still reads it to its\n"
    "end and then exits with 1.\n"
    "\n"
    "quillon-client --help prints this text, quillon-client --version the version.\n"
    "--timeout MS bounds the connect and each wait for a reply: a host that\n"
    "never answers (a wrong address, a firewall that drops) ends after it.\n"
    "In the middle of a sweep or capture the client waits on past it, saying\n"
    "so, for up to 10 minutes of silence: leaving would end the server.\n"
    "Defaults: --host 127.0.0.1 --port 23 --timeout 3000 --interval 1000.\n"
    "Exit status: 0 done, 1 no connection or no proper reply, 2 wrong command line.\n";

// One row both checks a command line and runs it: ParseCommandLine compares the words and options
// with the row, and main calls its `run`.
struct CommandShape {
    const char* name;
    int (*run)(const Options&);
    // Must match the number of names the command's function hands to Numbers, which indexes the
    // arguments without checking how many there are.
    std::size_t words;     // positional arguments
    const char* accepted;  // its own options, each followed by a blank
};

// An option that takes a value also needs a branch in SetOption or SetNumberOption, and a flag one
// in ParseCommandLine; listing it here only lets it through.
const CommandShape Commands[] = {
    {"report", RunReport, 0, "--raw --json "},
    {"watch", RunWatch, 0, "--interval --count "},
    {"tune", RunTune, 2, "--force "},
    {"sweep", RunSweep, 4, "--csv --svg --json --force "},
    {"range", RunRange, 0, ""},
    {"iq", RunIq, 2, "--svg --points --json "},
};

// The pointer leads into the static table, so it stays valid for the whole run; null means no row
// has that name, as with an empty one.
const CommandShape* FindCommand(const std::string& name) {
    for (const CommandShape& shape : Commands)
        if (name == shape.name) return &shape;
    return nullptr;
}

bool IsGlobalOption(const std::string& name) { return name == "--host" || name == "--port" || name == "--timeout"; }

bool Accepts(const CommandShape& shape, const std::string& name) {
    // The blank added to the name stops a shortened option from matching: "--c " is not found in
    // "--csv --svg ", though "--c" would be.
    return IsGlobalOption(name) || std::strstr(shape.accepted, (name + " ").c_str()) != nullptr;
}

// Whether any command knows the option.
bool FindOption(const std::string& name) {
    // Asked while the words are still being read, when the command may not be known yet, as in
    // "--csv a.csv sweep ...".
    for (const CommandShape& shape : Commands)
        if (Accepts(shape, name)) return true;
    return false;
}

bool WholeInRange(const std::string& text, long low, long high, long& value) {
    // Both bounds are allowed. `value` may hold the number even when the range refuses it, so
    // callers use it only after true.
    return ParseWholeNumber(text, value) && value >= low && value <= high;
}

// Stores the value of an option that takes a number; false when it is no good.
bool SetNumberOption(Options& options, const std::string& name, const std::string& value) {
    long number = 0;
    if (name == "--points") {
        // Written straight into the options, before the check; a refused value does no harm, as
        // the failed parse ends the run.
        return ParseWholeNumber(value, options.points) && IsKnownConstellation(options.points);
    }
    if (name == "--port") {
        // The port stays text, the form in which the connection takes it; `number` serves only the
        // range check.
        options.port = value;
        return WholeInRange(value, 1, 65535, number);
    }
    // The lower bound of 1 keeps 0 free to mean "no end" in Options::count. The times stop at
    // 3600000 ms, one hour, which fits the int they are cast to below.
    if (!WholeInRange(value, 1, name == "--count" ? 1000000000 : 3600000, number)) return false;
    if (name == "--timeout") options.timeoutMs = static_cast<int>(number);
    else if (name == "--interval") options.intervalMs = static_cast<int>(number);
    else if (name == "--count") options.count = number;
    else return false;
    return true;
}

// Stores one option's value; false with `error` set when it is no good.
bool SetOption(Options& options, const std::string& name, const std::string& value, std::string& error) {
    // Host and paths are stored unchecked: a host that cannot be looked up shows when connecting,
    // and a file that cannot be written shows after the scan. An option given twice keeps its last
    // value.
    if (name == "--host") options.host = value;
    else if (name == "--csv") options.csvPath = value;
    else if (name == "--svg") options.svgPath = value;
    else if (!SetNumberOption(options, name, value)) {
        error = "bad value \"" + value + "\" for " + name;
        return false;
    }
    return true;
}

// Lets a check set the message and leave in a single return statement.
bool Fail(std::string& error, const std::string& message) {
    error = message;
    return false;
}

// Works in two passes, since options may stand before the command: the loop gathers words and
// values, then the checks below hold them against the command's row. After false, `options` may be
// partly filled.
bool ParseCommandLine(int argc, char** argv, Options& options, std::string& error) {
    std::vector<std::string> optionsSeen;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // Only a leading "--" makes an option, so "-5" counts as a positional word and is left to
        // the command's own number checks.
        if (word.rfind("--", 0) != 0) {
            // "tune 490000 8" gives the command "tune" and the arguments "490000" and "8".
            if (options.command.empty()) options.command = word;
            else options.arguments.push_back(word);
            continue;
        }
        optionsSeen.push_back(word);
        // The flags must be tested before FindOption, which knows them too: one that got past here
        // would take the next word as its value.
        if (word == "--raw") options.raw = true;
        else if (word == "--json") options.json = true;
        else if (word == "--force") options.force = true;
        else if (!FindOption(word)) return Fail(error, "unknown option " + word);
        else if (i + 1 >= argc) return Fail(error, word + " needs a value");
        else if (!SetOption(options, word, argv[++i], error)) return false;
    }
    const CommandShape* shape = FindCommand(options.command);
    if (shape == nullptr)
        return Fail(error, options.command.empty() ? "no command given" : "unknown command \"" + options.command + "\"");
    // "report --csv a.csv" gets through the loop because sweep knows --csv, and is refused here.
    for (const std::string& name : optionsSeen)
        if (!Accepts(*shape, name)) return Fail(error, options.command + " does not take " + name);
    if (options.arguments.size() != shape->words)
        return Fail(error, options.command + " takes " + std::to_string(shape->words) + " values, not " +
                               std::to_string(options.arguments.size()));
    // Only report accepts --raw, so after the check above the message can name that command
    // outright.
    if (options.raw && options.json) return Fail(error, "report takes --raw or --json, not both");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before any output, since the usage text and the level lines contain "µ".
    UseUtf8Output();
    // Help and version are answered only when they stand alone; "report --help" goes to the parser
    // and ends as an unknown option with ExitUsage.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        WriteText(stdout, Usage);
        return ExitOk;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("quillon-client %s (commit %s)\n", QUILLON_VERSION, QUILLON_GIT_COMMIT);
        return ExitOk;
    }
    Options options;
    std::string error;
    // One line, so that the error stays in view: the whole usage is one
    // --help away.
    if (!ParseCommandLine(argc, argv, options, error))
        return Complain(error + " (quillon-client --help lists the commands and options)", ExitUsage);
    // Started once for the run and left to the end of the process: stopping
    // it would release every socket the process holds.
    if (SocketLayerStart() != 0) return Complain("the socket layer did not start", ExitFailure);
    // The lookup cannot give null here: ParseCommandLine has already found the same name. What
    // `run` returns becomes the exit status.
    return FindCommand(options.command)->run(options);
}
