// A tool run on a pseudo-terminal of a given size, as a user's terminal
// runs it: standard output and standard error both go to the terminal,
// and the tool sees isatty() and the window size.
#ifndef QUILLON_CLIENT_TESTS_PSEUDOTERMINAL_H
#define QUILLON_CLIENT_TESTS_PSEUDOTERMINAL_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "Harness.h"

class TerminalTool {
  public:
    // The terminal passes bytes as written (no "\n" to "\r\n"), so that the
    // output reads exactly as the tool wrote it.
    TerminalTool(const std::vector<std::string>& argv, int columns, int rows);
    ~TerminalTool();
    TerminalTool(const TerminalTool&) = delete;
    TerminalTool& operator=(const TerminalTool&) = delete;

    bool Started() const { return pid_ > 0; }
    void Signal(int signal);
    // Waits until the terminal has shown `text` `times` times.
    bool WaitForOutput(const std::string& text, std::size_t times = 1, e2e::Millis timeout = e2e::Patience);
    // Waits for the end (killing the tool when it does not end in time);
    // `out` holds everything the terminal showed, `err` stays empty.
    e2e::ToolResult Finish(e2e::Millis timeout = e2e::Patience);

  private:
    void ReadOutput();
    pid_t pid_ = -1;
    int master_ = -1;
    bool reaped_ = false;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    e2e::ToolResult result_;
    bool outputEnded_ = false;
};

#endif
