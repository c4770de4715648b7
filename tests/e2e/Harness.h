// Drives the real quillon binary: starts it with a scenario for the
// simulated tuner, answers its prompt, talks to it over TCP port 23 and
// reads its console. Every wait has a hard time-out and the process is
// always reaped.
#ifndef QUILLON_TESTS_E2E_HARNESS_H
#define QUILLON_TESTS_E2E_HARNESS_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/types.h>

namespace e2e {

using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
// How long a test waits for what must come (a reply, a console line, a
// close). Generous, because under Wine or QEMU on two loaded cores a reply
// that takes milliseconds alone can take seconds; a test that shows that
// something does not come waits a window of its own (Client::Silent).
constexpr Millis Patience{15000};
// For a program's whole run from its start to its exit: under Wine or QEMU
// on a loaded machine the start alone can take seconds.
constexpr Millis ExitPatience{30000};

// Set once by main(): whether the tests run in a network namespace of
// their own, where port 23 is free and only loopback exists.
bool InPrivateNetwork();
bool EnterPrivateNetwork(std::string& why);

// How the platform under test reports things: Linux, or Windows when the
// program under test (QUILLON_E2E_BINARY) is a .exe run through a launcher
// such as Wine.
struct Platform {
    int addressInUse;      // the error number of a bind to a taken port
    int connectionReset;   // the error number of a receive on a reset connection
    std::vector<int> sendFailures;  // the error numbers of a send to a reset peer
    // Another tuner library takes over by being found first: on Linux through
    // LD_LIBRARY_PATH; on Windows the program's own folder comes first, so a
    // copy of the program beside the other library is started instead.
    bool libraryBesideProgram;
    Millis resetSettleTime;  // how long a client waits before it resets (see Client::Reset)
    int ExitStatus(int status) const;  // how a return value of main reaches the parent
    bool IsSendFailure(int error) const;
};
bool TargetIsWindows();
const Platform& TargetPlatform();
// A Windows program writes its text files and console in text mode, which
// ends each line with "\r\n"; tests compare the text with "\n" endings.
std::string AsTestText(const std::string& text);
// The folder of the second tuner library built for the platform under test.
std::string OtherTunerDir();
// The folder of the DVB tuner library built for the platform under test
// (Linux builds only).
std::string DvbTunerDir();
// How to start the tool BUILT_PATH of this build (the client, the gateway)
// on the platform under test: as it is, or, when QUILLON_E2E_BINARY names
// the server of another Linux build (an ARM one), that build's tool of the
// same name through QUILLON_E2E_LAUNCHER (QEMU), by a script that this
// process writes once, so that the path takes the place of a program.
std::string ProgramUnderTest(const std::string& builtPath);

struct ServerOptions {
    std::vector<std::string> args;
    std::string scenario;        // text of the scenario file ("" for none)
    std::string answer = "0\n";  // typed at the device prompt
    bool logCalls = true;        // adds "log = ..." to the scenario
    std::string libraryPath;     // a folder whose tuner library takes over when set
    int consolePipeBytes = 0;    // shrinks the console pipe to this size when set
    std::string networkNamespace;  // a namespace file (/proc/PID/ns/net) to run in when set
    std::string preload;         // a shared library loaded ahead of the C library when set (Linux)
};

class QuillonProcess {
  public:
    explicit QuillonProcess(const ServerOptions& options);
    ~QuillonProcess();
    QuillonProcess(const QuillonProcess&) = delete;
    QuillonProcess& operator=(const QuillonProcess&) = delete;

    void Type(const std::string& text);
    void CloseInput();
    // Waits until the console output holds `text` (anywhere).
    bool WaitForConsole(const std::string& text, Millis timeout = Patience);
    // Waits until the console output holds `count` progress marks.
    bool WaitForMarks(std::size_t count, Millis timeout = Patience);
    std::string Console();
    std::size_t Marks();
    // The exit status, or -1000 when it did not exit in time, -1001 - n on
    // signal n. Once it returns a status, Console() holds all output.
    int WaitExit(Millis timeout = ExitPatience);
    bool Running();
    // The call log of the simulated library, one call a line.
    std::vector<std::string> Calls();
    std::vector<std::string> CallsNamed(const std::string& name);
    void Kill(int signal);
    pid_t Pid() const { return pid_; }
    // What the process wrote to its standard error so far. A sanitizer report
    // there fails the test when the process is torn down.
    std::string Errors();
    // While held, the console is not read: once the pipe is full, the server
    // blocks at its next console write, wherever it is.
    void HoldConsole();
    void ReleaseConsole();
    // Closes the reading end of the console pipe, as a reader that goes away
    // (`quillon | tee log` when tee ends) does: every later console write
    // of the server meets a broken pipe.
    void CloseConsole();
    // The console pipe's capacity in bytes.
    int ConsolePipeBytes() const { return consolePipeBytes_; }
    // The socket inode of the listener that the last Connect used.
    unsigned long servedListener = 0;

  private:
    void ReadConsole();
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    std::string dir_;
    std::string logPath_;
    std::string errorsPath_;
    int consolePipeBytes_ = 0;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string console_;
    bool consoleEnded_ = false;
    bool consoleHeld_ = false;
    bool consoleClosing_ = false;
};

// The banner, the device list and the prompt, as a test expects them.
std::string Banner();
std::string DeviceLine(int index, const std::string& name);
constexpr const char* Prompt = "Device number: ";

class Client {
  public:
    // Connects to 127.0.0.1:23 once the server listens on a listener that
    // no earlier client of this process was served by (so that a client is
    // never lost in the gap between two listening cycles); fails early when
    // the process has died.
    static Client Connect(QuillonProcess& server, Millis timeout = Patience);
    // Connects to whatever listens now, even the listener of a connection
    // in service, whose backlog then holds the client.
    static Client ConnectToBacklog(QuillonProcess& server, Millis timeout = Patience);
    Client() = default;
    Client(Client&& other) noexcept;
    Client& operator=(Client&& other) noexcept;
    ~Client();

    bool Connected() const { return fd_ >= 0; }
    void Send(const std::string& bytes);
    // Up to `count` bytes; fewer when the time runs out or the peer closes.
    std::string Receive(std::size_t count, Millis timeout = Patience);
    std::string ReceiveUntil(const std::string& end, Millis timeout = Patience);
    // The same for a long stream, however slow the machine: gives up only
    // when nothing has come for `quiet` (the test's time limit bounds the whole).
    std::string ReceiveStreamUntil(const std::string& end, Millis quiet = Patience);
    // True when no byte arrives within the window.
    bool Silent(Millis window = Millis(150));
    // True once the server has read every byte sent so far: what the
    // client sends next then comes in a receive of its own.
    bool WaitUntilServerRead(Millis timeout = Patience);
    // True when the peer closes (or resets) the connection within the time.
    bool ClosedByPeer(Millis timeout = Patience);
    void ShutdownWrite();
    void Close();
    // Closes with a reset (SO_LINGER 0).
    void Reset();

  private:
    explicit Client(int fd) : fd_(fd) {}
    // Reads what has arrived into pending_; false on time-out or close.
    bool Fill(Clock::time_point deadline);
    std::string Take(std::size_t count);
    // Bytes sent to this connection that its server has not read yet, as
    // the kernel shows its end of the connection; -1 when it is not found.
    long UnreadByServer() const;
    int fd_ = -1;
    std::string pending_;
};

// A command-line tool (such as quillon-client) run as a child process with
// its standard output and standard error captured apart.
struct ToolResult {
    int status = -1000;  // as QuillonProcess::WaitExit gives it
    std::string out, err;
};

// ThreadSanitizer's runtime holds back a signal that reaches a thread just
// as it enters a blocking wait, until that thread next calls into the
// runtime; an event loop waiting on epoll with nothing due may never do so.
// Under it, a signal sent to a tool is sent again each second for as long as
// the tool still listens (a gateway closes its listener as it takes the
// stop); elsewhere once is enough.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUILLON_TESTS_UNDER_TSAN 1
#endif
#endif
#if defined(QUILLON_TESTS_UNDER_TSAN) || defined(__SANITIZE_THREAD__)
constexpr bool SignalsMayBeHeld = true;
#else
constexpr bool SignalsMayBeHeld = false;
#endif
constexpr Millis SignalResendEvery{1000};

// Waits up to `timeout` for the child `pid` to end, killing it when it does
// not, and reaps it; gives the status as ToolResult holds it. A
// `resentSignal` other than 0 is sent again each SignalResendEvery meanwhile.
int ReapTool(pid_t pid, Millis timeout, int resentSignal = 0);

class ToolProcess {
  public:
    explicit ToolProcess(const std::vector<std::string>& argv);
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    void Signal(int signal);
    pid_t Pid() const { return pid_; }
    // Waits until standard output holds `text` (anywhere).
    bool WaitForOutput(const std::string& text, Millis timeout = Patience);
    // Waits for the end (killing the tool when it does not end in time) and
    // gives its status and all its output.
    ToolResult Finish(Millis timeout = Patience);

  private:
    void ReadOutput();
    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    bool reaped_ = false;
    int heldSignal_ = 0;  // the signal Finish sends again, where signals may be held
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    ToolResult result_;
    bool outputEnded_ = false;
};

ToolResult RunTool(const std::vector<std::string>& argv, Millis timeout = Patience);

// Waits until the server listens on a listener that no client of this
// process was served by, so that a tool connecting now is served at once.
bool WaitForFreshListener(QuillonProcess& server, Millis timeout = Patience);

void Pause(Millis time = Millis(120));

// Sends "GetData\n" and returns the reply line up to and including `end`
// ("\r\n" for SignalInfo, "\n" for shortInfo).
std::string AskReport(Client& client, const std::string& end = "\n");

// A server on the simulated tuner with this scenario and the default answer.
ServerOptions WithScenario(const std::string& scenario);
// The whole file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
// The fields of a reply line, split at ";".
std::vector<std::string> Fields(const std::string& line);
// How often `part` is in `text`, counted without overlaps.
std::size_t Occurrences(const std::string& text, const std::string& part);
// 127.0.0.1 at `port` (0: any free port, for bind).
sockaddr_in LoopbackAddress(int port);
// A plain TCP connection to 127.0.0.1:23 (TCP_NODELAY set), or -1; for
// tests that manage raw descriptors themselves.
int ConnectLoopback();

// True once every byte that clients sent to port 23 has reached the server
// and been taken by one of its receives: only then may the next command be
// sent without the two arriving in one receive. (A client waiting in the
// backlog with bytes unread keeps this false.)
bool ServerHasReadEverything(Millis timeout = Patience);

}  // namespace e2e

#endif
