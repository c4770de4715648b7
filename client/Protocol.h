// The wire protocol as the client speaks it: the fixed-width command texts
// and the reply lines. Pure functions, no sockets.
#ifndef QUILLON_CLIENT_PROTOCOL_H
#define QUILLON_CLIENT_PROTOCOL_H

#include <string>

namespace qc {

// The widest values that the fixed-width fields of the commands hold.
constexpr long MaxFrequencyKhz = 999999;  // six digits
constexpr long MaxBandwidthMhz = 9;       // one digit
constexpr long MaxStepKhz = 9999;         // four digits
constexpr long MaxIqFrequency = 9999;     // four digits
constexpr long MaxIqCount = 99;           // two digits

// The IQ frequency and range pass between the client and the tuner library
// unchanged, in the library's own unit.
constexpr long IqStepKhz = 100;  // the simulated tuner's unit of the IQ frequency
constexpr const char* IqFrequencyUnit = "IQ frequency in the tuner library's unit: 100 kHz steps on the simulated tuner";

constexpr const char* GetDataCommand = "GetData\n";
constexpr const char* RangeCommand = "Scan2Range";
constexpr const char* SweepDone = "RFScan2Done";

// Each formatter fills `command` and returns true, or leaves it alone and
// puts the reason into `error` when a value does not fit its field.
bool FormatTune(long frequencyKhz, long bandwidthMhz, std::string& command, std::string& error);
bool FormatSweep(long startKhz, long endKhz, long stepKhz, long bandwidthMhz, std::string& command,
                 std::string& error);
bool FormatIqScan(long frequency, long count, std::string& command, std::string& error);

// The number of points that a sweep reports: both ends, and every step
// between them that leaves at least one step up to the end.
long SweepPointCount(long startKhz, long endKhz, long stepKhz);

enum class ReportForm { Full, Short };

// Both forms of the GetData reply. `Full` fills every field; `Short` only
// those that the shortInfo line carries.
struct Report {
    ReportForm form = ReportForm::Short;
    bool locked = false;
    long figureRounded = 0;    // field 2 of SignalInfo, already divided by 1000
    long figureTruncated = 0;  // field 3 of SignalInfo, already divided by 1000
    std::string deliverySystem, modulation, codeRate, guardInterval;
    std::string decimalFigure1, decimalFigure2;  // kept as sent: ten decimals
    double extendedFigure = 0;
    double level = 0;
    double frequencyMhz = 0;  // shortInfo only
    long bandwidthKhz = 0;    // shortInfo only
    long signalFigure1 = 0, signalFigure2 = 0;
    long transportErrors = 0;
};

// Parses one reply line, with its line end ("\r\n" for SignalInfo, "\n"
// for shortInfo).
bool ParseReport(const std::string& line, Report& report);

struct SweepPoint {
    double frequencyMhz = 0;
    double level = 0;
};
bool ParseSweepPoint(const std::string& line, SweepPoint& point);

struct IqRange {
    long low = 0, high = 0;
};
bool ParseIqRange(const std::string& line, IqRange& range);

struct IqPoint {
    long frequency = 0;
    long first = 0, second = 0;
};
bool ParseIqPoint(const std::string& line, IqPoint& point);

// Whole decimal numbers only ("-12", "474000"); no blanks, signs on their
// own or trailing text.
bool ParseWholeNumber(const std::string& text, long& value);

}  // namespace qc

#endif
