// Benchmarks of the real quillon-web against real quillon servers on the
// simulated tuner: polls per interval as viewers are added; CPU per
// delivered event and memory per viewer at 1,000 and 5,000 viewers beside
// nginx with the nchan module publishing events of the same size at the
// same interval; 10,000 viewers; /metrics with 5,000 viewers; clients that
// only hold connections; and /metrics for sixteen tuners against a small
// fixed reply of the same gateway. Each server runs in a network namespace
// of its own, joined to the benchmark's own namespace by a veth pair; one
// reader on one epoll thread reads every stream, of both servers.
#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <mutex>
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
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "ExecChild.h"
#include "PrivateNetwork.h"
#include "Table.h"

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// StartGateway passes no port to quillon-web, so this has to be the port the gateway listens on by
// itself. EventsRequest and MetricsRequest spell it out again in their Host lines.
constexpr int GatewayPort = 8080;
// The same figure is the gateway's --interval, the pace of the nchan publisher and the divisor of
// pollsPerInterval. Changing it in one place alone would make the two servers' rows no longer
// comparable.
constexpr int IntervalMs = 100;
// At 100 ms an interval this window spans 30 polls, and FootprintWindowMs spans 50.
constexpr int PollWindowMs = 3000;
constexpr int FootprintWindowMs = 5000;
// Run starts this many servers once and reuses them. A gateway given a smaller count watches the
// first ones of the list.
constexpr int MetricsTuners = 16;
constexpr double ScrapeSeconds = 2.0;

// The directory the benchmark was started from, set by main before any process starts. The quillon
// and quillon-web binaries are looked for in it.
std::string Folder;

// A child process, killed and reaped when the object goes.
struct Child {
    // The destructor signals only a pid above 0, because kill with -1 addresses every process the
    // caller may signal and 0 addresses its own group.
    pid_t pid = -1;
    // The write end of the child's standard input. It stays open as long as the object lives, so
    // the child does not read an end of file while it is being measured.
    int input = -1;
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            // The destructor returns only when the process is gone. The next gateway can therefore
            // take the same port as soon as the previous Child is destroyed.
            waitpid(pid, nullptr, 0);
        }
        if (input >= 0) close(input);
    }
};

// Forks a process with a pipe as its standard input, its output discarded, and, when `space` is
// not empty, the network namespace at that path. It returns null if the pipe cannot be made or
// `typed` cannot be written; in the second case the Child going out of scope ends the process. A
// failure inside the child is not reported here: callers notice it when their WaitFor runs out.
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
        // Closes what was inherited from descriptor 3 up. Without this the child would hold the
        // write end of its own input pipe, and copies of the benchmark's sockets that would stay
        // open after the benchmark closed its own.
        close_range(3, ~0U, 0);
        if (!space.empty()) {
            // This has to follow close_range, which would close the descriptor again. The
            // namespace changes for the forked child alone. _exit skips the exit handlers and the
            // stdio buffers copied from the parent, which would otherwise be run or printed twice.
            int fd = open(space.c_str(), O_RDONLY);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(126);
        }
        ExecChild(argv);
    }
    // With the parent's copy of the read end closed, a write to a child that has already ended
    // fails with an error instead of filling a pipe nobody reads. main ignores SIGPIPE, so that
    // error arrives as a return value.
    close(input[0]);
    child->input = input[1];
    if (typed != nullptr && write(child->input, typed, std::strlen(typed)) < 0) return nullptr;
    return child;
}

// The three lists run in parallel: entry i belongs to the tuner the gateway calls t(i+1). Members
// are destroyed in reverse order, so the processes end before the networks they live in are taken
// down.
struct Servers {
    std::vector<std::unique_ptr<LinkedNetwork>> networks;
    std::vector<std::unique_ptr<Child>> processes;
    std::vector<std::string> addresses;
};

// Starts servers numbered from 1, each in its own network, with "0" and a line end typed on its
// input. It does not wait until they answer; callers do that through the gateway's quillon_up
// sample. On false, `why` comes from the network that was not ready, and the servers started so
// far remain in `servers`.
bool StartServers(int count, Servers& servers, std::string& why) {
    for (int i = 1; i <= count; ++i) {
        servers.networks.emplace_back(new LinkedNetwork(i));
        if (!servers.networks.back()->Ready(why)) return false;
        servers.processes.push_back(Start({Folder + "/quillon"}, servers.networks.back()->NamespacePath(), "0\n"));
        servers.addresses.push_back(servers.networks.back()->InsideAddress());
    }
    return true;
}

// Runs the gateway in the benchmark's own namespace, hence the empty path, so that clients reach
// it over loopback. `count` must not exceed the number of addresses. The names t1, t2 and so on
// are the labels that later calls of Metric ask for. The default limit is just enough for the
// largest run of 10,000 viewers.
std::unique_ptr<Child> StartGateway(const Servers& servers, int count, int maxViewers = 10000) {
    std::vector<std::string> argv = {Folder + "/quillon-web", "--interval", std::to_string(IntervalMs),
                                     "--max-viewers", std::to_string(maxViewers)};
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
    // A failed connect is not reported here. The stream is then left unconnected, the write in Get
    // fails, and Get returns false, so callers have one place to check.
    explicit HttpClient(int port = GatewayPort) : port_(port), stream_(io_) {
        beast::error_code error;
        stream_.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, error);
    }
    // The body of a 200 answer, or false; a POST when `sent` is given.
    bool Get(const std::string& path, std::string& body, const std::string* sent = nullptr) {
        http::request<http::string_body> request(sent ? http::verb::post : http::verb::get, path, 11);
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
        if (sent) {
            request.body() = *sent;
            // Sets Content-Length from the body, without which the server could not tell where the
            // posted event ends.
            request.prepare_payload();
        }
        beast::error_code error;
        stream_.expires_after(std::chrono::seconds(15));
        http::write(stream_, request, error);
        http::response<http::string_body> response;
        if (!error) http::read(stream_, buffer_, response, error);
        // The integer division accepts the whole 2xx range: 201 / 100 is 2 and passes, 503 / 100
        // is 5 and gives false. `body` is left as it was on failure, which Scraper::Run relies on
        // when it counts lines.
        if (error || response.result_int() / 100 != 2) return false;
        body = std::move(response.body());
        return true;
    }

  private:
    int port_;
    // Declared before stream_, which is built on it and must be destroyed first.
    boost::asio::io_context io_;
    beast::tcp_stream stream_;
    // Kept between requests because a read may take in more bytes than one response needs; the
    // remainder belongs to the next one on the same connection.
    beast::flat_buffer buffer_;
};

// Opens a new connection for each call. A failed request and an empty body both come back as an
// empty string.
std::string Fetch(const std::string& path) {
    HttpClient client;
    std::string body;
    return client.Get(path, body) ? body : "";
}

// Fetches /metrics and returns the value of one sample, given with its labels exactly as printed.
// The space added to the name keeps a longer name from matching: "quillon_web_viewers" does not
// find a line that begins "quillon_web_viewers_total 7". The result is -1 when the sample is
// absent or the page could not be fetched, so waiting for 0 does not succeed by mistake while the
// gateway is unreachable.
double Metric(const std::string& sample) {
    std::istringstream lines(Fetch("/metrics"));
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, sample.size() + 1, sample + " ") == 0) return std::atof(line.c_str() + sample.size() + 1);
    return -1;
}

// Tests the condition before the clock, so it is tried at least once even with a timeout of 0. The
// timeout is compared between tries, so a try that itself takes long adds to it.
bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
    auto deadline = Clock::now() + Millis(timeoutMs);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(Millis(50));
    }
    return true;
}

// A connection to a loopback port from a given loopback address, or -1.
int ConnectFrom(const char* source, int port, int receiveBuffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The size must be set before connecting, because the window offered in the handshake is
    // derived from it.
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in local{}, remote{};
    // The local port stays 0 from the zeroed structure, so the kernel picks a free one. Each
    // source address has a port range of its own towards the gateway, which is what lets thousands
    // of connections exist side by side.
    local.sin_family = remote.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    remote.sin_port = htons(static_cast<uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Event-stream viewers that read everything, all on one epoll thread, and
// count the events they get ("data: " lines). With `timed`, each tuner event
// read whole in one piece is timed from its report's time to its arrival.
class Viewers {
  public:
    // Opens the connections one after another and sends each its request before the reader thread
    // exists. Connections that fail are left out, so Count() can be lower than `count`; callers
    // compare the gateway's figures with Count(), not with what they asked for.
    Viewers(int count, int port, const std::string& path, bool timed = false) : timed_(timed) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nAccept: text/event-stream\r\n\r\n";
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        for (int i = 0; i < count; ++i) {
            // Spread over source addresses, as viewers on many machines would be.
            std::string source = "127.0." + std::to_string(10 + i / 5000) + "." + std::to_string(1 + i % 250);
            int fd = ConnectFrom(source.c_str(), port);
            if (fd < 0 || send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
                if (fd >= 0) close(fd);
                continue;
            }
            epoll_event entry{};
            entry.events = EPOLLIN;
            // The event carries the index rather than the descriptor, since the reader needs it
            // for both fds_ and carry_. It is taken before push_back and so equals the position
            // this connection is about to get.
            entry.data.u32 = static_cast<uint32_t>(fds_.size());
            epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &entry);
            fds_.push_back(fd);
            carry_.push_back(0);
        }
        // Started last: from here on fds_ no longer grows, so the reader and Count() can use it
        // without a lock. What arrived earlier waits in the socket buffers.
        reader_ = std::thread([this] { Read(); });
    }
    // The reader has to be joined before the descriptors are closed, or it could read from a
    // number already given to another file. Joining takes up to one epoll_wait timeout, 50 ms.
    // Closing the sockets is what tells the server that these viewers have left.
    ~Viewers() {
        stopping_ = true;
        reader_.join();
        for (int fd : fds_) close(fd);
        close(epoll_);
    }
    std::size_t Count() const { return fds_.size(); }
    // Counts from the start of the object over all its streams, so a window is measured as the
    // difference of two readings.
    uint64_t Events() const { return events_; }
    // The milliseconds of the timed events so far, sorted.
    std::vector<double> Latencies() {
        std::lock_guard<std::mutex> hold(latencyLock_);
        std::vector<double> sorted = latencies_;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
    // Starts a fresh sample, so that events seen while viewers were still connecting do not enter
    // the figures.
    void ForgetLatencies() {
        std::lock_guard<std::mutex> hold(latencyLock_);
        latencies_.clear();
    }

  private:
    void Read() {
        static const char Mark[] = "data: ";
        std::vector<char> buffer(1 << 16);
        epoll_event ready[256];
        while (!stopping_) {
            // The timeout bounds how long a change of stopping_ goes unnoticed on silent streams.
            // Epoll reports level-triggered here: a socket with more than one buffer of data is
            // reported again in a later round, so one recv for each report is enough and a busy
            // stream does not hold up the others.
            int count = epoll_wait(epoll_, ready, 256, 50);
            for (int i = 0; i < count; ++i) {
                uint32_t which = ready[i].data.u32;
                ssize_t got = recv(fds_[which], buffer.data(), buffer.size(), 0);
                // Zero means that the server closed the stream, a negative value an error. The
                // socket must leave the epoll set, or it would be reported again without end. Its
                // entry stays in fds_, so that the other indexes remain right and the destructor
                // still closes it.
                if (got <= 0) {
                    epoll_ctl(epoll_, EPOLL_CTL_DEL, fds_[which], nullptr);
                    continue;
                }
                // The mark may be cut between two reads: how much of it ended the last one.
                int matched = carry_[which];
                uint64_t found = 0;
                for (ssize_t at = 0; at < got; ++at) {
                    char c = buffer[static_cast<std::size_t>(at)];
                    // After a mismatch the search restarts at 1 if the character could itself
                    // begin the mark, otherwise at 0. That is sufficient because 'd' occurs in the
                    // mark only at its start. For "ddata: " the states are 1, 1, 2, 3, 4, 5, 6,
                    // which is one event. A read ending in "da" leaves 2, and "ta: " in the next
                    // read completes it.
                    matched = c == Mark[matched] ? matched + 1 : c == Mark[0] ? 1 : 0;
                    if (matched == 6) {
                        ++found;
                        matched = 0;
                    }
                }
                carry_[which] = static_cast<char>(matched);
                // Added once for each read rather than for each event, which keeps writes to the
                // shared counter few.
                events_ += found;
                if (timed_) Time(buffer.data(), static_cast<std::size_t>(got));
            }
        }
    }
    // The report's time is the only member named "time" in a tuner event.
    void Time(const char* bytes, std::size_t size) {
        static const std::string Mark = ",\"time\":";
        // The system clock is needed because the event holds seconds since the epoch, written by
        // another process on the same machine; the steady clock has no such common origin. It is
        // read before the text is searched and the lock taken, so this thread's own work is not
        // added to the latency.
        double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        std::string text(bytes, size);
        std::lock_guard<std::mutex> hold(latencyLock_);
        for (std::size_t at = text.find(Mark); at != std::string::npos; at = text.find(Mark, at + 1)) {
            std::size_t end = text.find_first_not_of("0123456789.", at + Mark.size());
            if (end == std::string::npos) break;  // cut by the read: not timed
            // Seconds to milliseconds: a report stamped 1700000000.250 and read at 1700000000.262
            // gives 12.
            latencies_.push_back((now - std::atof(text.c_str() + at + Mark.size())) * 1000);
        }
    }
    bool timed_;
    std::mutex latencyLock_;
    std::vector<double> latencies_;
    int epoll_ = -1;
    std::vector<int> fds_;
    // For each stream, how many characters of the mark ended its last read, 0 to 5. It has the
    // same indexes as fds_.
    std::vector<char> carry_;
    // Started in the constructor's body, when the atomics declared below it already have their
    // values.
    std::thread reader_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> events_{0};
};

constexpr int NchanPort = 8090;
const char* const NginxBinary = "/usr/sbin/nginx";
const char* const NchanModule = "/usr/lib/nginx/modules/ngx_nchan_module.so";

// nginx with the nchan module as one worker process (no master), with a
// configuration of its own in a folder of its own, and a publisher that
// gives it one event of the gateway's size each interval.
class Nchan {
  public:
    // Writes a configuration, starts nginx and begins publishing once a first event has been
    // accepted. On false the object can still be destroyed as usual: the destructor passes over a
    // publisher or a folder that does not exist.
    bool Start(const std::string& event, std::string& why) {
        if (access(NginxBinary, X_OK) != 0 || access(NchanModule, R_OK) != 0) {
            why = "nginx with the nchan module is not installed (Debian: nginx-light, libnginx-mod-nchan)";
            return false;
        }
        char folder[] = "/tmp/quillon-bench-nchan-XXXXXX";
        if (mkdtemp(folder) == nullptr) return false;
        // Set only after mkdtemp has put a unique name in place of the X's, so the destructor
        // removes nothing but a folder made here.
        folder_ = folder;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before nginx reads it. "daemon off" keeps nginx in the process that was
        // forked, and "master_process off" makes that process do the work itself; the CPU time and
        // memory read for Pid() would otherwise be those of an idle parent. Both locations name
        // the channel "meter", which is how what is posted to /pub reaches the readers of /sub.
        std::ofstream(folder_ + "/nginx.conf")
            << "load_module " << NchanModule << ";\n"
            << "daemon off;\nmaster_process off;\nworker_processes 1;\nworker_rlimit_nofile 65536;\n"
            << "pid " << folder_ << "/nginx.pid;\nerror_log " << folder_ << "/error.log error;\n"
            << "events { worker_connections 30000; }\nhttp {\n  access_log off;\n"
            << "  client_body_temp_path " << folder_ << "/body;\n  proxy_temp_path " << folder_ << "/proxy;\n"
            << "  fastcgi_temp_path " << folder_ << "/fastcgi;\n  uwsgi_temp_path " << folder_ << "/uwsgi;\n"
            << "  scgi_temp_path " << folder_ << "/scgi;\n"
            << "  server {\n    listen 127.0.0.1:" << NchanPort << ";\n"
            << "    location = /pub { nchan_publisher; nchan_channel_id meter; nchan_message_buffer_length 10; }\n"
            << "    location = /sub { nchan_subscriber eventsource; nchan_channel_id meter; }\n  }\n}\n";
        // The leading :: is needed because the member Start hides the function of the same name.
        process_ = ::Start({NginxBinary, "-e", folder_ + "/error.log", "-p", folder_, "-c", folder_ + "/nginx.conf"},
                           "", nullptr);
        std::string body;
        // Publishing is itself the test for readiness. A new client is made for each try, since
        // HttpClient connects only in its constructor and one made before nginx listened would
        // stay unconnected. This event is not counted in published_.
        if (!process_ || !WaitFor([&] { return HttpClient(NchanPort).Get("/pub", body, &event); }, 5000)) {
            why = "nginx did not start (see its error.log)";
            return false;
        }
        // The thread takes its own copy of the event, because the reference given to Start need
        // not outlive the call.
        publisher_ = std::thread([this, event] { Publish(event); });
        return true;
    }
    // The order matters: the publisher stops while there is still a server to answer it, nginx
    // ends next, and the folder with its log and temporary files is removed when nothing writes to
    // it any more.
    ~Nchan() {
        stopping_ = true;
        if (publisher_.joinable()) publisher_.join();
        process_.reset();
        if (!folder_.empty()) std::system(("rm -rf '" + folder_ + "'").c_str());
    }
    // Valid only after Start has returned true; before that process_ may be null.
    pid_t Pid() const { return process_->pid; }
    double Published() const { return static_cast<double>(published_); }

  private:
    void Publish(const std::string& event) {
        HttpClient client(NchanPort);
        std::string answer;
        // The next time is counted from the planned one, not from the end of the request, so slow
        // answers do not lower the rate: after a delay the sleeps return at once until the plan is
        // caught up. Only accepted events are counted, since the count is the basis of the
        // delivered share.
        for (auto next = Clock::now(); !stopping_; next += Millis(IntervalMs)) {
            std::this_thread::sleep_until(next);
            if (client.Get("/pub", answer, &event)) ++published_;
        }
    }
    std::string folder_;
    std::unique_ptr<Child> process_;
    std::thread publisher_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> published_{0};
};

// Reads one number from /proc/<pid>/status; `name` includes the colon. In "VmRSS:    5120 kB" the
// conversion skips the blanks and stops at the unit, giving 5120. The result is -1 when the file
// or the field is not there.
long StatusField(pid_t pid, const char* name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, std::strlen(name), name) == 0) return std::atol(line.c_str() + std::strlen(name));
    return -1;
}

double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself contain blanks or
    // parentheses. Reading starts after the last ')' and its blank, so the first word taken is
    // field 3, which is why the loop below counts from 3 up to the times in fields 14 and 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    return ticks / sysconf(_SC_CLK_TCK);
}

// cpuPerSecond is CPU seconds per second of real time, so 1.0 is one processor kept busy. A
// deliveredShare of 1.0 means that the events received equal the events published times the
// viewers.
struct Load {
    double pollsPerInterval = 0, rssKb = 0, cpuPerSecond = 0, usPerEvent = 0, deliveredShare = 0;
};

// The gateway's counterpart of Nchan::Published: one poll of the single tuner stands for one event
// published. Each call costs the gateway a scrape of /metrics.
double Polls() { return Metric("quillon_polls_total{tuner=\"t1\"}"); }

// What a server of event streams does over one window with `viewers`
// reading: `published` counts the events it has been given so far.
Load MeasureStreams(pid_t server, const Viewers& viewers, const std::function<double()>& published, int windowMs) {
    // The count is taken before the CPU time, so the gateway's work for this first scrape falls
    // outside the window.
    double before = published(), cpu = CpuSeconds(server);
    uint64_t events = viewers.Events();
    auto started = Clock::now();
    std::this_thread::sleep_for(Millis(windowMs));
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    double delivered = static_cast<double>(viewers.Events() - events);
    // Worked through: 30 polls in 3 s with 5,000 viewers offer 150,000 events. If all arrive and
    // the server used 0.3 s of CPU, that is 0.1 CPU seconds per second, 2 us per event, a share of
    // 1.0 and 30 / 30 = 1 poll per interval.
    double offered = (published() - before) * static_cast<double>(viewers.Count());
    Load load;
    load.cpuPerSecond = (CpuSeconds(server) - cpu) / seconds;
    load.usPerEvent = delivered > 0 ? load.cpuPerSecond * seconds * 1e6 / delivered : 0;
    load.deliveredShare = offered > 0 ? delivered / offered : 0;
    load.pollsPerInterval = (published() - before) / (seconds * 1000.0 / IntervalMs);
    load.rssKb = static_cast<double>(StatusField(server, "VmRSS:"));
    return load;
}

// The gateway with `count` viewers reading, once all are in.
Load Measure(pid_t gateway, int count, int windowMs) {
    // The viewers live as long as this call and disconnect when it returns. The next call waits
    // until the gateway's own count equals its new number, so viewers left over from this one have
    // gone before it measures.
    Viewers viewers(count, GatewayPort, "/api/events");
    WaitFor([&] { return Metric("quillon_web_viewers") == static_cast<double>(viewers.Count()); }, 30000);
    // Lets the replies to the new connections go out, so that their cost is not taken for that of
    // steady delivery.
    std::this_thread::sleep_for(Millis(500));
    return MeasureStreams(gateway, viewers, Polls, windowMs);
}

// Requests of one path, one after another on a kept-alive connection.
void Scrapes(const char* path, double& perSecond, double& p99Ms) {
    // Opened before the clock starts, so connecting is not part of the figures. A failed request
    // ends the run early; the rate is then taken over the time that really passed.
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
    // With 200 samples the index is 198, the second slowest. size * 99 / 100 stays below size for
    // any non-empty list, so the access is within bounds.
    p99Ms = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
}

// Milliseconds from connecting to the first byte of the answer to `request`.
double AnswerMs(const std::string& request, int port = GatewayPort) {
    // Returns -1 if no connection could be made and 30000 if nothing came within the poll's limit.
    // The connection is closed right after the first sign of an answer, so a probe of the event
    // stream does not remain as a viewer.
    auto started = Clock::now();
    int fd = ConnectFrom("127.0.0.1", port);
    if (fd < 0) return -1;
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    pollfd entry{fd, POLLIN, 0};
    bool answered = poll(&entry, 1, 30000) == 1;
    close(fd);
    return answered ? std::chrono::duration<double, std::milli>(Clock::now() - started).count() : 30000;
}

// Written out in full, with the empty line that ends the headers, because the clients that send it
// are bare sockets without an HTTP library.
const std::string EventsRequest = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
const std::string MetricsRequest = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";

// Measures the gateway first and nginx afterwards, each in a block of its own, so that the two
// never compete for the processor. The results are kept outside the blocks and printed together at
// the end.
void StreamsBesideNchan(const Servers& servers) {
    PrintSection(stdout, "quillon-web beside nginx + nchan (one worker): event streams, 100 ms interval");
    Load g1, g1000, g5000, g10000;
    double metricsRate = 0, metricsP99 = 0, fieldsRate = 0, fieldsP99 = 0;
    std::string event;
    {
        std::unique_ptr<Child> gateway = StartGateway(servers, 1);
        if (!WaitFor([] { return Metric("quillon_up{tuner=\"t1\"}") == 1; }, 15000)) return;
        // The data of one of the gateway's events: its line without the line end.
        event = Fetch("/api/tuners/t1");
        while (!event.empty() && event.back() == '\n') event.pop_back();
        // The smallest load comes first, because its memory figure is the base that the per-viewer
        // growth is calculated from.
        g1 = Measure(gateway->pid, 1, PollWindowMs);
        g1000 = Measure(gateway->pid, 1000, PollWindowMs);
        {
            // Measure is not used here, since its viewers leave when it returns and the two scrape
            // runs below need all 5,000 still reading.
            Viewers viewers(5000, GatewayPort, "/api/events");
            WaitFor([&] { return Metric("quillon_web_viewers") == static_cast<double>(viewers.Count()); }, 30000);
            std::this_thread::sleep_for(Millis(500));
            g5000 = MeasureStreams(gateway->pid, viewers, Polls, PollWindowMs);
            Scrapes("/metrics", metricsRate, metricsP99);
            Scrapes("/api/fields", fieldsRate, fieldsP99);
        }
        g10000 = Measure(gateway->pid, 10000, FootprintWindowMs);
    }
    // These stay all zero when nginx cannot be started. PrintRow prints a ratio of 0 for a
    // baseline of 0, so the gateway's own figures still appear.
    Load n1, n1000, n5000;
    {
        Nchan nchan;
        std::string why;
        if (!nchan.Start(event, why)) {
            std::printf("SKIPPING the rows beside nginx + nchan: %s.\n", why.c_str());
        } else {
            auto measure = [&](int count) {
                Viewers viewers(count, NchanPort, "/sub");
                // Measure can ask the gateway how many viewers it has; here a fixed wait stands in
                // for that question.
                std::this_thread::sleep_for(Millis(2000));
                return MeasureStreams(nchan.Pid(), viewers, [&] { return nchan.Published(); }, PollWindowMs);
            };
            n1 = measure(1);
            n1000 = measure(1000);
            n5000 = measure(5000);
        }
    }
    PrintRow(stdout, "CPU per delivered event, 1,000 viewers", g1000.usPerEvent, "us", "nginx + nchan, 1,000 viewers",
             n1000.usPerEvent, -1.0, "goal <= 1.0");
    PrintRow(stdout, "CPU per delivered event, 5,000 viewers", g5000.usPerEvent, "us", "nginx + nchan, 5,000 viewers",
             n5000.usPerEvent, -1.0, "goal <= 1.0");
    PrintRow(stdout, "CPU per second, 5,000 viewers", g5000.cpuPerSecond * 1000, "ms/s", "nginx + nchan, 5,000 viewers",
             n5000.cpuPerSecond * 1000);
    // The difference between 5,000 viewers and 1 leaves 4,999 added ones, and the memory a server
    // needs with hardly any viewers cancels out. From 5,000 kB to 24,996 kB is 19,996 / 4,999 = 4
    // kB each.
    PrintRow(stdout, "memory per viewer, 1 to 5,000 viewers", (g5000.rssKb - g1.rssKb) / 4999, "kB",
             "nginx + nchan, 1 to 5,000 viewers", (n5000.rssKb - n1.rssKb) / 4999, -1.0, "goal <= 1.0");
    PrintRow(stdout, "events delivered, 5,000 viewers", g5000.deliveredShare, "share", "every event to every viewer",
             1.0, -1.0, "goal 1.0");
    PrintRow(stdout, "events delivered, 10,000 viewers", g10000.deliveredShare, "share", "every event to every viewer",
             1.0, -1.0, "goal 1.0");
    PrintRow(stdout, "polls per interval, 10,000 viewers", g10000.pollsPerInterval, "polls", "one poll per interval",
             1.0, -1.0, "goal 1.0");
    PrintRow(stdout, "gateway VmRSS, 10,000 viewers", g10000.rssKb, "kB", "gateway VmRSS, 1 viewer", g1.rssKb);
    PrintRow(stdout, "/metrics p99 latency, 5,000 viewers", metricsP99, "ms", "the goal", 2.0, -1.0, "goal <= 1.0");
    PrintRow(stdout, "/api/fields p99 latency, 5,000 viewers", fieldsP99, "ms", "/metrics p99 latency, 5,000 viewers",
             metricsP99);
}

// 2,000 idle connections, 2,000 event streams that never read and 40
// refused viewers that keep their sockets, each kind from an address of its own.
void ClientsThatOnlyHold(const Servers& servers) {
    PrintSection(stdout, "quillon-web: 2,000 idle connections, 2,000 unread streams, 40 refused viewers holding on");
    // The limit equals the number of unread streams opened below, so that these fill it and
    // further viewers are refused.
    std::unique_ptr<Child> gateway = StartGateway(servers, 1, 2000);
    if (!WaitFor([] { return Metric("quillon_up{tuner=\"t1\"}") == 1; }, 15000)) return;
    std::vector<int> held;
    // Nothing is sent on these. Failed connections are stored as -1 and passed over when the list
    // is closed at the end.
    for (int i = 0; i < 2000; ++i) held.push_back(ConnectFrom("127.0.0.2", GatewayPort));
    for (int i = 0; i < 2000; ++i) {
        std::string source = "127.0.1." + std::to_string(1 + i % 250);
        // With a receive buffer this small and nobody reading, unsent data soon piles up on the
        // gateway's side, which is the state to be tested.
        int fd = ConnectFrom(source.c_str(), GatewayPort, 4096);
        if (fd >= 0) send(fd, EventsRequest.data(), EventsRequest.size(), MSG_NOSIGNAL);
        held.push_back(fd);
    }
    // The limit has to be reached before the 40 further viewers ask, or some of them would be let
    // in instead of refused.
    WaitFor([] { return Metric("quillon_web_viewers") == 2000; }, 30000);
    for (int i = 0; i < 40; ++i) {
        int fd = ConnectFrom("127.0.0.4", GatewayPort);
        if (fd >= 0) send(fd, EventsRequest.data(), EventsRequest.size(), MSG_NOSIGNAL);
        held.push_back(fd);
    }
    std::this_thread::sleep_for(Millis(500));
    double slowestMetrics = 0, slowestViewer = 0;
    // The probes run while everything is still held, one after another, and the slowest of each
    // kind is kept, so that a single stall is not averaged away.
    for (int i = 0; i < 20; ++i) {
        slowestMetrics = std::max(slowestMetrics, AnswerMs(MetricsRequest));
        slowestViewer = std::max(slowestViewer, AnswerMs(EventsRequest));
    }
    auto started = Clock::now();
    // The sockets stay open on this side, so the count can fall to 0 only by the gateway's own
    // dropping. The time starts after the probes above, not when the streams were opened.
    WaitFor([] { return Metric("quillon_web_viewers") == 0; }, 90000);
    double dropped = std::chrono::duration<double>(Clock::now() - started).count();
    // The places are free again, so this viewer is accepted and the time is that of a normal
    // stream's first bytes.
    double newcomer = AnswerMs(EventsRequest);
    PrintRow(stdout, "/metrics answer, slowest of 20", slowestMetrics, "ms", "the goal", 50.0, -1.0, "goal <= 1.0");
    PrintRow(stdout, "a new viewer's answer (503: all held), slowest", slowestViewer, "ms", "the goal", 50.0, -1.0,
             "goal <= 1.0");
    PrintRow(stdout, "every unread stream dropped after", dropped, "s", "the bound: buffers filled + 10 s", 30.0,
             -1.0, "goal <= 1.0");
    PrintRow(stdout, "a new viewer's first event, after the drops", newcomer, "ms", "the goal", 50.0, -1.0,
             "goal <= 1.0");
    // Closed only now: ending the connections earlier would have freed the viewers' places from
    // the client's side and made the drop time meaningless.
    for (int fd : held)
        if (fd >= 0) close(fd);
}

// The fleet: stand-in servers, each on a loopback port of its own, that
// answer every GetData of their one client with a locked SignalInfo line,
// all on one loop thread of the benchmark. Each server's GetData are timed.
constexpr int FleetServers = 1000;
constexpr int FleetFirstPort = 30000;
constexpr int FleetIntervalMs = 1000;
// Ten intervals, so a server that is polled regularly shows about 10 polls in a window.
constexpr int FleetWindowMs = 10000;
// All replies are sent straight from this one string, which must therefore outlive every pending
// write. It has to end in a line feed, since BareLoop reads up to that character.
const std::string LockedReport =
    "SignalInfo;Y;514000;9142;DVB-T;64QAM;2/3;1/4;29.7205662743;0.0000005900;36.2;57.8;80;90;0\r\n";

namespace asio = boost::asio;
using asio::ip::tcp;

class StandIns {
  public:
    // Sets up all acceptors before the loop's thread starts, so nothing here needs a lock. Reusing
    // addresses allows a port to be bound again while old connections on it are still timing out.
    StandIns(int count, int firstPort) : work_(asio::make_work_guard(loop_)) {
        for (int i = 0; i < count; ++i) {
            // Each Server is allocated on its own, because pending handlers hold references to it
            // that must survive the growth of the vector.
            servers_.emplace_back(new Server(loop_));
            Server& server = *servers_.back();
            boost::system::error_code error;
            tcp::endpoint at(asio::ip::address_v4::loopback(), static_cast<unsigned short>(firstPort + i));
            server.acceptor.open(at.protocol(), error);
            server.acceptor.set_option(tcp::acceptor::reuse_address(true), error);
            server.acceptor.bind(at, error);
            server.acceptor.listen(4, error);
            Accept(server);
        }
        thread_ = std::thread([this] { loop_.run(); });
    }
    // stop() makes run() return without waiting for pending operations. After the join no handler
    // can run any more, and the sockets in servers_ are destroyed before the loop they belong to.
    ~StandIns() {
        work_.reset();
        loop_.stop();
        thread_.join();
    }
    // Starts a window: the counts and gaps below are of it.
    void Reset() {
        // The counters are touched on the loop's thread alone, which is why they have neither lock
        // nor atomics. Clearing `last` makes the first poll of the window start a gap instead of
        // ending one that began before it.
        OnLoop([this] {
            for (auto& server : servers_) {
                server->answered = 0;
                server->longestGapMs = 0;
                server->last = Clock::time_point();
            }
        });
    }
    struct Figures {
        // `fewest` starts at the largest value so that the first server's count replaces it. A
        // server without a poll in the window brings it to 0.
        uint64_t answered = 0, fewest = ~0ULL;
        double longestGapMs = 0;
    };
    // Gaps lie between two polls of the same window, so a server polled less than twice adds
    // nothing to longestGapMs; `fewest` is the figure that shows it.
    Figures Window() {
        Figures figures;
        OnLoop([&] {
            for (auto& server : servers_) {
                figures.answered += server->answered;
                figures.fewest = std::min(figures.fewest, server->answered);
                figures.longestGapMs = std::max(figures.longestGapMs, server->longestGapMs);
            }
        });
        return figures;
    }

  private:
    struct Server {
        explicit Server(asio::io_context& loop) : acceptor(loop), client(loop) {}
        tcp::acceptor acceptor;
        tcp::socket client;
        std::array<char, 512> buffer;
        std::string pending;
        Clock::time_point last;
        double longestGapMs = 0;
        uint64_t answered = 0;
    };
    // Runs `work` on the loop's thread and waits until it is done, so capturing the caller's
    // locals by reference is valid. It must not be called from a handler: the loop would then wait
    // for itself.
    void OnLoop(const std::function<void()>& work) {
        std::promise<void> done;
        asio::post(loop_, [&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }
    // Takes one client and accepts no other until Read has seen that one go. BareLoop must
    // therefore have disconnected before the gateway can be served.
    void Accept(Server& server) {
        server.acceptor.async_accept([this, &server](boost::system::error_code error, tcp::socket client) {
            if (error) return;
            server.client = std::move(client);
            // Half a command from the previous client must not be joined to the first bytes of the
            // new one.
            server.pending.clear();
            Read(server);
        });
    }
    void Read(Server& server) {
        server.client.async_read_some(asio::buffer(server.buffer), [this, &server](boost::system::error_code error,
                                                                                  std::size_t bytes) {
            if (error) {
                server.client.close(error);
                return Accept(server);
            }
            server.pending.append(server.buffer.data(), bytes);
            // A read may bring part of a command or several at once. "GetD" stays in `pending`
            // until "ata" and the line feed arrive; two commands in one read pass through the loop
            // twice. The 8 is the length of "GetData" with its line feed.
            for (std::size_t at; (at = server.pending.find("GetData\n")) != std::string::npos;) {
                server.pending.erase(0, at + 8);
                Clock::time_point now = Clock::now();
                // The first poll after Reset has no predecessor in the window and only sets
                // `last`.
                if (server.last != Clock::time_point())
                    server.longestGapMs = std::max(
                        server.longestGapMs, std::chrono::duration<double, std::milli>(now - server.last).count());
                server.last = now;
                ++server.answered;
                // The result of the write is ignored because a broken connection also ends the
                // next read, and that is where the server goes back to accepting.
                asio::async_write(server.client, asio::buffer(LockedReport), [](boost::system::error_code, std::size_t) {});
            }
            Read(server);
        });
    }
    asio::io_context loop_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::unique_ptr<Server>> servers_;
    std::thread thread_;
};

// The limit: a bare Asio loop on one thread doing the same exchanges over
// the same connections, one timer a server: GetData each interval, the
// reply line read. Its thread's CPU is what such a poll cannot go below.
class BareLoop {
  public:
    // Connects to the same ports as the gateway does later. A client whose connection fails does
    // not take part, which would show as a `fewest` of 0 for its server.
    BareLoop(int count, int firstPort, int intervalMs) : interval_(intervalMs), work_(asio::make_work_guard(loop_)) {
        for (int i = 0; i < count; ++i) {
            clients_.emplace_back(new Client(loop_));
            Client& client = *clients_.back();
            client.socket.async_connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(firstPort + i)},
                                        [this, &client](boost::system::error_code error) {
                                            if (error) return;
                                            // Sends each short GetData at once instead of letting
                                            // the kernel hold it back to join it with later data.
                                            client.socket.set_option(tcp::no_delay(true));
                                            client.next = Clock::now() + interval_;
                                            Poll(client);
                                        });
        }
        thread_ = std::thread([this] { loop_.run(); });
    }
    ~BareLoop() {
        work_.reset();
        loop_.stop();
        thread_.join();
    }
    double CpuSeconds() {
        clockid_t clock;
        timespec now{};
        if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || clock_gettime(clock, &now) != 0) return 0;
        return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
    }

  private:
    struct Client {
        explicit Client(asio::io_context& loop) : socket(loop), timer(loop) {}
        tcp::socket socket;
        asio::steady_timer timer;
        // async_read_until may read past the line feed; what follows it stays here for the next
        // reply.
        asio::streambuf reply;
        Clock::time_point next;
    };
    // One round is timer, write, read, and then Poll again, so a client has one request under way
    // at a time. An error at any step ends the chain for that client.
    void Poll(Client& client) {
        client.timer.expires_at(client.next);
        client.timer.async_wait([this, &client](boost::system::error_code error) {
            if (error) return;
            // Advanced from the planned time, not from now, so small delays do not add up. If a
            // reply takes longer than an interval, the next wait is already over and ends at once.
            client.next += interval_;
            asio::async_write(client.socket, asio::buffer("GetData\n", 8), [this, &client](boost::system::error_code
                                                                                               failed,
                                                                                           std::size_t) {
                if (failed) return;
                asio::async_read_until(client.socket, client.reply, '\n',
                                       [this, &client](boost::system::error_code broken, std::size_t line) {
                                           if (broken) return;
                                           client.reply.consume(line);
                                           Poll(client);
                                       });
            });
        });
    }
    Millis interval_;
    asio::io_context loop_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::thread thread_;
};

// /metrics every 200 ms, as a busy Prometheus would scrape, with each answer's time kept.
class Scraper {
  public:
    Scraper() : thread_([this] { Run(); }) {}
    // The thread notices the flag after its current sleep and request, so this can take a little
    // over 200 ms.
    ~Scraper() {
        stopping_ = true;
        thread_.join();
    }
    // Returns -1 when there is no sample yet, unlike Scrapes, which gives 0.
    double P99Ms() {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<double> sorted = latencies_;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? -1 : sorted[sorted.size() * 99 / 100];
    }
    std::size_t Lines() const { return lines_; }

  private:
    void Run() {
        HttpClient client;
        std::string body;
        for (auto next = Clock::now(); !stopping_; next += Millis(200)) {
            std::this_thread::sleep_until(next);
            auto before = Clock::now();
            bool answered = client.Get("/metrics", body);
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
            // Locked only after the request has finished, so that P99Ms does not wait for a slow
            // answer.
            std::lock_guard<std::mutex> hold(lock_);
            // A failed scrape is entered as 15 s, the limit set in HttpClient::Get, so that it
            // pushes the p99 up rather than vanishing from it.
            latencies_.push_back(answered ? ms : 15000);
            // After a failed request `body` still holds the last good answer, so the count does
            // not drop to 0.
            lines_ = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
        }
    }
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::vector<double> latencies_;
    std::atomic<std::size_t> lines_{0};
    // Declared last on purpose: the thread starts in the initializer list and uses the flag, the
    // lock and the lists at once, so all of them must be constructed before it.
    std::thread thread_;
};

struct FleetLoad {
    double usPerPoll = 0, pollsPerInterval = 0, longestGapMs = 0;
    uint64_t fewestPolls = 0;
};

// The CPU time comes from a function, so that one thread's clock and a whole process can be
// measured in the same way. If 1,000 servers answer 10 polls each in 10 s and 0.05 s of CPU was
// used, that gives 5 us per poll and 10,000 / 10 / 1,000 = 1.0 polls per server and interval.
FleetLoad MeasureFleet(StandIns& standIns, const std::function<double()>& cpuSeconds) {
    standIns.Reset();
    double cpu = cpuSeconds();
    auto started = Clock::now();
    std::this_thread::sleep_for(Millis(FleetWindowMs));
    double used = cpuSeconds() - cpu;
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    StandIns::Figures figures = standIns.Window();
    FleetLoad load;
    load.usPerPoll = figures.answered > 0 ? used * 1e6 / figures.answered : 0;
    load.pollsPerInterval = figures.answered / (seconds * 1000.0 / FleetIntervalMs) / FleetServers;
    load.longestGapMs = figures.longestGapMs;
    load.fewestPolls = figures.fewest;
    return load;
}

void Fleet() {
    PrintSection(stdout, "quillon-web before 1,000 stand-in servers, 1 s interval, beside a bare Asio loop");
    StandIns standIns(FleetServers, FleetFirstPort);
    FleetLoad bare;
    {
        BareLoop loop(FleetServers, FleetFirstPort, FleetIntervalMs);
        // Longer than one interval, so each client has connected and begun its regular polling
        // before the window opens.
        std::this_thread::sleep_for(Millis(2000));
        bare = MeasureFleet(standIns, [&] { return loop.CpuSeconds(); });
    }
    std::vector<std::string> argv = {Folder + "/quillon-web", "--interval", std::to_string(FleetIntervalMs)};
    for (int i = 0; i < FleetServers; ++i) {
        argv.push_back("--server");
        argv.push_back("s" + std::to_string(i + 1) + "=127.0.0.1:" + std::to_string(FleetFirstPort + i));
    }
    std::unique_ptr<Child> gateway = Start(argv, "", nullptr);
    // Asks for the last server of the list only. The label is written out, so it has to be changed
    // together with FleetServers.
    if (!WaitFor([] { return Metric("quillon_up{tuner=\"s1000\"}") == 1; }, 30000)) {
        std::printf("SKIPPING the fleet: the gateway did not connect to its servers.\n");
        return;
    }
    std::this_thread::sleep_for(Millis(2000));
    auto gatewayCpu = [&] { return CpuSeconds(gateway->pid); };
    FleetLoad quiet = MeasureFleet(standIns, gatewayCpu);
    // Read between the two windows, when the gateway has all its servers connected but no scraper.
    long threads = StatusField(gateway->pid, "Threads:");
    FleetLoad scraped;
    double p99 = 0;
    std::size_t lines = 0;
    {
        // The block keeps the scraper running for exactly this window; its figures are read before
        // it is destroyed.
        Scraper scraper;
        scraped = MeasureFleet(standIns, gatewayCpu);
        p99 = scraper.P99Ms();
        lines = scraper.Lines();
    }
    PrintRow(stdout, "gateway CPU per poll", quiet.usPerPoll, "us", "bare Asio loop CPU per poll", bare.usPerPoll, -1,
             "goal <= 3.0");
    PrintRow(stdout, "gateway CPU per poll, /metrics every 200 ms", scraped.usPerPoll, "us",
             "bare Asio loop CPU per poll", bare.usPerPoll, -1, "goal <= 3.0");
    // The baseline is the goal itself, here 4 threads, so a ratio up to 1.0 means that the goal is
    // met. Other rows marked "goal" work the same way.
    PrintRow(stdout, "gateway threads", static_cast<double>(threads), "threads", "goal", 4, -1, "goal <= 1.0");
    PrintRow(stdout, "polls per server and interval", quiet.pollsPerInterval, "polls", "bare Asio loop",
             bare.pollsPerInterval);
    // The worse of both windows. A regular poll gives a ratio near 1; a missed one leaves about
    // two intervals between its neighbours and brings the ratio to 2.
    PrintRow(stdout, "longest time between two polls of a server", std::max(quiet.longestGapMs, scraped.longestGapMs),
             "ms", "the interval", FleetIntervalMs, -1, "goal < 2.0 (no poll missed)");
    PrintRow(stdout, "fewest polls of a server in 10 s", static_cast<double>(std::min(quiet.fewestPolls, scraped.fewestPolls)),
             "polls", "bare Asio loop", static_cast<double>(bare.fewestPolls));
    std::string figure = "/metrics p99 latency (" + std::to_string(lines) + " lines)";
    PrintRow(stdout, figure.c_str(), p99, "ms", "goal", 50, -1, "goal <= 1.0");
}

// How long a tuner event takes from its report to each of 10,000 viewers,
// read by sixteen epoll threads: with four, their own lag was some 8 ms of
// the figure, and 32 measured the same as 16.
void ViewerLatency(const Servers& servers) {
    PrintSection(stdout, "quillon-web: a tuner event to each of 10,000 viewers (one server, 100 ms interval)");
    std::unique_ptr<Child> gateway = StartGateway(servers, 1);
    if (!WaitFor([] { return Metric("quillon_up{tuner=\"t1\"}") == 1; }, 15000)) return;
    std::vector<std::unique_ptr<Viewers>> readers;
    std::size_t count = 0;
    // Sixteen readers of 625 connections are 10,000 viewers, the gateway's default limit. Each
    // Viewers object brings its own epoll set and thread.
    for (int i = 0; i < 16; ++i) {
        readers.emplace_back(new Viewers(625, GatewayPort, "/api/events", true));
        count += readers.back()->Count();
    }
    WaitFor([&] { return Metric("quillon_web_viewers") == static_cast<double>(count); }, 30000);
    std::this_thread::sleep_for(Millis(1000));
    // The readers keep running; only the samples from before the window are dropped.
    for (auto& reader : readers) reader->ForgetLatencies();
    double cpu = CpuSeconds(gateway->pid);
    auto started = Clock::now();
    std::this_thread::sleep_for(Millis(FootprintWindowMs));
    double cpuPerSecond = (CpuSeconds(gateway->pid) - cpu) / std::chrono::duration<double>(Clock::now() - started).count();
    // Percentiles cannot be combined from those of the sixteen readers, so their samples are
    // merged first and sorted again as a whole.
    std::vector<double> latencies;
    for (auto& reader : readers) {
        std::vector<double> some = reader->Latencies();
        latencies.insert(latencies.end(), some.begin(), some.end());
    }
    if (latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    double p50 = latencies[latencies.size() / 2], p99 = latencies[latencies.size() * 99 / 100];
    std::string figure = "event latency p50, " + std::to_string(count) + " viewers";
    PrintRow(stdout, figure.c_str(), p50, "ms", "goal", 50, -1, "goal <= 1.0");
    figure = "event latency p99, " + std::to_string(count) + " viewers";
    PrintRow(stdout, figure.c_str(), p99, "ms", "goal", 50, -1, "goal <= 1.0");
    figure = "gateway CPU per second, " + std::to_string(count) + " viewers";
    // 1,000 ms of CPU per second is one processor fully used, so the ratio reads as the share of a
    // processor.
    PrintRow(stdout, figure.c_str(), cpuPerSecond * 1000, "ms/s", "one processor", 1000);
}

// Starts the servers once and then runs each group with a gateway of its own. The gateways share
// one port, so each must have ended before the next starts; the blocks and the functions' scopes
// see to that. A setup that cannot be made is reported as skipped with exit code 0, so it does not
// count as a failure.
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
    StreamsBesideNchan(servers);
    ClientsThatOnlyHold(servers);
    PrintSection(stdout, "quillon-web: /metrics for 16 tuners, one client, kept-alive connection");
    {
        std::unique_ptr<Child> gateway = StartGateway(servers, MetricsTuners);
        // Waits for the last of the sixteen tuners, so that /metrics normally has its full size
        // when it is timed.
        WaitFor([] { return Metric("quillon_up{tuner=\"t16\"}") == 1; }, 15000);
        double metricsRate = 0, metricsP99 = 0, fieldsRate = 0, fieldsP99 = 0;
        Scrapes("/metrics", metricsRate, metricsP99);
        Scrapes("/api/fields", fieldsRate, fieldsP99);
        PrintRow(stdout, "/metrics scrapes per second", metricsRate, "1/s", "/api/fields (a fixed reply) per second",
                 fieldsRate);
        PrintRow(stdout, "/metrics p99 latency", metricsP99, "ms", "/api/fields p99 latency", fieldsP99);
    }
    ViewerLatency(servers);
    Fleet();
    return 0;
}

}  // namespace

// Prepares what all groups need, in this order: the folder of the binaries, the private network,
// the signal setting and the descriptor limit. Threads and child processes start only after that
// and so inherit it.
int main(int argc, char** argv) {
    std::string self = argv[0];
    // "build/bench/WebBench" gives "build/bench"; a bare name without a slash gives the current
    // directory.
    Folder = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
    // --fleet: the fleet and the viewers' latency alone; --viewers: the viewers' latency alone.
    std::string only = argc == 2 ? argv[1] : "";
    // Handled before the network is set up, so the header can be printed even where the benchmarks
    // would be skipped.
    if (argc == 2 && std::string(argv[1]) == "--table-header") {
        PrintTableHeader(stdout);
        return 0;
    }
    std::string why;
    if (!UnsharePrivateNetwork(why)) {
        std::printf("SKIPPING the gateway benchmarks: no private network namespace (%s).\n", why.c_str());
        return 0;
    }
    // A write to a child or connection that has gone should fail with an error the caller can
    // check, not end the whole benchmark.
    signal(SIGPIPE, SIG_IGN);
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // The usual soft limit is far below the thousands of sockets opened here. Raising it to the
    // hard limit needs no privilege, and child processes inherit it, so the gateway can hold its
    // side of the connections as well.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (only == "--fleet" || only == "--viewers") {
        Servers servers;
        // One server is enough, as ViewerLatency watches a single tuner. The fleet needs none of
        // them and runs even if this start fails.
        if (StartServers(1, servers, why)) ViewerLatency(servers);
        if (only == "--fleet") Fleet();
        return 0;
    }
    return Run();
}
