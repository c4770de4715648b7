#include "commands/Handlers.h"
#include "server/TransportErrorCounter.h"
#include "tuner/StreamReader.h"

namespace {

// "Tune;FFFFFF;B\n": frequency in kHz at 5..10, bandwidth digit (MHz) at 12.
constexpr int TuneLength = 14;
constexpr int FrequencyKhzField = 5, FrequencyKhzWidth = 6;
constexpr int BandwidthMhzField = 12, BandwidthMhzWidth = 1;

}  // namespace

void HandleTune(const CommandContext& context) {
    if (context.command.length != TuneLength) return;
    int32_t frequencyKhz = ReadFixedField(context.command, FrequencyKhzField, FrequencyKhzWidth);
    int32_t bandwidthKhz = ReadFixedField(context.command, BandwidthMhzField, BandwidthMhzWidth) * 1000;
    ProgressMark();
    // The result is not examined: the reported channel and the fresh count
    // follow the request, as a client that gets no reply must assume.
    SetChannel2(frequencyKhz, bandwidthKhz);
    context.state.ReportedChannel = Channel{frequencyKhz, bandwidthKhz};
    ResetTransportErrorCount();
}
