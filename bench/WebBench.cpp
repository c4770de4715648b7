// Benchmarks of the real quillon-web against real quillon servers on the
// simulated tuner: polls per interval as viewers are added, the gateway's
// memory and CPU with a thousand event-stream viewers against one, and
// /metrics for sixteen tuners against a small fixed reply of the same
// gateway. Each server runs in a network namespace of its own, joined to the
// benchmark's own namespace by a veth pair.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "ExecChild.h"
#include "PrivateNetwork.h"
#include "Table.h"

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr int GatewayPort = 8080;
constexpr int IntervalMs = 100;
constexpr int PollWindowMs = 3000;
constexpr int FootprintWindowMs = 5000;
constexpr int MetricsTuners = 16;
constexpr double ScrapeSeconds = 2.0;

std::string Folder;

// A child process, killed and reaped when the object goes.
struct Child {
    pid_t pid = -1;
    int input = -1;
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (input >= 0) close(input);
    }
};

std::unique_ptr<Child> Start(const std::vector<std::string>& argv, const std::string& space, const char* typed) {
    int input[2];
    if (pipe(input) != 0) return nullptr;
    std::unique_ptr<Child> child(new Child);
    child->pid = fork();
    if (child->pid == 0) {
        int nothing = open("/dev/null", O_WRONLY);
        dup2(input[0], 0);
        dup2(nothing, 1);
        dup2(nothing, 2);
        close_range(3, ~0U, 0);
        if (!space.empty()) {
            int fd = open(space.c_str(), O_RDONLY);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(126);
        }
        ExecChild(argv);
    }
    close(input[0]);
    child->input = input[1];
    if (typed != nullptr && write(child->input, typed, std::strlen(typed)) < 0) return nullptr;
    return child;
}

struct Servers {
    std::vector<std::unique_ptr<LinkedNetwork>> networks;
    std::vector<std::unique_ptr<Child>> processes;
    std::vector<std::string> addresses;
};

bool StartServers(int count, Servers& servers, std::string& why) {
    for (int i = 1; i <= count; ++i) {
        servers.networks.emplace_back(new LinkedNetwork(i));
        if (!servers.networks.back()->Ready(why)) return false;
        servers.processes.push_back(Start({Folder + "/quillon"}, servers.networks.back()->NamespacePath(), "0\n"));
        servers.addresses.push_back(servers.networks.back()->InsideAddress());
    }
    return true;
}

std::unique_ptr<Child> StartGateway(const Servers& servers, int count) {
    std::vector<std::string> argv = {Folder + "/quillon-web", "--interval", std::to_string(IntervalMs),
                                     "--max-viewers", "1100"};
    for (int i = 0; i < count; ++i) {
        argv.push_back("--server");
        argv.push_back("t" + std::to_string(i + 1) + "=" + servers.addresses[i]);
    }
    return Start(argv, "", nullptr);
}

namespace beast = boost::beast;
namespace http = beast::http;

// A kept-alive connection to the gateway for one request after another.
class HttpClient {
  public:
    HttpClient() : stream_(io_) {
        beast::error_code error;
        stream_.connect({boost::asio::ip::address_v4::loopback(), GatewayPort}, error);
    }
    // The body of a 200 answer, or false.
    bool Get(const std::string& path, std::string& body) {
        http::request<http::empty_body> request(http::verb::get, path, 11);
        request.set(http::field::host, "127.0.0.1:" + std::to_string(GatewayPort));
        beast::error_code error;
        stream_.expires_after(std::chrono::seconds(15));
        http::write(stream_, request, error);
        http::response<http::string_body> response;
        if (!error) http::read(stream_, buffer_, response, error);
        if (error || response.result_int() != 200) return false;
        body = std::move(response.body());
        return true;
    }

  private:
    boost::asio::io_context io_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
};

std::string Fetch(const std::string& path) {
    HttpClient client;
    std::string body;
    return client.Get(path, body) ? body : "";
}

double Metric(const std::string& sample) {
    std::istringstream lines(Fetch("/metrics"));
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, sample.size() + 1, sample + " ") == 0) return std::atof(line.c_str() + sample.size() + 1);
    return -1;
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
    auto deadline = Clock::now() + Millis(timeoutMs);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(Millis(50));
    }
    return true;
}

// Event-stream viewers that read everything, on one thread.
class Viewers {
  public:
    explicit Viewers(int count) {
        const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        for (int i = 0; i < count; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(GatewayPort);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
                close(fd);
                continue;
            }
            entries_.push_back({fd, POLLIN, 0});
        }
        reader_ = std::thread([this] { Read(); });
    }
    ~Viewers() {
        stopping_ = true;
        reader_.join();
        for (const pollfd& entry : entries_) close(entry.fd);
    }
    std::size_t Count() const { return entries_.size(); }

  private:
    void Read() {
        char buffer[65536];
        while (!stopping_) {
            if (poll(entries_.data(), entries_.size(), 50) <= 0) continue;
            for (pollfd& entry : entries_)
                if (entry.revents & POLLIN) (void)!recv(entry.fd, buffer, sizeof buffer, 0);
        }
    }
    std::vector<pollfd> entries_;
    std::thread reader_;
    std::atomic<bool> stopping_{false};
};

long StatusField(pid_t pid, const char* name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, std::strlen(name), name) == 0) return std::atol(line.c_str() + std::strlen(name));
    return -1;
}

double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    return ticks / sysconf(_SC_CLK_TCK);
}

struct Load {
    double pollsPerInterval = 0, rssKb = 0, cpuPerSecond = 0;
};

// What the gateway does over one window with `count` viewers reading.
Load Measure(pid_t gateway, int count, int windowMs) {
    Viewers viewers(count);
    WaitFor([&] { return Metric("quillon_web_viewers") == static_cast<double>(viewers.Count()); }, 20000);
    std::this_thread::sleep_for(Millis(500));
    double polls = Metric("quillon_polls_total{tuner=\"t1\"}");
    double cpu = CpuSeconds(gateway);
    auto started = Clock::now();
    std::this_thread::sleep_for(Millis(windowMs));
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    Load load;
    load.cpuPerSecond = (CpuSeconds(gateway) - cpu) / seconds;
    load.pollsPerInterval = (Metric("quillon_polls_total{tuner=\"t1\"}") - polls) / (seconds * 1000.0 / IntervalMs);
    load.rssKb = static_cast<double>(StatusField(gateway, "VmRSS:"));
    return load;
}

// Requests of one path, one after another on a kept-alive connection.
void Scrapes(const char* path, double& perSecond, double& p99Ms) {
    HttpClient client;
    std::vector<double> latencies;
    std::string body;
    auto started = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - started).count() < ScrapeSeconds) {
        auto before = Clock::now();
        if (!client.Get(path, body)) break;
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    }
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    perSecond = latencies.size() / seconds;
    std::sort(latencies.begin(), latencies.end());
    p99Ms = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
}

int Run() {
    std::string why;
    Servers servers;
    if (!StartServers(MetricsTuners, servers, why)) {
        std::printf("SKIPPING the gateway benchmarks: %s.\n", why.c_str());
        return 0;
    }
    PrintSection(stdout, "quillon-web: polls and viewers (one server, 100 ms interval)");
    {
        std::unique_ptr<Child> gateway = StartGateway(servers, 1);
        if (!WaitFor([] { return Metric("quillon_up{tuner=\"t1\"}") == 1; }, 15000)) {
            std::printf("SKIPPING the gateway benchmarks: the gateway did not connect.\n");
            return 0;
        }
        // One viewer first: memory that a thousand threads leave behind is
        // not given back at once.
        Load one = Measure(gateway->pid, 1, FootprintWindowMs);
        Load hundred = Measure(gateway->pid, 100, PollWindowMs);
        Load thousand = Measure(gateway->pid, 1000, FootprintWindowMs);
        PrintRow(stdout, "polls per interval, 1 viewer", one.pollsPerInterval, "polls", "one poll per interval", 1.0);
        PrintRow(stdout, "polls per interval, 100 viewers", hundred.pollsPerInterval, "polls", "polls per interval, 1 viewer",
                 one.pollsPerInterval);
        PrintRow(stdout, "polls per interval, 1,000 viewers", thousand.pollsPerInterval, "polls",
                 "polls per interval, 1 viewer", one.pollsPerInterval);
        PrintRow(stdout, "gateway VmRSS, 1,000 viewers", thousand.rssKb, "kB", "gateway VmRSS, 1 viewer", one.rssKb);
        PrintRow(stdout, "gateway CPU per second, 1,000 viewers", thousand.cpuPerSecond * 1000, "ms/s",
                 "gateway CPU per second, 1 viewer", one.cpuPerSecond * 1000);
    }
    PrintSection(stdout, "quillon-web: /metrics for 16 tuners, one client, kept-alive connection");
    {
        std::unique_ptr<Child> gateway = StartGateway(servers, MetricsTuners);
        WaitFor([] { return Metric("quillon_up{tuner=\"t16\"}") == 1; }, 15000);
        double metricsRate = 0, metricsP99 = 0, fieldsRate = 0, fieldsP99 = 0;
        Scrapes("/metrics", metricsRate, metricsP99);
        Scrapes("/api/fields", fieldsRate, fieldsP99);
        PrintRow(stdout, "/metrics scrapes per second", metricsRate, "1/s", "/api/fields (a fixed reply) per second",
                 fieldsRate);
        PrintRow(stdout, "/metrics p99 latency", metricsP99, "ms", "/api/fields p99 latency", fieldsP99);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string self = argv[0];
    Folder = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
    if (argc == 2 && std::string(argv[1]) == "--table-header") {
        PrintTableHeader(stdout);
        return 0;
    }
    std::string why;
    if (!UnsharePrivateNetwork(why)) {
        std::printf("SKIPPING the gateway benchmarks: no private network namespace (%s).\n", why.c_str());
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    return Run();
}
