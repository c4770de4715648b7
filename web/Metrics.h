// /metrics in the Prometheus text format: one family after another, each
// with its HELP and TYPE lines, one sample per tuner (label "tuner").
#ifndef QUILLON_WEB_METRICS_H
#define QUILLON_WEB_METRICS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "web/Events.h"
#include "web/ServerConnection.h"

namespace qw {

struct GatewayFigures {
    std::size_t viewers = 0;
    uint64_t droppedEvents = 0;
    uint64_t droppedViewers = 0;
};

// The text of /metrics for a fleet whose tuners keep their places. A
// fleet of a thousand tuners has some 25,000 samples and a scrape may come
// every 200 ms, while each tuner changes once a poll: so each tuner's
// sample lines are kept as text, made anew only when its figures differ
// from those they were made of, and a scrape mostly copies them. The text
// is shared with the answer's write and its buffer reused once that is done.
class MetricsPage {
  public:
    SharedText Text(const std::vector<const TunerStatus*>& tuners, const GatewayFigures& gateway);

  private:
    struct TunerLines {
        bool made = false;
        TunerStatus madeOf;  // the figures that the lines show
        std::string labels;
        std::vector<std::string> families;  // the tuner's lines of each family, in the families' order
    };
    void Make(TunerLines& lines, const TunerStatus& tuner);

    std::vector<TunerLines> tuners_;
    std::shared_ptr<std::string> text_;
};

// The same text made afresh, with nothing kept.
std::string MetricsText(const std::vector<TunerStatus>& tuners, const GatewayFigures& gateway);

// A label value with backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& text);

constexpr const char* MetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace qw

#endif
