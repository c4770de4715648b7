// The subcommands of quillon-client, one function each. Each returns the
// process's exit status.
#ifndef QUILLON_CLIENT_SUBCOMMANDS_H
#define QUILLON_CLIENT_SUBCOMMANDS_H

#include <string>
#include <vector>

namespace qc {

constexpr int ExitOk = 0;
constexpr int ExitFailure = 1;  // no connection, no reply, a broken or strange reply
constexpr int ExitUsage = 2;    // a wrong command line or a value that does not fit its field

struct Options {
    std::string command;
    std::vector<std::string> arguments;  // the words after the command
    std::string host = "127.0.0.1";
    std::string port = "23";
    int timeoutMs = 3000;
    bool raw = false;
    bool json = false;
    bool force = false;  // tune, sweep: send a frequency below the TV bands too
    int intervalMs = 1000;
    long count = 0;  // watch: readings before it ends by itself; 0 for no end
    std::string csvPath, svgPath;
    long points = 0;  // the constellation of the MER estimate; 0: the one the report names
};

int RunReport(const Options& options);
int RunWatch(const Options& options);
int RunTune(const Options& options);
int RunSweep(const Options& options);
int RunRange(const Options& options);
int RunIq(const Options& options);

// "quillon-client: " and the message on standard error; gives `status`.
int Complain(const std::string& message, int status);

}  // namespace qc

#endif
