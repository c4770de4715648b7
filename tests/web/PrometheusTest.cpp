// A real Prometheus scrapes the real gateway every second; what it stores
// must be what the servers reported, and the transport-error counter must
// run on across the server's wrap after 1,000,000 and across a Tune.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>

#include "WebHarness.h"

using namespace webtest;

namespace {

// 1,500,000 packets, every one with the error bit, at 150,000 a second from
// the server's start: its count passes 1,000,000 after seven seconds, wraps
// to 0 and ends at 499,999 three seconds later; between two reports (a
// quarter of a second) it moves by 37,500, far from a wrap.
const char* const CountingScenario =
    "exex.level = -50\npackets.rate = 150000\npackets.error_every = 1\npackets.count = 1500000\n";

int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = e2e::LoopbackAddress(0);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// The alert rules, their tests and the dashboard that are shipped for operators.
const std::string ShippedDir = QUILLON_PROMETHEUS_DIR;

class Prometheus {
  public:
    // Scrapes the gateway every second and evaluates `rules` (a file), if given, as often.
    explicit Prometheus(const std::string& rules = "") : port_(FreePort()) {
        char dir[] = "/tmp/quillon-prometheus-XXXXXX";
        dir_ = mkdtemp(dir);
        std::ofstream(dir_ + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                                << (rules.empty() ? "" : "rule_files: ['" + rules + "']\n")
                                                << "scrape_configs:\n  - job_name: quillon-web\n"
                                                   "    static_configs:\n      - targets: ['127.0.0.1:"
                                                << GatewayPort << "']\n";
        process_.reset(new e2e::ToolProcess({"prometheus", "--config.file=" + dir_ + "/prometheus.yml",
                                             "--storage.tsdb.path=" + dir_ + "/data",
                                             "--web.listen-address=127.0.0.1:" + std::to_string(port_)}));
    }
    ~Prometheus() {
        process_->Signal(SIGTERM);
        process_->Finish(Millis(10000));
        RunTool({"rm", "-rf", dir_});
    }
    bool Ready() {
        return WaitUntil([this] { return Get("/-/ready").status == 200; }, Millis(30000));
    }
    // The result of an instant query: a vector or a matrix.
    json Query(const std::string& query) {
        HttpReply reply = Get("/api/v1/query?query=" + QueryEncoded(query));
        json parsed = reply.Json();
        return parsed.is_object() && parsed.value("status", "") == "success" ? parsed["data"]["result"] : json();
    }
    // Whether Prometheus takes the query, and the status and result it gives.
    json Answer(const std::string& query) {
        return Get("/api/v1/query?query=" + QueryEncoded(query)).Json();
    }
    // The single value of an instant query, or -1.
    double Value(const std::string& query) {
        json result = Query(query);
        if (!result.is_array() || result.size() != 1) return -1;
        return std::stod(result[0]["value"][1].get<std::string>());
    }
    std::string Errors() { return process_->Finish(Millis(0)).err; }

  private:
    HttpReply Get(const std::string& path) { return webtest::Get(path, port_); }
    static void RunTool(const std::vector<std::string>& argv) { e2e::RunTool(argv); }
    int port_;
    std::string dir_;
    std::unique_ptr<e2e::ToolProcess> process_;
};

bool PrometheusInstalled() { return e2e::RunTool({"prometheus", "--version"}).status == 0; }
bool PromtoolInstalled() { return e2e::RunTool({"promtool", "--version"}).status == 0; }

// What promtool says of a /metrics text, and its exit status.
e2e::ToolResult CheckMetrics(const std::string& metrics) {
    char name[] = "/tmp/quillon-metrics-XXXXXX";
    int fd = mkstemp(name);
    close(fd);
    std::ofstream(name) << metrics;
    e2e::ToolResult result = e2e::RunTool({"sh", "-c", "promtool check metrics < \"$0\"", name});
    std::remove(name);
    return result;
}

// Where the tuner's alert of that name stands: "pending", "firing" or "" (none).
std::string AlertState(Prometheus& prometheus, const std::string& alert, const std::string& tuner) {
    json result = prometheus.Query("ALERTS{alertname=\"" + alert + "\",tuner=\"" + tuner + "\"}");
    if (!result.is_array() || result.empty()) return "";
    return result[0]["metric"].value("alertstate", "");
}

// The stored samples of a range selector: time and value.
std::vector<std::pair<double, double>> Samples(const json& matrix) {
    std::vector<std::pair<double, double>> samples;
    if (!matrix.is_array() || matrix.size() != 1) return samples;
    for (const json& sample : matrix[0]["values"])
        samples.emplace_back(sample[0].get<double>(), std::stod(sample[1].get<std::string>()));
    return samples;
}

// The times of a range selector's samples.
std::vector<double> Times(const json& matrix) {
    std::vector<double> times;
    for (auto [time, value] : Samples(matrix)) times.push_back(time);
    return times;
}

// Tuner a's lock alert, told by Prometheus's own clock rather than the
// test's (which a loaded machine stretches): it went pending at the first
// evaluation that saw the first scrape without lock, stayed pending at every
// evaluation for less than the rule's minute, and fired at the first
// evaluation a minute or more after it went pending.
void ExpectFiredAfterItsMinute(Prometheus& prometheus) {
    const std::string alert = "ALERTS{alertname=\"QuillonLockLost\",tuner=\"a\",alertstate=";
    std::vector<double> pending = Times(prometheus.Query(alert + "\"pending\"}[10m]"));
    std::vector<double> firing = Times(prometheus.Query(alert + "\"firing\"}[10m]"));
    auto locks = Samples(prometheus.Query("quillon_lock{tuner=\"a\"}[10m]"));
    ASSERT_FALSE(firing.empty());
    // The last scrape with lock, and the next one, the first without.
    auto locked = std::find_if(locks.rbegin(), locks.rend(), [](auto sample) { return sample.second == 1; });
    ASSERT_NE(locked, locks.rend()) << "no scrape with lock";
    auto lost = locked.base();
    ASSERT_NE(lost, locks.end()) << "no scrape without lock after the last with it";
    // (Before its first tune the tuner had no lock either: that alert is not this one.)
    pending.erase(pending.begin(), std::upper_bound(pending.begin(), pending.end(), locked->first));
    ASSERT_GE(pending.size(), 2u);
    // The pace of this run's evaluations: the longest gap between two.
    double gap = 0;
    for (std::size_t i = 1; i < pending.size(); ++i) gap = std::max(gap, pending[i] - pending[i - 1]);
    gap = std::max(gap, firing.front() - pending.back());
    EXPECT_GE(pending.front(), lost->first) << "pending before the lock was lost";
    EXPECT_LE(pending.front() - lost->first, gap) << "an evaluation saw the lost lock and did not go pending";
    EXPECT_LT(pending.back() - pending.front(), 60) << "still pending after the minute";
    EXPECT_GE(firing.front() - pending.front(), 60) << "fired before its minute";
    EXPECT_LE(firing.front() - pending.front(), 60 + gap) << "did not fire at the first evaluation after its minute";
}

}  // namespace

TEST_F(WebTest, PrometheusStoresTheReadingsAndATransportErrorTotalAcrossWrapAndRetune) {
    if (!PrometheusInstalled()) GTEST_SKIP() << "SKIPPING: prometheus is not installed (Debian: prometheus)";
    // Prometheus first: its start is not to take the scrapes before the wrap.
    Prometheus prometheus;
    ASSERT_TRUE(prometheus.Ready()) << prometheus.Errors();
    START_SERVERS(CountingScenario, "getsignal = 55 66\n");
    StartGateway({"--control"}, 250);

    ASSERT_TRUE(WaitUntil([&] { return Tuner("a").value("transport_errors_total", 0) == 1500000; }, Millis(30000)))
        << Tuner("a").dump();
    EXPECT_EQ(499999, Tuner("a")["report"]["fields"]["transport_errors"]);
    std::this_thread::sleep_for(Millis(2500));  // two scrapes after the wrap
    ASSERT_EQ(200, Post("/api/tuners/a/tune", R"({"frequency_khz": 490000, "bandwidth_mhz": 8})").status);
    json a = Tuner("a");
    EXPECT_EQ(0, a["report"]["fields"]["transport_errors"]);
    EXPECT_EQ(1500000, a["transport_errors_total"]);
    std::this_thread::sleep_for(Millis(3000));

    // What Prometheus stores is what the gateway read from the servers.
    EXPECT_EQ(1500000, prometheus.Value("quillon_transport_errors_total{tuner=\"a\"}"));
    EXPECT_EQ(0, prometheus.Value("resets(quillon_transport_errors_total{tuner=\"a\"}[10m])"));
    EXPECT_DOUBLE_EQ(58.8, prometheus.Value("quillon_level_dbuv{tuner=\"a\"}"));
    EXPECT_EQ(490e6, prometheus.Value("quillon_frequency_hertz{tuner=\"a\"}"));
    EXPECT_DOUBLE_EQ(0.66, prometheus.Value("quillon_quality_ratio{tuner=\"b\"}"));
    EXPECT_EQ(490e6, prometheus.Value("quillon_frequency_hertz{tuner=\"b\"}"));
    EXPECT_EQ(1, prometheus.Value("quillon_up{tuner=\"a\"}"));
    EXPECT_EQ(1, prometheus.Value("quillon_up{tuner=\"b\"}"));
    EXPECT_EQ(1, prometheus.Value("quillon_tunes_total{tuner=\"a\"}"));
    EXPECT_GT(prometheus.Value("max_over_time(quillon_server_transport_errors{tuner=\"a\"}[10m])"), 700000);
    EXPECT_NEAR(std::time(nullptr), prometheus.Value("quillon_last_good_reading_timestamp_seconds{tuner=\"b\"}"), 3);

    // Sample by sample, the total and the server's own count of the same
    // scrape differ by nothing before the wrap, by one turn of the count
    // (1,000,001) after it, and by the whole total once the Tune restarted it.
    auto totals = Samples(prometheus.Query("quillon_transport_errors_total{tuner=\"a\"}[10m]"));
    auto counts = Samples(prometheus.Query("quillon_server_transport_errors{tuner=\"a\"}[10m]"));
    // Right after the Tune the server's count is absent (the report from
    // before is gone, the next not read yet): the scrapes are paired by time.
    std::map<double, double> countAt(counts.begin(), counts.end());
    ASSERT_GE(totals.size(), 8u);
    ASSERT_GE(counts.size() + 1, totals.size());
    std::vector<double> phases;
    for (std::size_t i = 0; i < totals.size(); ++i) {
        if (i > 0) {
            EXPECT_GE(totals[i].second, totals[i - 1].second) << "the counter went down";
        }
        auto count = countAt.find(totals[i].first);
        if (count == countAt.end()) continue;
        double difference = totals[i].second - count->second;
        if (phases.empty() || phases.back() != difference) phases.push_back(difference);
    }
    EXPECT_EQ((std::vector<double>{0, 1000001, 1500000}), phases);
}

TEST_F(WebTest, TheMetricsPassPromtoolsCheckConnectedAndWithAServerGone) {
    if (!PromtoolInstalled()) GTEST_SKIP() << "SKIPPING: promtool is not installed (Debian: prometheus)";
    START_SERVERS("", "getsignal = 55 66\n");
    StartGateway({"--control"}, 200, {"a", "b"}, {",site=north,mast=A", ""});
    ASSERT_TRUE(WaitForState("a", "connected"));
    ASSERT_TRUE(WaitForState("b", "connected"));
    ASSERT_EQ(200, Post("/api/tuners/a/tune", R"({"frequency_khz": 490000, "bandwidth_mhz": 8})").status);
    std::string metrics = Get("/metrics").body;
    e2e::ToolResult checked = CheckMetrics(metrics);
    EXPECT_EQ(0, checked.status) << checked.out << checked.err;
    EXPECT_EQ("", checked.out + checked.err);
    EXPECT_NE(std::string::npos, metrics.find("quillon_lock{tuner=\"a\",site=\"north\",mast=\"A\"} 1\n"));
    // The gateway's own metrics carry no tuner, and the reference counts them.
    std::size_t own = 0;
    for (std::size_t at = 0; (at = metrics.find("\n# TYPE ", at)) != std::string::npos; ++at) {
        std::string name = metrics.substr(at + 8, metrics.find(' ', at + 8) - at - 8);
        if (metrics.find("\n" + name + " ") != std::string::npos) ++own;
    }
    const char* const counted[] = {"none", "one", "two", "three", "four", "five"};
    ASSERT_LT(own, std::size(counted));
    std::ifstream reference(QUILLON_WEB_API_DOC);
    std::string referenceText((std::istreambuf_iterator<char>(reference)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, referenceText.find(std::string("the gateway's own ") + counted[own] + " "))
        << own << " metrics of the gateway's own";

    StopServer(1);
    ASSERT_TRUE(WaitForState("b", "down"));
    metrics = Get("/metrics").body;
    checked = CheckMetrics(metrics);
    EXPECT_EQ(0, checked.status) << checked.out << checked.err;
    EXPECT_EQ("", checked.out + checked.err);
    // A server that is gone leaves no reading behind, its poll duration neither.
    EXPECT_EQ(-1, MetricValue(metrics, "quillon_poll_duration_seconds{tuner=\"b\"}"));
    EXPECT_EQ(-1, MetricValue(metrics, "quillon_quality_ratio{tuner=\"b\"}"));
    EXPECT_EQ(0, MetricValue(metrics, "quillon_up{tuner=\"b\"}"));
    EXPECT_GT(MetricValue(metrics, "quillon_poll_duration_seconds{tuner=\"a\",site=\"north\",mast=\"A\"}"), 0);
}

TEST(ShippedRules, AreValidAndPassTheirOwnTests) {
    if (!PromtoolInstalled()) GTEST_SKIP() << "SKIPPING: promtool is not installed (Debian: prometheus)";
    e2e::ToolResult checked = e2e::RunTool({"promtool", "check", "rules", ShippedDir + "/quillon-rules.yml"});
    EXPECT_EQ(0, checked.status) << checked.out << checked.err;
    EXPECT_NE(std::string::npos, checked.out.find("SUCCESS: 9 rules found")) << checked.out;
    // promtool reads the rules beside the tests, as the tests name them.
    e2e::ToolResult tested = e2e::RunTool({"sh", "-c", "cd \"$0\" && promtool test rules quillon-rules.test.yml", ShippedDir});
    EXPECT_EQ(0, tested.status) << tested.out << tested.err;
    EXPECT_NE(std::string::npos, tested.out.find("SUCCESS")) << tested.out;
}

// The tuner loses its lock: the shipped rule fires after a minute, and no
// sooner; the dashboard's queries all give data; the lock comes back and the
// alert resolves.
TEST_F(WebTest, PrometheusFiresTheShippedLockAlertWhenTheTunerLosesLock) {
    if (!PrometheusInstalled()) GTEST_SKIP() << "SKIPPING: prometheus is not installed (Debian: prometheus)";
    START_SERVERS("", "getsignal = 55 66\n");
    Prometheus prometheus(ShippedDir + "/quillon-rules.yml");
    ASSERT_TRUE(prometheus.Ready()) << prometheus.Errors();
    StartGateway({"--control"}, 250, {"a", "b"}, {",site=north", ",site=south"});
    ASSERT_TRUE(WaitForState("a", "connected"));
    ASSERT_EQ(200, Post("/api/tuners/a/tune", R"({"frequency_khz": 490000, "bandwidth_mhz": 8})").status);
    ASSERT_TRUE(WaitUntil([&] { return prometheus.Value("quillon_lock{tuner=\"a\",site=\"north\"}") == 1; },
                          Millis(15000)));

    // Nothing is on air at 300 MHz.
    ASSERT_EQ(200, Post("/api/tuners/a/tune", R"({"frequency_khz": 300000, "bandwidth_mhz": 8})").status);
    ASSERT_TRUE(WaitUntil([&] { return AlertState(prometheus, "QuillonLockLost", "a") == "pending"; }, Millis(30000)));
    ASSERT_TRUE(WaitUntil([&] { return AlertState(prometheus, "QuillonLockLost", "a") == "firing"; }, Millis(180000)));
    ExpectFiredAfterItsMinute(prometheus);
    json alert = prometheus.Query("ALERTS{alertname=\"QuillonLockLost\",alertstate=\"firing\"}");
    ASSERT_EQ(1u, alert.size()) << alert.dump();
    EXPECT_EQ("north", alert[0]["metric"].value("site", ""));
    EXPECT_EQ("critical", alert[0]["metric"].value("severity", ""));
    // Tuner b's short reports carry no lock, and its server is up.
    EXPECT_EQ("", AlertState(prometheus, "QuillonLockLost", "b"));
    EXPECT_EQ("", AlertState(prometheus, "QuillonTunerDown", "a"));

    // Every query of the dashboard is one Prometheus takes, and each gives
    // data, with Grafana's variables as it fills them in for all gateways,
    // sites and tuners. A tuner's series are chosen by gateway and site as
    // well, and named by both tuner and gateway, since two gateways may each
    // have a tuner called roof.
    std::ifstream file(ShippedDir + "/quillon-dashboard.json");
    json dashboard = json::parse(file, nullptr, false);
    ASSERT_TRUE(dashboard.is_object()) << "the dashboard is no JSON object";
    std::vector<std::string> variables;
    for (const json& variable : dashboard["templating"]["list"]) variables.push_back(variable["name"]);
    EXPECT_EQ((std::vector<std::string>{"instance", "site", "tuner"}), variables);
    EXPECT_EQ("label_values(quillon_up, instance)", dashboard["templating"]["list"][0]["definition"]);
    std::size_t queries = 0;
    for (const json& panel : dashboard["panels"])
        for (const json& target : panel["targets"]) {
            std::string expression = target["expr"];
            std::string legend = target.value("legendFormat", "");
            if (expression.find("$tuner") != std::string::npos) {
                EXPECT_NE(std::string::npos, expression.find("instance=~\"$instance\",site=~\"$site\",tuner=~\"$tuner\""))
                    << expression;
                EXPECT_NE(std::string::npos, legend.find("{{tuner}}")) << expression << ": " << legend;
                EXPECT_NE(std::string::npos, legend.find("{{instance}}")) << expression << ": " << legend;
            }
            for (auto [variable, value] : {std::pair<std::string, std::string>{"$instance", ".*"},
                                           {"$site", ".*"},
                                           {"$tuner", ".*"},
                                           {"$__rate_interval", "1m"}})
                for (std::size_t at; (at = expression.find(variable)) != std::string::npos;)
                    expression.replace(at, variable.size(), value);
            json answer = prometheus.Answer(expression);
            EXPECT_EQ("success", answer.value("status", "")) << expression << ": " << answer.dump();
            EXPECT_FALSE(answer["data"]["result"].empty()) << panel["title"] << ": " << expression << " gives no data";
            ++queries;
        }
    EXPECT_GE(queries, 10u);

    ASSERT_EQ(200, Post("/api/tuners/a/tune", R"({"frequency_khz": 490000, "bandwidth_mhz": 8})").status);
    EXPECT_TRUE(WaitUntil([&] { return AlertState(prometheus, "QuillonLockLost", "a").empty(); }, Millis(10000)));
}
