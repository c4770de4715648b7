// The meter page in a real browser: headless chromium, driven through
// puppeteer-core, loads the page from the real quillon-web, which holds the
// real quillon on the simulated tuner. Runs inside a private network
// namespace (see ./run), so port 23 and the gateway's port are ours alone.
//
// Settings, from the environment: QUILLON, QUILLON_WEB (the programs),
// CHROMIUM (the browser), OUT (a folder for screenshots, downloads and logs),
// NO_SANDBOX=1 (only when the test runs as root), CASES (one group of the
// cases below, by name; all of them, one after another, without it).
"use strict";

const { spawn } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const puppeteer = require("puppeteer-core");

const OUT = process.env.OUT;
const GATEWAY = "http://127.0.0.1:8080";
// How long a wait may take before it fails: generous, since a wait that
// succeeds ends as soon as its event comes, and two loaded cores make the
// programs and the browser many times slower than an idle machine.
const PATIENCE_MS = 60000;

// The same channel, strong and then weak: what the page must follow. A
// QPSK multiplex with a clean signal for the constellation, and the
// strongest one for the sweep's peak.
const STRONG = "multiplex = 490000 DVB-T2 8 256QAM 2/3 19/128 -52 30.0\n";
const WEAK = "multiplex = 490000 DVB-T2 8 256QAM 2/3 19/128 -70 18.0\n";
// 722 MHz is loud but poor (a strong level, a low MER): the tone follows
// the quality, not the level.
const OTHERS =
  "multiplex = 586000 DVB-T2 8 256QAM 3/4 1/128 -44 36.0\n" +
  "multiplex = 722000 DVB-T 8 64QAM 2/3 1/4 -40 14.0\n" +
  "multiplex = 650000 DVB-T 8 16QAM 1/2 1/8 -62 22.0\n" +
  "multiplex = 177500 DVB-T 7 QPSK 1/2 1/4 -56 25.0\n";

const children = [];
let failures = 0;

function Check(condition, what) {
  console.log((condition ? "ok       " : "FAILED   ") + what);
  if (!condition) failures++;
  return condition;
}

// A wait that ended well: WaitFor throws when what it waits for never comes.
function Reached(what) {
  console.log("ok       " + what);
}

function Sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Waits until `test` gives a true value, and gives that. `seen`, when
// given, says what was there instead, for the failure.
async function WaitFor(what, test, seen, timeoutMs = PATIENCE_MS) {
  const end = Date.now() + timeoutMs;
  let problem = "";
  while (Date.now() < end) {
    try {
      const result = await test();
      if (result) return result;
      problem = "";
    } catch (e) {
      problem = e.message;
    }
    await Sleep(100);
  }
  if (seen) problem = await seen().catch((e) => e.message);
  throw new Error("timed out waiting for " + what + (problem ? " (instead: " + problem + ")" : ""));
}

// ---- The programs ------------------------------------------------------

function Start(name, program, args, env, stdinText) {
  const log = fs.openSync(path.join(OUT, name + ".log"), "a");
  const child = spawn(program, args, { env: Object.assign({}, process.env, env), stdio: ["pipe", log, log] });
  child.output = () => fs.readFileSync(path.join(OUT, name + ".log"), "utf8");
  child.exited = new Promise((resolve) => child.on("exit", resolve));
  // A program that ends at once (a library missing) closes its input
  // before this reaches it: its log says why, and the wait for it fails.
  child.stdin.on("error", () => {});
  if (stdinText) child.stdin.write(stdinText);
  children.push(child);
  return child;
}

async function StartQuillon(scenario, name, device = "0") {
  const file = path.join(OUT, name + ".scenario");
  fs.writeFileSync(file, scenario);
  fs.rmSync(path.join(OUT, name + ".log"), { force: true });
  // The device's number at the prompt; stdin stays open, as an operator's console.
  const quillon = Start(name, process.env.QUILLON, [], { STREAMREADER_SCENARIO: file }, device + "\n");
  await WaitFor("quillon's device prompt", () => quillon.output().includes("Device number: "), async () => quillon.output().trim());
  return quillon;
}

// quillon on the channels of every case, and a gateway with control over it.
async function StartQuillonAndGateway() {
  const quillon = await StartQuillon(STRONG + OTHERS, "quillon");
  const gateway = Start("quillon-web", process.env.QUILLON_WEB,
    ["--server", "sim=127.0.0.1:23", "--control", "--listen", "127.0.0.1:8080"], {});
  await WaitFor("the gateway to connect", async () => (await Api("/api/tuners/sim")).state === "connected");
  return { quillon, gateway };
}

async function Stop(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
  await child.exited;
}

async function Api(pathName, body) {
  const response = await fetch(GATEWAY + pathName, body === undefined ? {} : {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(pathName + ": " + response.status + " " + text);
  return text.trim().split("\n").map((line) => JSON.parse(line)).pop();
}

// ---- The page ----------------------------------------------------------

// A tab whose loads and waits are as patient as the test's own waits
// (puppeteer's own default, 30 s, is less than a first load took on two
// loaded cores).
async function NewPage(browser) {
  const page = await browser.newPage();
  page.setDefaultTimeout(PATIENCE_MS);
  return page;
}

// In one call to the browser (page.$eval makes three): the waits ask often.
async function Text(page, selector) {
  return page.evaluate((s) => {
    const e = document.querySelector(s);
    if (!e) throw new Error("nothing on the page is " + s);
    return e.textContent.trim();
  }, selector);
}

async function LevelOnPage(page) {
  const text = await Text(page, "#level .value");
  return Number(text);
}

async function WaitForLevel(page, low, high, what) {
  const level = await WaitFor(what, async () => {
    const value = await LevelOnPage(page);
    return value >= low && value <= high ? value : false;
  }, async () => "the page shows " + await LevelOnPage(page));
  Reached(what + ": the page shows " + level + " dBµV");
  return level;
}

// How many pixels of a canvas differ from its background, by quadrant.
async function CanvasInk(page, selector) {
  return page.$eval(selector, (canvas) => {
    const g = canvas.getContext("2d");
    const { width, height } = canvas;
    const data = g.getImageData(0, 0, width, height).data;
    const quadrants = [0, 0, 0, 0];
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const i = (y * width + x) * 4;
        // The points are the page's level colour: more blue than red.
        if (data[i + 3] > 128 && data[i + 2] > data[i] + 60) quadrants[(y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)]++;
      }
    }
    return quadrants;
  });
}

// The contrast of each warning shown, as the eye gets it: the text's colour
// (faded by its opacity and its ancestors') against the background behind
// it, by the ratio of relative luminances of the WCAG.
const WARNINGS = "#link-state, #tuner-state, #lock, .figure-value .last, #tune-lost, .reason, " +
  ".message[data-tone], .chip-state[data-tone=wait], .chip-state[data-tone=bad]";

async function WarningContrasts(page) {
  return page.$$eval(WARNINGS, (elements) => elements.filter((e) => e.offsetParent && e.textContent.trim()).map((e) => {
    const rgba = (text) => {
      const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
      return { r, g, b, a };
    };
    const over = (top, below) => ({
      r: top.r * top.a + below.r * (1 - top.a), g: top.g * top.a + below.g * (1 - top.a), b: top.b * top.a + below.b * (1 - top.a), a: 1,
    });
    const layers = [];
    let opacity = 1;
    for (let node = e; node && node.nodeType === 1; node = node.parentElement) {
      const style = getComputedStyle(node);
      opacity *= Number(style.opacity);
      layers.push(rgba(style.backgroundColor));
    }
    const background = layers.reverse().reduce((below, layer) => over(layer, below), { r: 255, g: 255, b: 255, a: 1 });
    const colour = rgba(getComputedStyle(e).color);
    const text = over(Object.assign(colour, { a: colour.a * opacity }), background);
    const luminance = (c) => ["r", "g", "b"].map((k) => c[k] / 255).map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
      .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
    const [light, dark] = [luminance(text), luminance(background)].sort((x, y) => y - x);
    return { what: (e.id ? "#" + e.id : "." + e.classList[0]) + " \"" + e.textContent.trim().slice(0, 40) + "\"", ratio: (light + 0.05) / (dark + 0.05) };
  }));
}

// Every warning shown reads at 4.5:1 or more; `where` says when.
async function CheckWarningContrast(page, where, mustShow) {
  const contrasts = await WarningContrasts(page);
  const low = contrasts.filter((c) => c.ratio < 4.5);
  const shown = contrasts.map((c) => c.what);
  Check(low.length === 0 && mustShow.every((m) => shown.some((w) => w.startsWith(m))),
    where + ": every warning at 4.5:1 or more: " + contrasts.map((c) => c.what + " " + c.ratio.toFixed(2) + ":1").join(", "));
}

// What the meter shows of its figures, big and small, and whether the rest is
// in the quiet colour (stale) rather than its own.
async function MeterShows(page) {
  return page.evaluate(() => {
    const text = (selector) => document.querySelector(selector).textContent.trim();
    const colour = (selector) => getComputedStyle(document.querySelector(selector)).color;
    const quiet = getComputedStyle(document.querySelector("#age")).color;
    const fill = getComputedStyle(document.querySelector("#level .fill")).backgroundImage;
    return {
      lock: text("#lock"), level: text("#level .value"), unit: text("#level .unit"), last: text("#level .last"),
      quality: text("#quality .value"), qualityLast: text("#quality .last"), rate: text("#error-rate"), total: text("#error-total"),
      quietRest: ["#level .peak-value", "#level .min-value", "#quality .peak-value", "#error-rate"].every((s) => colour(s) === quiet) &&
        fill.includes("repeating-linear-gradient"),
    };
  });
}

// The figures of a meter without a fresh reading: none large, the last one
// small beside it with its age, the rest marked.
function ShowsNoFreshFigure(shown, lock) {
  return shown.lock === lock && shown.level === "—" && shown.unit === "" && shown.quality === "—" &&
    /^last \d+(\.\d)? dBµV, (just now|\d+ s ago)$/.test(shown.last) && /^last \d+(\.\d)? %, (just now|\d+ s ago)$/.test(shown.qualityLast) &&
    shown.rate === "—" && /^(\((last [0-9.]+ per second)?(, )?(\d+ in all)?\))?$/.test(shown.total) && shown.quietRest;
}

// Puts `text` in the field in place of what it held, in one go, as a paste
// or an input method gives it: one call to the browser, not three a key.
async function Enter(page, selector, text) {
  await page.$eval(selector, (e) => { e.value = ""; e.focus(); });
  await page.keyboard.sendCharacter(text);
}

async function Submit(page, formSelector, values) {
  for (const [name, value] of Object.entries(values)) {
    const input = formSelector + " [name=" + name + "]";
    if (await page.$eval(input, (e) => e.tagName) === "SELECT") await page.select(input, String(value));
    else await Enter(page, input, String(value));
  }
  await page.click(formSelector + " button[type=submit]");
}

async function Screenshots(page, label) {
  for (const [width, height, name] of [[390, 844, "phone"], [1280, 800, "desktop"]]) {
    await page.setViewport({ width, height, deviceScaleFactor: 1 });
    await page.evaluate(() => window.scrollTo(0, 0));
    await WaitFor("the charts at the width of their cards", () => page.$$eval(".chart", (boxes) => boxes.every((box) => {
      const chart = box.querySelector(".uplot");
      return !chart || Math.round(chart.getBoundingClientRect().width) === box.clientWidth;
    })));
    const file = path.join(OUT, "quillon-web-" + name + label + ".png");
    await page.screenshot({ path: file });
    console.log("screenshot " + file);
  }
}

// ---- The test ----------------------------------------------------------

// A desktop tab on the gateway's page that keeps what the page asked of
// other addresses and the script errors it met.
async function WatchedPage(browser) {
  const page = await NewPage(browser);
  const outside = [];
  const pageErrors = [];
  page.on("request", (request) => {
    if (!request.url().startsWith(GATEWAY + "/") && !request.url().startsWith("blob:")) outside.push(request.url());
  });
  page.on("pageerror", (error) => pageErrors.push(error.message));
  page.on("console", (message) => { if (message.type() === "error") pageErrors.push(message.text()); });
  await page.setViewport({ width: 1280, height: 800 });
  await page.goto(GATEWAY + "/", { waitUntil: "load" });
  return { page, outside, pageErrors };
}

// The page kept to its gateway and met no script error. (A stream that the
// gateway cut leaves the browser's word for it, where it was let go.)
function CheckKeptToItself({ outside, pageErrors }, letGo = false) {
  Check(outside.length === 0, "the page asked nothing of any other address" + (outside.length ? ": " + outside.join(" ") : ""));
  const errors = pageErrors.filter((e) => !(letGo && e.includes("net::ERR_INCOMPLETE_CHUNKED_ENCODING")));
  Check(errors.length === 0, "no script errors" + (errors.length ? ": " + errors.join(" | ") : ""));
}

// The meter and its controls: what it shows of a signal and of a server
// gone, the tone, and tuning from the page.
async function MeterCases(browser) {
  let { quillon, gateway } = await StartQuillonAndGateway();
  const watched = await WatchedPage(browser);
  const { page } = watched;

  // Before any tune the simulated tuner locks nothing.
  await WaitFor("the first reading", async () => (await Text(page, "#lock")) === "No lock");
  Check(await Text(page, "#link-state") === "Live", "the event stream is live, said in words");
  Check(await Text(page, "#tuner-state") === "Connected", "the tuner's state reads \"Connected\"");
  Check(await Text(page, "#level .figure-label") === "Level" && await Text(page, "#level .unit") === "dBµV",
    "the level carries its label and unit from the field table");

  // The signal changes (a tune from outside the page): the page follows.
  await Api("/api/tuners/sim/tune", { frequency_khz: 490000, bandwidth_mhz: 8 });
  await WaitFor("the lock", async () => (await Text(page, "#lock")) === "Locked");
  await WaitForLevel(page, 55.8, 57.8, "tuned to the strong multiplex");
  const fields = await page.$$eval("#fields dd", (dds) => Object.fromEntries(dds.map((d) => [d.dataset.key, d.textContent])));
  // In one call: each report renders the list afresh, and an element found
  // by one call may have left the page by the next.
  const frequencyRow = await page.evaluate(() => {
    const d = document.querySelector("#fields dd[data-key=frequency_khz]");
    return d && d.previousElementSibling.textContent + " " + d.textContent;
  });
  Check(frequencyRow === "Frequency 490000 kHz", "the report's frequency with its unit, said once: " + frequencyRow);
  Check(fields.modulation === "256QAM", "the report's modulation: " + fields.modulation);
  Check(/ dB$/.test(fields.snr_db || ""), "the SNR carries its unit: " + fields.snr_db);
  const fieldTable = await Api("/api/fields");
  const labels = await page.$$eval("#fields dt", (dts) => dts.map((d) => d.textContent));
  Check(labels.every((label) => fieldTable.some((f) => f.label === label || f.label === label + " (" + f.unit + ")")),
    "every label on the page comes from /api/fields: " + labels.join(", "));
  const formLabels = await page.$$eval("#tune-card, #sweep-card, #iq-card", (cards) => cards.map((c) => c.querySelector("form").innerText.replace(/\s+/g, " ").trim()));
  Check(formLabels[0].startsWith("All in MHz Frequency Bandwidth") && formLabels[1].startsWith("All in MHz Start End Step Bandwidth") &&
    formLabels[2].startsWith("IQ frequency (tuner steps)"), "each form states its one unit: " + formLabels.join(" | "));

  // The server goes away: the page says so in words; another signal on
  // the same channel when it is back.
  await Stop(quillon);
  await WaitFor("the page to say the server is gone",
    async () => (await Text(page, "#tuner-state")).startsWith("Server gone"));
  Check(await page.$eval(".meter", (e) => e.classList.contains("stale")), "the figures are marked as old while it is gone");
  Check(await Text(page, "#tuner-state") === "Server gone" && (await Text(page, "#tuner-detail")).includes("127.0.0.1"),
    "server gone, in words, the reason beside it: " + await Text(page, "#tuner-detail"));
  Check(await Text(page, "#lock") === "No fresh reading", "no lock of the past is shown as the present: " + await Text(page, "#lock"));
  const goneShows = await MeterShows(page);
  Check(ShowsNoFreshFigure(goneShows, "No fresh reading"),
    "no figure large without a fresh reading, the last one small with its age, bars, min, peak and errors marked: " + JSON.stringify(goneShows));
  await CheckWarningContrast(page, "a server gone", ["#tuner-state", "#lock", ".last"]);
  await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: "dark" }]);
  await CheckWarningContrast(page, "a server gone, in the dark colours", ["#tuner-state", "#lock", ".last"]);
  await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: "light" }]);
  await page.setViewport({ width: 390, height: 844 });
  const lineHeights = async () => page.$$eval("#tuner-state, #tuner-detail", (es) => es.map((e) => {
    const style = getComputedStyle(e);
    const line = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.2;
    return Math.round(e.getBoundingClientRect().height / line);
  }));
  const folded = await lineHeights();
  await page.screenshot({ path: path.join(OUT, "quillon-web-phone-server-gone.png") });
  await page.click("#tuner-state");
  const unfolded = await lineHeights();
  Check(folded[0] === 1 && folded[1] === 1 && unfolded[1] > 1,
    "on a phone the dead server takes one line and its reason one more, all of it on a tap: lines " + folded.join("+") + ", then " + unfolded.join("+"));
  await page.click("#tuner-state");
  await page.setViewport({ width: 1280, height: 800 });
  quillon = await StartQuillon(WEAK + OTHERS, "quillon-again");
  await WaitFor("the gateway to reconnect", async () => (await Api("/api/tuners/sim")).state === "connected");
  // The restarted server lost the gateway's channel: where the gateway
  // says so, the page says it in words and tunes again with one button.
  const lostTune = await WaitFor("the gateway to say the tune was lost", async () => (await Api("/api/tuners/sim")).tune_lost === true,
    undefined, 3000).catch(() => false);
  if (lostTune) {
    await WaitFor("the page to say the tune was lost", async () =>
      (await Text(page, "#tune-lost-words")) === "The server restarted and is no longer tuned to 490 MHz");
    Check(await Text(page, "#level .peak-value") === "–", "min and peak start afresh once the server lost its tune");
    Check(await Text(page, "#tune-again") === "Tune to 490 MHz again", "one button tunes it again");
    await page.click("#tune-again");
    await WaitFor("the tune again", async () => (await Text(page, "#tune-card .message")).startsWith("Tuned to 490.000 MHz"));
    await WaitFor("the lost tune's words to go", () => page.$eval("#tune-lost", (e) => e.hidden));
  } else {
    console.log("info     not checked here: this gateway does not say when a restarted server lost its tune");
    await Api("/api/tuners/sim/tune", { frequency_khz: 490000, bandwidth_mhz: 8 });
  }
  const weak = await WaitForLevel(page, 37.8, 39.8, "the same channel, weaker");
  // The tune came from outside the page: its answer never reached it, the
  // next report says that a tune was made.
  const extremes = { peak: Number(await Text(page, "#level .peak-value")), min: Number(await Text(page, "#level .min-value")) };
  Check(extremes.peak <= 39.8 && extremes.min >= 37.8 && extremes.min <= weak,
    "after the tune min and peak hold only the new signal, nothing of the one before: " + JSON.stringify(extremes));
  await page.click("#reset");
  Check(Number(await Text(page, "#level .peak-value")) < 40, "reset brings the peak down to the present level");

  // The tone follows the quality (the MER here) while locked, not the
  // level; without lock it ticks slowly. Tuning from the page changes the report.
  await page.click("#tone");
  const pitchAt = async (mhz, low, high, what) => {
    await Submit(page, "#tune-form", { frequency: mhz, bandwidth: "8" });
    await WaitFor("the tune's confirmation", async () => (await Text(page, "#tune-card .message")).startsWith("Tuned to " + Number(mhz).toFixed(3) + " MHz"));
    await WaitForLevel(page, low, high, what);
    const tone = await WaitFor("the tone at " + mhz + " MHz", () => page.$eval("#tone", (b) =>
      b.dataset.audio === "running" && b.dataset.mode === "pitch" && b.textContent.includes(b.dataset.pitchHz + " Hz") && [Number(b.dataset.pitchHz), b.textContent]));
    console.log("info     " + tone[1] + " at " + mhz + " MHz");
    return tone[0];
  };
  const weakPitch = await WaitFor("the tone", () => page.$eval("#tone", (b) => b.dataset.audio === "running" && b.dataset.mode === "pitch" && Number(b.dataset.pitchHz)));
  const betterPitch = await pitchAt("650", 45.8, 47.8, "tuned from the page to 650 MHz");
  const loudPoorPitch = await pitchAt("722", 67.8, 69.8, "tuned from the page to the loud, poor multiplex");
  Check(weakPitch < betterPitch && loudPoorPitch < betterPitch,
    "the tone rises with the quality: " + weakPitch + " Hz at 38.8 dBµV MER 18, " + betterPitch + " Hz at 46.8 dBµV MER 22, " +
    loudPoorPitch + " Hz at 68.8 dBµV MER 14");
  await Submit(page, "#tune-form", { frequency: "300", bandwidth: "8" });
  await WaitFor("no lock", async () => (await Text(page, "#lock")) === "No lock");
  const tick = await WaitFor("the tick", () => page.$eval("#tone", (b) => b.dataset.mode === "tick" && b.textContent));
  Check(tick === "Tone on: a slow tick, no lock", "without lock the tone ticks slowly, and says so: " + tick);
  await pitchAt("650", 45.8, 47.8, "tuned from the page to 650 MHz again");

  await Submit(page, "#tune-form", { frequency: "650", bandwidth: "8" });
  await WaitForLevel(page, 45.8, 47.8, "back at 650 MHz");
  await page.click("#tone");
  Check(await page.$eval("#tone", (b) => b.getAttribute("aria-pressed") === "false" && b.textContent === "Tone off"), "the tone goes off again");
  // (The page tuned to the channel it was on: its reading stayed, while
  // the gateway's waits for the first report after the tune.)
  const report = await WaitFor("the gateway's report after the tune", async () => (await Api("/api/tuners/sim")).report);
  Check(Math.abs(report.fields.frequency_khz - 650000) < 5 && report.fields.modulation === "16QAM",
    "the gateway's report follows the page's tune: " + report.fields.frequency_khz + " kHz, " + report.fields.modulation);
  CheckKeptToItself(watched);
  await page.close();
  await Stop(gateway);
  await Stop(quillon);
}

// The sweep chart and the constellation: sweeps drawn as their points come,
// on two viewers, their downloads, a long sweep from outside the page, IQ
// captures against the report's constellation, and the screenshots.
async function ChartCases(browser) {
  const { quillon, gateway } = await StartQuillonAndGateway();
  const watched = await WatchedPage(browser);
  const { page } = watched;
  await Api("/api/tuners/sim/tune", { frequency_khz: 650000, bandwidth_mhz: 8 });
  await WaitFor("the first reading", async () => (await Text(page, "#lock")) === "Locked");

  // A sweep draws its points as they arrive, from the event stream: on a
  // second viewer too, which never sees the sweep's own answer.
  const viewer = await NewPage(browser);
  viewer.on("pageerror", (error) => watched.pageErrors.push("second viewer: " + error.message));
  await viewer.setViewport({ width: 390, height: 844 });
  await viewer.goto(GATEWAY + "/", { waitUntil: "load" });
  await WaitFor("the second viewer's reading", async () => (await Text(viewer, "#lock")) === "Locked");
  for (const p of [page, viewer]) {
    await p.evaluate(() => {
      window.sweepCounts = [];
      const card = document.getElementById("sweep-card");
      new MutationObserver(() => window.sweepCounts.push([Number(card.dataset.points), card.dataset.done]))
        .observe(card, { attributes: true, attributeFilter: ["data-points"] });
    });
  }
  await page.bringToFront();
  await Submit(page, "#sweep-form", { start: "470", end: "700", step: "0.1", bandwidth: "8" });
  for (const [p, who] of [[page, "the viewer who swept"], [viewer, "a second viewer"]]) {
    // A tab in the background draws nothing (no animation frames).
    await p.bringToFront();
    // The gateway drops events for a viewer that falls behind, and the
    // page says how many; the one who swept has them all from the answer.
    const done = await WaitFor("the sweep to end for " + who, async () => {
      const text = await Text(p, "#sweep-card .message");
      const match = /^Sweep done: (\d+) points(?: \((\d+) more were lost on the way to this page\))?$/.exec(text);
      return match && Number(match[1]) + Number(match[2] || 0) === 2301 ? text : false;
    }, () => Text(p, "#sweep-card .message"));
    Check(p !== page || done === "Sweep done: 2301 points", who + ": " + done);
    Check((await CanvasInk(p, "#sweep-chart canvas")).reduce((a, b) => a + b) > 500, "the sweep's trace is on the chart of " + who);
    const owner = await Text(p, "#sweep-owner");
    Check(owner === (p === page ? "Your sweep" : "A sweep by another viewer") + ", 470.0 to 700.0 MHz", who + " is told whose sweep it is: " + owner);
    // How many frames drew it depends on how fast the points come; said, not checked.
    const counts = await p.evaluate(() => window.sweepCounts.map((c) => c[0]).filter((n) => n > 0));
    console.log("info     " + who + " drew the sweep in " + new Set(counts).size + " step(s): " + [...new Set(counts)].join(", "));
  }
  await viewer.close();
  await page.bringToFront();

  const downloads = path.join(OUT, "downloads");
  fs.rmSync(downloads, { recursive: true, force: true });
  fs.mkdirSync(downloads);
  const session = await page.createCDPSession();
  await session.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads });
  await page.click("#sweep-csv");
  await page.click("#sweep-svg");
  const csvName = "sweep-sim-470.0-700.0MHz.csv";
  const svgName = "sweep-sim-470.0-700.0MHz.svg";
  await WaitFor("the two downloads", () => fs.existsSync(path.join(downloads, csvName)) && fs.existsSync(path.join(downloads, svgName)));
  const csv = fs.readFileSync(path.join(downloads, csvName), "utf8").trim().split("\n");
  Check(csv[0] === "frequency_mhz,level" && csv.length === 2302, "the CSV holds a header and 2301 points");
  const rows = csv.slice(1).map((line) => line.split(",").map(Number));
  const highest = rows.reduce((a, b) => (b[1] > a[1] ? b : a));
  Check(highest[0] >= 582 && highest[0] <= 590 && highest[1] > 60, "the CSV's highest point is the strongest multiplex: " + highest.join(" MHz, ") + " dBµV");
  const svg = fs.readFileSync(path.join(downloads, svgName), "utf8");
  const polyline = /<polyline[^>]* points="([^"]*)"/.exec(svg);
  Check(svg.startsWith("<svg") && polyline && polyline[1].split(" ").length === 2301, "the SVG draws all 2301 points");

  // While a long sweep holds the tuner (this one from outside the page),
  // the page says so and its controls wait. The whole band in steps of
  // 250 kHz: long enough to be seen sweeping, short enough for two loaded
  // cores. (It may last well under a second: what the page said is
  // recorded as it says it.)
  await page.evaluate(() => {
    window.stateSeen = [];
    const state = document.getElementById("tuner-state");
    const tune = document.querySelector("#tune-form button[type=submit]");
    const meter = () => document.getElementById("lock").textContent + " " + document.querySelector("#level .value").textContent;
    new MutationObserver(() => window.stateSeen.push([state.textContent, tune.disabled, tune.title, meter()]))
      .observe(state, { childList: true, characterData: true, subtree: true });
  });
  const sweepDone = await Api("/api/tuners/sim/sweep", { start_khz: 45000, end_khz: 999000, step_khz: 250, bandwidth_mhz: 8 });
  const busy = await WaitFor("the page to say the tuner was busy",
    () => page.evaluate(() => window.stateSeen.find(([text]) => text === "Busy with a sweep")),
    () => page.evaluate(() => JSON.stringify(window.stateSeen)));
  Check(busy[1] && busy[2].startsWith("Busy with a sweep"), "busy with a sweep, in words, and tuning waits for its end: " + busy[2]);
  Check(busy[3] === "Sweeping: no reading until it ends —", "and the meter says so in place of its figures: " + busy[3]);
  // On a loaded machine the page may fall so far behind the sweep's burst
  // that the gateway lets it go (and counts it): the page, back on a new
  // stream, must then not hold the count of points as if the sweep went on.
  const droppedViewers = async () => Number((/^quillon_web_dropped_viewers_total (\d+)$/m
    .exec(await (await fetch(GATEWAY + "/metrics")).text()) || [])[1]);
  const longSweep = await WaitFor("the long sweep on the page", async () => {
    const text = await Text(page, "#sweep-card .message");
    return (text.startsWith("Sweep done: ") || /^Sweep not followed to its end: this page lost the gateway's events after \d+ of 3817 points$/
      .test(text) && await droppedViewers() > 0) && text;
  }, async () => (await Text(page, "#sweep-card .message")) + "; the gateway let go of " + await droppedViewers() + " viewer(s)");
  Check(sweepDone.points === 3817, "a sweep of the whole band from another client: " + sweepDone.points + " points, " + longSweep);
  const letGo = await droppedViewers() > 0;
  if (letGo) console.log("info     the gateway let this page go during the long sweep (the machine is slow): it said so");
  const owner = await Text(page, "#sweep-owner");
  Check(letGo ? owner.startsWith("A sweep by another viewer, 45.0 to ") : owner === "A sweep by another viewer, 45.0 to 999.0 MHz",
    "the chart says it is another's sweep, under this viewer's own values: " + owner);
  await WaitFor("the tuner to be free again", async () => (await Text(page, "#tuner-state")) === "Connected");

  // The page's estimate is the gateway's, for the constellation it names.
  const Capture = async (points) => {
    const answer = page.waitForResponse((r) => r.url().endsWith("/iq"));
    await Submit(page, "#iq-form", { frequency: await page.$eval("#iq-form [name=frequency]", (e) => e.value), count: "99", points });
    const lines = (await (await answer).text()).trim().split("\n").map((line) => JSON.parse(line));
    const text = await WaitFor("the MER estimate", async () => {
      const said = await Text(page, "#mer");
      return /^MER [0-9.]+ dB \(assuming [0-9A-Z]+, 99 samples\)$/.test(said) ? said : false;
    }, async () => (await Text(page, "#mer")) + " / " + (await Text(page, "#iq-card .message")));
    return { text, merDb: Number(/MER ([0-9.]+) dB/.exec(text)[1]), gateway: lines[lines.length - 1].mer_db };
  };
  // A 256QAM channel: the menu follows the report; a menu changed after
  // the capture changes the estimate with it. (The IQ range is read below.)
  await Submit(page, "#tune-form", { frequency: "490", bandwidth: "8" });
  await WaitFor("the 256QAM report", async () => (await page.$eval("#iq-form [name=points]", (e) => e.value)) === "256" &&
    (await page.$eval("#iq-form [name=frequency]", (e) => e.value)) === "4900", () => page.$eval("#iq-form [name=points]", (e) => e.value));
  const qam = await Capture("256");
  const reportMer = (await Api("/api/tuners/sim")).report.fields.mer_db;
  Check(/\(assuming 256QAM, 99 samples\)$/.test(qam.text) && Math.abs(qam.merDb - qam.gateway) <= 0.051,
    "a 256QAM capture against 256QAM: " + qam.text + ", the gateway " + qam.gateway + ", the report's MER " + reportMer + " dB");
  await page.select("#iq-form [name=points]", "4");
  const asQpsk = await Text(page, "#mer");
  const qpskMer = Number((/MER ([0-9.]+)/.exec(asQpsk) || [])[1]);
  Check(/^MER [0-9.]+ dB \(assuming QPSK, 99 samples\)$/.test(asQpsk) && Math.abs(qpskMer - reportMer) > Math.abs(qam.merDb - reportMer) + 3,
    "the menu changed to QPSK afterwards: the estimate follows, and says so: " + asQpsk);
  await page.select("#iq-form [name=points]", "256");
  Check(await Text(page, "#mer") === qam.text, "and back: " + await Text(page, "#mer"));
  // A capture draws its constellation: QPSK, four clusters.
  await Submit(page, "#tune-form", { frequency: "177.5", bandwidth: "7" });
  await WaitFor("the QPSK multiplex", async () => (await Api("/api/tuners/sim")).report.fields.modulation === "QPSK");
  await page.click("#iq-range-read");
  await WaitFor("the IQ range", async () => (await Text(page, "#iq-range")).includes("449 and 10000"));
  await WaitFor("the capture to follow the report", async () => await page.$eval("#iq-form [name=points]", (e) => e.value) === "4" &&
    await page.$eval("#iq-form [name=frequency]", (e) => e.value) === "1775");
  Reached("the capture follows the report: QPSK at 1775 steps of 100 kHz");
  const qpsk = await Capture("4");
  Check(/\(assuming QPSK, 99 samples\)$/.test(qpsk.text) && qpsk.merDb > 15 && qpsk.merDb < 35 && Math.abs(qpsk.merDb - qpsk.gateway) <= 0.051,
    "the page's MER estimate names its constellation and is the gateway's: " + qpsk.text + ", the gateway " + qpsk.gateway);
  const ink = await CanvasInk(page, "#constellation");
  Check(ink.every((n) => n > 50), "the constellation has a cluster in each quadrant: " + ink.join(", "));

  CheckKeptToItself(watched, letGo);

  // For the README: a strong signal (for a while, when the screenshots go
  // to the docs), a sweep of the band from the page (for the docs only: the
  // sweeps above proved it), and a capture of the very channel shown,
  // against its own constellation (the 256QAM of the report).
  await Submit(page, "#tune-form", { frequency: "586", bandwidth: "8" });
  await WaitForLevel(page, 63.8, 65.8, "tuned from the page to the strongest multiplex");
  if (process.env.DOCS === "1") {
    await Submit(page, "#sweep-form", { start: "470", end: "700", step: "0.1", bandwidth: "8" });
    await WaitFor("the page's own sweep", async () => (await Text(page, "#sweep-card .message")) === "Sweep done: 2301 points",
      () => Text(page, "#sweep-card .message"));
  }
  await WaitFor("the capture to follow the channel", async () => await page.$eval("#iq-form [name=points]", (e) => e.value) === "256" &&
    await page.$eval("#iq-form [name=frequency]", (e) => e.value) === "5860");
  const shown = await Capture("256");
  Check(/\(assuming 256QAM, 99 samples\)$/.test(shown.text), "the capture shown is of the channel shown, against its constellation: " + shown.text);
  if (process.env.DOCS === "1") await Sleep(8000);  // the level's history fills the chart
  await Screenshots(page, "");
  await page.close();
  await Stop(gateway);
  await Stop(quillon);
}

// Viewers whose events come late, or amended with the gateway's words for
// what it saw: what they show after each tune.
async function ViewerCases(browser) {
  const { quillon, gateway } = await StartQuillonAndGateway();
  await Api("/api/tuners/sim/tune", { frequency_khz: 650000, bandwidth_mhz: 8 });
  const pageErrors = [];

  // Tunes from the page one after another, on a page whose event stream
  // lags behind the answers (as over a slow link: each tuner event comes
  // 400 ms late): after each answer no reading of the channel before is
  // shown or held, and the capture follows the channel.
  const racer = await NewPage(browser);
  racer.on("pageerror", (error) => pageErrors.push("lagging viewer: " + error.message));
  await racer.evaluateOnNewDocument(() => {
    window.lateEvents = { arrived: 0, handed: 0 };
    const Real = window.EventSource;
    window.EventSource = class extends Real {
      addEventListener(type, listener, options) {
        const late = type !== "tuner" ? listener : (e) => {
          window.lateEvents.arrived++;
          setTimeout(() => { window.lateEvents.handed++; listener(e); }, 400);
        };
        return super.addEventListener(type, late, options);
      }
    };
  });
  await racer.setViewport({ width: 1280, height: 800 });
  await racer.goto(GATEWAY + "/", { waitUntil: "load" });
  await WaitFor("the lagging viewer's reading", async () => (await Text(racer, "#lock")) === "Locked");
  // That reading came with the list of tuners; the stream's first event
  // comes late, and must leave alone a frequency typed meanwhile.
  await Enter(racer, "#tune-form [name=frequency]", "586");
  await WaitFor("the lagging viewer's first event", () => racer.evaluate(() => window.lateEvents.handed > 0));
  const typed = await racer.$eval("#tune-form [name=frequency]", (e) => e.value);
  Check(typed === "586", "a frequency typed before the stream's first event stays as typed: " + typed);
  await racer.evaluate(() => {
    window.afterTune = [];
    const message = document.querySelector("#tune-card .message");
    const shown = (selector) => document.querySelector(selector).textContent;
    const note = () => {
      if (!message.textContent.startsWith("Tuned to ")) return;
      window.afterTune.push([message.textContent, shown("#level .value"), shown("#level .peak-value"), shown("#level .min-value"),
        document.querySelector("#iq-form [name=frequency]").value]);
    };
    for (const element of [message, document.getElementById("level")]) {
      new MutationObserver(note).observe(element, { childList: true, characterData: true, subtree: true });
    }
  });
  const levels = { "586.000": [63.8, 65.8], "650.000": [45.8, 47.8] };
  for (let i = 0; i < 8; i++) {
    const mhz = i % 2 ? "650" : "586";
    await Submit(racer, "#tune-form", { frequency: mhz, bandwidth: "8" });
    await WaitFor("the tune to " + mhz, async () => (await Text(racer, "#tune-card .message")).startsWith("Tuned to " + mhz + ".000 MHz"),
      () => racer.evaluate(() => JSON.stringify([document.querySelector("#tune-card .message").textContent,
        document.querySelector("#tune-form [name=frequency]").value, document.querySelector("#tune-card .reason").textContent])));
    await WaitForLevel(racer, ...levels[mhz + ".000"], "tune " + (i + 1) + " of 8, to " + mhz + " MHz");
    // Every event that arrived by now handed to the page, late: those of this tune.
    const arrived = await racer.evaluate(() => window.lateEvents.arrived);
    await WaitFor("the late events of tune " + (i + 1), () => racer.evaluate((n) => window.lateEvents.handed >= n, arrived));
  }
  const afterTune = await racer.evaluate(() => window.afterTune);
  const stale = afterTune.filter(([message, value, peak, min, iq]) => {
    const mhz = /Tuned to ([0-9.]+) MHz/.exec(message)[1];
    const [low, high] = levels[mhz];
    return iq !== String(Math.round(Number(mhz) * 10)) || [value, peak, min].some((t) => t !== "–" && (Number(t) < low || Number(t) > high));
  });
  Check(afterTune.length >= 16 && stale.length === 0, "8 tunes from a page whose events come late: " + afterTune.length +
    " states after the answers, none with a reading of the channel before, the IQ frequency at the new channel each time" +
    (stale.length ? ": " + stale.length + " not, such as " + JSON.stringify(stale.slice(0, 3)) : ""));
  await racer.close();

  // What the page shows of a server that restarted and lost the gateway's
  // tune, and of a scan whose lines come slowly: the gateway's words for
  // them (tune_lost with tuned, slow_scan) added to the real events of this
  // viewer, as a gateway that sees them sends them.
  const told = await NewPage(browser);
  told.on("pageerror", (error) => pageErrors.push("told viewer: " + error.message));
  await told.evaluateOnNewDocument(() => {
    window.told = null;
    const Real = window.EventSource;
    window.EventSource = class extends Real {
      addEventListener(type, listener, options) {
        const amended = type !== "tuner" ? listener : (e) => listener(window.told
          ? new MessageEvent("tuner", { data: JSON.stringify(Object.assign(JSON.parse(e.data), window.told)) }) : e);
        return super.addEventListener(type, amended, options);
      }
    };
  });
  await told.setViewport({ width: 1280, height: 800 });
  await told.goto(GATEWAY + "/", { waitUntil: "load" });
  await WaitFor("the told viewer's reading", async () => (await Text(told, "#lock")) === "Locked");
  Check(await told.$eval("#tune-lost", (e) => e.hidden), "no word of a lost tune while the gateway says none");
  await told.evaluate(() => { window.told = { tune_lost: true, tuned: { frequency_khz: 586000, bandwidth_mhz: 8 } }; });
  await WaitFor("the lost tune in words", async () =>
    (await Text(told, "#tune-lost-words")) === "The server restarted and is no longer tuned to 586 MHz");
  Check(await Text(told, "#tune-again") === "Tune to 586 MHz again", "one button to tune again: " + await Text(told, "#tune-again"));
  await told.click("#tune-again");
  await WaitFor("the tune again", async () => (await Text(told, "#tune-card .message")) === "Tuned to 586.000 MHz, 8 MHz wide");
  await told.evaluate(() => { window.told = null; });
  await WaitForLevel(told, 63.8, 65.8, "tuned again to the lost channel");
  await WaitFor("the lost tune's words to go", () => told.$eval("#tune-lost", (e) => e.hidden));
  Reached("the words go once the gateway no longer says the tune is lost");
  await told.evaluate(() => { window.told = { activity: "sweep", slow_scan: true }; });
  await WaitFor("the slow sweep in words", async () => (await Text(told, "#tuner-state")) === "Busy with a sweep, slowly");
  const slow = await Text(told, "#tuner-detail");
  Check(slow === "the server's lines come slowly (a slow link?); the gateway reads them to the end", "a slow sweep, said beside it: " + slow);
  // While a sweep or a capture holds the tuner, no report comes: the meter
  // says so in place of the figures.
  for (const [activity, words] of [["sweep", "Sweeping: no reading until it ends"], ["iq", "Capturing IQ: no reading until it ends"]]) {
    await told.evaluate((a) => { window.told = { activity: a }; }, activity);
    const held = await WaitFor("the meter held by the " + activity, async () => {
      const shown = await MeterShows(told);
      return ShowsNoFreshFigure(shown, words) && shown;
    }, async () => JSON.stringify(await MeterShows(told)));
    Reached("held by the " + activity + ", the meter says so in place of its figures: " + held.lock + ", " + held.level + " " + held.last);
    await CheckWarningContrast(told, "held by the " + activity, ["#lock", ".last"]);
  }
  await told.evaluate(() => { window.told = null; });
  await WaitFor("the told viewer connected again", async () => (await Text(told, "#tuner-state")) === "Connected");
  await told.close();
  Check(pageErrors.length === 0, "no script errors" + (pageErrors.length ? ": " + pageErrors.join(" | ") : ""));
  await Stop(gateway);
  await Stop(quillon);
}

// The gateway's settings (read-only, full, with a token) and its comings
// and goings, and a device of the other report form.
async function GatewayCases(browser) {
  let { quillon, gateway } = await StartQuillonAndGateway();
  const pageErrors = [];
  let page = await NewPage(browser);
  page.on("pageerror", (error) => pageErrors.push(error.message));
  await page.setViewport({ width: 1280, height: 800 });
  await page.goto(GATEWAY + "/", { waitUntil: "load" });
  await WaitFor("the first reading", async () => (await Text(page, "#lock")) === "No lock");

  // A read-only gateway hides the controls and says why.
  await Stop(gateway);
  const readOnly = Start("quillon-web-read-only", process.env.QUILLON_WEB,
    ["--server", "sim=127.0.0.1:23", "--listen", "127.0.0.1:8080"], {});
  await WaitFor("the read-only gateway", async () => (await Api("/api/tuners")).control === false);
  // The page finds the gateway again by itself, and reads its settings anew.
  await WaitFor("the read-only note", async () => (await Text(page, "#access-note")).startsWith("Read-only gateway"),
    () => Text(page, "#link-state"));
  const hidden = await page.$$eval("#tune-card, #sweep-card, #iq-card", (cards) => cards.map((c) => c.hidden));
  Check(hidden.every(Boolean), "tune, sweep and capture are hidden on a read-only gateway");
  await Stop(readOnly);
  // Until the page has seen that one go, its "Live" is the old stream's,
  // and the viewer below could take the one place before it.
  await WaitFor("the page to say the read-only gateway is gone", async () => (await Text(page, "#link-state")).startsWith("Gateway gone"));

  // A gateway whose only viewer place is taken: the page says it is full,
  // not gone, and gets in once the place is free.
  const full = Start("quillon-web-full", process.env.QUILLON_WEB,
    ["--server", "sim=127.0.0.1:23", "--listen", "127.0.0.1:8080", "--max-viewers", "1"], {});
  await WaitFor("the page on the gateway with one viewer place", async () => (await Text(page, "#link-state")) === "Live",
    () => Text(page, "#link-state"));
  const outsider = await NewPage(browser);
  outsider.on("pageerror", (error) => pageErrors.push("viewer of a full gateway: " + error.message));
  await outsider.setViewport({ width: 1280, height: 800 });
  await outsider.goto(GATEWAY + "/", { waitUntil: "load" });
  const fullWords = await WaitFor("the page to say the gateway is full", async () => {
    const text = await Text(outsider, "#link-state");
    return text.startsWith("Gateway full") && text;
  }, () => Text(outsider, "#link-state"));
  Check(/^Gateway full, every viewer place taken: (trying again (in \d+ s|now)|reconnecting…)$/.test(fullWords) &&
    await Text(outsider, "#tuner-state") === "Gateway full" && (await Text(outsider, "#tuner-detail")).startsWith("too many viewers"),
    "a full gateway is said to be full, not gone: " + fullWords + " / " + await Text(outsider, "#tuner-detail"));
  await CheckWarningContrast(outsider, "a full gateway", ["#link-state", "#tuner-state"]);
  await page.close();
  // Its pause between tries has grown to as much as 8 s while it was refused.
  await WaitFor("the other viewer in once the place is free", async () => (await Text(outsider, "#link-state")) === "Live",
    () => Text(outsider, "#link-state"));
  Reached("the other viewer gets in once the place is free");
  page = outsider;
  await Stop(full);

  // A gateway with a token: the page asks for it and sends it.
  const tokenFile = path.join(OUT, "token");
  fs.writeFileSync(tokenFile, "a-token-for-the-browser-test\n");
  const withToken = Start("quillon-web-token", process.env.QUILLON_WEB,
    ["--server", "sim=127.0.0.1:23", "--control", "--token-file", tokenFile, "--listen", "127.0.0.1:8080"], {});
  await WaitFor("the gateway with a token", async () => (await Api("/api/tuners")).token_required === true);
  await WaitFor("the token field", async () => page.$eval("#token-box", (e) => !e.hidden));
  await WaitFor("the tuner", async () => (await Text(page, "#tuner-state")) === "Connected");
  Check(await page.$eval("#tune-form button[type=submit]", (b) => b.disabled) &&
    await Text(page, "#tune-card .reason") === "Enter the access token above first.",
    "without a token the controls wait for one, and say so beside them");
  await Enter(page, "#token", "not-the-token-of-this-gateway");
  await Submit(page, "#tune-form", { frequency: "490", bandwidth: "8" });
  const refused = await WaitFor("the refusal", async () => {
    const text = await Text(page, "#tune-card .message");
    return text.startsWith("Not tuned: ") ? text : false;
  });
  Check(refused === "Not tuned: this gateway takes control requests only with its token in the X-Quillon-Token header",
    "a wrong token is refused, in words: " + refused);
  await Enter(page, "#token", "a-token-for-the-browser-test");
  await Submit(page, "#tune-form", { frequency: "490", bandwidth: "8" });
  await WaitFor("the tune with the token", async () => (await Text(page, "#tune-card .message")).startsWith("Tuned to 490.000 MHz"));
  Reached("the right token tunes");

  // A device without the full report: its strength stands in for the
  // level, and the page says that this form has no lock.
  await Stop(quillon);
  quillon = await StartQuillon(STRONG + OTHERS + "iqscan.result = 0\n", "quillon-short-reports", "1");
  await WaitFor("the short report", async () => (await Api("/api/tuners/sim")).report?.form === "short", undefined, 30000);
  await WaitFor("the page to show the short report", async () => (await Text(page, "#level .figure-label")) === "Strength");
  Check(await Text(page, "#level .unit") === "%", "the strength carries its unit");
  Check(await Text(page, "#lock") === "Lock: not in this report form", "no lock in this report form, said in words");
  const shortFields = await page.$$eval("#fields dd", (dds) => dds.map((d) => d.dataset.key));
  Check(shortFields.includes("frequency_mhz") && shortFields.includes("bandwidth_khz"),
    "the short report's channel is listed: " + shortFields.join(", "));
  // A capture that fails on the tuner: the old constellation goes, and the
  // page says why.
  await Submit(page, "#iq-form", { frequency: "1775", count: "9", points: "4" });
  // The message, the MER line and the emptied constellation are drawn
  // apart: the three are waited for together.
  const captureCard = async () => ({
    message: await Text(page, "#iq-card .message"),
    mer: await Text(page, "#mer"),
    ink: await CanvasInk(page, "#constellation"),
  });
  const broken = await WaitFor("the failed capture, in words, its constellation gone", async () => {
    const card = await captureCard();
    return card.message.startsWith("The capture broke off after 0 samples: ") &&
      card.mer === "The capture broke off after 0 samples" && card.ink.every((n) => n === 0) ? card.message : false;
  }, async () => JSON.stringify(await captureCard()));
  Reached("a failed capture, in words: " + broken);

  // The gateway stops (cleanly, or killed) and starts again at once, within
  // the page's first pause, or only once the page has tried twice in vain
  // and pauses longer between its tries: the page says it is gone, and
  // finds it again by itself.
  let gatewayNow = withToken;
  const gatewayArgs = ["--server", "sim=127.0.0.1:23", "--control", "--listen", "127.0.0.1:8080"];
  const retryPause = async () => Number((/trying again in (\d+) s$/.exec(await Text(page, "#link-state")) || [])[1]);
  for (const [signal, afterTries] of [["SIGTERM", false], ["SIGINT", true], ["SIGTERM", true], ["SIGKILL", false]]) {
    const stopped = Date.now();
    gatewayNow.kill(signal);
    await gatewayNow.exited;
    await WaitFor("the page to say the gateway is gone", async () => (await Text(page, "#link-state")).startsWith("Gateway gone"));
    // (Its pauses are 0.5, 1, 2, 4 and then 8 s: 2 s and more after two tries.)
    if (afterTries) await WaitFor("the page's longer pause", async () => await retryPause() >= 2, () => Text(page, "#link-state"));
    const pauseMs = Date.now() - stopped;
    const gone = await Text(page, "#link-state");
    Check(/^Gateway gone (now|\d+ s ago): (trying again (in \d+ s|now)|reconnecting…)$/.test(gone),
      "after " + signal + ", gone in words, and when the page tries again: " + gone);
    if (signal === "SIGINT") {
      await CheckWarningContrast(page, "the gateway gone", ["#link-state", "#tuner-state", "#lock"]);
      Check((await Text(page, "#level .value")) === "—", "no figure large while the gateway is gone");
    }
    gatewayNow = Start("quillon-web-again", process.env.QUILLON_WEB, gatewayArgs, {});
    const started = Date.now();
    await WaitFor("the page back after " + signal + " and " + pauseMs + " ms", async () => (await Text(page, "#link-state")) === "Live",
      () => Text(page, "#link-state"), 15000);
    Check(Date.now() - started < 10000, "back by itself " + (Date.now() - started) + " ms after the gateway started again (" + signal +
      ", stopped for " + pauseMs + " ms)");
  }
  await Stop(gatewayNow);

  // Many tuners on a phone: their chips wrap rather than scroll sideways,
  // those without a server first.
  const dead = ["north", "south", "east", "west", "cellar"];
  const many = Start("quillon-web-many", process.env.QUILLON_WEB,
    dead.flatMap((name, i) => ["--server", name + "=127.0.0.1:" + (2301 + i)]).concat(gatewayArgs), {});
  await page.setViewport({ width: 390, height: 844 });
  await WaitFor("six chips", async () => (await page.$$("#tuner-list button")).length === 6);
  await WaitFor("the dead servers", async () => (await page.$$eval("#tuner-list .chip-state", (e) => e.map((x) => x.textContent)))
    .filter((t) => t === "server gone").length === 5);
  const chips = await page.$$eval("#tuner-list button", (buttons) => buttons.map((b) => {
    const box = b.getBoundingClientRect();
    return { name: b.dataset.name, top: Math.round(box.top), right: box.right };
  }));
  const chipRows = new Set(chips.map((c) => c.top)).size;
  Check(chipRows > 1 && chips.every((c) => c.right <= 390) && await page.evaluate(() => document.documentElement.scrollWidth <= 390),
    "six chips on a phone wrap onto " + chipRows + " rows, none off the side");
  Check(chips[chips.length - 1].name === "sim" && chips.slice(0, 5).every((c) => dead.includes(c.name)),
    "those without a server come first: " + chips.map((c) => c.name).join(", "));
  await page.screenshot({ path: path.join(OUT, "quillon-web-phone-tuners.png") });
  await Stop(many);
  Check(pageErrors.length === 0, "no script errors while the gateways came and went" + (pageErrors.length ? ": " + pageErrors.join(" | ") : ""));
}

// A folder this process may make files in.
function IsWritable(folder) {
  try {
    fs.accessSync(folder, fs.constants.W_OK);
    return true;
  } catch (e) {
    return false;
  }
}

// The groups share nothing but the browser's start: each may run apart, in
// a namespace of its own.
const CASES = { meter: MeterCases, charts: ChartCases, viewers: ViewerCases, gateways: GatewayCases };

async function Main() {
  // The profile in memory where the system has a folder for that: the
  // browser writes and syncs it thousands of times as it starts, which a
  // disk busy with other tests stalls for seconds at a time.
  const profile = fs.mkdtempSync(path.join(IsWritable("/dev/shm") ? "/dev/shm" : os.tmpdir(), "quillon-chromium-"));
  const args = [
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--hide-scrollbars", "--mute-audio",
    "--disable-breakpad", "--disable-crash-reporter", "--user-data-dir=" + profile,
  ];
  if (process.env.NO_SANDBOX === "1") args.push("--no-sandbox");
  let browser;
  try {
    browser = await puppeteer.launch({
      // Its start and each call to it wait as patiently as the test's own
      // waits: on two loaded cores the start alone took more than 30 s.
      executablePath: process.env.CHROMIUM, ignoreDefaultArgs: true, args, pipe: true,
      timeout: PATIENCE_MS, protocolTimeout: PATIENCE_MS,
    });
    const chosen = process.env.CASES ? [process.env.CASES] : Object.keys(CASES);
    for (const name of chosen) {
      if (!Object.hasOwn(CASES, name)) throw new Error("there are no cases named " + name + " (only " + Object.keys(CASES).join(", ") + ")");
      await CASES[name](browser);
    }
  } catch (error) {
    Check(false, error.message);
  } finally {
    if (browser) await browser.close();
    for (const child of children) await Stop(child);
    // (A browser that failed to start may still be writing its profile.)
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  }
  console.log(failures ? "FAILED: " + failures + " check(s)" : "PASSED");
  process.exit(failures ? 1 : 0);
}

// Nothing of the test outlives it: not on a failure, not when it is stopped.
function KillChildren() {
  for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
}
for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
  process.on(signal, () => {
    KillChildren();
    console.log("FAILED: stopped by " + signal);
    process.exit(1);
  });
}
// Just inside the limit that ctest gives each group, so that the reason is said.
const LIMIT_S = 225;
setTimeout(() => {
  KillChildren();
  console.log("FAILED: the test took more than " + LIMIT_S + " s");
  process.exit(1);
}, LIMIT_S * 1000).unref();

Main();
