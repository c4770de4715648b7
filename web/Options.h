// The command line of quillon-web.
#ifndef QUILLON_WEB_OPTIONS_H
#define QUILLON_WEB_OPTIONS_H

#include <string>
#include <utility>
#include <vector>

#include "web/Limits.h"

namespace qw {

constexpr int ExitOk = 0;
constexpr int ExitFailure = 1;  // could not listen, could not read the token file
constexpr int ExitUsage = 2;    // a wrong command line

// Labels of a server's metrics, name and value, in the order given.
using MetricLabels = std::vector<std::pair<std::string, std::string>>;

struct ServerAddress {
    std::string name;  // the tuner's name in the API, the page and the metrics
    std::string host;
    std::string port = "23";
    bool retune = false;  // tune the channel again by itself when the server restarted and lost it
    MetricLabels labels;
};

// A further name of this machine in the Host header, with the port that
// browsers reach it on (0: the listen port, as without a proxy).
struct AllowedHost {
    std::string name;  // in the Host header's form: an IPv6 address in brackets
    int port = 0;
};

struct Options {
    std::vector<ServerAddress> servers;
    int intervalMs = 1000;
    std::string listenHost = "127.0.0.1";
    int listenPort = 8080;
    bool control = false;
    bool retune = false;
    std::string tokenFile;
    std::string stateDir;  // where the last tunes are kept; empty: nowhere
    long maxSweepPoints = 20000;
    int maxViewers = 10000;
    // Connections that are not event streams; fewer than MaxOtherConnections only when the descriptors are few.
    std::size_t maxOtherConnections = MaxOtherConnections;
    std::vector<AllowedHost> allowHosts;
    bool help = false;
};

extern const char* const Usage;

// Fills `options` from the arguments; false with a message in `error` for a
// command line it cannot take.
bool ParseOptions(const std::vector<std::string>& arguments, Options& options, std::string& error);


// Tuner names go into URLs and metric labels as they are.
bool IsGoodTunerName(const std::string& name);

}  // namespace qw

#endif
