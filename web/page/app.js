// The meter page of quillon-web. It reads the gateway's JSON API and its
// event stream (/api/events) and nothing else: every script it needs is
// served by the gateway itself.
(function () {
  "use strict";

  const HISTORY_SECONDS = 300;
  // Bar scales by unit; a unit not listed scales to what it has shown.
  const SCALES = { "dBµV": [20, 90], "%": [0, 100], "dB": [0, 40] };
  // Keys of the report fields that the meter shows large. Their labels and
  // units come from the gateway's field table, like every other field's.
  const LOCK_KEY = "lock";
  const LEVEL_KEYS = ["level_dbuv", "strength_percent"];
  const QUALITY_KEY = "quality_percent";
  const FREQUENCY_KEY = "frequency_khz";
  const CHANNEL_KEY = "frequency_mhz";

  const CHART_HEIGHT = 190;

  const $ = (id) => document.getElementById(id);

  const page = {
    fields: [],          // the gateway's field table, in report order
    fieldByKey: new Map(),
    control: false,
    tokenRequired: false,
    tuners: new Map(),   // name -> view of one tuner (see NewTunerView)
    selected: null,
    linkUp: false,
    historyChart: null,
    sweepChart: null,
    fractional: new Set(),  // keys of the figures that have shown a fraction
    clockOffset: null,      // this device's clock minus the gateway's, in seconds
  };

  function NewTunerView(name) {
    return {
      name,
      tuner: null,                         // the gateway's latest TUNER object
      lastReportTime: null,
      history: { time: [], level: [], quality: [] },
      extremes: { level: null, quality: null },  // {min, peak}
      lastFrequencyKhz: null,
      lastModulation: null,
      tunesSeen: 0,       // the most tunes the gateway has said it sent: older reports are of another channel
      tuneWasLost: false,
      sweep: { points: [], total: 0, done: true, own: false },
      iq: { samples: [], total: 0, done: true },
    };
  }

  // ---- Formatting --------------------------------------------------------

  // `field`: a figure that has shown a fraction keeps one, so that 58.0
  // does not read "58" between 57.9 and 58.1.
  function FormatNumber(value, field) {
    if (typeof value !== "number" || !Number.isFinite(value)) return "–";
    if (Number.isInteger(value) && !(field && page.fractional.has(field.key))) return String(value);
    const size = Math.abs(value);
    if (size >= 1) return value.toFixed(1);
    if (size >= 0.01) return value.toFixed(2);
    return value.toExponential(1);
  }

  function FormatValue(value, field) {
    if (value === null || value === undefined) return "–";
    if (typeof value === "boolean") return value ? "yes" : "no";
    if (typeof value === "number") {
      const text = FormatNumber(value, field);
      return field && field.unit && text !== "–" ? text + " " + field.unit : text;
    }
    return String(value);
  }

  // "Level (dBµV)" shown large as "Level" over "56.8 dBµV".
  function BareLabel(field) {
    const suffix = " (" + field.unit + ")";
    return field.unit && field.label.endsWith(suffix) ? field.label.slice(0, -suffix.length) : field.label;
  }

  function Ago(seconds) {
    if (seconds < 1) return "just now";
    if (seconds < 90) return Math.round(seconds) + " s ago";
    if (seconds < 5400) return Math.round(seconds / 60) + " min ago";
    return Math.round(seconds / 3600) + " h ago";
  }

  // ---- Reading the figures of a report -----------------------------------

  function Figure(report, key) {
    if (!report || !report.fields) return undefined;
    return report.fields[key];
  }

  function LevelKey(report) {
    return LEVEL_KEYS.find((key) => typeof Figure(report, key) === "number") || LEVEL_KEYS[0];
  }

  // ---- The state of a tuner, in words ------------------------------------

  const ACTIVITY_WORDS = {
    sweep: "Busy with a sweep",
    iq: "Busy with an IQ capture",
    tune: "Tuning",
  };

  const SLOW_WORDS = "the server's lines come slowly (a slow link?); the gateway reads them to the end";

  // `text`: what fits one line on a phone; `detail`: the rest, shown on a tap.
  function StateWords(tuner) {
    if (!page.linkUp && link.full) {
      return { tone: "wait", text: "Gateway full", detail: link.full + "; the figures below are the last ones it sent" };
    }
    if (!page.linkUp) {
      return { tone: "bad", text: "Gateway not reachable", detail: "the figures below are the last ones it sent" };
    }
    if (!tuner) return { tone: "wait", text: "Waiting for the first reading" };
    const words = LongStateWords(tuner);
    const colon = words.text.indexOf(": ");
    if (colon < 0) return words;
    return { tone: words.tone, text: words.text.slice(0, colon), detail: words.text.slice(colon + 2) };
  }

  function LongStateWords(tuner) {
    const message = tuner.message ? ": " + tuner.message : "";
    switch (tuner.state) {
      case "connected":
        if (ACTIVITY_WORDS[tuner.activity] && tuner.slow_scan) {
          return { tone: "wait", text: ACTIVITY_WORDS[tuner.activity] + ", slowly", detail: SLOW_WORDS };
        }
        if (ACTIVITY_WORDS[tuner.activity]) return { tone: "wait", text: ACTIVITY_WORDS[tuner.activity] };
        return { tone: "good", text: "Connected" };
      case "connecting": return { tone: "wait", text: "Connecting" + message };
      case "busy": return { tone: "wait", text: "Server busy with another client" + message };
      case "down": return { tone: "bad", text: "Server gone" + message };
      default: return { tone: "wait", text: String(tuner.state) + message };
    }
  }

  // A sweep or a capture holds the tuner: no report comes until it ends.
  const HELD_WORDS = {
    sweep: "Sweeping: no reading until it ends",
    iq: "Capturing IQ: no reading until it ends",
  };

  function HeldBy(tuner) {
    return tuner && tuner.state === "connected" && HELD_WORDS[tuner.activity] ? tuner.activity : null;
  }

  // Whether the tuner's report is a reading of now: the gateway reachable,
  // the server connected and polled, the tuner held by nothing.
  function Fresh(tuner) {
    return Boolean(page.linkUp && tuner && tuner.state === "connected" && tuner.report && !HeldBy(tuner));
  }

  function ShortStateWords(tuner) {
    if (!tuner) return "waiting";
    if (tuner.state === "connected") {
      return { sweep: "sweeping", iq: "capturing IQ", tune: "tuning" }[tuner.activity] || "connected";
    }
    return { connecting: "connecting", busy: "server busy", down: "server gone" }[tuner.state] || tuner.state;
  }

  // ---- Taking in a TUNER object ------------------------------------------

  function TakeTuner(tuner) {
    let view = page.tuners.get(tuner.name);
    if (!view) {
      view = NewTunerView(tuner.name);
      page.tuners.set(tuner.name, view);
    }
    if (typeof tuner.tunes === "number" && tuner.tunes > view.tunesSeen) {
      view.tunesSeen = tuner.tunes;
      NewChannel(view, tuner.tuned ? tuner.tuned.frequency_khz : null);
    }
    // A report read before the latest tune belongs to the channel before it.
    const old = tuner.report && typeof tuner.report_tunes === "number" && tuner.report_tunes < view.tunesSeen;
    view.tuner = old ? Object.assign({}, tuner, { report: null }) : tuner;
    view.waitingForChannel = Boolean(old);
    const lost = Boolean(tuner.tune_lost);
    if (lost && !view.tuneWasLost) NewChannel(view, null);
    view.tuneWasLost = lost;
    const report = view.tuner.report;
    if (report && report.time !== view.lastReportTime) {
      view.lastReportTime = report.time;
      TakeReport(view, report);
    }
    return view;
  }

  // A tune: min and peak start afresh, and the capture follows the channel
  // (`frequencyKhz`, when known; otherwise the next report's).
  function NewChannel(view, frequencyKhz) {
    view.extremes = { level: null, quality: null };
    view.lastFrequencyKhz = null;
    view.lastModulation = null;
    if (view.name === page.selected && frequencyKhz > 0) PrefillIqFrequency(frequencyKhz);
  }

  function TakeReport(view, report) {
    for (const [key, value] of Object.entries(report.fields || {})) {
      if (typeof value === "number" && !Number.isInteger(value)) page.fractional.add(key);
    }
    const level = Figure(report, LevelKey(report));
    const quality = Figure(report, QUALITY_KEY);
    // Peak and minimum of another channel mean nothing here. A server that
    // was not tuned yet (frequency 0, as after its restart) is on none.
    const frequencyKhz = CurrentFrequencyKhz(report);
    if (frequencyKhz !== 0) {
      const moved = frequencyKhz !== null && (view.lastFrequencyKhz === null || Math.abs(frequencyKhz - view.lastFrequencyKhz) >= 100);
      if (moved && view.lastFrequencyKhz !== null) ResetExtremes(view);
      const modulation = Figure(report, "modulation");
      if (view.name === page.selected && (moved || modulation !== view.lastModulation)) PrefillCapture(report);
      view.lastModulation = modulation;
      if (frequencyKhz !== null) view.lastFrequencyKhz = frequencyKhz;
      UpdateExtremes(view.extremes, "level", level);
      UpdateExtremes(view.extremes, "quality", quality);
    }

    const h = view.history;
    h.time.push(report.time);
    h.level.push(typeof level === "number" ? level : null);
    h.quality.push(typeof quality === "number" ? quality : null);
    const oldest = report.time - HISTORY_SECONDS;
    while (h.time.length && h.time[0] < oldest) {
      h.time.shift();
      h.level.shift();
      h.quality.shift();
    }
  }

  function CurrentFrequencyKhz(report) {
    const khz = Figure(report, FREQUENCY_KEY);
    if (typeof khz === "number") return khz;
    const mhz = Figure(report, CHANNEL_KEY);
    return typeof mhz === "number" ? mhz * 1000 : null;
  }

  function UpdateExtremes(extremes, which, value) {
    if (typeof value !== "number" || !Number.isFinite(value)) return;
    const seen = extremes[which];
    if (!seen) extremes[which] = { min: value, peak: value };
    else extremes[which] = { min: Math.min(seen.min, value), peak: Math.max(seen.peak, value) };
  }

  function ResetExtremes(view) {
    view.extremes = { level: null, quality: null };
    const report = view.tuner && view.tuner.report;
    if (report) {
      UpdateExtremes(view.extremes, "level", Figure(report, LevelKey(report)));
      UpdateExtremes(view.extremes, "quality", Figure(report, QUALITY_KEY));
    }
  }

  // ---- Drawing the selected tuner ----------------------------------------

  function SelectedView() {
    return page.selected ? page.tuners.get(page.selected) : null;
  }

  function Render() {
    RenderTunerList();
    const view = SelectedView();
    $("no-tuners").hidden = page.tuners.size !== 0 || !page.linkUp;
    $("tuner").hidden = !view;
    if (!view) return;
    RenderMeter(view);
    RenderFields(view);
    RenderHistory(view);
    RenderControls(view);
    Tone.Follow(view);
  }

  function RenderTunerList() {
    const list = $("tuner-list");
    list.hidden = page.tuners.size < 2;
    if (list.hidden) return;
    // Those that need a look (no lock, no server) come first.
    const names = [...page.tuners.keys()];
    const fine = (name) => {
      const tuner = page.tuners.get(name).tuner;
      return tuner && tuner.state === "connected" && Figure(tuner.report, LOCK_KEY) !== false ? 1 : 0;
    };
    names.sort((a, b) => fine(a) - fine(b));
    // Rebuilt only when the set of tuners changes, so that focus stays put.
    if (list.dataset.names !== names.join("\n")) {
      list.dataset.names = names.join("\n");
      list.replaceChildren(...names.map((name) => {
        const button = document.createElement("button");
        button.type = "button";
        button.dataset.name = name;
        button.innerHTML = '<span class="chip-name"></span><span class="chip-level"></span><span class="chip-state"></span>';
        button.querySelector(".chip-name").textContent = name;
        button.addEventListener("click", () => Select(name));
        return button;
      }));
    }
    for (const button of list.children) {
      const view = page.tuners.get(button.dataset.name);
      const tuner = view.tuner;
      const report = tuner && tuner.report;
      const levelKey = LevelKey(report);
      const lock = Figure(report, LOCK_KEY);
      const words = StateWords(tuner);
      button.setAttribute("aria-current", String(button.dataset.name === page.selected));
      button.querySelector(".chip-level").textContent = !Fresh(tuner) ? "—"
        : FormatValue(Figure(report, levelKey), page.fieldByKey.get(levelKey)) +
          (lock === true ? " · locked" : lock === false ? " · no lock" : "");
      const state = button.querySelector(".chip-state");
      state.textContent = ShortStateWords(tuner);
      state.dataset.tone = words.tone;
    }
  }

  function RenderMeter(view) {
    const tuner = view.tuner;
    const report = tuner && tuner.report;
    $("tuner-name").textContent = view.name;
    $("tuner-address").textContent = tuner ? tuner.address : "";

    const words = StateWords(tuner);
    const state = $("tuner-state");
    state.textContent = words.text;
    state.dataset.tone = words.tone;
    const detail = $("tuner-detail");
    detail.textContent = words.detail || "";
    detail.hidden = !words.detail;

    const fresh = Fresh(tuner);
    const held = HeldBy(tuner);
    document.querySelector(".meter").classList.toggle("stale", !fresh);
    RenderTuneLost(view);

    const lock = Figure(report, LOCK_KEY);
    const lockField = page.fieldByKey.get(LOCK_KEY);
    const lockBox = $("lock");
    if (held) {
      lockBox.dataset.lock = "stale";
      lockBox.textContent = HELD_WORDS[held];
    } else if (!fresh && report) {
      // What the tuner was doing is no news of what it does now.
      lockBox.dataset.lock = "stale";
      lockBox.textContent = "No fresh reading";
    } else if (lock === true || lock === false) {
      lockBox.dataset.lock = lock ? "yes" : "no";
      lockBox.textContent = lock ? "Locked" : "No lock";
    } else {
      lockBox.dataset.lock = "unknown";
      lockBox.textContent = report ? (lockField ? lockField.label : "Lock") + ": not in this report form"
        : view.waitingForChannel ? "Waiting for a reading of the new channel" : "No report yet";
    }

    // Without a fresh reading the last one is said small, with its age.
    const since = fresh || !report ? null : ", " + Ago(GatewayNow() - report.time);
    const levelKey = LevelKey(report);
    RenderFigure($("level"), page.fieldByKey.get(levelKey), Figure(report, levelKey), view.extremes.level, since);
    RenderFigure($("quality"), page.fieldByKey.get(QUALITY_KEY), Figure(report, QUALITY_KEY), view.extremes.quality, since);

    const rate = tuner ? tuner.transport_errors_per_second : null;
    const rateText = typeof rate === "number" ? rate.toFixed(rate >= 100 ? 0 : 1) + " per second" : null;
    const besides = [];
    if (!fresh && rateText) besides.push("last " + rateText);
    if (tuner && typeof tuner.transport_errors_total === "number") besides.push(tuner.transport_errors_total + " in all");
    $("error-rate").textContent = !fresh ? "—" : rateText || "–";
    $("error-total").textContent = besides.length ? "(" + besides.join(", ") + ")" : "";
    RenderAge(view);
  }

  function MhzText(khz) {
    return String(Number((khz / 1000).toFixed(3)));
  }

  // A server that restarted lost the channel the gateway tuned: said in
  // words, with one button to tune it again.
  function RenderTuneLost(view) {
    const tuner = view.tuner;
    const box = $("tune-lost");
    const lost = Boolean(tuner && tuner.tune_lost && tuner.tuned);
    box.hidden = !lost;
    if (!lost) return;
    const mhz = MhzText(tuner.tuned.frequency_khz);
    $("tune-lost-words").textContent = "The server restarted and is no longer tuned to " + mhz + " MHz";
    const again = $("tune-again");
    again.textContent = "Tune to " + mhz + " MHz again";
    again.hidden = !page.control;
    again.disabled = Boolean(BusyReason(tuner));
  }

  async function TuneAgain() {
    const view = SelectedView();
    const tuned = view && view.tuner && view.tuner.tuned;
    if (!tuned) return;
    await TuneTo(tuned.frequency_khz, tuned.bandwidth_mhz, $("tune-card"));
  }

  // The gateway's clock, which stamps the readings, may not be this
  // device's: a report arrives just after its time stamp, so the smallest
  // difference seen is the offset between the two clocks.
  function NoteGatewayTime(seconds) {
    const offset = Date.now() / 1000 - seconds;
    if (page.clockOffset === null || offset < page.clockOffset) page.clockOffset = offset;
  }

  function GatewayNow() {
    return Date.now() / 1000 - (page.clockOffset || 0);
  }

  function RenderAge(view) {
    const tuner = view.tuner;
    const age = $("age");
    if (!tuner || typeof tuner.last_good_time !== "number") {
      age.textContent = "No reading yet";
      return;
    }
    age.textContent = "Last good reading " + Ago(GatewayNow() - tuner.last_good_time);
  }

  // `since`: null for a fresh reading; else how old it is (", 12 s ago"),
  // and the figure shown large is "—", the last value small beside it.
  function RenderFigure(box, field, value, extremes, since) {
    const unit = field ? field.unit : "";
    const stale = since !== null;
    box.querySelector(".figure-label").textContent = field ? BareLabel(field) : "–";
    const number = typeof value === "number" && Number.isFinite(value);
    box.querySelector(".value").textContent = stale ? "—" : number ? FormatNumber(value, field) : "–";
    box.querySelector(".unit").textContent = stale ? "" : unit;
    box.querySelector(".last").textContent = stale && number ? "last " + FormatValue(value, field) + since : "";

    const scale = Scale(unit, extremes);
    const share = (v) => Math.max(0, Math.min(1, (v - scale[0]) / (scale[1] - scale[0]))) * 100 + "%";
    box.querySelector(".fill").style.width = number ? share(value) : "0";
    const peak = box.querySelector(".mark.peak");
    const min = box.querySelector(".mark.min");
    peak.style.display = min.style.display = extremes ? "block" : "none";
    if (extremes) {
      peak.style.left = share(extremes.peak);
      min.style.left = share(extremes.min);
    }
    box.querySelector(".peak-value").textContent = extremes ? FormatNumber(extremes.peak, field) : "–";
    box.querySelector(".min-value").textContent = extremes ? FormatNumber(extremes.min, field) : "–";
    box.querySelector(".scale-low").textContent = String(scale[0]);
    box.querySelector(".scale-high").textContent = scale[1] + (unit ? " " + unit : "");
  }

  function Scale(unit, extremes) {
    if (SCALES[unit]) return SCALES[unit];
    if (!extremes || extremes.peak === extremes.min) return [0, 100];
    return [Math.floor(extremes.min), Math.ceil(extremes.peak)];
  }

  function RenderFields(view) {
    const report = view.tuner && view.tuner.report;
    const shownLarge = new Set([LOCK_KEY, LevelKey(report), QUALITY_KEY]);
    const list = $("fields");
    const rows = [];
    for (const field of page.fields) {
      if (shownLarge.has(field.key)) continue;
      if (!report || !(field.key in report.fields)) continue;
      // The unit comes with the value: "Frequency" over "490000 kHz".
      const dt = document.createElement("dt");
      dt.textContent = BareLabel(field);
      const dd = document.createElement("dd");
      dd.textContent = FormatValue(report.fields[field.key], field);
      dd.dataset.key = field.key;
      rows.push(dt, dd);
    }
    if (!rows.length) {
      const dd = document.createElement("dd");
      dd.className = "quiet";
      dd.textContent = "No report yet";
      rows.push(dd);
    }
    list.replaceChildren(...rows);
  }

  // ---- The running chart of the last minutes -----------------------------

  function ClockTime(seconds) {
    return new Date(seconds * 1000).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false });
  }

  function CssColour(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  }

  function ChartAxes() {
    const stroke = CssColour("--quiet");
    const grid = { stroke: CssColour("--line"), width: 1 };
    return { stroke, grid, ticks: grid };
  }

  function RenderHistory(view) {
    const box = $("history-chart");
    const report = view.tuner && view.tuner.report;
    const levelField = page.fieldByKey.get(LevelKey(report));
    const qualityField = page.fieldByKey.get(QUALITY_KEY);
    const key = (levelField ? levelField.key : "") + "|" + view.name;
    if (!page.historyChart || page.historyChart.key !== key) {
      if (page.historyChart) page.historyChart.plot.destroy();
      const axis = ChartAxes();
      const plot = new uPlot({
        width: box.clientWidth || 320,
        height: CHART_HEIGHT,
        legend: { live: false },
        cursor: { drag: { x: false, y: false } },
        scales: { x: { time: true }, level: { auto: true }, quality: { range: [0, 100] } },
        series: [
          { label: "Time" },
          { label: levelField ? levelField.label : "Level", scale: "level", stroke: CssColour("--level"), width: 2, points: { show: false },
            value: (u, v) => FormatValue(v, levelField) },
          { label: qualityField ? qualityField.label : "Quality", scale: "quality", stroke: CssColour("--quality"), width: 2, points: { show: false },
            value: (u, v) => FormatValue(v, qualityField) },
        ],
        axes: [
          Object.assign({ values: (u, ticks) => ticks.map(ClockTime), space: 80 }, axis),
          Object.assign({ scale: "level", label: levelField ? levelField.unit : "", size: 52 }, axis),
          Object.assign({ scale: "quality", side: 1, label: qualityField ? qualityField.unit : "", size: 48,
            grid: { show: false } }, axis),
        ],
      }, [[], [], []], box);
      page.historyChart = { plot, key };
    }
    const h = view.history;
    page.historyChart.plot.setData([h.time.slice(), h.level.slice(), h.quality.slice()]);
  }

  // ---- Controls: tune, sweep, capture ------------------------------------

  function ControlHeaders() {
    const headers = { "Content-Type": "application/json" };
    const token = $("token").value.trim();
    if (page.tokenRequired && token) headers["X-Quillon-Token"] = token;
    return headers;
  }

  function ShowMessage(card, text, tone) {
    const box = card.querySelector(".message");
    box.textContent = text || "";
    if (tone && text) box.dataset.tone = tone;
    else delete box.dataset.tone;
  }

  async function ErrorText(response) {
    try {
      const body = await response.json();
      if (body && body.error) return body.error;
    } catch (e) { /* not JSON: say the status */ }
    return "the gateway answered " + response.status + " " + response.statusText;
  }

  function BusyReason(tuner) {
    if (!page.linkUp) return "The gateway is not reachable.";
    if (!tuner) return "No reading from this tuner yet.";
    if (tuner.state !== "connected") return "The server is not connected.";
    if (tuner.activity && tuner.activity !== "idle") return (ACTIVITY_WORDS[tuner.activity] || "Busy") + ": wait until it ends.";
    if (page.tokenRequired && !$("token").value.trim()) return "Enter the access token above first.";
    return "";
  }

  function RenderControls(view) {
    const reason = BusyReason(view.tuner);
    for (const id of ["tune-card", "sweep-card", "iq-card"]) {
      const card = $(id);
      card.hidden = !page.control;
      const submit = card.querySelector("button[type=submit]");
      submit.disabled = Boolean(reason);
      submit.title = reason;
      // Said beside the form too: a phone shows no tooltips.
      card.querySelector(".reason").textContent = reason;
    }
    $("iq-range-read").disabled = Boolean(reason);
    RenderSweep(view);
    RenderIq(view);
  }

  function Post(path, body) {
    return fetch("/api/tuners/" + encodeURIComponent(page.selected) + path, {
      method: "POST", headers: ControlHeaders(), body: JSON.stringify(body),
    });
  }

  function NumberFrom(form, name) {
    return Number(form.elements[name].value);
  }

  async function Tune(event) {
    event.preventDefault();
    const form = event.target;
    await TuneTo(Math.round(NumberFrom(form, "frequency") * 1000), NumberFrom(form, "bandwidth"), $("tune-card"));
  }

  async function TuneTo(frequencyKhz, bandwidthMhz, card) {
    ShowMessage(card, "Tuning…", "wait");
    try {
      const response = await Post("/tune", { frequency_khz: frequencyKhz, bandwidth_mhz: bandwidthMhz });
      if (!response.ok) return ShowMessage(card, "Not tuned: " + await ErrorText(response), "bad");
      const answer = await response.json();
      ShowMessage(card, "Tuned to " + (frequencyKhz / 1000).toFixed(3) + " MHz, " + bandwidthMhz + " MHz wide", "good");
      const view = SelectedView();
      if (view) {
        // The answer may come before the last reports of the old channel:
        // those are dropped by their count of tunes. It may also come after
        // the first report of the new one, which has started afresh already.
        const tunes = answer.tunes || 0;
        if (tunes === 0 || tunes > view.tunesSeen) NewChannel(view, frequencyKhz);
        view.tunesSeen = Math.max(view.tunesSeen, tunes);
        if (view.tuner && view.tuner.report && view.tuner.report_tunes < view.tunesSeen) {
          view.tuner = Object.assign({}, view.tuner, { report: null });
          view.waitingForChannel = true;
        }
        Render();
      }
    } catch (e) {
      ShowMessage(card, "Not tuned: the gateway did not answer", "bad");
    }
  }

  // Reads an ndjson stream line by line, giving each parsed line to `take`.
  async function ReadLines(response, take) {
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let pending = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (value) pending += decoder.decode(value, { stream: true });
      let end;
      while ((end = pending.indexOf("\n")) >= 0) {
        const line = pending.slice(0, end).trim();
        pending = pending.slice(end + 1);
        if (line) take(JSON.parse(line));
      }
      if (done) break;
    }
    if (pending.trim()) take(JSON.parse(pending));
  }

  // A sweep or a capture: its points, and the summary line that ends them;
  // null once a refusal or a break is shown on the card.
  async function StreamedCommand(card, path, body, noun, isPoint) {
    const points = [];
    let summary = {};
    try {
      const response = await Post(path, body);
      if (!response.ok) {
        ShowMessage(card, "No " + noun + ": " + await ErrorText(response), "bad");
        return null;
      }
      await ReadLines(response, (line) => {
        if (isPoint(line)) points.push(line);
        else summary = line;
      });
    } catch (e) {
      ShowMessage(card, "The " + noun + " broke off: the gateway stopped answering", "bad");
      return null;
    }
    return { points, summary };
  }

  // ---- Sweep ------------------------------------------------------------

  async function Sweep(event) {
    event.preventDefault();
    const form = event.target;
    const card = $("sweep-card");
    const body = {
      start_khz: Math.round(NumberFrom(form, "start") * 1000),
      end_khz: Math.round(NumberFrom(form, "end") * 1000),
      step_khz: Math.round(NumberFrom(form, "step") * 1000),
      bandwidth_mhz: NumberFrom(form, "bandwidth"),
    };
    if (body.end_khz < body.start_khz) return ShowMessage(card, "The end must not be below the start.", "bad");
    if (body.step_khz < 1) return ShowMessage(card, "The step must be at least 0.001 MHz.", "bad");
    const expected = Math.floor((body.end_khz - body.start_khz) / body.step_khz) + 1;
    ShowMessage(card, "Sweeping " + expected + " points…", "wait");
    const mine = SelectedView();
    if (mine) mine.sweepPending = true;
    const answer = await StreamedCommand(card, "/sweep", body, "sweep", (line) => typeof line.frequency_mhz === "number");
    if (mine) mine.sweepPending = false;
    if (!answer) return;
    const streamed = answer.points, last = answer.summary;
    // The event stream draws the points as they come; if it missed some,
    // the request's own answer has them all.
    const view = SelectedView();
    if (view && streamed.length > view.sweep.points.length) {
      // Late events of this sweep still to come change nothing (see TakeSweepPoint).
      view.sweep = { points: streamed, total: streamed.length, done: true, fromAnswer: true, own: true };
      SweepDone(view, streamed.length, last.error);
    }
    if (last.error) ShowMessage(card, "The sweep broke off after " + streamed.length + " points: " + last.error, "bad");
  }

  // `points`: how many the sweep gave; a viewer too slow for the event
  // stream loses some on the way, and is told so. `error`: why it ended early.
  function SweepDone(view, points, error) {
    view.sweep.done = true;
    if (view.name !== page.selected) return;
    const drawn = view.sweep.points.length;
    const lost = points > drawn ? " (" + (points - drawn) + " more were lost on the way to this page)" : "";
    if (error) ShowMessage($("sweep-card"), "The sweep broke off after " + points + " points: " + error + lost, "bad");
    else ShowMessage($("sweep-card"), "Sweep done: " + drawn + " points" + lost, "good");
    RenderSweep(view);
  }

  // The stream broke (the gateway let this page go, or was gone) during a
  // sweep that came through it: its end never comes, so its count of points
  // is no longer news of where the sweep is.
  function SweepNotFollowed(view) {
    if (view.sweep.done || view.sweep.fromAnswer) return;
    view.sweep.done = true;
    if (view.name !== page.selected) return;
    ShowMessage($("sweep-card"), "Sweep not followed to its end: this page lost the gateway's events after " +
      view.sweep.points.length + " of " + view.sweep.total + " points", "wait");
    RenderSweep(view);
  }

  // The points of a sweep come in order; the first has index 0. Points
  // that the event stream dropped leave gaps; a point of a sweep that is
  // over starts the next one, unless the sweep's own answer drew it whole.
  function TakeSweepPoint(data) {
    const view = page.tuners.get(data.tuner);
    if (!view) return;
    if (view.sweep.fromAnswer && data.index !== 0) return;
    if (data.index === 0 || view.sweep.done) view.sweep = { points: [], total: data.total, done: false, own: Boolean(view.sweepPending) };
    view.sweep.points.push({ frequency_mhz: data.frequency_mhz, level_dbuv: data.level_dbuv });
    view.sweep.total = data.total;
    if (data.tuner === page.selected) ScheduleSweepDraw();
  }

  let sweepDrawPending = false;
  function ScheduleSweepDraw() {
    if (sweepDrawPending) return;
    sweepDrawPending = true;
    requestAnimationFrame(() => {
      sweepDrawPending = false;
      const view = SelectedView();
      if (view) RenderSweep(view);
    });
  }

  function RenderSweep(view) {
    const box = $("sweep-chart");
    const sweep = view.sweep;
    if (!page.sweepChart) {
      const axis = ChartAxes();
      page.sweepChart = new uPlot({
        width: box.clientWidth || 320,
        height: CHART_HEIGHT,
        legend: { show: false },
        cursor: { drag: { x: true, y: false } },
        scales: { x: { time: false }, y: { auto: true } },
        series: [
          { label: "Frequency", value: (u, v) => (v == null ? "–" : v.toFixed(1) + " MHz") },
          { label: "Level", stroke: CssColour("--level"), width: 2, fill: CssColour("--level") + "22",
            value: (u, v) => (v == null ? "–" : v.toFixed(2) + " dBµV") },
        ],
        axes: [
          Object.assign({ label: "MHz", size: 44 }, axis),
          Object.assign({ label: "dBµV", size: 52 }, axis),
        ],
      }, [[], []], box);
    }
    page.sweepChart.setData([sweep.points.map((p) => p.frequency_mhz), sweep.points.map((p) => p.level_dbuv)]);
    const progress = $("sweep-card").dataset;
    progress.points = String(sweep.points.length);
    progress.done = String(sweep.done);
    if (!sweep.done && sweep.points.length) {
      ShowMessage($("sweep-card"), "Sweeping: " + sweep.points.length + " of " + sweep.total + " points", "wait");
    }
    $("sweep-csv").disabled = $("sweep-svg").disabled = !sweep.points.length;
    // The form holds this viewer's values; the chart may be another's sweep.
    const points = sweep.points;
    $("sweep-owner").textContent = !points.length ? ""
      : (sweep.own ? "Your sweep" : "A sweep by another viewer") + ", " + points[0].frequency_mhz.toFixed(1) + " to " +
        points[points.length - 1].frequency_mhz.toFixed(1) + " MHz";
  }

  function SweepCsv(points) {
    return "frequency_mhz,level\n" + points.map((p) => p.frequency_mhz.toFixed(1) + "," + p.level_dbuv.toFixed(2)).join("\n") + "\n";
  }

  function EscapeXml(text) {
    return String(text).replace(/[<>&"]/g, (c) => ({ "<": "&lt;", ">": "&gt;", "&": "&amp;", '"': "&quot;" }[c]));
  }

  // A chart of its own (not a picture of the page's): axes, grid, the trace.
  function SweepSvg(points, title) {
    const W = 800, H = 480, left = 70, right = 20, top = 40, bottom = 56;
    const xs = points.map((p) => p.frequency_mhz), ys = points.map((p) => p.level_dbuv);
    let x0 = Math.min(...xs), x1 = Math.max(...xs), y0 = Math.floor(Math.min(...ys) / 10) * 10, y1 = Math.ceil(Math.max(...ys) / 10) * 10;
    if (x1 === x0) { x0 -= 1; x1 += 1; }
    if (y1 === y0) { y1 += 10; }
    const X = (v) => left + (v - x0) / (x1 - x0) * (W - left - right);
    const Y = (v) => H - bottom - (v - y0) / (y1 - y0) * (H - top - bottom);
    const parts = [];
    parts.push('<svg xmlns="http://www.w3.org/2000/svg" width="' + W + '" height="' + H + '" viewBox="0 0 ' + W + " " + H + '" font-family="sans-serif" font-size="13">');
    parts.push('<rect width="100%" height="100%" fill="#fff"/>');
    parts.push('<text x="' + W / 2 + '" y="24" text-anchor="middle" font-size="16">' + EscapeXml(title) + "</text>");
    for (let v = y0; v <= y1; v += 10) {
      parts.push('<line x1="' + left + '" x2="' + (W - right) + '" y1="' + Y(v) + '" y2="' + Y(v) + '" stroke="#ddd"/>');
      parts.push('<text x="' + (left - 8) + '" y="' + (Y(v) + 4) + '" text-anchor="end">' + v + "</text>");
    }
    const xStep = NiceStep((x1 - x0) / 8);
    for (let v = Math.ceil(x0 / xStep) * xStep; v <= x1 + 1e-9; v += xStep) {
      parts.push('<line x1="' + X(v) + '" x2="' + X(v) + '" y1="' + top + '" y2="' + (H - bottom) + '" stroke="#eee"/>');
      parts.push('<text x="' + X(v) + '" y="' + (H - bottom + 18) + '" text-anchor="middle">' + +v.toFixed(3) + "</text>");
    }
    parts.push('<text x="' + (left + (W - left - right) / 2) + '" y="' + (H - 12) + '" text-anchor="middle">Frequency (MHz)</text>');
    parts.push('<text transform="translate(18 ' + (top + (H - top - bottom) / 2) + ') rotate(-90)" text-anchor="middle">Level (dBµV)</text>');
    parts.push('<rect x="' + left + '" y="' + top + '" width="' + (W - left - right) + '" height="' + (H - top - bottom) + '" fill="none" stroke="#888"/>');
    parts.push('<polyline fill="none" stroke="#1d4ed8" stroke-width="1.5" points="' +
      points.map((p) => X(p.frequency_mhz).toFixed(1) + "," + Y(p.level_dbuv).toFixed(1)).join(" ") + '"/>');
    parts.push("</svg>\n");
    return parts.join("\n");
  }

  function NiceStep(rough) {
    const power = Math.pow(10, Math.floor(Math.log10(rough || 1)));
    for (const m of [1, 2, 5, 10]) if (m * power >= rough) return m * power;
    return 10 * power;
  }

  function Download(name, type, text) {
    const url = URL.createObjectURL(new Blob([text], { type }));
    const link = document.createElement("a");
    link.href = url;
    link.download = name;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }

  function SweepFileName(view, extension) {
    const points = view.sweep.points;
    return "sweep-" + view.name.replace(/[^A-Za-z0-9_-]+/g, "_") + "-" + points[0].frequency_mhz.toFixed(1) + "-" +
      points[points.length - 1].frequency_mhz.toFixed(1) + "MHz." + extension;
  }

  // ---- IQ capture -------------------------------------------------------

  async function ReadIqRange() {
    const card = $("iq-card");
    try {
      const response = await fetch("/api/tuners/" + encodeURIComponent(page.selected) + "/iqrange", { method: "POST", headers: ControlHeaders(), body: "{}" });
      if (!response.ok) return ShowMessage(card, "Range not read: " + await ErrorText(response), "bad");
      const range = await response.json();
      $("iq-range").textContent = "In the tuner's own steps, strictly between " + range.low + " and " + range.high;
      const input = $("iq-form").elements.frequency;
      input.min = String(range.low + 1);
      input.max = String(range.high - 1);
      ShowMessage(card, "");
    } catch (e) {
      ShowMessage(card, "Range not read: the gateway did not answer", "bad");
    }
  }

  async function Capture(event) {
    event.preventDefault();
    const form = event.target;
    const card = $("iq-card");
    const body = {
      frequency: Math.round(NumberFrom(form, "frequency")),
      count: Math.round(NumberFrom(form, "count")),
      points: Number(form.elements.points.value),
    };
    ShowMessage(card, "Capturing " + body.count + " samples…", "wait");
    const answer = await StreamedCommand(card, "/iq", body, "capture", (line) => typeof line.i === "number");
    if (!answer) return;
    const streamed = answer.points, summary = answer.summary;
    const view = SelectedView();
    if (view && streamed.length > view.iq.samples.length) {
      view.iq = { samples: streamed, total: streamed.length, done: true, fromAnswer: true, error: summary.error };
    }
    if (summary.error) ShowMessage(card, "The capture broke off after " + streamed.length + " samples: " + summary.error, "bad");
    else ShowMessage(card, streamed.length + " samples captured", "good");
    Render();
  }

  function TakeIqSample(data) {
    const view = page.tuners.get(data.tuner);
    if (!view) return;
    if (view.iq.fromAnswer && data.index !== 0) return;
    if (data.index === 0 || view.iq.done) view.iq = { samples: [], total: data.total, done: false };
    view.iq.samples.push({ i: data.i, q: data.q });
    if (data.tuner === page.selected) RenderIq(view);
  }

  function RenderIq(view) {
    const iq = view.iq;
    const canvas = $("constellation");
    const size = Math.round((canvas.clientWidth || 320) * (window.devicePixelRatio || 1));
    if (canvas.width !== size) canvas.width = canvas.height = size;
    const g = canvas.getContext("2d");
    const s = size / 2;
    g.clearRect(0, 0, size, size);
    g.strokeStyle = CssColour("--line");
    g.lineWidth = Math.max(1, size / 320);
    g.beginPath();
    g.moveTo(s, 0); g.lineTo(s, size); g.moveTo(0, s); g.lineTo(size, s);
    g.stroke();
    let reach = 1;
    for (const p of iq.samples) reach = Math.max(reach, Math.abs(p.i), Math.abs(p.q));
    reach *= 1.3;
    g.fillStyle = CssColour("--level");
    const radius = Math.max(2.5, size / 90);
    for (const p of iq.samples) {
      g.beginPath();
      g.arc(s + p.i / reach * s, s - p.q / reach * s, radius, 0, 2 * Math.PI);
      g.fill();
    }
    canvas.dataset.samples = String(iq.samples.length);
    const mer = $("mer");
    if (iq.done && iq.error) mer.textContent = "The capture broke off after " + iq.samples.length + " samples";
    else if (!iq.samples.length) mer.textContent = iq.done ? "No capture yet" : "Capturing…";
    else if (!iq.done) mer.textContent = "Capturing: " + iq.samples.length + " of " + iq.total + " samples";
    else mer.textContent = MerWords(iq.samples, Number($("iq-form").elements.points.value));
  }

  const CONSTELLATION_NAMES = { 4: "QPSK", 16: "16QAM", 64: "64QAM", 256: "256QAM" };

  // The estimate depends on the constellation it measures against: it is
  // said with it, and follows the menu.
  function MerWords(samples, points) {
    const mer = EstimateMer(samples, points);
    const assuming = " (assuming " + CONSTELLATION_NAMES[points] + ", " + samples.length + " samples)";
    if (mer === null) return samples.length + " samples; no MER estimate for this capture";
    if (mer === Infinity) return "MER beyond measure: no error at all" + assuming;
    return "MER " + mer.toFixed(1) + " dB" + assuming;
  }

  // The capture scaled to the square constellation's mean power, each
  // sample against its nearest ideal point (as the gateway's estimate):
  // null for a capture without power, Infinity for one without error.
  function EstimateMer(samples, points) {
    const side = Math.round(Math.sqrt(points));
    if (!samples.length || !CONSTELLATION_NAMES[points]) return null;
    let power = 0;
    for (const p of samples) power += p.i * p.i + p.q * p.q;
    power /= samples.length;
    if (power <= 0) return null;
    const scale = Math.sqrt(2 * (points - 1) / 3 / power);
    const nearest = (v) => Math.max(-(side - 1), Math.min(side - 1, 2 * Math.round((v + side - 1) / 2) - (side - 1)));
    let signal = 0, error = 0;
    for (const p of samples) {
      const i = p.i * scale, q = p.q * scale, idealI = nearest(i), idealQ = nearest(q);
      signal += idealI * idealI + idealQ * idealQ;
      error += (i - idealI) * (i - idealI) + (q - idealQ) * (q - idealQ);
    }
    return error <= signal * 1e-15 ? Infinity : 10 * Math.log10(signal / error);
  }

  function TakeIqDone(data) {
    const view = page.tuners.get(data.tuner);
    if (!view) return;
    if (view.iq.fromAnswer) {
      view.iq.fromAnswer = false;
      return;
    }
    // The end of a capture that gave no sample at all.
    if (view.iq.done) view.iq = { samples: [], total: 0 };
    view.iq.done = true;
    view.iq.error = data.error;
    if (data.tuner === page.selected) RenderIq(view);
  }

  // ---- The tone: for aligning an aerial by ear ---------------------------

  // While locked, a steady tone whose pitch rises with the quality of the
  // signal (its MER where the report has one), gliding from reading to
  // reading; without lock a slow tick; silent without a fresh reading.
  const TONE_LOW_HZ = 220, TONE_OCTAVES = 2.5;
  const TONE_GLIDE_SECONDS = 0.25;
  const TONE_MER_TOP_DB = 40;
  const TICK_HZ = 660, TICK_EVERY_MS = 1000, TICK_SECONDS = 0.03;
  const TONE_GAIN = 0.08;

  // How good the signal is, 0 to 1, and in words; null without a figure.
  function ToneQuality(report) {
    const mer = Figure(report, "mer_db");
    if (typeof mer === "number" && Number.isFinite(mer)) {
      return { share: Math.max(0, Math.min(1, mer / TONE_MER_TOP_DB)), words: "MER " + mer.toFixed(1) + " dB" };
    }
    const quality = Figure(report, QUALITY_KEY);
    if (typeof quality === "number") return { share: Math.max(0, Math.min(1, quality / 100)), words: "quality " + quality + " %" };
    return null;
  }

  const Tone = {
    context: null, oscillator: null, gain: null, on: false, ticker: null,
    Toggle() {
      this.on = !this.on;
      const button = $("tone");
      button.setAttribute("aria-pressed", String(this.on));
      button.textContent = this.on ? "Tone on" : "Tone off";
      if (!this.on) this.Tick(false);
      if (this.on && !this.context) {
        const Context = window.AudioContext || window.webkitAudioContext;
        if (!Context) {
          button.textContent = "No sound in this browser";
          button.disabled = true;
          this.on = false;
          return;
        }
        this.context = new Context();
        this.oscillator = this.context.createOscillator();
        this.gain = this.context.createGain();
        this.gain.gain.value = 0;
        this.oscillator.type = "sine";
        this.oscillator.connect(this.gain).connect(this.context.destination);
        this.oscillator.start();
      }
      if (this.context) {
        const change = this.on ? this.context.resume() : this.context.suspend();
        change.then(() => this.Follow(SelectedView()));
      }
    },
    Follow(view) {
      if (!this.context || !this.on) return;
      const report = view && Fresh(view.tuner) ? view.tuner.report : null;
      const lock = Figure(report, LOCK_KEY);
      const quality = ToneQuality(report);
      const button = $("tone");
      button.dataset.audio = this.context.state;
      if (!report || !quality) {
        this.Tick(false);
        this.Glide(null);
        return this.Say("silent", "Tone on: silent without a reading");
      }
      // A short report carries no lock: a quality above nothing stands for it.
      const locked = lock === true || (lock === undefined && quality.share > 0);
      if (!locked) {
        this.Glide(null);
        this.Tick(true);
        return this.Say("tick", "Tone on: a slow tick, no lock");
      }
      this.Tick(false);
      const pitchHz = TONE_LOW_HZ * Math.pow(2, quality.share * TONE_OCTAVES);
      this.Glide(pitchHz);
      // Said on the button too, for those who cannot hear it.
      this.Say("pitch", "Tone on: " + Math.round(pitchHz) + " Hz, " + quality.words);
      button.dataset.pitchHz = String(Math.round(pitchHz));
    },
    // To the pitch within the glide's time, or silence.
    Glide(pitchHz) {
      const now = this.context.currentTime;
      const frequency = this.oscillator.frequency;
      if (pitchHz === null) {
        if (!this.ticker) this.gain.gain.setTargetAtTime(0, now, 0.05);
        return;
      }
      frequency.cancelScheduledValues(now);
      frequency.setValueAtTime(frequency.value, now);
      frequency.linearRampToValueAtTime(pitchHz, now + TONE_GLIDE_SECONDS);
      this.gain.gain.cancelScheduledValues(now);
      this.gain.gain.setTargetAtTime(TONE_GAIN, now, 0.05);
    },
    Tick(wanted) {
      if (!wanted) {
        if (this.ticker) clearInterval(this.ticker);
        this.ticker = null;
        return;
      }
      if (this.ticker) return;
      const tick = () => {
        const now = this.context.currentTime;
        this.oscillator.frequency.cancelScheduledValues(now);
        this.oscillator.frequency.setValueAtTime(TICK_HZ, now);
        this.gain.gain.cancelScheduledValues(now);
        this.gain.gain.setValueAtTime(TONE_GAIN, now);
        this.gain.gain.setValueAtTime(0, now + TICK_SECONDS);
      };
      tick();
      this.ticker = setInterval(tick, TICK_EVERY_MS);
    },
    Say(mode, text) {
      const button = $("tone");
      button.dataset.mode = mode;
      button.textContent = text;
      if (mode !== "pitch") delete button.dataset.pitchHz;
    },
  };

  // ---- The link to the gateway -------------------------------------------

  function SetLink(up, text, tone) {
    page.linkUp = up;
    const pill = $("link-state");
    pill.textContent = text;
    pill.dataset.tone = tone;
  }

  function Select(name) {
    page.selected = name;
    history.replaceState(null, "", "#" + encodeURIComponent(name));
    PrefillForms(SelectedView());
    for (const id of ["tune-card", "sweep-card", "iq-card"]) ShowMessage($(id), "");
    Render();
  }

  // The tune and capture forms start from where the tuner is, once for each
  // tuner chosen: a later report (the stream's first, which may come well
  // after the list the page loaded) leaves what the user typed alone.
  function PrefillForms(view) {
    const report = view && view.tuner && view.tuner.report;
    const khz = CurrentFrequencyKhz(report);
    if (khz === null || khz <= 0) return;
    view.prefilled = true;
    const input = $("tune-form").elements.frequency;
    if (document.activeElement !== input) input.value = MhzText(khz);
    PrefillCapture(report);
  }

  // The IQ frequency counts in the tuner's own steps: 100 kHz on the
  // simulated tuner, as on the libraries it stands for.
  const IQ_STEP_KHZ = 100;

  function PrefillIqFrequency(khz) {
    const input = $("iq-form").elements.frequency;
    if (document.activeElement !== input) input.value = String(Math.round(khz / IQ_STEP_KHZ));
  }

  // The capture at the tuned channel, against the constellation that the
  // report names.
  function PrefillCapture(report) {
    const khz = CurrentFrequencyKhz(report);
    if (khz > 0) PrefillIqFrequency(khz);
    const menu = $("iq-form").elements.points;
    if (document.activeElement === menu) return;
    const modulation = String(Figure(report, "modulation") || "");
    const order = modulation === "QPSK" ? "4" : (/^(\d+)QAM$/.exec(modulation) || [])[1];
    if (order && [...menu.options].some((o) => o.value === order)) menu.value = order;
  }

  function OnTunerEvent(event) {
    const tuner = JSON.parse(event.data);
    if (tuner.report && typeof tuner.report.time === "number") NoteGatewayTime(tuner.report.time);
    const isNew = !page.tuners.has(tuner.name);
    const view = TakeTuner(tuner);
    if (!page.selected || (isNew && WantedName() === tuner.name)) Select(tuner.name);
    if (view.name === page.selected && !view.prefilled) PrefillForms(view);
    Render();
  }

  function WantedName() {
    return decodeURIComponent(location.hash.slice(1));
  }

  // The event stream, opened again by the page itself whenever it fails:
  // a browser gives up for good on some answers (the 503 of a gateway that
  // is stopping), the page never does, with a growing pause.
  const LINK_FIRST_PAUSE_MS = 500, LINK_LONGEST_PAUSE_MS = 8000;
  // `full`: the gateway's words when it refused the stream for want of
  // viewer places (it is there, only full), else null.
  const link = { source: null, opened: 0, pauseMs: 0, retryAt: 0, goneSince: 0, full: null };

  function Listen() {
    const events = new EventSource("/api/events");
    link.source = events;
    const seen = () => { if (!page.linkUp) SetLink(true, "Live", "good"); };
    events.addEventListener("open", () => {
      link.pauseMs = 0;
      link.goneSince = 0;
      link.full = null;
      seen();
      // Back after a break, the gateway may have been started again, with
      // other settings and its count of tunes from 0: read them again.
      if (link.opened++ > 0) {
        for (const view of page.tuners.values()) {
          view.tunesSeen = 0;
          SweepNotFollowed(view);
        }
        LoadBasics();
      }
      Render();
    });
    events.addEventListener("error", () => {
      events.close();
      if (link.source !== events) return;
      link.source = null;
      link.goneSince = link.goneSince || Date.now();
      link.pauseMs = Math.min(link.pauseMs ? link.pauseMs * 2 : LINK_FIRST_PAUSE_MS, LINK_LONGEST_PAUSE_MS);
      link.retryAt = Date.now() + link.pauseMs;
      setTimeout(Listen, link.pauseMs);
      SayLinkGone();
      Render();
      FullReason().then((reason) => {
        link.full = reason;
        if (page.linkUp) return;
        SayLinkGone();
        Render();
      });
    });
    events.addEventListener("tuner", (e) => { seen(); OnTunerEvent(e); });
    events.addEventListener("sweep", (e) => { seen(); TakeSweepPoint(JSON.parse(e.data)); });
    events.addEventListener("sweep_done", (e) => {
      seen();
      const data = JSON.parse(e.data);
      const view = page.tuners.get(data.tuner);
      if (!view) return;
      if (view.sweep.fromAnswer) {
        view.sweep.fromAnswer = false;
        return;
      }
      // The end of a sweep that gave no point at all.
      if (view.sweep.done) view.sweep = { points: [], total: 0 };
      SweepDone(view, data.points, data.error);
    });
    events.addEventListener("iq", (e) => { seen(); TakeIqSample(JSON.parse(e.data)); });
    events.addEventListener("iq_done", (e) => { seen(); TakeIqDone(JSON.parse(e.data)); });
  }

  function SayLinkGone() {
    const wait = Math.max(0, Math.ceil((link.retryAt - Date.now()) / 1000));
    const again = link.source ? ": reconnecting…" : ": trying again " + (wait ? "in " + wait + " s" : "now");
    if (link.full) return SetLink(false, "Gateway full, every viewer place taken" + again, "wait");
    SetLink(false, "Gateway gone " + Ago((Date.now() - link.goneSince) / 1000).replace("just now", "now") + again, "bad");
  }

  // A browser does not say why an event stream failed: the page asks once
  // itself, to tell a gateway that is full (503, for want of viewer places)
  // from one that is gone. A stream that opens instead is closed at once.
  async function FullReason() {
    const abort = new AbortController();
    try {
      const response = await fetch("/api/events", { signal: abort.signal, cache: "no-store" });
      if (response.status !== 503) return null;
      const text = await ErrorText(response);
      return /viewers/.test(text) ? text : null;
    } catch (e) {
      return null;
    } finally {
      abort.abort();
    }
  }

  async function LoadJson(path) {
    const response = await fetch(path);
    if (!response.ok) throw new Error(path + ": " + await ErrorText(response));
    return response.json();
  }

  function ShowAccess() {
    const note = $("access-note");
    if (!page.control) {
      note.hidden = false;
      note.textContent = "Read-only gateway: tuning, sweeps and captures are off (start it with --control to allow them).";
    } else {
      note.hidden = true;
    }
    $("token-box").hidden = !(page.control && page.tokenRequired);
  }

  function Wire() {
    $("reset").addEventListener("click", () => { const v = SelectedView(); if (v) { ResetExtremes(v); Render(); } });
    $("tone").addEventListener("click", () => Tone.Toggle());
    $("tune-again").addEventListener("click", TuneAgain);
    $("iq-form").elements.points.addEventListener("change", () => { const v = SelectedView(); if (v) RenderIq(v); });
    // On a phone the state takes one line; a tap shows the rest.
    $("tuner-state").addEventListener("click", () => $("tuner-detail").classList.toggle("open"));
    $("tune-form").addEventListener("submit", Tune);
    $("sweep-form").addEventListener("submit", Sweep);
    $("iq-form").addEventListener("submit", Capture);
    $("iq-range-read").addEventListener("click", ReadIqRange);
    $("token").addEventListener("input", () => Render());
    $("token-box").addEventListener("submit", (e) => e.preventDefault());
    $("sweep-csv").addEventListener("click", () => {
      const v = SelectedView();
      if (v && v.sweep.points.length) Download(SweepFileName(v, "csv"), "text/csv", SweepCsv(v.sweep.points));
    });
    $("sweep-svg").addEventListener("click", () => {
      const v = SelectedView();
      if (!v || !v.sweep.points.length) return;
      const p = v.sweep.points;
      const title = "Sweep of " + v.name + ", " + p[0].frequency_mhz.toFixed(1) + " to " + p[p.length - 1].frequency_mhz.toFixed(1) + " MHz";
      Download(SweepFileName(v, "svg"), "image/svg+xml", SweepSvg(p, title));
    });
    // The charts take the width of their cards.
    new ResizeObserver(() => {
      for (const [chart, id] of [[page.historyChart && page.historyChart.plot, "history-chart"], [page.sweepChart, "sweep-chart"]]) {
        const box = $(id);
        if (chart && box.clientWidth) chart.setSize({ width: box.clientWidth, height: CHART_HEIGHT });
      }
      const view = SelectedView();
      if (view) RenderIq(view);
    }).observe($("tuner"));
  }

  // The field table and the list of tuners, at start and again whenever the
  // event stream comes back after the gateway could not be reached.
  async function LoadBasics() {
    try {
      const [fields, list] = await Promise.all([LoadJson("/api/fields"), LoadJson("/api/tuners")]);
      page.fields = fields;
      page.fieldByKey = new Map(fields.map((f) => [f.key, f]));
      page.control = Boolean(list.control);
      page.tokenRequired = Boolean(list.token_required);
      // A gateway started again may watch other servers.
      const names = new Set(list.tuners.map((t) => t.name));
      for (const name of [...page.tuners.keys()]) if (!names.has(name)) page.tuners.delete(name);
      for (const tuner of list.tuners) TakeTuner(tuner);
    } catch (e) {
      SetLink(false, "Gateway not reachable: " + e.message, "bad");
    }
    ShowAccess();
    const wanted = WantedName();
    if (!page.selected || !page.tuners.has(page.selected)) {
      const first = page.tuners.has(wanted) ? wanted : page.tuners.keys().next().value;
      if (first) return Select(first);
    }
    Render();
  }

  function Start() {
    Wire();
    LoadBasics().then(Listen);
    // How old the last reading is, and how long the gateway has been gone,
    // said as time goes by. (A gateway that polls slowly sends rarely:
    // silence alone does not mean it is gone.)
    setInterval(() => {
      const view = SelectedView();
      if (view) RenderMeter(view);
      if (!page.linkUp && link.goneSince) SayLinkGone();
    }, 1000);
  }

  Start();
})();
