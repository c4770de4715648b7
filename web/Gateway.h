// quillon-web itself: the tuners, the event stream and the HTTP server with
// the page, the JSON API and /metrics.
#ifndef QUILLON_WEB_GATEWAY_H
#define QUILLON_WEB_GATEWAY_H

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/Events.h"
#include "web/Options.h"
#include "web/Tuner.h"

namespace httplib {
struct Request;
struct Response;
}

namespace qw {

class ListeningServer;

class Gateway {
  public:
    // `token` is empty when control requests need none.
    Gateway(const Options& options, const std::string& token, const Timing& timing);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Binds the listening address; false with the reason.
    bool Bind(std::string& error);
    // Starts the tuners and serves until Stop().
    void Serve();
    void Stop();

  private:
    void Routes();
    void ControlRoutes();
    // The tuner that a control request names, or nullptr once it is refused.
    Tuner* ControlTarget(const httplib::Request& request, httplib::Response& response);
    Tuner* Find(const std::string& name);
    void Announce(const TunerStatus& status);

    Options options_;
    std::string token_;
    Hub hub_;
    std::vector<std::unique_ptr<Tuner>> tuners_;
    std::unique_ptr<ListeningServer> server_;
    std::mutex logLock_;
    std::map<std::string, std::string> loggedStates_;
};

}  // namespace qw

#endif
