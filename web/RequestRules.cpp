/*
 * Judges header values as plain text: both sides of a comparison are brought to one lower-case
 * form and must then be equal. AllowedHosts builds the list of accepted Host values from the
 * options, and IsAllowedHost looks a request's value up in it.
 */
#include "web/RequestRules.h"

#include <algorithm>
#include <cctype>

namespace qw {

namespace {

constexpr int DefaultHttpPort = 80;

std::string Lowered(std::string text) {
    // tolower is undefined for a negative char, so each byte goes through unsigned char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// An IPv6 address is written in brackets in a Host header.
std::string HostForm(const std::string& name) {
    return name.find(':') != std::string::npos && name[0] != '[' ? "[" + name + "]" : name;
}

std::string TrimmedSpace(const std::string& text) {
    std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::vector<std::string> AllowedHosts(const Options& options) {
    std::vector<AllowedHost> names = {{"127.0.0.1"}, {"localhost"}, {"[::1]"}, {HostForm(options.listenHost)}};
    names.insert(names.end(), options.allowHosts.begin(), options.allowHosts.end());
    std::vector<std::string> allowed;
    for (const AllowedHost& name : names) {
        // With listen port 80, localhost gives both localhost:80 and localhost; with 8080 only
        // localhost:8080.
        int port = name.port != 0 ? name.port : options.listenPort;
        allowed.push_back(Lowered(name.name) + ":" + std::to_string(port));
        if (port == DefaultHttpPort) allowed.push_back(Lowered(name.name));
    }
    return allowed;
}

bool IsAllowedHost(const std::string& host, const std::vector<std::string>& allowed) {
    return std::find(allowed.begin(), allowed.end(), Lowered(host)) != allowed.end();
}

bool IsJsonMediaType(const std::string& contentType) {
    // Without a ';' find gives npos, and substr takes the whole text.
    return Lowered(TrimmedSpace(contentType.substr(0, contentType.find(';')))) == "application/json";
}

bool IsCrossSite(const std::string& fetchSite) { return Lowered(TrimmedSpace(fetchSite)) == "cross-site"; }

}  // namespace qw
