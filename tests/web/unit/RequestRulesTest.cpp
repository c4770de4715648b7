// The names a gateway answers to and the media type of its commands.
#include <gtest/gtest.h>

#include "web/RequestRules.h"

namespace {

qw::Options Listening(const std::string& host, int port, std::vector<std::string> allowed = {}) {
    qw::Options options;
    options.listenHost = host;
    options.listenPort = port;
    options.allowHosts = std::move(allowed);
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
        // On port 80 browsers leave the port out.
        {Listening("0.0.0.0", 80, {"meter.example"}), "meter.example", true},
        {Listening("0.0.0.0", 80, {"meter.example"}), "meter.example:80", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.allowed, qw::IsAllowedHost(c.host, qw::AllowedHosts(c.options))) << c.host;
}

TEST(RequestRules, JsonIsAMediaTypeWithOptionalParameters) {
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
