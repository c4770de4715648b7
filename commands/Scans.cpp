#include <memory>

#include "commands/Console.h"
#include "commands/Handlers.h"
#include "tuner/StreamReader.h"

namespace {

bool InsideIqRange(int32_t frequency, IqBounds range) {
    return frequency > static_cast<int32_t>(range.Low) && frequency < static_cast<int32_t>(range.High);
}

// Measures one sweep point and streams its line. The level carries over
// from the previous point when the library leaves it unwritten.
void SendSweepPoint(const CommandContext& context, uint32_t frequencyKhz, int32_t bandwidthMhz, double& level) {
    RFScan2(frequencyKhz, bandwidthMhz, &level);
    ProgressMark();
    ReplyLine line = StartReplyLine(context.Reply, "RFScan2Result");
    AddFixed(line, frequencyKhz / 1000.0, 1);
    AddFixed(line, level + LevelOffset, 2);
    EndReplyLine(line, "\n");
    SendReply(context.Client, context.Reply);  // a failed line is noticed at the loop's own send
}

}  // namespace

void HandleScan2Range(const CommandContext& context) {
    IqBounds& range = context.State.IqRange;
    ProgressMark();
    // On failure the bounds keep whatever the call left in them.
    if (IQScan2Range(1, &range.Low, &range.High) == 0) {
        ConsolePrint("\nerror\n");
        return;
    }
    ProgressMark();
    ReplyLine line = StartReplyLine(context.Reply, "IQScan2Range");
    AddInteger(line, range.Low);
    AddInteger(line, range.High);
    EndReplyLine(line, "\n");
}

void HandleIqScan(const CommandContext& context) {
    if (context.Command.Length < IqScanMinimumLength) return;
    int32_t frequency = ReadFixedField(context.Command, IqScanFrequency);
    int32_t count = ReadFixedField(context.Command, IqScanCount);
    ProgressMark();
    // A negative count would size the capture buffer from a negative number.
    if (count < 0 || !InsideIqRange(frequency, context.State.IqRange)) return;
    // At least one element, so that a count of 0 still hands the library a
    // valid address. Zeroed, so that samples a library leaves unwritten
    // after reporting success go out as 0;0, never as leftover memory.
    std::unique_ptr<IqSample[]> samples(new IqSample[count > 0 ? count : 1]());
    if (IQScan2(frequency, samples.get(), count) == 0) return;
    for (int32_t i = 0; i < count; ++i) {
        ProgressMark();
        ReplyLine line = StartReplyLine(context.Reply, "IQScan");
        AddInteger(line, frequency);
        AddInteger(line, samples[i].First);
        AddInteger(line, samples[i].Second);
        EndReplyLine(line, "\n");
        SendReply(context.Client, context.Reply);
    }
}

void HandleRfScan2(const CommandContext& context) {
    if (context.Command.Length < RfScanMinimumLength) return;
    int32_t startKhz = ReadFixedField(context.Command, RfScanStartKhz);
    int32_t endKhz = ReadFixedField(context.Command, RfScanEndKhz);
    int32_t stepKhz = ReadFixedField(context.Command, RfScanStepKhz);
    int32_t bandwidthMhz = ReadFixedField(context.Command, RfScanBandwidthMhz);
    // Refused like a short text: a zero step would divide by zero, and a
    // negative value or an end below the start would wrap to a sweep of
    // billions of points that holds the only connection for hours.
    if (startKhz < 0 || stepKhz <= 0 || endKhz < startKhz) return;
    uint32_t start = static_cast<uint32_t>(startKhz);
    uint32_t end = static_cast<uint32_t>(endKhz);
    uint32_t step = static_cast<uint32_t>(stepKhz);
    uint32_t steps = (end - start) / step;
    double level = 0.0;
    for (uint32_t k = 0; k < steps; ++k) SendSweepPoint(context, start + k * step, bandwidthMhz, level);
    SendSweepPoint(context, end, bandwidthMhz, level);
    ReplyLine done = StartReplyLine(context.Reply, "RFScan2Done");
    EndReplyLine(done, "");
}
