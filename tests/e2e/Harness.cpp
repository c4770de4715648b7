/*
 * Runs the program under test as a child process and drives it from tests through its console
 * pipes, its call log and real TCP connections to port 23 on loopback. QuillonProcess starts the
 * program, and a reader thread collects its console text under a lock that the waiting methods
 * share. Client connects to it and buffers what it receives, while ToolProcess does the same job
 * for command-line tools with captured output. Several waits rely on the kernel's socket table
 * rather than on fixed sleeps: a listener's inode tells one listening socket from the next, and
 * the queue sizes show whether sent bytes were read. The inode last served is kept in the
 * QuillonProcess, so Client::Connect and WaitForFreshListener wait for a listener that neither has
 * taken yet.
 */
#include "Harness.h"
#include "ExecChild.h"
#include "PrivateNetwork.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#ifndef QUILLON_BINARY
#error "QUILLON_BINARY must name the program under test"
#endif

namespace e2e {

namespace {

bool PrivateNetwork = false;


// One row of the kernel's table. The queues count bytes: for an established connection, txQueue is
// what the other end has not acknowledged and rxQueue what the owner has not read. The inode is
// the number that also appears in the owner's /proc descriptor links.
struct TcpSocket {
    unsigned localPort, remotePort, state;
    unsigned long txQueue, rxQueue, inode;
};

// The state codes are the ones the table prints in hexadecimal.
constexpr unsigned Established = 0x01, Listening = 0x0A;
constexpr unsigned ServerPort = 23;

// The port is the hexadecimal part after the colon: "0100007F:0017" gives 0x17, which is 23. An
// IPv6 address in this table has no colons inside it, so the first colon is right there too.
unsigned PortOf(const std::string& address) {
    std::size_t colon = address.find(':');
    return colon == std::string::npos ? 0 : static_cast<unsigned>(std::stoul(address.substr(colon + 1), nullptr, 16));
}

// The TCP sockets of this network namespace, from /proc/net/tcp (or tcp6).
std::vector<TcpSocket> TcpSockets(const char* path = "/proc/net/tcp") {
    std::vector<TcpSocket> sockets;
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // Each queue and timer pair is joined by a colon and so reads as one word, which makes the
        // inode the tenth field.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        std::size_t colon = queues.find(':');
        // A blank or cut-off row ends here, before std::stoul could throw on an empty word. A
        // queue field that was read means the addresses and the state before it were read too.
        if (colon == std::string::npos) continue;
        sockets.push_back({PortOf(local), PortOf(remote), static_cast<unsigned>(std::stoul(state, nullptr, 16)),
                           std::stoul(queues.substr(0, colon), nullptr, 16),
                           std::stoul(queues.substr(colon + 1), nullptr, 16), inode});
    }
    return sockets;
}

// The inode of the socket listening on port 23, or 0 when there is none.
unsigned long ListenerInode() {
    for (const TcpSocket& socket : TcpSockets())
        if (socket.state == Listening && socket.localPort == ServerPort) return socket.inode;
    return 0;
}

// Whether `pid` still holds a listening TCP socket of this namespace: a
// gateway that has taken its stop closes its listener first.
bool HoldsAListener(pid_t pid) {
    // The listening inodes of both address families are gathered first, then compared with the
    // links among the process's descriptors.
    std::set<unsigned long> listening;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
        for (const TcpSocket& socket : TcpSockets(table))
            if (socket.state == Listening) listening.insert(socket.inode);
    // The process may end while its descriptors are read: every step takes an error code.
    std::error_code failed;
    std::filesystem::directory_iterator fd("/proc/" + std::to_string(pid) + "/fd", failed);
    for (; !failed && fd != std::filesystem::directory_iterator(); fd.increment(failed)) {
        std::error_code gone;
        std::string target = std::filesystem::read_symlink(fd->path(), gone).string();
        unsigned long inode = 0;
        // A socket descriptor links to text such as "socket:[4711]". A descriptor that vanished
        // meanwhile gives an empty target, which does not match.
        if (std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1 && listening.count(inode) > 0) return true;
    }
    return false;
}

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    return static_cast<bool>(file);
}

// In a child about to run a program: a client socket of the test that the
// child kept open would keep that connection alive after the test closed it.
void CloseInheritedDescriptors() {
    // Descriptors 0 to 2 stay open, since the caller has already redirected them. Where
    // close_range is not available, the loop below closes them one at a time.
    if (close_range(3, ~0u, 0) == 0) return;
    long last = sysconf(_SC_OPEN_MAX);
    // The limit can be unknown (-1) or huge, so the loop stops at 65536 in those cases.
    for (int fd = 3; fd < (last > 0 && last < 65536 ? last : 65536); ++fd) close(fd);
}

// Splits at white space and gives quotes no meaning: "a 'b c'" becomes three words. An unset
// environment variable arrives as null and gives an empty list.
std::vector<std::string> SplitWords(const char* text) {
    std::vector<std::string> words;
    if (text == nullptr) return words;
    std::istringstream stream(text);
    std::string word;
    while (stream >> word) words.push_back(word);
    return words;
}

// Markers of the reports that AddressSanitizer, LeakSanitizer,
// ThreadSanitizer and UndefinedBehaviorSanitizer write to standard error.
bool HoldsSanitizerReport(const std::string& errors) {
    // The second marker is needed because an UndefinedBehaviorSanitizer line can read "runtime
    // error:" without naming the sanitizer.
    return errors.find("Sanitizer") != std::string::npos || errors.find("runtime error:") != std::string::npos;
}

// The environment takes precedence over the path fixed at build time, and an empty variable counts
// as unset. It is read again at each call, so a change during a run would also change what
// TargetIsWindows and TargetPlatform answer.
std::string TargetBinary() {
    const char* binary = std::getenv("QUILLON_E2E_BINARY");
    return binary != nullptr && *binary != '\0' ? binary : QUILLON_BINARY;
}

}  // namespace

bool InPrivateNetwork() { return PrivateNetwork; }

// A process whose environment says "ready" is taken to be inside the namespace already and does
// not unshare again. When unsharing fails, the flag stays as it was and the caller gets false.
bool EnterPrivateNetwork(std::string& why) {
    const char* ready = std::getenv("QUILLON_E2E_NETNS");
    if (ready != nullptr && std::string(ready) == "ready") return PrivateNetwork = true;
    if (!UnsharePrivateNetwork(why)) return false;
    return PrivateNetwork = true;
}

bool Platform::IsSendFailure(int error) const {
    return std::find(sendFailures.begin(), sendFailures.end(), error) != sendFailures.end();
}

// Linux passes the low 8 bits of main's value to the parent. A Windows
// process ends with all 32 bits (-3 is 0xFFFFFFFD); Wine ends the Linux
// process that ran it with that code, so its parent sees the low 8 bits too.
int Platform::ExitStatus(int status) const { return static_cast<int>(static_cast<unsigned int>(status) & 0xFFu); }

namespace {

bool EndsWith(const std::string& text, const std::string& end) {
    // The size test comes first because the subtraction is unsigned and would wrap for a text
    // shorter than the ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string FolderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

bool TargetIsWindows() { return EndsWith(TargetBinary(), ".exe"); }

// Drops a carriage return only where a newline follows: "a\r\nb" becomes "a\nb", while a lone one
// stays. Callers convert the whole text collected so far, not single chunks, so a pair split
// between two reads is still joined.
std::string AsTestText(const std::string& text) {
    if (!TargetIsWindows()) return text;
    std::string lines;
    for (std::size_t at = 0; at < text.size(); ++at)
        if (!(text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n')) lines += text[at];
    return lines;
}

// The last two values steer the harness itself: whether a replacement library is found beside the
// program, and how long Client::Reset pauses before it resets. Zero means no pause.
const Platform& TargetPlatform() {
    static const Platform linux{EADDRINUSE, ECONNRESET, {EPIPE, ECONNRESET}, false, Millis(0)};
    // WSAEADDRINUSE, WSAECONNRESET, and WSAECONNABORTED for a send after
    // the reset was noticed.
    static const Platform windows{10048, 10054, {10054, 10053}, true, Millis(300)};
    return TargetIsWindows() ? windows : linux;
}

// Every build puts its second library in other-tuner beside the program
// (the Windows build a copy of the program too).
std::string OtherTunerDir() { return FolderOf(TargetBinary()) + "/other-tuner"; }
std::string DvbTunerDir() { return FolderOf(TargetBinary()) + "/dvb-tuner"; }

namespace {

std::string ShellQuoted(const std::string& word) {
    std::string quoted = "'";
    // Inside single quotes the shell treats nothing as special except the closing quote, so a
    // quote in the word ends the string, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

// Maps a tool of this build to the tool of the same name beside the overriding binary, wrapped in
// a script that also applies the launcher. With builtPath /build/tool and the binary
// /other/quillon, the script runs /other/tool. Without an override, or for a Windows target, the
// built path comes back unchanged.
std::string ProgramUnderTest(const std::string& builtPath) {
    const char* binary = std::getenv("QUILLON_E2E_BINARY");
    if (binary == nullptr || *binary == '\0' || TargetIsWindows()) return builtPath;
    // The scripts of this test process, removed as it ends.
    static struct Scripts {
        std::mutex lock;
        std::string dir;
        std::vector<std::string> files;
        // Files go before the directory, because rmdir refuses a directory that is not empty.
        ~Scripts() {
            for (const std::string& file : files) unlink(file.c_str());
            if (!dir.empty()) rmdir(dir.c_str());
        }
    } scripts;
    // Held to the end of the function, so that two threads neither create two directories nor
    // write the same script at once.
    std::lock_guard<std::mutex> hold(scripts.lock);
    if (scripts.dir.empty()) {
        char dirTemplate[] = "/tmp/quillon-e2e-tools-XXXXXX";
        if (mkdtemp(dirTemplate) == nullptr) return builtPath;
        scripts.dir = dirTemplate;
    }
    // The name keeps its leading slash, so it can be appended to a folder as it is.
    std::string name = builtPath.substr(FolderOf(builtPath).size());
    std::string script = scripts.dir + name;
    if (std::find(scripts.files.begin(), scripts.files.end(), script) != scripts.files.end()) return script;
    // With exec the shell is replaced, so the pid a test signals or waits for belongs to the
    // started program and not to a shell in between.
    std::string command = "exec";
    for (const std::string& word : SplitWords(std::getenv("QUILLON_E2E_LAUNCHER"))) command += " " + ShellQuoted(word);
    WriteFile(script, "#!/bin/sh\n" + command + " " + ShellQuoted(FolderOf(binary) + name) + " \"$@\"\n");
    chmod(script.c_str(), 0755);
    scripts.files.push_back(script);
    return script;
}

std::string Banner() {
    return "Quillon [ver. 1.01]\n"
           "https://quillon.example/\n"
           "Tuner library: StreamReader.dll, libStreamReader.so, by its tuner's maker\n"
           "\n"
           "Please select proper device.\n";
}

std::string DeviceLine(int index, const std::string& name) {
    return "Device " + std::to_string(index) + ": " + name + "\n";
}

void Pause(Millis time) { std::this_thread::sleep_for(time); }

ServerOptions WithScenario(const std::string& scenario) {
    ServerOptions options;
    options.scenario = scenario;
    return options;
}

// A missing file reads as empty text, so Errors and Calls give an empty result when nothing was
// written yet.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Empty fields between semicolons are kept, but a semicolon at the end adds none: "a;;b;" gives
// "a", "" and "b".
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, ';')) fields.push_back(field);
    return fields;
}

// Counts matches that do not overlap, so "aa" occurs once in "aaa". The part must not be empty,
// because the search moves on by its length.
std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

sockaddr_in LoopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The caller owns the returned descriptor; -1 means that the connection was not made.
int ConnectLoopback() {
    sockaddr_in address = LoopbackAddress(23);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        int on = 1;
        // Without this, a small command could be held back until earlier data is acknowledged,
        // which would blur the timing a test relies on.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return fd;
    }
    close(fd);
    return -1;
}

std::string AskReport(Client& client, const std::string& end) {
    client.Send("GetData\n");
    return client.ReceiveUntil(end);
}

// Looks at both ends of the loopback connections: bytes the client side has sent but not had
// acknowledged, and bytes waiting in the server's receive queue. At least one established server
// end must exist, since a table without connections would otherwise pass as fully read.
bool ServerHasReadEverything(Millis timeout) {
    for (auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
        bool served = false, pending = false;
        for (const TcpSocket& socket : TcpSockets()) {
            if (socket.state != Established) continue;
            if (socket.remotePort == ServerPort && socket.txQueue != 0) pending = true;
            if (socket.localPort == ServerPort) {
                served = true;
                if (socket.rxQueue != 0) pending = true;
            }
        }
        if (served && !pending) return true;
        std::this_thread::sleep_for(Millis(2));
    }
    return false;
}

// --- QuillonProcess ---

QuillonProcess::QuillonProcess(const ServerOptions& options) {
    char dirTemplate[] = "/tmp/quillon-e2e-XXXXXX";
    dir_ = mkdtemp(dirTemplate);
    logPath_ = dir_ + "/calls.log";
    errorsPath_ = dir_ + "/stderr.txt";
    std::string scenario = options.scenario;
    // The leading newline puts the log setting on a line of its own however the scenario text
    // ends.
    if (options.logCalls) scenario += "\nlog = " + logPath_ + "\n";
    std::string scenarioPath = dir_ + "/scenario.txt";
    WriteFile(scenarioPath, scenario);

    std::vector<std::string> argv = SplitWords(std::getenv("QUILLON_E2E_LAUNCHER"));
    bool besideLibrary = !options.libraryPath.empty() && TargetPlatform().libraryBesideProgram;
    std::string binary = TargetBinary();
    // Where the library is looked for beside the program, the copy of the program in the library's
    // folder is started: /b/other-tuner with /b/quillon.exe gives /b/other-tuner/quillon.exe.
    // Otherwise LD_LIBRARY_PATH, set in the child, selects the library. Launcher words stay in
    // front in both cases.
    argv.push_back(besideLibrary ? options.libraryPath + binary.substr(FolderOf(binary).size()) : binary);
    argv.insert(argv.end(), options.args.begin(), options.args.end());

    int input[2], output[2];
    if (pipe(input) != 0 || pipe(output) != 0) return;
    if (options.consolePipeBytes > 0) fcntl(output[0], F_SETPIPE_SZ, options.consolePipeBytes);
    // The kernel may round the requested size up, so the size in force is read back.
    consolePipeBytes_ = fcntl(output[0], F_GETPIPE_SZ);
    // Standard error goes to a file, which needs no reader and does not fill up like a pipe; the
    // destructor reads it once the program has ended.
    int errors = open(errorsPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(input[0], 0);
        dup2(output[1], 1);
        if (errors >= 0) dup2(errors, 2);
        close(input[0]);
        close(input[1]);
        close(output[0]);
        close(output[1]);
        if (errors >= 0) close(errors);
        CloseInheritedDescriptors();
        setenv("STREAMREADER_SCENARIO", scenarioPath.c_str(), 1);
        // Joined in the child, so the test process stays in its own namespace, and before the
        // exec, so the program's sockets are opened in the new one. A failure shows up as exit
        // status 126.
        if (!options.networkNamespace.empty()) {
            int space = open(options.networkNamespace.c_str(), O_RDONLY | O_CLOEXEC);
            if (space < 0 || setns(space, CLONE_NEWNET) != 0) _exit(126);
            close(space);
        }
        if (!options.libraryPath.empty() && !besideLibrary)
            setenv("LD_LIBRARY_PATH", options.libraryPath.c_str(), 1);
        if (!options.preload.empty()) setenv("LD_PRELOAD", options.preload.c_str(), 1);
        ExecChild(argv);
    }
    // The parent must give up the child's ends. If it kept the write end of the output pipe, the
    // reader would not see the end of the output after the program exits.
    close(input[0]);
    close(output[1]);
    if (errors >= 0) close(errors);
    stdinFd_ = input[1];
    stdoutFd_ = output[0];
    // Started after stdoutFd_ is set, because the thread polls that descriptor at once.
    reader_ = std::thread([this] { ReadConsole(); });
    if (!options.answer.empty()) Type(options.answer);
}

QuillonProcess::~QuillonProcess() {
    // The order matters from here on. A held reader would not reach the end of the output, so it
    // is released first; then the program is ended and reaped, and the descriptor is closed after
    // the thread that uses it has been joined.
    ReleaseConsole();
    bool killed = Running();
    if (killed) Kill(SIGKILL);
    WaitExit(Patience);
    CloseInput();
    if (reader_.joinable()) reader_.join();
    if (stdoutFd_ >= 0) close(stdoutFd_);
    // The program's first act is its banner: a launcher that let it write
    // nothing in all that time never ran it (tests/wine/suite looks for this).
    if (killed && std::getenv("QUILLON_E2E_LAUNCHER") && Console().empty())
        std::fputs("quillon-e2e: the launcher never ran the program: it wrote nothing until it was killed\n", stderr);
    std::string errors = Errors();
    if (HoldsSanitizerReport(errors)) {
        // Reported without throwing, so the test is marked as failed although this runs in a
        // destructor.
        ADD_FAILURE() << "the server's standard error holds a sanitizer report:\n" << errors;
    } else if (!errors.empty()) {
        std::fputs(errors.c_str(), stderr);  // passed on, as if never captured
    }
    std::remove(errorsPath_.c_str());
    std::remove(logPath_.c_str());
    std::remove((dir_ + "/scenario.txt").c_str());
    rmdir(dir_.c_str());
}

// Body of the reader thread. It appends output to console_ and wakes the waiting methods until the
// output ends or CloseConsole asks it to stop. The poll runs without the lock, so other threads
// can read the text or change the flags meanwhile.
void QuillonProcess::ReadConsole() {
    char buffer[4096];
    for (;;) {
        // A short wait, so that a CloseConsole is seen without any output.
        pollfd entry{stdoutFd_, POLLIN, 0};
        int ready = poll(&entry, 1, 10);
        bool interrupted = ready < 0 && errno == EINTR;
        // Deciding and reading under the lock, so that no byte is read once
        // HoldConsole has returned.
        std::unique_lock<std::mutex> hold(lock_);
        if (consoleClosing_) {
            // Closing the read end here, in the thread that reads it, keeps the descriptor from
            // being closed under a running poll. The -1 then stops the destructor from closing it
            // a second time.
            close(stdoutFd_);
            stdoutFd_ = -1;
            consoleEnded_ = true;
            changed_.notify_all();
            break;
        }
        if (ready == 0 || interrupted) continue;
        if (consoleHeld_) {
            // After the wait the loop starts again instead of reading, because CloseConsole also
            // ends a hold and its request must be seen first.
            changed_.wait(hold, [this] { return !consoleHeld_; });
            continue;
        }
        // This does not block while the lock is held: poll has just reported the pipe as ready,
        // and no other code here reads from it.
        ssize_t n = read(stdoutFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            consoleEnded_ = true;
            changed_.notify_all();
            break;
        }
        console_.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
}

// From here on the program's output stays in the pipe; once the pipe is full, the program's
// blocking writes wait until ReleaseConsole.
void QuillonProcess::HoldConsole() {
    std::lock_guard<std::mutex> hold(lock_);
    consoleHeld_ = true;
}

void QuillonProcess::ReleaseConsole() {
    std::lock_guard<std::mutex> hold(lock_);
    consoleHeld_ = false;
    changed_.notify_all();
}

void QuillonProcess::CloseConsole() {
    std::unique_lock<std::mutex> hold(lock_);
    consoleClosing_ = true;
    // Ending the hold lets a waiting reader wake up and see the request. The wait below then lasts
    // until the reader has closed the pipe, or returns at once if the output had already ended.
    consoleHeld_ = false;
    changed_.notify_all();
    changed_.wait(hold, [this] { return consoleEnded_; });
}

std::string QuillonProcess::Errors() { return ReadFile(errorsPath_); }

void QuillonProcess::Type(const std::string& text) {
    if (stdinFd_ < 0) return;
    // A write to a program that has already ended would otherwise kill the test process with
    // SIGPIPE. The setting holds for the whole process.
    signal(SIGPIPE, SIG_IGN);
    ssize_t ignored = write(stdinFd_, text.data(), text.size());
    (void)ignored;
}

void QuillonProcess::CloseInput() {
    if (stdinFd_ >= 0) close(stdinFd_);
    stdinFd_ = -1;
}

bool QuillonProcess::WaitForConsole(const std::string& text, Millis timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, timeout, [&] { return AsTestText(console_).find(text) != std::string::npos; });
}

// Counts the '|' characters collected since the start, so count is a total and not a number of
// further marks.
bool QuillonProcess::WaitForMarks(std::size_t count, Millis timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, timeout, [&] {
        return static_cast<std::size_t>(std::count(console_.begin(), console_.end(), '|')) >= count;
    });
}

std::string QuillonProcess::Console() {
    std::lock_guard<std::mutex> hold(lock_);
    return AsTestText(console_);
}

std::size_t QuillonProcess::Marks() {
    std::string text = Console();
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '|'));
}

// Returns the exit status as the platform passes it on, -1000 when the program has not ended in
// time, and -1001 minus the signal number when a signal ended it: SIGKILL, 9, gives -1010. The
// status is kept, so a later call gives the same answer.
int QuillonProcess::WaitExit(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    while (!reaped_) {
        if (pid_ <= 0) return -1000;
        pid_t done = waitpid(pid_, &status_, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            break;
        }
        if (Clock::now() >= deadline) return -1000;
        std::this_thread::sleep_for(Millis(5));
    }
    {
        std::unique_lock<std::mutex> hold(lock_);
        // Exit can be noticed before the reader has emptied the pipe. Waiting for the end of the
        // output makes Console complete for the caller, with up to a second beyond the deadline.
        changed_.wait_until(hold, deadline + Millis(1000), [this] { return consoleEnded_; });
    }
    if (WIFSIGNALED(status_)) return -1001 - WTERMSIG(status_);
    return TargetPlatform().ExitStatus(WEXITSTATUS(status_));
}

// Asking may also reap the process. The status is then kept in status_ for WaitExit, because a
// child can be waited for successfully only once.
bool QuillonProcess::Running() {
    if (reaped_ || pid_ <= 0) return false;
    pid_t done = waitpid(pid_, &status_, WNOHANG);
    if (done == pid_) reaped_ = true;
    return !reaped_;
}

void QuillonProcess::Kill(int signal) {
    // After reaping, the pid may belong to another process, so no signal is sent then.
    if (!reaped_ && pid_ > 0) kill(pid_, signal);
}

std::vector<std::string> QuillonProcess::Calls() {
    std::vector<std::string> lines;
    std::istringstream text(AsTestText(ReadFile(logPath_)));
    std::string line;
    while (std::getline(text, line)) lines.push_back(line);
    return lines;
}

// Matches the name alone or followed by a space: "Start" finds "Start" and "Start 3", but not
// "Started".
std::vector<std::string> QuillonProcess::CallsNamed(const std::string& name) {
    std::vector<std::string> matching;
    for (const std::string& line : Calls())
        if (line == name || line.rfind(name + " ", 0) == 0) matching.push_back(line);
    return matching;
}

// --- Client ---

namespace {


}  // namespace

// Waits for a listener that has not been served before and connects to it. Gives a Client without
// a connection when time runs out or the server ends.
Client Client::Connect(QuillonProcess& server, Millis timeout) {
    for (auto deadline = Clock::now() + timeout; Clock::now() < deadline && server.Running();) {
        unsigned long listener = ListenerInode();
        if (listener != 0 && listener != server.servedListener) {
            int fd = ConnectLoopback();
            // Checking the inode again proves that the listener was not replaced while connecting.
            // If it was, the connection is dropped and the loop tries again.
            if (fd >= 0 && ListenerInode() == listener) {
                server.servedListener = listener;
                return Client(fd);
            }
            if (fd >= 0) close(fd);
        }
        std::this_thread::sleep_for(Millis(5));
    }
    return Client();
}

// Takes whatever listener is there, even one already served, and leaves servedListener alone. The
// kernel completes such a connection while it waits in the backlog, before the program accepts it.
Client Client::ConnectToBacklog(QuillonProcess& server, Millis timeout) {
    for (auto deadline = Clock::now() + timeout; Clock::now() < deadline && server.Running();) {
        int fd = ConnectLoopback();
        if (fd >= 0) return Client(fd);
        std::this_thread::sleep_for(Millis(5));
    }
    return Client();
}

// The source gives up its descriptor, so its destructor does not close the connection that moved.
Client::Client(Client&& other) noexcept : fd_(other.fd_), pending_(std::move(other.pending_)) { other.fd_ = -1; }

Client& Client::operator=(Client&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        pending_ = std::move(other.pending_);
        other.fd_ = -1;
    }
    return *this;
}

Client::~Client() { Close(); }

void Client::Send(const std::string& bytes) {
    if (fd_ < 0) return;
    ssize_t ignored = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    (void)ignored;
}

// Adds the bytes of one receive to pending_. False means that the deadline passed, the connection
// ended or it failed; the callers do not learn which.
bool Client::Fill(Clock::time_point deadline) {
    while (fd_ >= 0) {
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        if (left < 0) return false;
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left)) <= 0) {
            // With less than a millisecond left the count truncates to 0, which still allows one
            // immediate look before giving up.
            if (left == 0) return false;
            continue;
        }
        char buffer[65536];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    return false;
}

std::string Client::Take(std::size_t count) {
    std::string taken = pending_.substr(0, count);
    pending_.erase(0, taken.size());
    return taken;
}

// Returns fewer bytes than asked when time runs out or the connection ends. Surplus bytes stay in
// pending_ for the next call.
std::string Client::Receive(std::size_t count, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    while (pending_.size() < count && Fill(deadline)) {
    }
    return Take(count);
}

// Returns the text up to and including the end marker: with "ab\ncd" pending and "\n" as the
// marker, it gives "ab\n" and keeps "cd". If the marker does not come, everything received is
// returned.
std::string Client::ReceiveUntil(const std::string& end, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    while (pending_.find(end) == std::string::npos && Fill(deadline)) {
    }
    std::size_t at = pending_.find(end);
    return Take(at == std::string::npos ? pending_.size() : at + end.size());
}

// The deadline is renewed for each receive, so quiet limits the gap between two arrivals and not
// the whole duration.
std::string Client::ReceiveStreamUntil(const std::string& end, Millis quiet) {
    while (pending_.find(end) == std::string::npos && Fill(Clock::now() + quiet)) {
    }
    std::size_t at = pending_.find(end);
    return Take(at == std::string::npos ? pending_.size() : at + end.size());
}

// Bytes that arrive during the window stay pending for a later receive. A connection that the peer
// closes without sending also counts as silent.
bool Client::Silent(Millis window) {
    return pending_.empty() && !Fill(Clock::now() + window);
}

namespace {

// An IPv4 address and port as /proc/net/tcp spells them.
std::string ProcNetAddress(const sockaddr_in& address) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", address.sin_addr.s_addr, ntohs(address.sin_port));
    return text;
}

}  // namespace

// Finds the server's row of this very connection and returns its receive queue:
// "00000000:0000000C" gives 12. The result is -1 when the connection has no such row.
long Client::UnreadByServer() const {
    sockaddr_in mine{}, theirs{};
    socklen_t length = sizeof mine;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &length) != 0) return -1;
    length = sizeof theirs;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&theirs), &length) != 0) return -1;
    // The server's end: the client's peer address as its local one.
    std::string local = ProcNetAddress(theirs), remote = ProcNetAddress(mine);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, from, to, state, queues;
        fields >> slot >> from >> to >> state >> queues;
        // "transmit:receive", in hexadecimal.
        if (from == local && to == remote) return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

bool Client::WaitUntilServerRead(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    while (fd_ >= 0 && Clock::now() < deadline) {
        int unacknowledged = -1;
        // The order of the two checks matters. Once nothing is unacknowledged, the bytes have
        // reached the server's queue, so an empty queue means they were read. Asked the other way
        // round, bytes could arrive between the two checks and go unnoticed.
        if (ioctl(fd_, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0 && UnreadByServer() == 0) return true;
        Pause(Millis(2));
    }
    return false;
}

// An orderly close and a reset both count. Data that arrives before the close is kept in pending_,
// so it can still be received afterwards.
bool Client::ClosedByPeer(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    while (fd_ >= 0 && Clock::now() < deadline) {
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, 20) <= 0) continue;
        char buffer[4096];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
    return false;
}

// Ends the sending direction alone: the server reads an end of input, while this client can still
// receive.
void Client::ShutdownWrite() {
    if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

// Received bytes that were not taken yet stay in pending_ after the close.
void Client::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

void Client::Reset() {
    if (fd_ < 0) return;
    // Wine can take a reset that arrives while the program is still entering
    // its next receive for an orderly close; one that arrives while the
    // receive waits is reported as a reset, as Windows and Linux always do.
    if (TargetPlatform().resetSettleTime.count() > 0) Pause(TargetPlatform().resetSettleTime);
    // Lingering for zero seconds makes close drop the connection with a reset instead of an
    // orderly end.
    linger reset{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    Close();
}

// --- ToolProcess ---

int ReapTool(pid_t pid, Millis timeout, int resentSignal) {
    // Result codes are those of WaitExit: -1000 for a tool that had to be killed at the deadline,
    // -1001 minus the signal number for one that a signal ended.
    int status = 0;
    auto deadline = Clock::now() + timeout;
    auto resendAt = Clock::now() + SignalResendEvery;
    bool exited = false;
    // The process is checked before the clock, so a timeout of zero still notices a tool that has
    // already ended.
    while (!(exited = waitpid(pid, &status, WNOHANG) == pid) && Clock::now() < deadline) {
        if (resentSignal != 0 && Clock::now() >= resendAt) {
            // Only to a tool that shows no sign of its stop: one that is
            // already ending would be killed by a signal it no longer catches.
            if (HoldsAListener(pid)) kill(pid, resentSignal);
            resendAt += SignalResendEvery;
        }
        std::this_thread::sleep_for(Millis(5));
    }
    if (!exited) {
        kill(pid, SIGKILL);
        // This wait may block, but SIGKILL cannot be caught, and it leaves no zombie behind.
        waitpid(pid, &status, 0);
        return -1000;
    }
    if (WIFSIGNALED(status)) return -1001 - WTERMSIG(status);
    return WEXITSTATUS(status);
}

ToolProcess::ToolProcess(const std::vector<std::string>& argv) {
    int out[2], err[2];
    if (pipe(out) != 0) return;
    if (pipe(err) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {nothing, out[0], out[1], err[0], err[1]}) close(fd);
        CloseInheritedDescriptors();
        ExecChild(argv);
    }
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    reader_ = std::thread([this] { ReadOutput(); });
}

ToolProcess::~ToolProcess() {
    // A zero timeout kills a tool that is still running. Its ends of the pipes then close, which
    // lets the reader finish and be joined before the descriptors are closed.
    Finish(Millis(0));
    if (reader_.joinable()) reader_.join();
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
}

// One thread serves both pipes, so a tool that fills one of them is not stuck while the other is
// being read.
void ToolProcess::ReadOutput() {
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        // poll skips an entry with a negative descriptor, so a pipe that has ended no longer wakes
        // the loop.
        pollfd entries[2] = {{outOpen ? outFd_ : -1, POLLIN, 0}, {errOpen ? errFd_ : -1, POLLIN, 0}};
        if (poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (entries[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = read(entries[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard<std::mutex> hold(lock_);
            if (n <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
            } else {
                (i == 0 ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(n));
            }
            changed_.notify_all();
        }
    }
    std::lock_guard<std::mutex> hold(lock_);
    outputEnded_ = true;
    changed_.notify_all();
}

// Where SignalsMayBeHeld is set, the signal is remembered too, and Finish hands it to ReapTool to
// be sent again while the tool still has a listener open.
void ToolProcess::Signal(int signal) {
    if (reaped_ || pid_ <= 0) return;
    kill(pid_, signal);
    if (SignalsMayBeHeld) heldSignal_ = signal;
}

bool ToolProcess::WaitForOutput(const std::string& text, Millis timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, timeout, [&] { return result_.out.find(text) != std::string::npos; });
}

// The first call reaps the tool and stores its status; later calls return the stored result.
ToolResult ToolProcess::Finish(Millis timeout) {
    if (pid_ > 0 && !reaped_) {
        int status = ReapTool(pid_, timeout, heldSignal_);
        reaped_ = true;
        std::unique_lock<std::mutex> hold(lock_);
        // The tool's exit does not end the output while a descendant still holds a pipe open, so
        // the wait for the reader is limited.
        changed_.wait_for(hold, Patience, [this] { return outputEnded_; });
        result_.status = status;
    }
    std::lock_guard<std::mutex> hold(lock_);
    return result_;
}

ToolResult RunTool(const std::vector<std::string>& argv, Millis timeout) {
    ToolProcess tool(argv);
    return tool.Finish(timeout);
}

// Claims the new listener without connecting to it, so a later Client::Connect on the same server
// waits for the listener after this one.
bool WaitForFreshListener(QuillonProcess& server, Millis timeout) {
    for (auto deadline = Clock::now() + timeout; Clock::now() < deadline && server.Running();) {
        unsigned long listener = ListenerInode();
        if (listener != 0 && listener != server.servedListener) {
            server.servedListener = listener;
            return true;
        }
        std::this_thread::sleep_for(Millis(5));
    }
    return false;
}

}  // namespace e2e
