/*
 * Builds the command lines the client sends and takes apart the reply lines it gets. The
 * formatters check every value against its field before printing, since a number too wide would
 * stretch the fixed-width text. The parsers share one path: strip the line end, split at
 * semicolons, compare keyword and field count, then convert each field strictly. A line of another
 * kind simply yields false, so a caller can try one parser after another.
 */
#include "client/Protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qc {

namespace {

bool InRange(long value, long low, long high, const char* what, const char* unit, std::string& error) {
    if (value >= low && value <= high) return true;
    // A bandwidth of 12 gives "bandwidth 12 does not fit its field: it must be 0 to 9 MHz".
    error = std::string(what) + " " + std::to_string(value) + " does not fit its field: it must be " +
            std::to_string(low) + " to " + std::to_string(high) + unit;
    return false;
}

std::string Printed(const char* format, long a, long b, long c = 0, long d = 0) {
    // The longest command, a sweep, takes 30 characters; the range checks made before printing
    // hold it to that.
    char text[64];
    std::snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}

// Strips `end` from the end of `line`; false when the line does not end so.
bool TakeLineEnd(const std::string& line, const char* end, std::string& body) {
    std::string ending(end);
    // The length is compared first because the unsigned subtraction after it would wrap on a line
    // shorter than its ending.
    if (line.size() < ending.size() || line.compare(line.size() - ending.size(), ending.size(), ending) != 0)
        return false;
    body = line.substr(0, line.size() - ending.size());
    return true;
}

std::vector<std::string> SplitFields(const std::string& text) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t semicolon = text.find(';', start);
        // At the last field semicolon is npos, and the huge count makes substr take the rest.
        // Empty fields are kept: "a;;b" gives three, and an empty text gives one.
        fields.push_back(text.substr(start, semicolon - start));
        if (semicolon == std::string::npos) return fields;
        start = semicolon + 1;
    }
}

// The fields after `keyword`, when the body starts with it and holds `count` more.
bool FieldsOf(const std::string& body, const char* keyword, std::size_t count, std::vector<std::string>& fields) {
    fields = SplitFields(body);
    // The count includes the keyword. A trailing semicolon adds an empty field, so such a line is
    // refused.
    if (fields.size() != count + 1 || fields[0] != keyword) return false;
    fields.erase(fields.begin());
    return true;
}

bool ParseDecimal(const std::string& text, double& value) {
    // strtod itself would skip a leading blank and accept a plus sign.
    if (text.empty() || text[0] == ' ' || text[0] == '+') return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

bool ParseFullReport(const std::vector<std::string>& f, Report& report) {
    if (f[0] != "Y" && f[0] != "N") return false;
    report.form = ReportForm::Full;
    report.locked = f[0] == "Y";
    report.deliverySystem = f[3];
    report.modulation = f[4];
    report.codeRate = f[5];
    report.guardInterval = f[6];
    report.decimalFigure1 = f[7];
    report.decimalFigure2 = f[8];
    // These two figures stay as text in the report; they are converted only to make sure that they
    // are numbers.
    double unused;
    // Conversion stops at the first bad field with the earlier ones already stored, so after false
    // the report's contents must not be used. FieldsOf has ensured the 14 fields indexed here.
    return ParseWholeNumber(f[1], report.figureRounded) && ParseWholeNumber(f[2], report.figureTruncated) &&
           ParseDecimal(f[7], unused) && ParseDecimal(f[8], unused) && ParseDecimal(f[9], report.extendedFigure) &&
           ParseDecimal(f[10], report.level) && ParseWholeNumber(f[11], report.signalFigure1) &&
           ParseWholeNumber(f[12], report.signalFigure2) && ParseWholeNumber(f[13], report.transportErrors);
}

bool ParseShortReport(const std::vector<std::string>& f, Report& report) {
    // Fields that this form lacks, such as locked, are left as they were, so a reused Report would
    // keep old values in them.
    report.form = ReportForm::Short;
    return ParseDecimal(f[0], report.frequencyMhz) && ParseWholeNumber(f[1], report.bandwidthKhz) &&
           ParseWholeNumber(f[2], report.signalFigure1) && ParseWholeNumber(f[3], report.signalFigure2) &&
           ParseWholeNumber(f[4], report.transportErrors);
}

}  // namespace

bool ParseWholeNumber(const std::string& text, long& value) {
    std::size_t digits = text.size() > 0 && text[0] == '-' ? 1 : 0;
    // Catches both the empty text and a minus sign on its own.
    if (digits == text.size()) return false;
    for (std::size_t i = digits; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    // strtol reports overflow through errno and does not clear it on success. The limit is that of
    // long: 3000000000 is refused where long has 32 bits, as on Windows.
    errno = 0;
    value = std::strtol(text.c_str(), nullptr, 10);
    return errno == 0;
}

bool FormatTune(long frequencyKhz, long bandwidthMhz, std::string& command, std::string& error) {
    // A negative frequency would fit the six characters ("-99999"), but no
    // channel lies there, so the client refuses it like any other misfit.
    if (!InRange(frequencyKhz, 0, MaxFrequencyKhz, "frequency", " kHz", error) ||
        !InRange(bandwidthMhz, 0, MaxBandwidthMhz, "bandwidth", " MHz", error))
        return false;
    // Zeros fill the frequency up to six digits: 50500 kHz and 8 MHz give "Tune;050500;8".
    command = Printed("Tune;%06ld;%ld\n", frequencyKhz, bandwidthMhz);
    return true;
}

bool FormatSweep(long startKhz, long endKhz, long stepKhz, long bandwidthMhz, std::string& command,
                 std::string& error) {
    // The first misfit ends the chain and supplies the error text. The step starts at 1, which
    // also keeps zero out of the division in SweepPointCount.
    if (!InRange(startKhz, 0, MaxFrequencyKhz, "start frequency", " kHz", error) ||
        !InRange(endKhz, 0, MaxFrequencyKhz, "end frequency", " kHz", error) ||
        !InRange(stepKhz, 1, MaxStepKhz, "step", " kHz", error) ||
        !InRange(bandwidthMhz, 0, MaxBandwidthMhz, "bandwidth", " MHz", error))
        return false;
    // Equal ends are allowed and make a sweep of one point.
    if (endKhz < startKhz) {
        error = "end frequency " + std::to_string(endKhz) + " kHz lies below the start frequency " +
                std::to_string(startKhz) + " kHz";
        return false;
    }
    command = Printed("RFScan2;%06ld;%06ld;%04ld;%ld;\n", startKhz, endKhz, stepKhz, bandwidthMhz);
    return true;
}

bool FormatIqScan(long frequency, long count, std::string& command, std::string& error) {
    if (!InRange(frequency, 0, MaxIqFrequency, "IQ frequency", "", error) ||
        !InRange(count, 1, MaxIqCount, "sample count", "", error))
        return false;
    command = Printed("IQScan;%04ld;%02ld\n", frequency, count);
    return true;
}

// From 474000 to 482000 in steps of 3000 this is 8000 / 3000 + 1 = 3 points: 474000, 477000 and
// the end itself, as 480000 lies less than a step before it. The step must not be 0.
long SweepPointCount(long startKhz, long endKhz, long stepKhz) { return (endKhz - startKhz) / stepKhz + 1; }

bool ParseReport(const std::string& line, Report& report) {
    std::string body;
    std::vector<std::string> fields;
    if (TakeLineEnd(line, "\r\n", body) && FieldsOf(body, "SignalInfo", 14, fields))
        return ParseFullReport(fields, report);
    // A line ending in "\r\n" also ends in "\n", so the search for a carriage return is what
    // refuses a short report with the wrong line end.
    if (TakeLineEnd(line, "\n", body) && body.find('\r') == std::string::npos && FieldsOf(body, "shortInfo", 5, fields))
        return ParseShortReport(fields, report);
    return false;
}

bool ParseSweepPoint(const std::string& line, SweepPoint& point) {
    std::string body;
    std::vector<std::string> f;
    // A carriage return before the line feed would stay in the last field and make its conversion
    // fail.
    return TakeLineEnd(line, "\n", body) && FieldsOf(body, "RFScan2Result", 2, f) &&
           ParseDecimal(f[0], point.frequencyMhz) && ParseDecimal(f[1], point.level);
}

bool ParseIqRange(const std::string& line, IqRange& range) {
    std::string body;
    std::vector<std::string> f;
    return TakeLineEnd(line, "\n", body) && FieldsOf(body, "IQScan2Range", 2, f) &&
           ParseWholeNumber(f[0], range.low) && ParseWholeNumber(f[1], range.high);
}

bool ParseIqPoint(const std::string& line, IqPoint& point) {
    std::string body;
    std::vector<std::string> f;
    return TakeLineEnd(line, "\n", body) && FieldsOf(body, "IQScan", 3, f) && ParseWholeNumber(f[0], point.frequency) &&
           ParseWholeNumber(f[1], point.first) && ParseWholeNumber(f[2], point.second);
}

}  // namespace qc
