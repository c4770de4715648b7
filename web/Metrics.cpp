#include "web/Metrics.h"

#include <cstdio>
#include <functional>

#include "client/ReportFields.h"

namespace qw {

namespace {

std::string Number(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// The labels of every series of one tuner: its name, then those of its --server.
std::string TunerLabels(const TunerStatus& tuner) {
    std::string labels = "tuner=\"" + LabelValue(tuner.name) + "\"";
    for (const auto& label : tuner.labels) labels += "," + label.first + "=\"" + LabelValue(label.second) + "\"";
    return labels;
}

// Each tuner's labels are made once a text: a fleet of a thousand tuners has some 25 samples each.
class Writer {
  public:
    explicit Writer(const std::vector<TunerStatus>& tuners) : tuners_(tuners) {
        for (const TunerStatus& tuner : tuners) labels_.push_back(TunerLabels(tuner));
        text_.reserve(2048 * tuners.size() + 4096);
    }
    // One family: its HELP and TYPE lines, then a sample for each tuner that
    // `value` gives one for.
    void Family(const std::string& name, const char* type, const std::string& help,
                const std::function<bool(const TunerStatus&, std::string&)>& value) {
        bool headed = false;
        std::string sample;
        for (std::size_t i = 0; i < tuners_.size(); ++i) {
            if (!value(tuners_[i], sample)) continue;
            if (!headed) Head(name, type, help);
            headed = true;
            text_.append(name).append("{").append(labels_[i]).append("} ").append(sample).append("\n");
        }
    }
    const std::string& Labels(std::size_t tuner) const { return labels_[tuner]; }
    void Head(const std::string& name, const char* type, const std::string& help) {
        text_ += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    void Line(const std::string& line) { text_ += line + "\n"; }
    std::string Text() { return std::move(text_); }

  private:
    const std::vector<TunerStatus>& tuners_;
    std::vector<std::string> labels_;
    std::string text_;
};

// A reading shows what the tuner measures now only while the connection
// holds: otherwise its series are left out, never repeated stale.
bool Current(const TunerStatus& tuner) { return tuner.hasReport && tuner.state == LinkState::Connected; }

// A report field and the factor that takes its unit to the metric's base unit.
struct Source {
    const char* key;
    double factor;
};

// The metrics of the report's numbers, in base units. Where the two report
// forms carry one quantity in two units, both feed one metric.
struct ReportMetric {
    const char* name;
    const char* help;
    std::vector<Source> sources;
};

const std::vector<ReportMetric>& ReportMetrics() {
    static const std::vector<ReportMetric> metrics = {
        {"quillon_lock", "Whether the tuner is locked to a multiplex (1) or not (0); in full reports only.",
         {{"lock", 1}}},
        {"quillon_frequency_hertz",
         "The frequency: the tuner's own in a full report, the channel last tuned to in a short one.",
         {{"frequency_khz", 1e3}, {"frequency_mhz", 1e6}}},
        {"quillon_symbol_rate_baud", "The symbol rate (for OFDM the sample rate), in baud.", {{"symbol_rate_kbd", 1e3}}},
        {"quillon_snr_db", "The signal-to-noise ratio, in dB.", {{"snr_db", 1}}},
        {"quillon_bit_error_ratio", "The bit-error ratio before error correction, 0 to 1.", {{"ber", 1}}},
        {"quillon_mer_db", "The modulation error ratio, in dB.", {{"mer_db", 1}}},
        {"quillon_level_dbuv", "The signal level, in dB microvolts at 75 ohms.", {{"level_dbuv", 1}}},
        {"quillon_bandwidth_hertz", "The channel's bandwidth; in short reports only.", {{"bandwidth_khz", 1e3}}},
        {"quillon_strength_ratio", "The tuner's signal strength figure, 0 to 1.", {{"strength_percent", 0.01}}},
        {"quillon_quality_ratio", "The tuner's signal quality figure, 0 to 1.", {{"quality_percent", 0.01}}},
        // The server's own count (it wraps and restarts at every Tune) beside
        // the counter that the gateway keeps of it.
        {"quillon_server_transport_errors",
         "The server's own count of transport errors since the last Tune, wrapping after 1000000; "
         "quillon_transport_errors_total is the running total.",
         {{"transport_errors", 1}}},
    };
    return metrics;
}

// The metric's value from whichever of its fields (found once) the report carries.
bool ReportValue(const std::vector<std::pair<const qc::ReportField*, double>>& fields, const qc::Report& report,
                 double& value) {
    for (const auto& field : fields) {
        if (field.first != nullptr && qc::FieldNumber(*field.first, report, value)) {
            value *= field.second;
            return true;
        }
    }
    return false;
}

void ReportFamilies(Writer& writer) {
    for (const ReportMetric& metric : ReportMetrics()) {
        std::vector<std::pair<const qc::ReportField*, double>> fields;
        for (const Source& source : metric.sources) fields.push_back({qc::FindReportField(source.key), source.factor});
        writer.Family(metric.name, "gauge", metric.help, [&fields](const TunerStatus& t, std::string& s) {
            double value = 0;
            if (!Current(t) || !ReportValue(fields, t.report, value)) return false;
            s = Number(value);
            return true;
        });
    }
}

// The texts of a full report as labels of one sample that is always 1.
void SignalInfo(Writer& writer, const std::vector<TunerStatus>& tuners) {
    bool headed = false;
    for (std::size_t i = 0; i < tuners.size(); ++i) {
        const TunerStatus& tuner = tuners[i];
        if (!Current(tuner) || tuner.report.form != qc::ReportForm::Full) continue;
        if (!headed) writer.Head("quillon_signal_info", "gauge", "The texts of the last full report, as labels.");
        headed = true;
        std::string labels = writer.Labels(i);
        for (const qc::ReportField& field : qc::ReportFields())
            if (field.kind == qc::FieldKind::Text && field.inFull)
                labels += std::string(",") + field.key + "=\"" + LabelValue(qc::FieldText(field, tuner.report)) + "\"";
        writer.Line("quillon_signal_info{" + labels + "} 1");
    }
}

void StateFamily(Writer& writer, const std::vector<TunerStatus>& tuners) {
    writer.Head("quillon_connection_state", "gauge",
                "The state of the gateway's connection to the server: 1 for the current one.");
    for (std::size_t i = 0; i < tuners.size(); ++i)
        for (LinkState state : {LinkState::Connecting, LinkState::Connected, LinkState::Busy, LinkState::Down})
            writer.Line("quillon_connection_state{" + writer.Labels(i) + ",state=\"" + StateName(state) + "\"} " +
                        (tuners[i].state == state ? "1" : "0"));
}

using Counter = uint64_t TunerStatus::*;

void CounterFamily(Writer& writer, const std::string& name, const std::string& help, Counter counter) {
    writer.Family(name, "counter", help, [counter](const TunerStatus& t, std::string& s) {
        s = std::to_string(t.*counter);
        return true;
    });
}

}  // namespace

std::string LabelValue(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '"') escaped += "\\\"";
        else if (c == '\n') escaped += "\\n";
        else escaped += c;
    }
    return escaped;
}

std::string MetricsText(const std::vector<TunerStatus>& tuners, const GatewayFigures& gateway) {
    Writer writer(tuners);
    writer.Family("quillon_up", "gauge", "Whether the gateway gets reports from the server (1) or not (0).",
                  [](const TunerStatus& t, std::string& s) {
                      s = t.state == LinkState::Connected ? "1" : "0";
                      return true;
                  });
    StateFamily(writer, tuners);
    ReportFamilies(writer);
    SignalInfo(writer, tuners);
    writer.Family("quillon_last_good_reading_timestamp_seconds", "gauge",
                  "When the last report came, in seconds since the Unix epoch.",
                  [](const TunerStatus& t, std::string& s) {
                      if (t.lastGoodTime <= 0) return false;
                      char text[32];
                      std::snprintf(text, sizeof text, "%.3f", t.lastGoodTime);
                      s = text;
                      return true;
                  });
    writer.Family("quillon_poll_duration_seconds", "gauge", "How long the last report took, request to reply.",
                  [](const TunerStatus& t, std::string& s) {
                      if (!Current(t)) return false;
                      s = Number(t.pollSeconds);
                      return true;
                  });
    writer.Family("quillon_transport_errors_total", "counter",
                  "Transport packets with the error bit, a running total over the server's wraps and Tunes.",
                  [](const TunerStatus& t, std::string& s) {
                      s = std::to_string(t.errorsTotal);
                      return true;
                  });
    writer.Family("quillon_tune_lost", "gauge",
                  "Whether the server lost the channel that the gateway tuned last (1): it restarted since, and "
                  "nothing tuned it again; 0 while it keeps it. Only for tuners that the gateway tuned.",
                  [](const TunerStatus& t, std::string& s) {
                      if (!t.hasTunedChannel) return false;
                      s = t.tuneLost ? "1" : "0";
                      return true;
                  });
    CounterFamily(writer, "quillon_polls_total", "Reports taken from the server.", &TunerStatus::polls);
    CounterFamily(writer, "quillon_failed_polls_total", "Reports asked for that did not come.",
                  &TunerStatus::failedPolls);
    CounterFamily(writer, "quillon_connects_total", "Connections made to the server.", &TunerStatus::connects);
    CounterFamily(writer, "quillon_tunes_total", "Tunes sent through the gateway.", &TunerStatus::tunes);
    CounterFamily(writer, "quillon_sweeps_total", "Sweeps done through the gateway.", &TunerStatus::sweeps);
    CounterFamily(writer, "quillon_iq_captures_total", "IQ captures done through the gateway.",
                  &TunerStatus::captures);
    writer.Head("quillon_web_viewers", "gauge", "Event-stream viewers connected now.");
    writer.Line("quillon_web_viewers " + std::to_string(gateway.viewers));
    writer.Head("quillon_web_dropped_events_total", "counter",
                "Events dropped for viewers that did not read them in time.");
    writer.Line("quillon_web_dropped_events_total " + std::to_string(gateway.droppedEvents));
    writer.Head("quillon_web_dropped_viewers_total", "counter",
                "Viewers let go because they fell too far behind their event stream.");
    writer.Line("quillon_web_dropped_viewers_total " + std::to_string(gateway.droppedViewers));
    return writer.Text();
}

}  // namespace qw
