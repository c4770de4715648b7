// What differs between the platforms the client runs on: terminal, signals,
// error texts, clocks. Platform.cpp is the only file that asks which
// platform it is built for.
#ifndef QUILLON_CLIENT_PLATFORM_H
#define QUILLON_CLIENT_PLATFORM_H

#include <string>

namespace qc {

// The platform's text for an error number of the socket layer.
std::string ErrorText(int error);
// Ctrl-C sets a flag instead of ending the process, so that the live meter
// can put the terminal back in order before it ends.
void CatchInterrupt();
bool Interrupted();
// Lets the terminal act on ANSI escape codes (a no-op where it always does).
void EnableEscapeCodes();
// Writes standard output byte for byte, without line-end translation.
void UseBinaryOutput();
void SleepMillis(int millis);
// The current time as UTC, ISO 8601 with milliseconds: 2026-01-31T12:34:56.789Z.
std::string UtcTimestamp();

}  // namespace qc

#endif
