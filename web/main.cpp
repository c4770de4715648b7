// quillon-web: a gateway that holds one connection to each Quillon server
// and serves a page, a JSON API and Prometheus metrics for them.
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

namespace {

int Complain(const std::string& message, int status) {
    std::fprintf(stderr, "quillon-web: %s\n", message.c_str());
    std::fflush(stderr);
    return status;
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
    bool loopback = qw::IsLoopbackHost(options.listenHost);
    if (options.control && !loopback && options.tokenFile.empty())
        return Complain("--control on " + options.listenHost +
                            ", which other machines reach, needs --token-file: without a token anyone who reaches "
                            "the address could retune the tuners",
                        qw::ExitUsage);
    std::error_code folderError;
    if (!options.stateDir.empty() && !std::filesystem::is_directory(options.stateDir, folderError))
        return Complain("--state-dir " + options.stateDir + " is not a folder: create it first", qw::ExitUsage);
    std::string token;
    if (!options.tokenFile.empty() && !qw::ReadTokenFile(options.tokenFile, token, error))
        return Complain(error, qw::ExitFailure);

    qw::Timing timing;
    timing.intervalMs = options.intervalMs;
    qw::Gateway gateway(options, token, timing);
    if (!gateway.Bind(error)) return Complain(error, qw::ExitFailure);
    std::printf("quillon-web: serving http://%s:%d/ for %zu server%s (%s)\n",
                options.listenHost.find(':') != std::string::npos ? ("[" + options.listenHost + "]").c_str()
                                                                   : options.listenHost.c_str(),
                options.listenPort, options.servers.size(), options.servers.size() == 1 ? "" : "s",
                !options.control ? "read-only" : token.empty() ? "control allowed" : "control with a token");
    std::fflush(stdout);

    // Told on the loop itself, like everything else.
    boost::asio::signal_set signals(gateway.Loop(), SIGINT, SIGTERM);
    signals.async_wait([&gateway](const boost::system::error_code& error, int) {
        if (!error) gateway.Stop();
    });
    gateway.Serve();
    std::puts("quillon-web: stopped");
    std::fflush(stdout);
    return qw::ExitOk;
}
