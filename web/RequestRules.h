// The checks that every request meets before it is routed: the names the
// gateway answers to, and the one media type that control requests take.
#ifndef QUILLON_WEB_REQUESTRULES_H
#define QUILLON_WEB_REQUESTRULES_H

#include <string>
#include <vector>

#include "web/Options.h"

namespace qw {

// The Host values this gateway answers to, each with its port: the loopback
// names and the listen address with the listening port, every --allow-host
// name with its own port or the listening port (and each of them without a
// port when the port is 80, as browsers then send it).
std::vector<std::string> AllowedHosts(const Options& options);

// An exact match, letter case aside: a name that merely begins like an
// allowed one (127.0.0.1.example) is another site's.
bool IsAllowedHost(const std::string& host, const std::vector<std::string>& allowed);

// application/json, with or without parameters (charset=utf-8) and in any
// letter case; application/jsonp or application/json-seq are other types.
bool IsJsonMediaType(const std::string& contentType);

// A browser's word that another site's page sent the request (the
// Sec-Fetch-Site header): never for a request that reaches a server.
bool IsCrossSite(const std::string& fetchSite);

}  // namespace qw

#endif
