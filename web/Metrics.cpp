/*
 * Writes the tuners' and the gateway's figures in the Prometheus text format. Families() is a
 * table built once, whose entries each append one tuner's samples; Make runs them all for one
 * tuner and keeps the pieces, and Text joins the pieces family by family, because the format wants
 * a family's lines together. A tuner's pieces are made again only when SameFigures sees a change,
 * so a figure newly shown by a family must also enter StatusTie or ReportTie. Pieces belong to
 * tuners by position, so one page must be given its tuners in the same order at each call.
 */
#include "web/Metrics.h"

#include <charconv>
#include <functional>
#include <tuple>

#include "client/ReportFields.h"

namespace qw {

namespace {

// As "%.10g" writes it, without the C library's stream.
void AppendNumber(std::string& out, double value) {
    // The longest finite text at ten significant digits, such as -1.234567891e-308, has 17
    // characters, so the buffer suffices. Large values switch to an exponent: 474000000 stays as
    // it is, but 11700000000 becomes 1.17e+10.
    char text[40];
    std::to_chars_result written = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 10);
    out.append(text, written.ptr);
}

template <typename Whole>
void AppendWhole(std::string& out, Whole value) {
    // Enough for a 64-bit integer, whose longest text has 20 characters. to_chars writes no
    // terminating zero, so the end comes from its result.
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// The labels of every series of one tuner: its name, then those of its --server.
std::string TunerLabels(const TunerStatus& tuner) {
    // Only the values are escaped; the label names go out as they are and must already be valid
    // ones. A tuner "roof" with the label site=north gives tuner="roof",site="north", without
    // braces, so that callers can add labels of their own.
    std::string labels = "tuner=\"" + LabelValue(tuner.name) + "\"";
    for (const auto& label : tuner.labels) labels += "," + label.first + "=\"" + LabelValue(label.second) + "\"";
    return labels;
}

// A reading shows what the tuner measures now only while the connection
// holds: otherwise its series are left out, never repeated stale.
bool Current(const TunerStatus& tuner) { return tuner.hasReport && tuner.state == LinkState::Connected; }

// One family: its HELP and TYPE lines (unless `alwaysHeaded`, written only
// when some tuner has a sample in it), and what appends one tuner's samples
// to a text.
struct Family {
    std::string name;
    const char* type;
    std::string help;
    // The family is passed to its own function so that plain functions such as States and
    // SignalInfo can read the name they write.
    std::function<void(const Family& family, const TunerStatus& tuner, const std::string& labels, std::string& out)>
        samples;
    bool alwaysHeaded = false;
};

// Appends "NAME{LABELS} ", then the value that `value` appends; nothing when it gives none.
template <typename Value>
void AppendSample(std::string& out, const std::string& name, const std::string& labels, const Value& value) {
    // The name and labels are written before it is known whether there is a value. The old length
    // lets them be cut off again, so a tuner without one leaves the text untouched, which Text
    // relies on to skip it.
    std::size_t start = out.size();
    out.append(name).append("{").append(labels).append("} ");
    if (!value(out)) return out.resize(start);
    out += '\n';
}

// A family of at most one sample a tuner, whose value `value` appends (false when the tuner has none).
Family OneSample(const char* name, const char* type, const char* help,
                 std::function<bool(const TunerStatus&, std::string& out)> value) {
    // The outer lambda keeps its own copy of `value`, because the family outlives this call. The
    // inner one may hold references, as it is used only until AppendSample returns.
    return {name, type, help, [value](const Family& family, const TunerStatus& t, const std::string& labels, std::string& out) {
                AppendSample(out, family.name, labels, [&](std::string& text) { return value(t, text); });
            }};
}

// A report field and the factor that takes its unit to the metric's base unit.
struct Source {
    // Must match a key of the report table, where FindReportField looks it up.
    const char* key;
    double factor;
};

// The metrics of the report's numbers, in base units. Where the two report
// forms carry one quantity in two units, both feed one metric.
struct ReportMetric {
    const char* name;
    const char* help;
    // Tried in this order; the first that gives a number is used.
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

using FieldFactors = std::vector<std::pair<const qc::ReportField*, double>>;

// The metric's value from whichever of its fields (found once) the report carries.
bool ReportValue(const FieldFactors& fields, const qc::Report& report, double& value) {
    // A null field is passed over, as is one for which FieldNumber has no number. The factor
    // brings both units to one figure: 474000 kHz times 1e3 and 474 MHz times 1e6 both give
    // 474000000 Hz. `value` means something only when the result is true.
    for (const auto& field : fields) {
        if (field.first != nullptr && qc::FieldNumber(*field.first, report, value)) {
            value *= field.second;
            return true;
        }
    }
    return false;
}

// Looks the keys up once, when the table of families is built, and not for each text. The lambda
// keeps the pointers for as long as the program runs, so the report table's entries must not move.
// The type is gauge even for the server's own error count, since that falls back when it wraps or
// restarts.
Family ReportFamily(const ReportMetric& metric) {
    FieldFactors fields;
    for (const Source& source : metric.sources) fields.push_back({qc::FindReportField(source.key), source.factor});
    return OneSample(metric.name, "gauge", metric.help, [fields](const TunerStatus& t, std::string& out) {
        double value = 0;
        if (!Current(t) || !ReportValue(fields, t.report, value)) return false;
        AppendNumber(out, value);
        return true;
    });
}

// The texts of a full report as labels of one sample that is always 1.
void SignalInfo(const Family& family, const TunerStatus& tuner, const std::string& labels, std::string& out) {
    // A short report gives no sample here, even from a connected tuner. The line is put together
    // by hand because the report's texts join the labels before the brace closes. Since a label
    // set names a series, a changed text starts a new series and ends the old one.
    if (!Current(tuner) || tuner.report.form != qc::ReportForm::Full) return;
    out.append(family.name).append("{").append(labels);
    for (const qc::ReportField& field : qc::ReportFields())
        if (field.kind == qc::FieldKind::Text && field.inFull)
            out.append(",").append(field.key).append("=\"").append(LabelValue(qc::FieldText(field, tuner.report))).append("\"");
    out += "} 1\n";
}

// Writes four samples a tuner, one for each state listed, so a connected tuner gives 0, 1, 0, 0.
// Current is not asked, because the state matters most while the connection is down. A state added
// to LinkState must be added to this list too, or a tuner in it would show four zeros.
void States(const Family& family, const TunerStatus& tuner, const std::string& labels, std::string& out) {
    for (LinkState state : {LinkState::Connecting, LinkState::Connected, LinkState::Busy, LinkState::Down})
        out.append(family.name).append("{").append(labels).append(",state=\"").append(StateName(state)).append("\"} ")
            .append(tuner.state == state ? "1\n" : "0\n");
}

using Counter = uint64_t TunerStatus::*;

// The pointer to member names the count to read, so one function serves the plain counters. They
// do not depend on Current: a lost connection leaves the series in place with its last count.
Family CounterFamily(const char* name, const char* help, Counter counter) {
    return OneSample(name, "counter", help, [counter](const TunerStatus& t, std::string& out) {
        AppendWhole(out, t.*counter);
        return true;
    });
}

// Every family of the tuners' series, in the order of the text.
const std::vector<Family>& Families() {
    // Built at the first call and not changed afterwards. The order of the entries is the order in
    // the text, and an entry's index is also the index of its piece in each tuner's lines.
    static const std::vector<Family> families = [] {
        std::vector<Family> all;
        all.push_back(OneSample("quillon_up", "gauge", "Whether the gateway gets reports from the server (1) or not (0).",
                                [](const TunerStatus& t, std::string& out) {
                                    // Returns true in either case, so a tuner that is not
                                    // connected shows 0 instead of vanishing.
                                    out += t.state == LinkState::Connected ? '1' : '0';
                                    return true;
                                }));
        // States writes samples for each tuner whatever its state, so the final true matters only
        // when there are no tuners: the head is then written alone.
        all.push_back({"quillon_connection_state", "gauge",
                       "The state of the gateway's connection to the server: 1 for the current one.", States, true});
        for (const ReportMetric& metric : ReportMetrics()) all.push_back(ReportFamily(metric));
        all.push_back({"quillon_signal_info", "gauge", "The texts of the last full report, as labels.", SignalInfo});
        all.push_back(OneSample("quillon_last_good_reading_timestamp_seconds", "gauge",
                                "When the last report came, in seconds since the Unix epoch.",
                                [](const TunerStatus& t, std::string& out) {
                                    // Current is not asked, so the time of the last report stays
                                    // visible after the connection drops and its age can be worked
                                    // out. Zero or less means that there is no such time, and no
                                    // sample.
                                    if (t.lastGoodTime <= 0) return false;
                                    char text[40];
                                    // Three fixed decimals keep the milliseconds, which the ten
                                    // digits of AppendNumber would lose: 1700000000.123 would come
                                    // out as 1700000000.
                                    out.append(text, std::to_chars(text, text + sizeof text, t.lastGoodTime,
                                                                   std::chars_format::fixed, 3).ptr);
                                    return true;
                                }));
        all.push_back(OneSample("quillon_poll_duration_seconds", "gauge", "How long the last report took, request to reply.",
                                [](const TunerStatus& t, std::string& out) {
                                    // A duration from before the connection dropped is left out,
                                    // like the report's own figures.
                                    if (!Current(t)) return false;
                                    AppendNumber(out, t.pollSeconds);
                                    return true;
                                }));
        all.push_back(OneSample("quillon_transport_errors_total", "counter",
                                "Transport packets with the error bit, a running total over the server's wraps and Tunes.",
                                [](const TunerStatus& t, std::string& out) {
                                    AppendWhole(out, t.errorsTotal);
                                    return true;
                                }));
        all.push_back(OneSample("quillon_tune_lost", "gauge",
                                "Whether the server lost the channel that the gateway tuned last (1): it restarted since, "
                                "and nothing tuned it again; 0 while it keeps it. Only for tuners that the gateway tuned.",
                                [](const TunerStatus& t, std::string& out) {
                                    // Without a tuned channel there is no sample at all, so a 0
                                    // can only mean that the channel is kept.
                                    if (!t.hasTunedChannel) return false;
                                    out += t.tuneLost ? '1' : '0';
                                    return true;
                                }));
        all.push_back(CounterFamily("quillon_polls_total", "Reports taken from the server.", &TunerStatus::polls));
        all.push_back(CounterFamily("quillon_failed_polls_total", "Reports asked for that did not come.",
                                    &TunerStatus::failedPolls));
        all.push_back(CounterFamily("quillon_connects_total", "Connections made to the server.", &TunerStatus::connects));
        all.push_back(CounterFamily("quillon_tunes_total", "Tunes sent through the gateway.", &TunerStatus::tunes));
        all.push_back(CounterFamily("quillon_sweeps_total", "Sweeps done through the gateway.", &TunerStatus::sweeps));
        all.push_back(CounterFamily("quillon_iq_captures_total", "IQ captures done through the gateway.",
                                    &TunerStatus::captures));
        return all;
    }();
    return families;
}

// The help is not escaped, so it must hold no backslash or line break.
void AppendHead(std::string& out, const std::string& name, const char* type, const std::string& help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ").append(name).append(" ")
        .append(type).append("\n");
}

// These figures belong to no tuner: they have no labels, stay outside Families() and always have a
// value.
void AppendGatewayLine(std::string& out, const char* name, const char* type, const char* help, uint64_t value) {
    AppendHead(out, name, type, help);
    out.append(name).append(" ");
    AppendWhole(out, value);
    out += '\n';
}

// The tuple holds references, so comparing two reports copies nothing, but it must not outlive the
// report.
auto ReportTie(const qc::Report& r) {
    return std::tie(r.form, r.locked, r.figureRounded, r.figureTruncated, r.deliverySystem, r.modulation, r.codeRate,
                    r.guardInterval, r.decimalFigure1, r.decimalFigure2, r.extendedFigure, r.level, r.frequencyMhz,
                    r.bandwidthKhz, r.signalFigure1, r.signalFigure2, r.transportErrors);
}

// Lists only what some family shows. The status's message, activity and slow scan are absent on
// purpose: no line reads them, so a change in them need not remake the lines.
auto StatusTie(const TunerStatus& s) {
    return std::tie(s.state, s.hasReport, s.lastGoodTime, s.pollSeconds, s.errorsTotal, s.hasTunedChannel, s.tuneLost,
                    s.polls, s.failedPolls, s.connects, s.tunes, s.sweeps, s.captures);
}

// Whether everything that the tuner's lines show is as it was (its name and labels never change).
bool SameFigures(const TunerStatus& a, const TunerStatus& b) {
    // The status goes first: once it matches, both have a report or neither has, and a report is
    // compared only when it is there.
    return StatusTie(a) == StatusTie(b) && (!a.hasReport || ReportTie(a.report) == ReportTie(b.report));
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

void MetricsPage::Make(TunerLines& lines, const TunerStatus& tuner) {
    // The labels are made once and kept, so a tuner's name and labels must not change during the
    // life of the page.
    if (!lines.made) lines.labels = TunerLabels(tuner);
    const std::vector<Family>& families = Families();
    lines.families.resize(families.size());
    for (std::size_t f = 0; f < families.size(); ++f) {
        // The functions only append, so the old piece has to go first or its samples would appear
        // twice.
        lines.families[f].clear();
        families[f].samples(families[f], tuner, lines.labels, lines.families[f]);
    }
    // Kept as the state to compare with at the next call; it must be the very status that the
    // pieces were made of.
    lines.madeOf = tuner;
    lines.made = true;
}

// The text returned does not change while the caller holds it: the next call then sees a use count
// above one and writes into a new string. Once it is released, the string and its memory are used
// again.
SharedText MetricsPage::Text(const std::vector<const TunerStatus*>& tuners, const GatewayFigures& gateway) {
    tuners_.resize(tuners.size());
    // The sizes only guide the reserve below; too low a guess costs a reallocation and nothing
    // else.
    std::size_t size = 4096;
    for (std::size_t i = 0; i < tuners.size(); ++i) {
        TunerLines& lines = tuners_[i];
        if (!lines.made || !SameFigures(lines.madeOf, *tuners[i])) Make(lines, *tuners[i]);
        for (const std::string& family : lines.families) size += family.size();
    }
    // The last text is written afresh unless an answer still being written holds it.
    if (!text_ || text_.use_count() > 1) text_ = std::make_shared<std::string>();
    std::string& out = *text_;
    out.clear();
    out.reserve(size + 100 * Families().size());
    const std::vector<Family>& families = Families();
    for (std::size_t f = 0; f < families.size(); ++f) {
        // A head may appear once at most and must come before the family's first sample. If only
        // the second of three tuners has a value, the first is skipped, the second brings the head
        // and its sample, and the third adds nothing.
        bool headed = families[f].alwaysHeaded;
        if (headed) AppendHead(out, families[f].name, families[f].type, families[f].help);
        for (const TunerLines& lines : tuners_) {
            if (lines.families[f].empty()) continue;
            if (!headed) AppendHead(out, families[f].name, families[f].type, families[f].help);
            headed = true;
            out += lines.families[f];
        }
    }
    // Written anew at each call, because these figures take no part in the comparison that spares
    // the tuners' lines.
    AppendGatewayLine(out, "quillon_web_viewers", "gauge", "Event-stream viewers connected now.", gateway.viewers);
    AppendGatewayLine(out, "quillon_web_dropped_events_total", "counter",
                      "Events dropped for viewers that did not read them in time.", gateway.droppedEvents);
    AppendGatewayLine(out, "quillon_web_dropped_viewers_total", "counter",
                      "Viewers let go because they fell too far behind their event stream.", gateway.droppedViewers);
    return text_;
}

// Uses a page for one text only, so each tuner's lines are made from scratch. The pointers refer
// to the caller's vector, which outlasts the call, and the text is copied out before the page
// goes.
std::string MetricsText(const std::vector<TunerStatus>& tuners, const GatewayFigures& gateway) {
    std::vector<const TunerStatus*> pointers;
    for (const TunerStatus& tuner : tuners) pointers.push_back(&tuner);
    MetricsPage page;
    return *page.Text(pointers, gateway);
}

}  // namespace qw
