#include "commands/Console.h"
#include "commands/Handlers.h"
#include "tuner/StreamReader.h"
#include "tuner/TransportErrorCounter.h"

void HandleTune(const CommandContext& context) {
    if (context.Command.Length != TuneLength) return;
    int32_t frequencyKhz = ReadFixedField(context.Command, TuneFrequencyKhz);
    int32_t bandwidthKhz = ReadFixedField(context.Command, TuneBandwidthMhz) * 1000;
    ProgressMark();
    // The result is not examined: the reported channel and the fresh count
    // follow the request, as a client that gets no reply must assume.
    SetChannel2(frequencyKhz, bandwidthKhz);
    context.State.ReportedChannel = Channel{frequencyKhz, bandwidthKhz};
    ResetTransportErrorCount();
}
