/*
 * Runs a tool in a forked child whose controlling terminal, output and error are one side of a
 * pseudo-terminal, and gathers what it writes from the other side. A reader thread appends the
 * bytes to result_.out under lock_ and wakes whoever waits in WaitForOutput, which counts a text
 * in them. Finish reaps the child, sets reaped_ and waits for outputEnded_ before it copies the
 * result. The destructor goes through Finish as well, then joins the reader, and closes the master
 * side last because the reader polls it until then.
 */
#include "PseudoTerminal.h"
#include "ExecChild.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

using namespace e2e;

namespace {

// In the child: the terminal becomes its controlling terminal and its
// standard output and error; standard input reads nothing.
[[noreturn]] void RunOnTerminal(const char* terminal, const std::vector<std::string>& argv, int columns, int rows) {
    // Only a session leader without a controlling terminal can take one with TIOCSCTTY, so the new
    // session has to come first.
    setsid();
    int slave = open(terminal, O_RDWR);
    if (slave < 0) _exit(126);
    ioctl(slave, TIOCSCTTY, 0);
    termios settings{};
    tcgetattr(slave, &settings);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(slave, TCSANOW, &settings);
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    ioctl(slave, TIOCSWINSZ, &size);
    int nothing = open("/dev/null", O_RDONLY);
    dup2(nothing, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    ExecChild(argv);
}

}  // namespace

TerminalTool::TerminalTool(const std::vector<std::string>& argv, int columns, int rows) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    // The name is copied before the fork because ptsname returns a static buffer.
    std::string terminal = ptsname(master_);
    pid_ = fork();
    if (pid_ == 0) RunOnTerminal(terminal.c_str(), argv, columns, rows);
    if (pid_ > 0) reader_ = std::thread([this] { ReadOutput(); });
}

TerminalTool::~TerminalTool() {
    Finish(Millis(0));
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) close(master_);
}

// The terminal's side ends (EIO) once the tool and every child have closed it.
void TerminalTool::ReadOutput() {
    for (;;) {
        pollfd entry{master_, POLLIN, 0};
        if (poll(&entry, 1, 50) < 0 && errno != EINTR) break;
        char buffer[4096];
        // -2 stands for a poll that brought nothing to read, apart from read's own -1 and 0.
        ssize_t n = (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? read(master_, buffer, sizeof buffer) : -2;
        if (n == -2 || (n < 0 && errno == EINTR)) {
            std::lock_guard<std::mutex> hold(lock_);
            // Once the tool is reaped, one quiet poll of 50 ms ends the reading, even if a child
            // of the tool still holds the terminal open.
            if (reaped_) break;
            continue;
        }
        std::lock_guard<std::mutex> hold(lock_);
        // Leaving the loop releases this lock, so taking it again below does not deadlock.
        if (n <= 0) break;
        result_.out.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    std::lock_guard<std::mutex> hold(lock_);
    outputEnded_ = true;
    changed_.notify_all();
}

void TerminalTool::Signal(int signal) {
    // After the reaping the system may give the process number to another process, so nothing is
    // sent any more.
    if (!reaped_ && pid_ > 0) kill(pid_, signal);
}

bool TerminalTool::WaitForOutput(const std::string& text, std::size_t times, Millis timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, timeout, [&] { return Occurrences(result_.out, text) >= times; });
}

ToolResult TerminalTool::Finish(Millis timeout) {
    if (pid_ > 0 && !reaped_) {
        // The wait runs without the lock, so that the reader can go on draining the terminal; a
        // tool blocked on a full terminal would not end. A second call skips this block and
        // returns the same result.
        int status = ReapTool(pid_, timeout);
        std::unique_lock<std::mutex> hold(lock_);
        reaped_ = true;  // under the lock: the reader stops at its next quiet poll
        changed_.wait_for(hold, Patience, [this] { return outputEnded_; });
        result_.status = status;
    }
    std::lock_guard<std::mutex> hold(lock_);
    return result_;
}
