// The names a gateway answers to and the media type of its commands.
#include <gtest/gtest.h>

#include "web/RequestRules.h"

namespace {

// The options of a gateway on host:port with --allow-host for each of `allowed`.
qw::Options Listening(const std::string& host, int port, const std::vector<std::string>& allowed = {}) {
    std::vector<std::string> arguments = {"--server", "a=h", "--listen", (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port)};
    for (const std::string& name : allowed) arguments.insert(arguments.end(), {"--allow-host", name});
    qw::Options options;
    std::string error;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(qw::ParseOptions(arguments, options, error)) << error;
    return options;
}

}  // namespace

TEST(RequestRules, TheHostMustBeOneOfTheGatewaysNamesWithItsPort) {
    const struct {
        qw::Options options;
        std::string host;
        bool allowed;
    } cases[] = {
        {Listening("127.0.0.1", 8080), "127.0.0.1:8080", true},
        {Listening("127.0.0.1", 8080), "Localhost:8080", true},
        {Listening("127.0.0.1", 8080), "[::1]:8080", true},
        {Listening("127.0.0.1", 8080), "127.0.0.1", false},
        {Listening("127.0.0.1", 8080), "127.0.0.1:80", false},
        {Listening("127.0.0.1", 8080), "127.evil.example:8080", false},
        {Listening("127.0.0.1", 8080), "localhost.evil.example:8080", false},
        {Listening("127.0.0.1", 8080), "", false},
        {Listening("::1", 9000), "[::1]:9000", true},
        {Listening("192.0.2.7", 8080), "192.0.2.7:8080", true},
        {Listening("0.0.0.0", 8080, {"meter.example", "2001:db8::7"}), "meter.example:8080", true},
        {Listening("0.0.0.0", 8080, {"meter.example", "2001:db8::7"}), "[2001:db8::7]:8080", true},
        {Listening("0.0.0.0", 8080, {"meter.example"}), "meter.example.evil.example:8080", false},
        // A name behind a proxy, with the proxy's port; an IPv6 address in brackets, with or without one.
        {Listening("127.0.0.1", 8080, {"meter.lan:8443"}), "meter.lan:8443", true},
        {Listening("127.0.0.1", 8080, {"meter.lan:8443"}), "meter.lan:8080", false},
        {Listening("127.0.0.1", 8080, {"[2001:db8::7]"}), "[2001:db8::7]:8080", true},
        {Listening("127.0.0.1", 8080, {"[2001:db8::7]:8443"}), "[2001:db8::7]:8443", true},
        {Listening("127.0.0.1", 8080, {"[2001:db8::7]:8443"}), "[2001:db8::7]:8080", false},
        {Listening("127.0.0.1", 8080, {"meter.lan:80"}), "meter.lan", true},
        // On port 80 browsers leave the port out.
        {Listening("0.0.0.0", 80, {"meter.example"}), "meter.example", true},
        {Listening("0.0.0.0", 80, {"meter.example"}), "meter.example:80", true},
    };
    // The allowed names are worked out anew from each row's options, so the row tests both steps
    // together, and a failure prints the host it was about.
    for (const auto& c : cases)
        EXPECT_EQ(c.allowed, qw::IsAllowedHost(c.host, qw::AllowedHosts(c.options))) << c.host;
}

TEST(RequestRules, JsonIsAMediaTypeWithOptionalParameters) {
    // Case does not matter, nor do blanks or tabs around the type, and whatever follows the
    // semicolon is ignored. The type itself must match to its end: "application/jsonp" and
    // "application/json-seq" begin with the right text and still fail, as does a line that has it
    // only after the semicolon.
    const struct {
        const char* contentType;
        bool json;
    } cases[] = {
        {"application/json", true},          {"application/json; charset=utf-8", true},
        {"APPLICATION/Json;charset=UTF-8", true}, {"\tapplication/json \t; x=1", true},
        {"application/jsonp", false},        {"application/json-seq", false},
        {"application/json2", false},        {"text/plain; application/json", false},
        {"", false},                         {"application/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.json, qw::IsJsonMediaType(c.contentType)) << c.contentType;
}
