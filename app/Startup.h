#ifndef QUILLON_APP_STARTUP_H
#define QUILLON_APP_STARTUP_H

#include <cstdint>

#include "commands/MeterState.h"

// Global because DeviceCallback, which the library calls during enumeration,
// gets no context argument.
extern int32_t DeviceCount;
extern uint32_t SelectedDevice;

enum ExitStatus {
    ExitBadArguments = -1,
    ExitNoDevices = -2,
    ExitDeviceNotStarted = -3,
};

// Takes the channel for short reports from the command line: frequency and
// bandwidth in MHz, each converted like atoi and multiplied by 1000. A lone
// frequency keeps 8000 kHz. False (after a console message) when a value in
// kHz would not fit a signed 32-bit number.
bool ReadChannelArguments(int argc, const char* const* argv, Channel& channel);

// The whole program: start-up, then serving clients. Returns the exit status.
int RunQuillon(int argc, const char* const* argv);

#endif
