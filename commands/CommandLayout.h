// The layout of every command on the wire: its keyword, the length that the
// handler needs, and its fixed-width fields. Positions count from 0 at the
// first character of the command text. The command table, the handlers, the
// fuzzer and the tests all read the layout from here.
#ifndef QUILLON_COMMANDS_COMMANDLAYOUT_H
#define QUILLON_COMMANDS_COMMANDLAYOUT_H

// One receive is one command: at most this many bytes. The command text and
// the reply buffer have the same size, the terminating zero included.
constexpr int CommandBufferSize = 512;

// A fixed-width field: its first position and its width in characters.
struct CommandField {
    int First;
    int Width;
};

// "GetData\n", exactly: the line feed included, nothing after it.
constexpr const char GetDataKeyword[] = "GetData\n";

// "Tune;FFFFFF;B\n": frequency in kHz, bandwidth digit in MHz; exactly 14
// characters. The characters at 4, 11 and 13 are not examined.
constexpr const char TuneKeyword[] = "Tune";
constexpr int TuneLength = 14;
constexpr CommandField TuneFrequencyKhz{5, 6};
constexpr CommandField TuneBandwidthMhz{12, 1};

// "Scan2Range" and anything after it.
constexpr const char Scan2RangeKeyword[] = "Scan2Range";

// "IQScan;FFFF;CC": IQ frequency and sample count. A 13-character text takes
// the count from position 12 alone.
constexpr const char IqScanKeyword[] = "IQScan";
constexpr int IqScanMinimumLength = 13;
constexpr CommandField IqScanFrequency{7, 4};
constexpr CommandField IqScanCount{12, 2};

// "RFScan2;SSSSSS;EEEEEE;PPPP;B" and two characters more: start, end and
// step in kHz, bandwidth digit in MHz.
constexpr const char RfScanKeyword[] = "RFScan2";
constexpr int RfScanMinimumLength = 30;
constexpr CommandField RfScanStartKhz{8, 6};
constexpr CommandField RfScanEndKhz{15, 6};
constexpr CommandField RfScanStepKhz{22, 4};
constexpr CommandField RfScanBandwidthMhz{27, 1};

#endif
