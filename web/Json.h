// The JSON of the API and of the event stream.
#ifndef QUILLON_WEB_JSON_H
#define QUILLON_WEB_JSON_H

#include <string>

#include <nlohmann/json.hpp>

#include "client/Protocol.h"
#include "web/ServerConnection.h"

namespace qw {

// Writes JSON on one line; bytes that are not UTF-8 (a server may send any)
// become U+FFFD instead of failing.
std::string Dumped(const nlohmann::json& value);

// The shared table of report fields: key, label, unit, kind and the forms that carry it.
nlohmann::json FieldsJson();
nlohmann::json ReportJson(const qc::Report& report, double time);
nlohmann::json TunerJson(const TunerStatus& status);
nlohmann::json ErrorJson(const std::string& message);

}  // namespace qw

#endif
