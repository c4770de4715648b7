// A real Prometheus scrapes the real gateway every second; what it stores
// must be what the servers reported, and the transport-error counter must
// run on across the server's wrap after 1,000,000 and across a Tune.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "WebHarness.h"

using namespace webtest;

namespace {

// 1,500,000 packets, every one with the error bit, at 100,000 a second: the
// server's count passes 1,000,000 after ten seconds, wraps to 0 and ends at
// 499,999 five seconds later; between two reports (a quarter of a second) it
// never moves by anything near a wrap.
const char* const CountingScenario =
    "exex.level = -50\npackets.rate = 100000\npackets.error_every = 1\npackets.count = 1500000\n";

int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = e2e::LoopbackAddress(0);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

class Prometheus {
  public:
    Prometheus() : port_(FreePort()) {
        char dir[] = "/tmp/quillon-prometheus-XXXXXX";
        dir_ = mkdtemp(dir);
        std::ofstream(dir_ + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                                   "scrape_configs:\n  - job_name: quillon-web\n"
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

// The stored samples of a range selector: time and value.
std::vector<std::pair<double, double>> Samples(const json& matrix) {
    std::vector<std::pair<double, double>> samples;
    if (!matrix.is_array() || matrix.size() != 1) return samples;
    for (const json& sample : matrix[0]["values"])
        samples.emplace_back(sample[0].get<double>(), std::stod(sample[1].get<std::string>()));
    return samples;
}

}  // namespace

TEST_F(WebTest, PrometheusStoresTheReadingsAndATransportErrorTotalAcrossWrapAndRetune) {
    if (!PrometheusInstalled()) GTEST_SKIP() << "SKIPPING: prometheus is not installed (Debian: prometheus)";
    START_SERVERS(CountingScenario, "getsignal = 55 66\n");
    Prometheus prometheus;
    ASSERT_TRUE(prometheus.Ready()) << prometheus.Errors();
    StartGateway({"--control"}, 250);

    ASSERT_TRUE(WaitUntil([&] { return Tuner("a").value("transportErrorsTotal", 0) == 1500000; }, Millis(30000)))
        << Tuner("a").dump();
    EXPECT_EQ(499999, Tuner("a")["report"]["fields"]["transport_errors"]);
    std::this_thread::sleep_for(Millis(2500));  // two scrapes after the wrap
    ASSERT_EQ(200, Post("/api/tuners/a/tune", R"({"frequencyKhz": 490000, "bandwidthMhz": 8})").status);
    json a = Tuner("a");
    EXPECT_EQ(0, a["report"]["fields"]["transport_errors"]);
    EXPECT_EQ(1500000, a["transportErrorsTotal"]);
    std::this_thread::sleep_for(Millis(3000));

    // What Prometheus stores is what the gateway read from the servers.
    EXPECT_EQ(1500000, prometheus.Value("quillon_transport_errors_total{tuner=\"a\"}"));
    EXPECT_EQ(0, prometheus.Value("resets(quillon_transport_errors_total{tuner=\"a\"}[10m])"));
    EXPECT_DOUBLE_EQ(58.8, prometheus.Value("quillon_level_dbuv{tuner=\"a\"}"));
    EXPECT_EQ(490000, prometheus.Value("quillon_frequency_khz{tuner=\"a\"}"));
    EXPECT_EQ(66, prometheus.Value("quillon_quality_percent{tuner=\"b\"}"));
    EXPECT_EQ(490, prometheus.Value("quillon_frequency_mhz{tuner=\"b\"}"));
    EXPECT_EQ(1, prometheus.Value("quillon_up{tuner=\"a\"}"));
    EXPECT_EQ(1, prometheus.Value("quillon_up{tuner=\"b\"}"));
    EXPECT_EQ(1, prometheus.Value("quillon_tunes_total{tuner=\"a\"}"));
    EXPECT_GT(prometheus.Value("max_over_time(quillon_server_transport_error_count{tuner=\"a\"}[10m])"), 700000);
    EXPECT_NEAR(std::time(nullptr), prometheus.Value("quillon_last_good_reading_timestamp_seconds{tuner=\"b\"}"), 3);

    // Sample by sample, the total and the server's own count of the same
    // scrape differ by nothing before the wrap, by one turn of the count
    // (1,000,001) after it, and by the whole total once the Tune restarted it.
    auto totals = Samples(prometheus.Query("quillon_transport_errors_total{tuner=\"a\"}[10m]"));
    auto counts = Samples(prometheus.Query("quillon_server_transport_error_count{tuner=\"a\"}[10m]"));
    ASSERT_EQ(totals.size(), counts.size());
    ASSERT_GE(totals.size(), 8u);
    std::vector<double> phases;
    for (std::size_t i = 0; i < totals.size(); ++i) {
        ASSERT_EQ(totals[i].first, counts[i].first);
        if (i > 0) {
            EXPECT_GE(totals[i].second, totals[i - 1].second) << "the counter went down";
        }
        double difference = totals[i].second - counts[i].second;
        if (phases.empty() || phases.back() != difference) phases.push_back(difference);
    }
    EXPECT_EQ((std::vector<double>{0, 1000001, 1500000}), phases);
}
