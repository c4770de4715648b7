/*
 * Answers the data request with one line, full or short according to the report mode. Both forms
 * refresh the two signal figures in the shared state, write one progress mark and build the line
 * in the reply buffer, leaving the sending to the caller. Fields carry no names in the line, so
 * their order is the format.
 */
#include "commands/SignalReport.h"

#include "commands/Console.h"
#include "commands/Handlers.h"
#include "commands/SignalNames.h"
#include "tuner/SignalInfoRecord.h"
#include "tuner/StreamReader.h"
#include "tuner/TransportErrorCounter.h"

// The sum is made in 64 bits because adding 500 to a value near 4294967295 would wrap in 32. 1499
// gives 1 and 1500 gives 2; the largest result, 4294967, fits the signed type.
int32_t RoundedThousands(uint32_t value) {
    return static_cast<int32_t>((static_cast<uint64_t>(value) + 500) / 1000);
}

int32_t TruncatedThousands(uint32_t value) { return static_cast<int32_t>(value / 1000u); }

float ReportedLevel(int32_t rawLevel) {
    // A raw level left at 0 is reported as 0.0, not as 108.8; a raw level of -60 gives 48.8.
    if (rawLevel >= 0) return 0.0f;
    return static_cast<float>(static_cast<double>(rawLevel) + LevelOffset);
}

namespace {

// A word of 0xFFFFFFFF becomes -1 here, which the name lookups answer with their default text.
int32_t ReadCode(const unsigned char* record, int offset) {
    return static_cast<int32_t>(ReadLittleEndian32(record, offset));
}

void FormatFullReport(const CommandContext& context) {
    MeterState& state = context.State;
    GetSignal(&state.SignalFigure1, &state.SignalFigure2);
    // Zeroed before every call, so that whatever the library leaves
    // unwritten reads as zero.
    unsigned char record[SignalInfoRecordSize] = {};
    SignalInfo2(record);
    ProgressMark();
    // Zeroed first so that a library which leaves them unwritten reports 0.
    int out1 = 0, out2 = 0, rawLevel = 0, out5 = 0;
    float extendedFigure = 0.0f;
    // Only the raw level and the extended figure go into the line; the other three outputs just
    // give the call somewhere to write.
    GetSignalExEx(&out1, &out2, &rawLevel, &extendedFigure, &out5);
    ReplyLine line = StartReplyLine(context.Reply, "SignalInfo");
    AddText(line, ReadLittleEndian32(record, IndicatorOffset) != 0 ? "Y" : "N");
    AddInteger(line, RoundedThousands(ReadLittleEndian32(record, RoundedThousandsOffset)));
    AddInteger(line, TruncatedThousands(ReadLittleEndian32(record, TruncatedThousandsOffset)));
    AddText(line, DeliverySystemName(ReadCode(record, DeliverySystemOffset)));
    AddText(line, ModulationName(ReadCode(record, ModulationOffset)));
    AddText(line, CodeRateName(ReadCode(record, CodeRateOffset)));
    AddText(line, GuardIntervalName(ReadCode(record, GuardIntervalOffset)));
    AddFixed(line, ReadLittleEndianDouble(record, DecimalFigure1Offset), 10);
    AddFixed(line, ReadLittleEndianDouble(record, DecimalFigure2Offset), 10);
    AddFixed(line, extendedFigure, 1);
    AddFixed(line, ReportedLevel(rawLevel), 1);
    AddInteger(line, state.SignalFigure1);
    AddInteger(line, state.SignalFigure2);
    AddInteger(line, GetTransportErrorCount());
    EndReplyLine(line, "\r\n");
}

void FormatShortReport(const CommandContext& context) {
    MeterState& state = context.State;
    GetSignal(&state.SignalFigure1, &state.SignalFigure2);
    ProgressMark();
    ReplyLine line = StartReplyLine(context.Reply, "shortInfo");
    // The frequency is shown in MHz while the bandwidth stays in kHz: 474000 and 8000 give
    // "474.0;8000".
    AddFixed(line, state.ReportedChannel.FrequencyKhz / 1000.0, 1);
    AddInteger(line, state.ReportedChannel.BandwidthKhz);
    AddInteger(line, state.SignalFigure1);
    AddInteger(line, state.SignalFigure2);
    AddInteger(line, GetTransportErrorCount());
    EndReplyLine(line, "\n");
}

}  // namespace

void HandleGetData(const CommandContext& context) {
    if (context.State.ReportMode == ReportForm::Full) {
        FormatFullReport(context);
    } else {
        FormatShortReport(context);
    }
}
