// What differs between the platforms the client runs on: terminal, signals,
// error texts, clocks. Platform.cpp is the only file that asks which
// platform it is built for.
#ifndef QUILLON_CLIENT_PLATFORM_H
#define QUILLON_CLIENT_PLATFORM_H

#include <cstdio>
#include <string>

namespace qc {

// The platform's text for an error number of the socket layer.
std::string ErrorText(int error);
bool IsConnectionRefused(int error);
// A connect that got no answer within its time-out.
bool IsTimedOut(int error);
// A connection reset (or, on Windows, aborted) by the peer.
bool IsConnectionReset(int error);
// Ctrl-C (and SIGTERM where there is one) sets a flag instead of ending the
// process, so that the live meter can put the terminal back in order and a
// sweep can be read to its end before the client leaves.
void CatchInterrupt();
bool Interrupted();
// How many interrupts came since CatchInterrupt.
int InterruptCount();
// Whether the stream (stdout, stderr) goes to a terminal.
bool IsTerminal(std::FILE* stream);
// The columns of the terminal on standard output; 0 when it cannot tell.
int TerminalColumns();
// A closed standard output (a reader such as `head` that has gone) makes
// writes fail instead of ending the process, so that a scan is still read
// to its end: the server ends when it sends to a closed connection.
void KeepGoingWithoutOutput();
// Lets the terminal act on ANSI escape codes on standard output and
// standard error; false where the console cannot (an older Windows console),
// so that the caller writes plain lines instead. Always true on POSIX.
bool EnableEscapeCodes();
// After a failed connect: the resolver's words when `host` cannot be looked
// up, "" when it can (the failure lies elsewhere).
std::string HostLookupProblem(const std::string& host, const std::string& port);
// Lets the console show the UTF-8 the client writes ("dBµV").
void UseUtf8Output();
// Writes standard output byte for byte, without line-end translation.
void UseBinaryOutput();
void SleepMillis(int millis);
// The current time as UTC, ISO 8601 with milliseconds: 2026-01-31T12:34:56.789Z.
std::string UtcTimestamp();

}  // namespace qc

#endif
