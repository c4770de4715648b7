// Runs every example of docs/web-api.md against the real quillon-web and
// two real servers, so that the API reference cannot drift from what the
// gateway sends.
//
// The reference holds these fenced blocks:
//
//   ```scenario roof     the scenario of the simulated tuner of "roof"
//   ```scenario mast     the same for "mast" (started for 490 MHz, short reports)
//   ```request           a request line ("GET /api/tuners"), then for a
//                        POST a blank line and the body
//   ```response          "STATUS CONTENT-TYPE", then the body: JSON, JSON
//                        lines, server-sent events (the first ones of the
//                        stream) or lines of /metrics (each must appear)
//
// Each request runs after the one before it, against one gateway started as
// "quillon-web --server roof=10.77.1.2 --server mast=10.77.2.2 --control".
// JSON is compared value for value, except the members that hold clock
// times or rates of the moment (time, last_good_time,
// transport_errors_per_second), which need only be numbers (or null).
#include <fstream>
#include <sstream>

#include "WebHarness.h"

#ifndef QUILLON_WEB_API_DOC
#error "QUILLON_WEB_API_DOC must name docs/web-api.md"
#endif

using namespace webtest;

namespace {

struct Example {
    std::string method, path, body;
    int status = 0;
    std::string contentType, expected;
    int line = 0;
};

struct Reference {
    std::map<std::string, std::string> scenarios;
    std::vector<Example> examples;
};

Reference ReadReference() {
    Reference reference;
    std::ifstream file(QUILLON_WEB_API_DOC);
    std::string line, kind, name, text;
    bool inBlock = false;
    int number = 0, opened = 0;
    while (std::getline(file, line)) {
        ++number;
        if (!inBlock && line.compare(0, 3, "```") == 0) {
            std::istringstream words(line.substr(3));
            kind.clear();
            name.clear();
            words >> kind >> name;
            inBlock = true;
            opened = number;
            text.clear();
        } else if (inBlock && line == "```") {
            inBlock = false;
            if (kind == "scenario") reference.scenarios[name] = text;
            if (kind == "request") {
                Example example;
                std::istringstream lines(text);
                std::string first;
                std::getline(lines, first);
                std::istringstream words(first);
                words >> example.method >> example.path;
                std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
                example.body = rest.empty() ? "" : rest.substr(rest.find_first_not_of('\n'));
                example.line = opened;
                reference.examples.push_back(example);
            }
            if (kind == "response" && !reference.examples.empty()) {
                Example& example = reference.examples.back();
                std::istringstream lines(text);
                std::string first;
                std::getline(lines, first);
                std::istringstream words(first);
                words >> example.status >> example.contentType;
                example.expected.assign(std::istreambuf_iterator<char>(lines), std::istreambuf_iterator<char>());
            }
        } else if (inBlock) {
            text += line + "\n";
        }
    }
    return reference;
}

bool IsMomentary(const std::string& key) {
    return key == "time" || key == "last_good_time" || key == "transport_errors_per_second";
}

// Compares documented JSON with the received JSON; `where` names the spot of a difference.
bool SameJson(const json& documented, const json& received, const std::string& key, std::string& where) {
    if (IsMomentary(key) && (documented.is_number() || documented.is_null()))
        return received.is_number() || received.is_null() || (where = key + " is no number", false);
    if (documented.is_object() && received.is_object()) {
        if (documented.size() != received.size()) return where = key + ": other members", false;
        for (auto item = documented.begin(); item != documented.end(); ++item) {
            if (!received.contains(item.key())) return where = "no member " + item.key(), false;
            if (!SameJson(item.value(), received[item.key()], item.key(), where)) return false;
        }
        return true;
    }
    if (documented.is_array() && received.is_array() && documented.size() == received.size()) {
        for (std::size_t i = 0; i < documented.size(); ++i)
            if (!SameJson(documented[i], received[i], key, where)) return false;
        return true;
    }
    if (documented == received) return true;
    where = key + ": " + documented.dump() + " documented, " + received.dump() + " received";
    return false;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The documented lines as JSON values, one a line (a whole JSON body is one).
void ExpectJsonLines(const Example& example, const std::string& body) {
    std::vector<std::string> documented = Lines(example.expected), received = Lines(body);
    if (example.contentType == "application/json") {
        documented = {example.expected};
        received = {body};
    }
    ASSERT_EQ(documented.size(), received.size()) << body;
    for (std::size_t i = 0; i < documented.size(); ++i) {
        json expected = json::parse(documented[i], nullptr, false);
        ASSERT_FALSE(expected.is_discarded()) << "documented JSON does not parse: " << documented[i];
        std::string where;
        EXPECT_TRUE(SameJson(expected, json::parse(received[i], nullptr, false), "", where))
            << where << "\nreceived: " << received[i];
    }
}

// Every documented line of /metrics appears; the values of clock readings need only be there.
void ExpectMetricLines(const Example& example, const std::string& body) {
    for (const std::string& line : Lines(example.expected)) {
        bool momentary = line.find("_timestamp_seconds{") != std::string::npos ||
                         line.find("_duration_seconds{") != std::string::npos;
        std::string wanted = momentary ? line.substr(0, line.find("} ") + 2) : line + "\n";
        EXPECT_NE(std::string::npos, body.find(momentary ? "\n" + wanted : wanted)) << line;
    }
}

void ExpectEvents(const Example& example) {
    std::vector<std::pair<std::string, json>> documented;
    for (const std::string& line : Lines(example.expected)) {
        if (line.compare(0, 7, "event: ") == 0) documented.emplace_back(line.substr(7), json());
        if (line.compare(0, 6, "data: ") == 0 && !documented.empty())
            documented.back().second = json::parse(line.substr(6), nullptr, false);
    }
    EventReader reader;
    ASSERT_TRUE(WaitUntil([&] { return reader.Events().size() >= documented.size(); }));
    std::vector<EventReader::Event> received = reader.Events();
    for (std::size_t i = 0; i < documented.size(); ++i) {
        EXPECT_EQ(documented[i].first, received[i].name);
        std::string where;
        EXPECT_TRUE(SameJson(documented[i].second, received[i].data, "", where)) << where;
    }
}

}  // namespace

TEST_F(WebTest, TheApiReferenceExamplesAreWhatTheGatewaySends) {
    Reference reference = ReadReference();
    ASSERT_EQ(2u, reference.scenarios.size());
    ASSERT_GE(reference.examples.size(), 8u);
    START_SERVERS(reference.scenarios["roof"], reference.scenarios["mast"]);
    StartGateway({"--control"}, 200, {"roof", "mast"});
    ASSERT_TRUE(WaitForState("roof", "connected"));
    ASSERT_TRUE(WaitForState("mast", "connected"));
    std::this_thread::sleep_for(Millis(500));  // a rate of errors needs two reports
    for (const Example& example : reference.examples) {
        SCOPED_TRACE("docs/web-api.md:" + std::to_string(example.line) + ": " + example.method + " " + example.path);
        // A command before this one has answered, but its tuner turns idle
        // a moment later: on a slow machine (an emulated one) not yet.
        for (const char* name : {"roof", "mast"})
            ASSERT_TRUE(WaitUntil([&] { return Tuner(name).value("activity", "") == "idle"; })) << name;
        if (example.path == "/api/events") {
            ExpectEvents(example);
            continue;
        }
        HttpReply reply = example.method == "POST" ? Post(example.path, example.body) : Get(example.path);
        EXPECT_EQ(example.status, reply.status) << reply.body;
        EXPECT_EQ(0u, reply.contentType.find(example.contentType)) << reply.contentType;
        if (example.contentType == "text/plain") ExpectMetricLines(example, reply.body);
        else ExpectJsonLines(example, reply.body);
    }
}
