#include "app/Startup.h"

#include <csignal>
#include <cstdint>
#include <cstdio>

#include "commands/CommandText.h"
#include "commands/Console.h"
#include "server/ListeningCycle.h"
#include "tuner/StreamReader.h"

namespace {
// All bits set: the library then decides by itself.
constexpr uint32_t NoDeviceChosen = 0xFFFFFFFFu;
}  // namespace

// Global: DeviceCallback reaches them with no context argument.
int32_t DeviceCount = 0;
uint32_t SelectedDevice = NoDeviceChosen;

namespace {

constexpr unsigned int ExtendedSignalCapability = 0x4000;
constexpr int64_t KhzPerMhz = 1000;
constexpr int32_t DefaultBandwidthKhz = 8000;
// The whole MHz whose kHz fit a signed 32-bit number.
constexpr int32_t MinimumChannelMhz = INT32_MIN / KhzPerMhz;
constexpr int32_t MaximumChannelMhz = INT32_MAX / KhzPerMhz;

void PrintBanner() {
    ConsolePrint(
        "Quillon [ver. 1.01]\n"
        "https://quillon.example/\n"
        "Tuner library: StreamReader.dll, libStreamReader.so, by its tuner's maker\n"
        "\n"
        "Please select proper device.\n");
}

// Converts like atoi, but reports a number whose kHz value would not fit a
// signed 32-bit integer instead of overflowing.
bool MhzArgumentToKhz(const char* text, int32_t& khz) {
    while (IsAtoiSpace(*text)) ++text;
    bool negative = *text == '-';
    if (*text == '+' || *text == '-') ++text;
    int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    int64_t mhz = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        mhz = mhz * 10 + (*text - '0');
        if (mhz * KhzPerMhz > limit) return false;
    }
    khz = static_cast<int32_t>((negative ? -mhz : mhz) * KhzPerMhz);
    return true;
}

bool ReadArgument(const char* text, int32_t& khz) {
    if (MhzArgumentToKhz(text, khz)) return true;
    ConsolePrint("Channel number out of range: %s (from %d to %d MHz)\n", text, MinimumChannelMhz,
                 MaximumChannelMhz);
    return false;
}

// Reads the answer as "%u" does (spaces and line breaks skipped, a sign,
// the digits, and no further), but alike on every C library: one wraps a
// number past the 32-bit range and another saturates it, where here it is
// out of range and so chooses no device. A negative number counts back
// from 2^32, as "%u" has it. No number chooses no device either.
uint32_t ReadDeviceNumber() {
    int c = std::getchar();
    while (c != EOF && IsAtoiSpace(static_cast<char>(c))) c = std::getchar();
    bool negative = c == '-';
    if (c == '+' || c == '-') c = std::getchar();
    bool hasDigits = false;
    bool outOfRange = false;
    uint32_t number = 0;
    for (; c >= '0' && c <= '9'; c = std::getchar()) {
        hasDigits = true;
        uint64_t longer = uint64_t{number} * 10 + static_cast<uint64_t>(c - '0');
        outOfRange = outOfRange || longer > UINT32_MAX;
        number = static_cast<uint32_t>(longer);
    }
    if (c != EOF) std::ungetc(c, stdin);
    if (!hasDigits || outOfRange) return NoDeviceChosen;
    return negative ? 0u - number : number;
}

// Returns 0 when a device was started, else the exit status.
int StartChosenDevice() {
    if (CheckForDVBEx(DeviceCallback) == 0 || DeviceCount == 0) {
        ConsolePrint("No devices !\n");
        return ExitNoDevices;
    }
    ConsolePrint("Device number: ");
    SelectedDevice = ReadDeviceNumber();
    if (StartDVBEx(SelectedDevice) == 0) {
        ConsolePrint("Can't start device %u !\n", SelectedDevice);
        return ExitDeviceNotStarted;
    }
    return 0;
}

// A console whose reader goes away (`quillon | tee log`, and tee ends) would
// otherwise end the process by SIGPIPE at the next progress mark. Ignored,
// a failed console write is ignored as on Windows, and clients are served
// on; the socket layer's sends never raise it anyway.
void IgnoreBrokenConsole() {
#if defined(SIGPIPE)
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace

extern "C" void SR_CALLBACK DeviceCallback(int index, const char* name) {
    ConsolePrint("Device %i: %s\n", index, name);
    ++DeviceCount;
}

bool ReadChannelArguments(int argc, const char* const* argv, Channel& channel) {
    channel = Channel{0, DefaultBandwidthKhz};
    if (argc > 1 && !ReadArgument(argv[1], channel.FrequencyKhz)) return false;
    if (argc > 2 && !ReadArgument(argv[2], channel.BandwidthKhz)) return false;
    return true;
}

int RunQuillon(int argc, const char* const* argv) {
    IgnoreBrokenConsole();
    MeterState state;
    PrintBanner();
    if (!ReadChannelArguments(argc, argv, state.ReportedChannel)) return ExitBadArguments;
    int failure = StartChosenDevice();
    if (failure != 0) return failure;
    if ((GetCaps() & ExtendedSignalCapability) == 0) {
        ConsolePutLine("Simple mode available only. Waiting for client requests.");
        state.ReportMode = ReportForm::Simple;
    }
    return ServeClients(state);
}
