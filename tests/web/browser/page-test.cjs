// The meter page in a real browser: headless chromium, driven through
// puppeteer-core, loads the page from the real quillon-web, which holds the
// real quillon on the simulated tuner. Runs inside a private network
// namespace (see ./run), so port 23 and the gateway's port are ours alone.
//
// Settings, from the environment: QUILLON, QUILLON_WEB (the programs),
// CHROMIUM (the browser), OUT (a folder for screenshots, downloads and logs),
// NO_SANDBOX=1 (only when the test runs as root).
"use strict";

const { spawn } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const puppeteer = require("puppeteer-core");

const OUT = process.env.OUT;
const GATEWAY = "http://127.0.0.1:8080";
const PATIENCE_MS = 20000;

// The same channel, strong and then weak: what the page must follow. A
// QPSK multiplex with a clean signal for the constellation, and the
// strongest one for the sweep's peak.
const STRONG = "multiplex = 490000 DVB-T2 8 256QAM 2/3 19/128 -52 30.0\n";
const WEAK = "multiplex = 490000 DVB-T2 8 256QAM 2/3 19/128 -70 18.0\n";
const OTHERS =
  "multiplex = 586000 DVB-T2 8 256QAM 3/4 1/128 -44 36.0\n" +
  "multiplex = 650000 DVB-T 8 16QAM 1/2 1/8 -62 22.0\n" +
  "multiplex = 177500 DVB-T 7 QPSK 1/2 1/4 -56 25.0\n";

const children = [];
let failures = 0;

function Check(condition, what) {
  console.log((condition ? "ok       " : "FAILED   ") + what);
  if (!condition) failures++;
  return condition;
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
  await WaitFor("quillon's device prompt", () => quillon.output().includes("Device number: "));
  return quillon;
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

async function Text(page, selector) {
  return page.$eval(selector, (e) => e.textContent.trim());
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
  Check(true, what + ": the page shows " + level + " dBµV");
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

async function Submit(page, formSelector, values) {
  for (const [name, value] of Object.entries(values)) {
    const input = formSelector + " [name=" + name + "]";
    if (await page.$eval(input, (e) => e.tagName) === "SELECT") await page.select(input, String(value));
    else {
      await page.$eval(input, (e) => { e.value = ""; });
      await page.type(input, String(value));
    }
  }
  await page.click(formSelector + " button[type=submit]");
}

async function Screenshots(page, label) {
  for (const [width, height, name] of [[390, 844, "phone"], [1280, 800, "desktop"]]) {
    await page.setViewport({ width, height, deviceScaleFactor: 1 });
    await page.evaluate(() => window.scrollTo(0, 0));
    await Sleep(700);  // the charts follow the new width
    const file = path.join(OUT, "quillon-web-" + name + label + ".png");
    await page.screenshot({ path: file });
    console.log("screenshot " + file);
  }
}

// ---- The test ----------------------------------------------------------

async function Run(browser) {
  let quillon = await StartQuillon(STRONG + OTHERS, "quillon");
  const gateway = Start("quillon-web", process.env.QUILLON_WEB,
    ["--server", "sim=127.0.0.1:23", "--control", "--listen", "127.0.0.1:8080"], {});
  await WaitFor("the gateway to connect", async () => (await Api("/api/tuners/sim")).state === "connected");

  const page = await browser.newPage();
  const outside = [];
  const pageErrors = [];
  page.on("request", (request) => {
    if (!request.url().startsWith(GATEWAY + "/") && !request.url().startsWith("blob:")) outside.push(request.url());
  });
  page.on("pageerror", (error) => pageErrors.push(error.message));
  page.on("console", (message) => { if (message.type() === "error") pageErrors.push(message.text()); });
  await page.setViewport({ width: 1280, height: 800 });
  await page.goto(GATEWAY + "/", { waitUntil: "load" });

  // Before any tune the simulated tuner locks nothing.
  await WaitFor("the first reading", async () => (await Text(page, "#lock")) === "No lock");
  Check(await Text(page, "#link-state") === "Live", "the event stream is live, said in words");
  Check(await Text(page, "#tuner-state") === "Connected", "the tuner's state reads \"Connected\"");
  Check(await Text(page, "#level .figure-label") === "Level" && await Text(page, "#level .unit") === "dBµV",
    "the level carries its label and unit from the field table");

  // The signal changes (a tune from outside the page): the page follows.
  await Api("/api/tuners/sim/tune", { frequencyKhz: 490000, bandwidthMhz: 8 });
  await WaitFor("the lock", async () => (await Text(page, "#lock")) === "Locked");
  await WaitForLevel(page, 55.8, 57.8, "tuned to the strong multiplex");
  const fields = await page.$$eval("#fields dd", (dds) => Object.fromEntries(dds.map((d) => [d.dataset.key, d.textContent])));
  Check(/^490000 kHz$/.test(fields.frequency_khz || ""), "the report's frequency with its unit: " + fields.frequency_khz);
  Check(fields.modulation === "256QAM", "the report's modulation: " + fields.modulation);
  Check(/ dB$/.test(fields.snr_db || ""), "the SNR carries its unit: " + fields.snr_db);
  const fieldTable = await Api("/api/fields");
  const labels = await page.$$eval("#fields dt", (dts) => dts.map((d) => d.textContent));
  Check(labels.every((label) => fieldTable.some((f) => f.label === label)),
    "every label on the page comes from /api/fields");

  // The server goes away: the page says so in words; another signal on
  // the same channel when it is back.
  await Stop(quillon);
  await WaitFor("the page to say the server is gone",
    async () => (await Text(page, "#tuner-state")).startsWith("Server gone"));
  Check(await page.$eval(".meter", (e) => e.classList.contains("stale")), "the figures are marked as old while it is gone");
  Check(true, "server gone, in words: " + await Text(page, "#tuner-state"));
  quillon = await StartQuillon(WEAK + OTHERS, "quillon-again");
  await WaitFor("the gateway to reconnect", async () => (await Api("/api/tuners/sim")).state === "connected");
  await Api("/api/tuners/sim/tune", { frequencyKhz: 490000, bandwidthMhz: 8 });
  const weak = await WaitForLevel(page, 37.8, 39.8, "the same channel, weaker");
  const extremes = { peak: Number(await Text(page, "#level .peak-value")), min: Number(await Text(page, "#level .min-value")) };
  Check(extremes.peak >= 55.8 && extremes.min <= weak, "peak hold and minimum span both signals: " + JSON.stringify(extremes));
  await page.click("#reset");
  Check(Number(await Text(page, "#level .peak-value")) < 40, "reset brings the peak down to the present level");

  // The tone follows the level; tuning from the page changes the report.
  await page.click("#tone");
  const lowPitch = await WaitFor("the tone", () => page.$eval("#tone", (b) => b.dataset.audio === "running" && Number(b.dataset.pitchHz)));
  await Submit(page, "#tune-form", { frequencyMhz: "650", bandwidthMhz: "8" });
  await WaitFor("the tune's confirmation", async () => (await Text(page, "#tune-card .message")).startsWith("Tuned to 650.000 MHz"));
  await WaitForLevel(page, 45.8, 47.8, "tuned from the page to 650 MHz");
  const highPitch = await WaitFor("a higher tone", async () => {
    const pitch = await page.$eval("#tone", (b) => Number(b.dataset.pitchHz));
    return pitch > lowPitch ? pitch : false;
  });
  Check(true, "the tone rises with the level: " + lowPitch + " Hz at 38.8 dBµV, " + highPitch + " Hz at 46.8 dBµV");
  await page.click("#tone");
  Check(await page.$eval("#tone", (b) => b.getAttribute("aria-pressed") === "false" && b.textContent === "Tone off"), "the tone goes off again");
  const report = (await Api("/api/tuners/sim")).report;
  Check(Math.abs(report.fields.frequency_khz - 650000) < 5 && report.fields.modulation === "16QAM",
    "the gateway's report follows the page's tune: " + report.fields.frequency_khz + " kHz, " + report.fields.modulation);

  // A sweep draws its points as they arrive, from the event stream: on a
  // second viewer too, which never sees the sweep's own answer.
  const viewer = await browser.newPage();
  viewer.on("pageerror", (error) => pageErrors.push("second viewer: " + error.message));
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
  await Submit(page, "#sweep-form", { startMhz: "470", endMhz: "700", stepKhz: "100", bandwidthMhz: "8" });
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
  // the page says so and its controls wait.
  // (It lasts well under a second: what the page said is recorded as it says it.)
  await page.evaluate(() => {
    window.stateSeen = [];
    const state = document.getElementById("tuner-state");
    const tune = document.querySelector("#tune-form button[type=submit]");
    new MutationObserver(() => window.stateSeen.push([state.textContent, tune.disabled, tune.title]))
      .observe(state, { childList: true, characterData: true, subtree: true });
  });
  const sweepDone = await Api("/api/tuners/sim/sweep", { startKhz: 45000, endKhz: 999000, stepKhz: 50, bandwidthMhz: 8 });
  const busy = await WaitFor("the page to say the tuner was busy",
    () => page.evaluate(() => window.stateSeen.find(([text]) => text === "Busy with a sweep")),
    () => page.evaluate(() => JSON.stringify(window.stateSeen)));
  Check(busy[1] && busy[2].startsWith("Busy with a sweep"), "busy with a sweep, in words, and tuning waits for its end: " + busy[2]);
  await WaitFor("the long sweep on the page", async () => (await Text(page, "#sweep-card .message")).startsWith("Sweep done: "),
    () => Text(page, "#sweep-card .message"));
  Check(sweepDone.points === 19081, "a sweep of the whole band from another client: " + sweepDone.points + " points, " +
    await Text(page, "#sweep-card .message"));
  await WaitFor("the tuner to be free again", async () => (await Text(page, "#tuner-state")) === "Connected");

  // A capture draws its constellation: QPSK, four clusters.
  await Submit(page, "#tune-form", { frequencyMhz: "177.5", bandwidthMhz: "7" });
  await WaitFor("the QPSK multiplex", async () => (await Api("/api/tuners/sim")).report.fields.modulation === "QPSK");
  await page.click("#iq-range-read");
  await WaitFor("the IQ range", async () => (await Text(page, "#iq-range")).includes("449 and 10000"));
  await Submit(page, "#iq-form", { frequency: "1775", count: "99", points: "4" });
  const mer = await WaitFor("the MER estimate", async () => {
    const text = await Text(page, "#mer");
    return /^MER estimate [0-9.]+ dB \(99 samples\)$/.test(text) ? text : false;
  }, async () => (await Text(page, "#mer")) + " / " + (await Text(page, "#iq-card .message")));
  const merDb = Number(/([0-9.]+) dB/.exec(mer)[1]);
  Check(merDb > 15 && merDb < 35, "the page shows the gateway's MER estimate: " + mer);
  const ink = await CanvasInk(page, "#constellation");
  Check(ink.every((n) => n > 50), "the constellation has a cluster in each quadrant: " + ink.join(", "));

  Check(outside.length === 0, "the page asked nothing of any other address" + (outside.length ? ": " + outside.join(" ") : ""));
  Check(pageErrors.length === 0, "no script errors" + (pageErrors.length ? ": " + pageErrors.join(" | ") : ""));

  // For the README: a strong signal for a while, and the sweep and capture
  // above.
  await Submit(page, "#tune-form", { frequencyMhz: "586", bandwidthMhz: "8" });
  await WaitForLevel(page, 63.8, 65.8, "tuned from the page to the strongest multiplex");
  await Sleep(8000);
  await Screenshots(page, "");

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

  // A gateway with a token: the page asks for it and sends it.
  const tokenFile = path.join(OUT, "token");
  fs.writeFileSync(tokenFile, "a-token-for-the-browser-test\n");
  const withToken = Start("quillon-web-token", process.env.QUILLON_WEB,
    ["--server", "sim=127.0.0.1:23", "--control", "--token-file", tokenFile, "--listen", "127.0.0.1:8080"], {});
  await WaitFor("the gateway with a token", async () => (await Api("/api/tuners")).tokenRequired === true);
  await WaitFor("the token field", async () => page.$eval("#token-box", (e) => !e.hidden));
  await WaitFor("the tuner", async () => (await Text(page, "#tuner-state")) === "Connected");
  Check(await page.$eval("#tune-form button[type=submit]", (b) => b.disabled) &&
    await Text(page, "#tune-card .reason") === "Enter the access token above first.",
    "without a token the controls wait for one, and say so beside them");
  await page.type("#token", "not-the-token-of-this-gateway");
  await Submit(page, "#tune-form", { frequencyMhz: "490", bandwidthMhz: "8" });
  const refused = await WaitFor("the refusal", async () => {
    const text = await Text(page, "#tune-card .message");
    return text.startsWith("Not tuned: ") ? text : false;
  });
  Check(true, "a wrong token is refused, in words: " + refused);
  await page.$eval("#token", (e) => { e.value = ""; });
  await page.type("#token", "a-token-for-the-browser-test");
  await Submit(page, "#tune-form", { frequencyMhz: "490", bandwidthMhz: "8" });
  await WaitFor("the tune with the token", async () => (await Text(page, "#tune-card .message")).startsWith("Tuned to 490.000 MHz"));
  Check(true, "the right token tunes");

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
  const broken = await WaitFor("the failed capture", async () => {
    const text = await Text(page, "#iq-card .message");
    return text.startsWith("The capture broke off after 0 samples: ") ? text : false;
  }, () => Text(page, "#iq-card .message"));
  Check(await Text(page, "#mer") === "The capture broke off after 0 samples" &&
    (await CanvasInk(page, "#constellation")).every((n) => n === 0), "a failed capture, in words: " + broken);
  await Stop(withToken);
  await WaitFor("the page to say the gateway is gone", async () => (await Text(page, "#link-state")).startsWith("Gateway gone"));
  Check(true, "gateway gone, in words: " + await Text(page, "#link-state"));
}

async function Main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "quillon-chromium-"));
  const args = [
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--hide-scrollbars", "--mute-audio",
    "--disable-breakpad", "--disable-crash-reporter", "--user-data-dir=" + profile,
  ];
  if (process.env.NO_SANDBOX === "1") args.push("--no-sandbox");
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath: process.env.CHROMIUM, ignoreDefaultArgs: true, args, pipe: true, protocolTimeout: 30000,
    });
    await Run(browser);
  } catch (error) {
    Check(false, error.message);
  } finally {
    if (browser) await browser.close();
    for (const child of children) await Stop(child);
    fs.rmSync(profile, { recursive: true, force: true });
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
setTimeout(() => {
  KillChildren();
  console.log("FAILED: the test took more than three minutes");
  process.exit(1);
}, 180000).unref();

Main();
