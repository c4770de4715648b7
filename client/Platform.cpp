/*
 * Gives the client one set of calls for signals, error texts, the terminal, host lookup and
 * clocks, with the Windows and POSIX branches kept inside the functions. The signal handler and
 * the functions that read its count share one counter. Text output on a Windows console takes its
 * own path: WriteText finds the console handle, WriteToConsole splits the text at escape
 * characters, and the pieces go out as UTF-16 while the codes between them become console calls.
 * Elsewhere, and for redirected streams on Windows, the bytes are written unchanged.
 */
#include "client/Platform.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <cstring>
#include <netdb.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace qc {

namespace {

// The handler can run between two instructions of the main code, so the counter has the integer
// type that the C standard sets aside for this, and volatile makes every read go to memory.
volatile std::sig_atomic_t InterruptsSeen = 0;

void OnInterrupt(int) { InterruptsSeen = InterruptsSeen + 1; }

std::tm UtcParts(std::time_t seconds) {
    std::tm parts{};
#ifdef _WIN32
    // gmtime_s takes the result first and the time second, the reverse of gmtime_r. Both fill the
    // caller's structure instead of a static one shared by the whole process.
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    return parts;
}

}  // namespace

std::string ErrorText(int error) {
#ifdef _WIN32
    char text[256] = "";
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    // System messages usually end in a full stop and a line break. Both are cut so that " (error
    // N)" can follow on the same line; the length check stops the loop at an empty text.
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == '.'))
        text[--length] = '\0';
    std::string message = length > 0 ? text : "unknown error";
#else
    std::string message = std::strerror(error);
#endif
    return message + " (error " + std::to_string(error) + ")";
}

bool IsConnectionRefused(int error) {
#ifdef _WIN32
    return error == WSAECONNREFUSED;
#else
    return error == ECONNREFUSED;
#endif
}

bool IsTimedOut(int error) {
#ifdef _WIN32
    return error == WSAETIMEDOUT;
#else
    return error == ETIMEDOUT;
#endif
}

bool IsConnectionReset(int error) {
#ifdef _WIN32
    return error == WSAECONNRESET || error == WSAECONNABORTED;
#else
    return error == ECONNRESET;
#endif
}

void CatchInterrupt() {
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
}

bool Interrupted() { return InterruptsSeen != 0; }

int InterruptCount() { return static_cast<int>(InterruptsSeen); }

void KeepGoingWithoutOutput() {
#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool IsTerminal(std::FILE* stream) {
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

int TerminalColumns() {
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
    // The window's edges are both inclusive: columns 0 to 79 make 79 - 0 + 1 = 80.
    return info.srWindow.Right - info.srWindow.Left + 1;
#else
    winsize size{};
    return ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
#endif
}

#ifdef _WIN32
namespace {

// The query succeeds for a console screen buffer alone, so a stream redirected to a file or pipe
// yields nullptr and WriteText falls back to fwrite. Streams other than stderr are taken for
// standard output.
HANDLE ConsoleOf(std::FILE* stream) {
    HANDLE handle = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    return GetConsoleScreenBufferInfo(handle, &info) ? handle : nullptr;
}

void WriteWide(HANDLE console, const std::string& text) {
    if (text.empty()) return;
    // The first call, without a buffer, only measures the UTF-16 length; the second converts into
    // a string of exactly that size.
    int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) return;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
    DWORD written = 0;
    WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

void ClearCells(HANDLE console, COORD from, DWORD count, WORD attributes) {
    DWORD done = 0;
    FillConsoleOutputCharacterW(console, L' ', count, from, &done);
    FillConsoleOutputAttribute(console, attributes, count, from, &done);
}

// One escape code of those the client writes: "\x1b[2K", "\x1b[K" (the
// line, or its rest), "\x1b[J" (everything below), "\x1b[NF" (N lines up,
// to the first column), "\x1b[?25l" and "\x1b[?25h" (the cursor).
void CarryOut(HANDLE console, bool isPrivate, int parameter, char final) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(console, &info)) return;
    COORD cursor = info.dwCursorPosition;
    const SHORT width = info.dwSize.X;
    if (final == 'K') {
        // Parameter 2 clears from column 0, otherwise clearing starts at the cursor. Filling cells
        // does not move the cursor, as the escape code would not either.
        COORD from{static_cast<SHORT>(parameter == 2 ? 0 : cursor.X), cursor.Y};
        ClearCells(console, from, static_cast<DWORD>(width - from.X), info.wAttributes);
    } else if (final == 'J') {
        // Rows from the cursor down to the end of the buffer, less the cells left of the cursor.
        // With 300 rows of 80 and the cursor at row 10, column 5, that is 290 * 80 - 5 = 23195.
        DWORD cells = static_cast<DWORD>((info.dwSize.Y - cursor.Y) * width - cursor.X);
        ClearCells(console, cursor, cells, info.wAttributes);
    } else if (final == 'F') {
        COORD to{0, static_cast<SHORT>(cursor.Y > parameter ? cursor.Y - parameter : 0)};
        SetConsoleCursorPosition(console, to);
    } else if ((final == 'l' || final == 'h') && isPrivate && parameter == 25) {
        CONSOLE_CURSOR_INFO shape;
        if (!GetConsoleCursorInfo(console, &shape)) return;
        shape.bVisible = final == 'h';
        SetConsoleCursorInfo(console, &shape);
    }
}

void WriteToConsole(HANDLE console, const std::string& text) {
    std::size_t start = 0;
    for (std::size_t at = text.find('\x1b'); at != std::string::npos; at = text.find('\x1b', start)) {
        WriteWide(console, text.substr(start, at - start));
        std::size_t next = at + 1;
        if (next < text.size() && text[next] == '[') ++next;
        const bool isPrivate = next < text.size() && text[next] == '?';
        if (isPrivate) ++next;
        // -1 means that no digits came, which must stay apart from an explicit 0: a bare "\x1b[F"
        // goes up one line, while a bare "\x1b[K" counts as parameter 0.
        int parameter = -1;
        for (; next < text.size() && text[next] >= '0' && text[next] <= '9'; ++next)
            parameter = (parameter < 0 ? 0 : parameter * 10) + (text[next] - '0');
        // A code cut off by the end of the text is dropped, and nothing is remembered for the next
        // call, so each code must lie whole within one text.
        if (next >= text.size()) return;
        const char final = text[next];
        CarryOut(console, isPrivate, parameter >= 0 ? parameter : final == 'F' ? 1 : 0, final);
        start = next + 1;
    }
    WriteWide(console, text.substr(start));
}

}  // namespace
#endif

bool ActsOnEscapeCodes(std::FILE* stream) {
#ifdef _WIN32
    return ConsoleOf(stream) != nullptr;  // WriteText carries them out
#else
    (void)stream;
    // This does not tell whether the stream is a terminal at all; IsTerminal answers that.
    return true;
#endif
}

void WriteText(std::FILE* stream, const std::string& text) {
#ifdef _WIN32
    if (HANDLE console = ConsoleOf(stream)) {
        // The console calls bypass the stdio buffer, so text still waiting there has to go out
        // first to keep its place.
        std::fflush(stream);
        WriteToConsole(console, text);
        return;
    }
#endif
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

std::string HostLookupProblem(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* entries = nullptr;
    int result = getaddrinfo(host.c_str(), port.c_str(), &hints, &entries);
    if (result == 0) {
        freeaddrinfo(entries);
        return "";
    }
#ifdef _WIN32
    // On Windows getaddrinfo returns a socket error number, which ErrorText can word. The POSIX
    // codes are a separate set with their own texts, except EAI_SYSTEM, which refers to errno.
    return ErrorText(result);
#else
    return std::string(result == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(result));
#endif
}

void UseUtf8Output() {
#ifdef _WIN32
    SetConsoleOutputCP(CP_UTF8);
#endif
}

void UseBinaryOutput() {
#ifdef _WIN32
    // Text already buffered is written under the old mode before the switch.
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

void SleepMillis(int millis) {
#ifdef _WIN32
    Sleep(static_cast<DWORD>(millis));
#else
    usleep(static_cast<useconds_t>(millis) * 1000);
#endif
}

std::string UtcTimestamp() {
    using namespace std::chrono;
    // Seconds and milliseconds come from a single clock reading, so they cannot disagree: a count
    // ending in 56789 gives 789 as the fraction and the rest as whole seconds.
    auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    std::tm parts = UtcParts(static_cast<std::time_t>(now / 1000));
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(now % 1000));
    return text;
}

}  // namespace qc
