// quillon-web: a gateway that holds one connection to each Quillon server
// and serves a page, a JSON API and Prometheus metrics for them.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "Version.h"
#include "web/Gateway.h"
#include "web/Options.h"
#include "web/Token.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace {

int Complain(const std::string& message, int status) {
    std::fprintf(stderr, "quillon-web: %s\n", message.c_str());
    std::fflush(stderr);
    return status;
}

// Descriptors kept aside for the standard streams, the listener, the
// connections to the servers and what the libraries open.
constexpr std::size_t ReservedDescriptors = 64;

// Raises the soft descriptor limit to the hard one and fits the viewers and
// the other connections into what it allows, the others first (they answer
// /metrics and the API). Says so when it has to lower --max-viewers.
void FitToDescriptors(qw::Options& options) {
#ifndef _WIN32
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    std::size_t reserved = ReservedDescriptors + options.servers.size();
    std::size_t usable = limit.rlim_cur > reserved ? static_cast<std::size_t>(limit.rlim_cur) - reserved : 0;
    // A quarter at most for the connections that are not streams, so that viewers are served too.
    options.maxOtherConnections = std::max<std::size_t>(1, std::min(qw::MaxOtherConnections, usable / 4));
    std::size_t viewers = usable > options.maxOtherConnections ? usable - options.maxOtherConnections : 1;
    if (viewers >= static_cast<std::size_t>(options.maxViewers)) return;
    std::printf("quillon-web: at most %zu viewers, not %d: the descriptor limit is %llu (raise it with ulimit -n or "
                "LimitNOFILE=)\n",
                viewers, options.maxViewers, static_cast<unsigned long long>(limit.rlim_cur));
    std::fflush(stdout);
    options.maxViewers = static_cast<int>(viewers);
#else
    (void)options;
#endif
}

// The further names as they were understood, each with its port.
void SayAllowedHosts(const qw::Options& options) {
    if (options.allowHosts.empty()) return;
    std::string names;
    for (std::size_t i = 0; i < options.allowHosts.size(); ++i) {
        const qw::AllowedHost& host = options.allowHosts[i];
        if (i > 0) names += i + 1 == options.allowHosts.size() ? " and " : ", ";
        names += host.name + ":" + std::to_string(host.port != 0 ? host.port : options.listenPort);
    }
    std::printf("quillon-web: answering to %s as well (--allow-host)\n", names.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("quillon-web %s (commit %s)\n", QUILLON_VERSION, QUILLON_GIT_COMMIT);
        return qw::ExitOk;
    }
    qw::Options options;
    std::string error;
    if (!qw::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        Complain(error, qw::ExitUsage);
        std::fputs(qw::Usage, stderr);
        return qw::ExitUsage;
    }
    if (options.help) {
        std::fputs(qw::Usage, stdout);
        return qw::ExitOk;
    }
    std::error_code folderError;
    if (!options.stateDir.empty() && !std::filesystem::is_directory(options.stateDir, folderError))
        return Complain("--state-dir " + options.stateDir + " is not a folder: create it first", qw::ExitUsage);
    std::string token;
    if (!options.tokenFile.empty() && !qw::ReadTokenFile(options.tokenFile, token, error))
        return Complain(error, qw::ExitFailure);

    qw::Timing timing;
    timing.intervalMs = options.intervalMs;
    FitToDescriptors(options);
    qw::Gateway gateway(options, token, timing);
    if (!gateway.Bind(error)) return Complain(error, qw::ExitFailure);
    // Judged by the address bound, not by its text: a name may resolve anywhere.
    std::string bound = gateway.Bound().address().to_string();
    if (options.control && !gateway.Bound().address().is_loopback() && options.tokenFile.empty())
        return Complain("--control on " + (bound == options.listenHost ? bound : options.listenHost + " (" + bound + ")") +
                            ", which other machines reach, needs --token-file: without a token anyone who reaches "
                            "the address could retune the tuners",
                        qw::ExitUsage);
    // Told on the loop itself, like everything else, and caught before the
    // line that says the gateway serves: a stop sent as soon as it reads
    // that line must end it in order, not kill it.
    boost::asio::signal_set signals(gateway.Loop(), SIGINT, SIGTERM);
    signals.async_wait([&gateway](const boost::system::error_code& error, int) {
        if (!error) gateway.Stop();
    });
    std::printf("quillon-web: serving http://%s:%d/ for %zu server%s (%s)\n",
                options.listenHost.find(':') != std::string::npos ? ("[" + options.listenHost + "]").c_str()
                                                                   : options.listenHost.c_str(),
                options.listenPort, options.servers.size(), options.servers.size() == 1 ? "" : "s",
                !options.control ? "read-only" : token.empty() ? "control allowed" : "control with a token");
    SayAllowedHosts(options);
    std::fflush(stdout);

    gateway.Serve();
    std::puts("quillon-web: stopped");
    std::fflush(stdout);
    return qw::ExitOk;
}
