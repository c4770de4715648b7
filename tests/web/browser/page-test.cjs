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

async function WaitFor(what, test, timeoutMs = PATIENCE_MS) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await test();
      if (last) return last;
    } catch (e) {
      last = e.message;
    }
    await Sleep(100);
  }
  throw new Error("timed out waiting for " + what + (last ? " (last seen: " + JSON.stringify(last) + ")" : ""));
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

async function StartQuillon(scenario, name) {
  const file = path.join(OUT, name + ".scenario");
  fs.writeFileSync(file, scenario);
  fs.rmSync(path.join(OUT, name + ".log"), { force: true });
  // Device 0 at the prompt; stdin stays open, as an operator's console.
  const quillon = Start(name, process.env.QUILLON, [], { STREAMREADER_SCENARIO: file }, "0\n");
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
  });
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

  // Tuning from the page changes the report.
  await Submit(page, "#tune-form", { frequencyMhz: "650", bandwidthMhz: "8" });
  await WaitFor("the tune's confirmation", async () => (await Text(page, "#tune-card .message")).startsWith("Tuned to 650.000 MHz"));
  await WaitForLevel(page, 45.8, 47.8, "tuned from the page to 650 MHz");
  const report = (await Api("/api/tuners/sim")).report;
  Check(Math.abs(report.fields.frequency_khz - 650000) < 5 && report.fields.modulation === "16QAM",
    "the gateway's report follows the page's tune: " + report.fields.frequency_khz + " kHz, " + report.fields.modulation);

  // A sweep draws its points as they arrive.
  await page.evaluate(() => {
    window.sweepCounts = [];
    const card = document.getElementById("sweep-card");
    new MutationObserver(() => window.sweepCounts.push([Number(card.dataset.points), card.dataset.done]))
      .observe(card, { attributes: true, attributeFilter: ["data-points"] });
  });
  await Submit(page, "#sweep-form", { startMhz: "470", endMhz: "700", stepKhz: "100", bandwidthMhz: "8" });
  await WaitFor("the sweep to end", async () => (await Text(page, "#sweep-card .message")) === "Sweep done: 2301 points");
  const counts = await page.evaluate(() => window.sweepCounts);
  Check(counts.some(([n, done]) => n > 0 && n < 2301 && done === "false"),
    "points were drawn before the sweep ended (counts drawn: " + counts.map((c) => c[0]).slice(0, 12).join(", ") + " …)");
  Check((await CanvasInk(page, "#sweep-chart canvas")).reduce((a, b) => a + b) > 500, "the sweep's trace is on its chart");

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

  // A capture draws its constellation: QPSK, four clusters.
  await Submit(page, "#tune-form", { frequencyMhz: "177.5", bandwidthMhz: "7" });
  await WaitFor("the QPSK multiplex", async () => (await Api("/api/tuners/sim")).report.fields.modulation === "QPSK");
  await page.click("#iq-range-read");
  await WaitFor("the IQ range", async () => (await Text(page, "#iq-range")).includes("449 and 10000"));
  await Submit(page, "#iq-form", { frequency: "1775", count: "99", points: "4" });
  const mer = await WaitFor("the MER estimate", async () => {
    const text = await Text(page, "#mer");
    return /^MER estimate [0-9.]+ dB \(99 samples\)$/.test(text) ? text : false;
  });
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
  await page.reload({ waitUntil: "load" });
  await WaitFor("the read-only note", async () => (await Text(page, "#access-note")).startsWith("Read-only gateway"));
  const hidden = await page.$$eval("#tune-card, #sweep-card, #iq-card", (cards) => cards.map((c) => c.hidden));
  Check(hidden.every(Boolean), "tune, sweep and capture are hidden on a read-only gateway");
  await Stop(readOnly);
  await WaitFor("the page to say the gateway is gone", async () => (await Text(page, "#link-state")).startsWith("Gateway gone"));
  Check(true, "gateway gone, in words: " + await Text(page, "#link-state"));
}

async function Main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "quillon-chromium-"));
  const args = [
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--hide-scrollbars", "--mute-audio",
    "--user-data-dir=" + profile,
  ];
  if (process.env.NO_SANDBOX === "1") args.push("--no-sandbox");
  let browser;
  try {
    browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM, ignoreDefaultArgs: true, args, pipe: true });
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

Main();
