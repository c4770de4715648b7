// /metrics in the Prometheus text format: one family after another, each
// with its HELP and TYPE lines, one sample per tuner (label "tuner").
#ifndef QUILLON_WEB_METRICS_H
#define QUILLON_WEB_METRICS_H

#include <cstdint>
#include <string>
#include <vector>

#include "web/ServerConnection.h"

namespace qw {

struct GatewayFigures {
    std::size_t viewers = 0;
    uint64_t droppedEvents = 0;
    uint64_t droppedViewers = 0;
};

std::string MetricsText(const std::vector<TunerStatus>& tuners, const GatewayFigures& gateway);

// A label value with backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& text);

constexpr const char* MetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace qw

#endif
