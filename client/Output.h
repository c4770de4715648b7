// What the subcommands print: tables for people, JSON lines for scripts.
// Pure text builders; the subcommands decide where the text goes.
#ifndef QUILLON_CLIENT_OUTPUT_H
#define QUILLON_CLIENT_OUTPUT_H

#include <string>

#include "client/Protocol.h"

namespace qc {

// One labelled row per field, in the order of the reply line.
std::string ReportTable(const Report& report);
// One JSON object on one line, ending with a line feed; the keys are those
// of the report fields, after "time" and "type".
std::string ReportJson(const Report& report, const std::string& time);
std::string SweepPointText(const SweepPoint& point);
std::string SweepPointJson(const SweepPoint& point, const std::string& time);
std::string IqPointText(const IqPoint& point);
std::string IqPointJson(const IqPoint& point, const std::string& time);
// `merDb` may be infinite (an error-free capture); JSON then says null.
// "MER estimate against 256QAM (the report's modulation): 29.0 dB": `source`
// says where the constellation came from.
std::string MerText(double merDb, long points, const std::string& source);
std::string MerJson(double merDb, long points, const std::string& time);

// The characters of `text`, each UTF-8 character counted once.
std::size_t DisplayWidth(const std::string& text);
// `text` padded with blanks to `width` characters, counting each UTF-8
// character once ("dBµV" is four characters wide).
std::string PadRight(const std::string& text, std::size_t width);

}  // namespace qc

#endif
