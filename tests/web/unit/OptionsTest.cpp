// The command line and the token.
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "web/Options.h"
#include "web/Token.h"

// Three servers cover the three ways to write an address: no port, a bracketed IPv6 address with a
// port, and a host name with a port. Repeated --server options add up in the order given, which is
// why the checks can go by index.
TEST(WebOptions, TakesServersWithOrWithoutAPort) {
    qw::Options options;
    std::string error;
    // The parser's own message is streamed into the failure, so a refused command line shows its
    // reason.
    ASSERT_TRUE(qw::ParseOptions(
        {"--server", "roof=10.0.0.2", "--server", "mast=[::1]:2323", "--server", "lab=tuner.local:24"}, options, error))
        << error;
    // An ASSERT, since the lines below index up to servers[2] and would read past the end of a
    // shorter list.
    ASSERT_EQ(3u, options.servers.size());
    EXPECT_EQ("roof", options.servers[0].name);
    EXPECT_EQ("10.0.0.2", options.servers[0].host);
    // No port was given for roof, so this is the default; ports are kept as text, not as numbers.
    EXPECT_EQ("23", options.servers[0].port);
    // The brackets are gone from the stored host, and the colons inside them are not taken for the
    // start of a port.
    EXPECT_EQ("::1", options.servers[1].host);
    EXPECT_EQ("2323", options.servers[1].port);
    EXPECT_EQ("tuner.local", options.servers[2].host);
    EXPECT_EQ("24", options.servers[2].port);
}

// Labels follow the address, each after a comma. The arguments arrive already split, so the blank
// in "12 m" is part of the value, and a comma, not a blank, ends it.
TEST(WebOptions, TakesLabelsForTheMetricsAfterTheServer) {
    qw::Options options;
    std::string error;
    ASSERT_TRUE(qw::ParseOptions({"--server", "roof=10.0.0.5,site=north,mast_height=12 m", "--server",
                                  "mast=[::1]:2323,site=south"},
                                 options, error))
        << error;
    ASSERT_EQ(2u, options.servers.size());
    EXPECT_EQ("10.0.0.5", options.servers[0].host);
    // The default port must also apply when a comma follows the host directly: ",site=north"
    // belongs neither to the host nor to a port.
    EXPECT_EQ("23", options.servers[0].port);
    // The extra parentheses keep the commas inside the braces from being read by the preprocessor
    // as more macro arguments.
    EXPECT_EQ((qw::MetricLabels{{"site", "north"}, {"mast_height", "12 m"}}), options.servers[0].labels);
    EXPECT_EQ("2323", options.servers[1].port);
    EXPECT_EQ((qw::MetricLabels{{"site", "south"}}), options.servers[1].labels);
}

TEST(WebOptions, TakesSettingsAndOtherwiseKeepsSafeDefaults) {
    // Each row holds the arguments added after a first server and every value expected from them.
    // The first row adds none and so pins the defaults: changing a default means changing it here,
    // and in the third row, which sets only --retune.
    const struct {
        std::vector<std::string> settings;
        int intervalMs;
        std::string listenHost;
        int listenPort;
        bool control;
        long maxSweepPoints;
        int maxViewers;
        bool retune;  // for every server, given before or after it
    } cases[] = {
        {{}, 1000, "127.0.0.1", 8080, false, 20000, 10000, false},
        {{"--interval", "250", "--listen", "0.0.0.0:9000", "--control", "--max-sweep-points", "500", "--max-viewers",
          "20"},
         250, "0.0.0.0", 9000, true, 500, 20, false},
        {{"--retune", "--server", "mast=10.0.0.3"}, 1000, "127.0.0.1", 8080, false, 20000, 10000, true},
    };
    for (const auto& c : cases) {
        // A server comes first in every row because a command line without one is refused. In the
        // third row the arguments become roof, --retune, mast, which puts the switch between two
        // servers.
        std::vector<std::string> args{"--server", "roof=10.0.0.2"};
        args.insert(args.end(), c.settings.begin(), c.settings.end());
        qw::Options options;
        std::string error;
        ASSERT_TRUE(qw::ParseOptions(args, options, error)) << error;
        EXPECT_EQ(c.intervalMs, options.intervalMs);
        EXPECT_EQ(c.listenHost, options.listenHost);
        EXPECT_EQ(c.listenPort, options.listenPort);
        EXPECT_EQ(c.control, options.control);
        EXPECT_EQ(c.maxSweepPoints, options.maxSweepPoints);
        EXPECT_EQ(c.maxViewers, options.maxViewers);
        EXPECT_EQ(c.retune, options.retune);
        // The switch is stored in the options and in each server as well. In the third row roof
        // stands before it and mast after it, and both must carry it, so the result may not depend
        // on the order of the arguments.
        for (const qw::ServerAddress& server : options.servers) EXPECT_EQ(c.retune, server.retune) << server.name;
    }
}

// Each row pairs a command line with the exact message it must produce, so rewording a message in
// the parser means rewording it here.
TEST(WebOptions, RefusesWhatItCannotTake) {
    // The common start of the five --allow-host messages; each row appends the refused value in
    // quotes.
    const std::string AllowHostNeeds = "--allow-host needs NAME, NAME:PORT, [IPV6] or [IPV6]:PORT (a NAME of letters, "
                                       "digits, '-' and '.', a PORT from 1 to 65535), not ";
    // Several rows sit just past a limit: 99 where 100 is the least, 65 bytes where 64 are
    // allowed, port 0 where 1 is the first. Rows about other options carry a valid "r=h", so that
    // the missing server is not what gets reported. "h:24," ends in a comma and so holds one empty
    // label, reported as "". For "h:0,site=a" the message quotes only "h:0", because the labels
    // are cut off before the address is judged.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--server", "roof"}, "--server needs NAME=HOST[:PORT] with a NAME of 1 to 32 letters, digits, '-', '_' or "
                               "'.', not \"roof\""},
        {{"--server", "=10.0.0.2"}, "--server needs NAME=HOST[:PORT] with a NAME of 1 to 32 letters, digits, '-', '_' "
                                    "or '.', not \"=10.0.0.2\""},
        {{"--server", "roof=10.0.0.2:0"}, "--server roof: \"10.0.0.2:0\" is not HOST or HOST:PORT with a port from 1 "
                                          "to 65535"},
        {{"--server", "roof=[::1"}, "--server roof: \"[::1\" is not HOST or HOST:PORT with a port from 1 to 65535"},
        {{"--server", "roof=h:24,"}, "--server roof: \"\" is not LABEL=VALUE with a LABEL of letters, digits and '_' "
                                      "(not first a digit) and a VALUE of 1 to 64 bytes"},
        {{"--server", "roof=h,site"}, "--server roof: \"site\" is not LABEL=VALUE with a LABEL of letters, digits and "
                                      "'_' (not first a digit) and a VALUE of 1 to 64 bytes"},
        {{"--server", "roof=h,1site=n"}, "--server roof: \"1site=n\" is not LABEL=VALUE with a LABEL of letters, "
                                         "digits and '_' (not first a digit) and a VALUE of 1 to 64 bytes"},
        {{"--server", "roof=h,si-te=n"}, "--server roof: \"si-te=n\" is not LABEL=VALUE with a LABEL of letters, "
                                         "digits and '_' (not first a digit) and a VALUE of 1 to 64 bytes"},
        {{"--server", "roof=h,site=" + std::string(65, 'n')},
         "--server roof: \"site=" + std::string(65, 'n') +
             "\" is not LABEL=VALUE with a LABEL of letters, digits and '_' (not first a digit) and a VALUE of 1 to "
             "64 bytes"},
        {{"--server", "roof=h,tuner=x"}, "--server roof: the label \"tuner\" is the metrics' own"},
        {{"--server", "roof=h,modulation=x"}, "--server roof: the label \"modulation\" is the metrics' own"},
        {{"--server", "roof=h,__name__=x"}, "--server roof: the label \"__name__\" is the metrics' own"},
        {{"--server", "roof=h,site=a,site=b"}, "--server roof: the label \"site\" is given twice"},
        {{"--server", "roof=h:0,site=a"}, "--server roof: \"h:0\" is not HOST or HOST:PORT with a port from 1 to "
                                          "65535"},
        {{"--server", "r=h", "--interval", "99"}, "--interval must be a whole number from 100 to 3600000, not \"99\""},
        {{"--server", "r=h", "--interval", "1s"}, "--interval must be a whole number from 100 to 3600000, not \"1s\""},
        {{"--server", "r=h", "--listen", "127.0.0.1"}, "--listen needs ADDR:PORT with a port from 1 to 65535, not "
                                                      "\"127.0.0.1\""},
        {{"--server", "r=h", "--max-sweep-points", "0"}, "--max-sweep-points must be a whole number from 1 to "
                                                         "1000000, not \"0\""},
        {{"--server", "r=h", "--allow-host", "meter.example/x"}, AllowHostNeeds + "\"meter.example/x\""},
        {{"--server", "r=h", "--allow-host", ""}, AllowHostNeeds + "\"\""},
        {{"--server", "r=h", "--allow-host", "meter.lan:0"}, AllowHostNeeds + "\"meter.lan:0\""},
        {{"--server", "r=h", "--allow-host", "[meter.lan]:8080"}, AllowHostNeeds + "\"[meter.lan]:8080\""},
        {{"--server", "r=h", "--allow-host", "[2001:db8::7"}, AllowHostNeeds + "\"[2001:db8::7\""},
        {{"--server", "r=h", "--frobnicate"}, "unknown option \"--frobnicate\""},
        {{"--server"}, "--server needs a value"},
        {{}, "give at least one --server NAME=HOST[:PORT]"},
    };
    // Options and message are new for each row, so nothing left by an earlier row can satisfy a
    // later one.
    for (const auto& c : cases) {
        qw::Options options;
        std::string error;
        EXPECT_FALSE(qw::ParseOptions(c.first, options, error));
        EXPECT_EQ(c.second, error);
    }
}

// A match needs the same length and the same bytes.
TEST(WebToken, ComparesWholeTokensOnly) {
    EXPECT_TRUE(qw::SameToken("0123456789abcdef", "0123456789abcdef"));
    // In turn: empty, one character short, one too many, a different first character, and a last
    // one that differs only in case. The second and third show that a common beginning is not
    // enough.
    for (const char* other : {"", "0123456789abcde", "0123456789abcdef0", "1123456789abcdef", "0123456789abcdeF"})
        EXPECT_FALSE(qw::SameToken(other, "0123456789abcdef")) << other;
}

TEST(WebToken, ReadsTheFirstLineWithoutBlanks) {
    std::string path = testing::TempDir() + "quillon-web-token-test";
    std::string token, error;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read. The blanks at both ends and the carriage return must go, and the
    // second line must be ignored.
    std::ofstream(path) << "  0123456789abcdefXYZ \r\nsecond line\n";
    ASSERT_TRUE(qw::ReadTokenFile(path, token, error)) << error;
    EXPECT_EQ("0123456789abcdefXYZ", token);
    // Opening the file again empties it first. This token has 15 characters, one below the least
    // allowed.
    std::ofstream(path) << "0123456789abcde\n";
    EXPECT_FALSE(qw::ReadTokenFile(path, token, error));
    EXPECT_EQ("the token in " + path + " is too short: use at least 16 characters on its first line", error);
    // The message may name the file but must not repeat the token found in it.
    EXPECT_EQ(std::string::npos, error.find("0123456789abcde"));
    // Removing the file tidies up and also sets up the last case, a file that cannot be opened,
    // which has a message of its own.
    std::remove(path.c_str());
    EXPECT_FALSE(qw::ReadTokenFile(path, token, error));
    EXPECT_EQ("cannot read a token from the token file " + path, error);
}
