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
// Whether the terminal of the stream acts on the escape codes that the
// client writes (see WriteText); false where it cannot, so that the caller
// writes plain lines instead.
bool ActsOnEscapeCodes(std::FILE* stream);
// Writes the UTF-8 text to standard output or standard error and flushes
// it. On a Windows console it goes out as UTF-16, whatever the console's
// code page, and the few escape codes that the client writes (clear the
// line or what lies below, go up N lines, hide or show the cursor) are
// carried out through the console's own calls, which every Windows
// console and Wine's have, where not all of them act on escape codes.
void WriteText(std::FILE* stream, const std::string& text);
// After a failed connect: the resolver's words when `host` cannot be looked
// up, "" when it can (the failure lies elsewhere).
std::string HostLookupProblem(const std::string& host, const std::string& port);
// Lets the console show the UTF-8 that reaches it other than through
// WriteText ("dBµV").
void UseUtf8Output();
// Writes standard output byte for byte, without line-end translation.
void UseBinaryOutput();
void SleepMillis(int millis);
// The current time as UTC, ISO 8601 with milliseconds: 2026-01-31T12:34:56.789Z.
std::string UtcTimestamp();

}  // namespace qc

#endif
