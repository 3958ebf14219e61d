// The index page in a real browser: headless Chromium against the exporter
// built from this tree and a private libvirt daemon (test driver) per test.
//
//   node --test page_browser_test.mjs      with QUORLE_EXPORTER=<binary>
//   QUORLE_PAGE_SCREENSHOTS=<dir>          where the screenshots go (default:
//                                          tmpdir): index-page.png and
//                                          index-page-390.png (the demo
//                                          topology, live, 1280 and 390 px
//                                          wide), index-page-daemon-lost*.png
//                                          (its daemon stopped)
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { sourceDir } from "./page.mjs";
import { Browser, Daemon, Exporter, manyInterfaces, waitFor } from "./support.mjs";

const exporterBinary = process.env.QUORLE_EXPORTER;
const screenshotDir = process.env.QUORLE_PAGE_SCREENSHOTS || tmpdir();
// The page's poll interval, set short through its address (the refresh
// control keeps to 2 s and more).
const POLL_MS = 500;
// Each test gives up well before ctest would kill the process, so that the
// cleanup below still stops the daemons, the exporters and the browser.
const LIMIT = { timeout: 120000 };
const WIDE = 1280, PHONE = 390;

// Everything the test reads off the page, in one evaluation.
const READ_PAGE = `(() => {
  const v = (td) => (td.dataset.v === undefined ? null : Number(td.dataset.v));
  const cells = (tr) => ({
    rxBits: v(tr.querySelector("td.rx-bits")), txBits: v(tr.querySelector("td.tx-bits")),
    errs: v(tr.querySelector("td.errs")), drops: v(tr.querySelector("td.drops")), rxText: tr.querySelector("td.rx-bits").textContent,
    marked: tr.classList.contains("marked"),
    points: tr.querySelector("svg.spark path.rx").getAttribute("d").split(/[ML]/).length - 1,
  });
  const vms = [...document.querySelectorAll("#ifaces tbody tr.vm-row")].map((tr) => ({
    vm: tr.dataset.vm, name: tr.querySelector(".name .label").textContent, title: tr.querySelector(".name .label").title,
    open: tr.querySelector("button.toggle").getAttribute("aria-expanded") === "true",
    count: tr.querySelector("td.mac").textContent, ...cells(tr),
  }));
  const rows = [...document.querySelectorAll("#ifaces tbody tr.if-row")].map((tr) => ({
    vm: tr.dataset.vm, device: tr.querySelector(".name .label").textContent,
    mac: tr.querySelector("td.mac").textContent, ...cells(tr),
  }));
  const shown = document.getElementById("shown");
  return {
    state: document.getElementById("status").dataset.state, title: document.getElementById("state-title").textContent,
    detail: document.getElementById("state-detail").textContent, age: document.getElementById("age").textContent,
    stale: document.getElementById("ifaces").classList.contains("stale"), staleText: document.getElementById("stale").textContent,
    vms, rows, emptyText: document.querySelector("#ifaces td.empty")?.textContent ?? null,
    vmCount: document.getElementById("t-vms").textContent, rxTotal: document.getElementById("t-rx").textContent,
    metricsHref: document.getElementById("metrics-link").getAttribute("href"),
    shown: shown.textContent, hiddenVMs: Number(shown.dataset.hiddenVms), hiddenIfaces: Number(shown.dataset.hiddenIfaces),
    polls: window.fetches.length,
  };
})()`;

// What lies outside the viewport: the page's overflow to the right, and
// per table row the name, error and drop cells not wholly on screen.
const OFF_SCREEN = `(() => {
  const width = document.documentElement.clientWidth;
  const out = (el) => { const r = el.getBoundingClientRect(); return r.width === 0 || r.left < 0 || r.right > width; };
  const cut = [];
  for (const tr of document.querySelectorAll("#ifaces tbody tr.vm-row, #ifaces tbody tr.if-row")) {
    for (const sel of [".name", "td.errs", "td.drops"]) if (out(tr.querySelector(sel))) cut.push(tr.dataset.vm + " " + sel);
  }
  return { overflow: document.documentElement.scrollWidth - width, cut };
})()`;

// The running domains of a topology file and the MACs of their interfaces.
function runningInterfaces(xml) {
  const out = [];
  for (const [domain] of xml.matchAll(/<domain\b[\s\S]*?<\/domain>/g)) {
    if (/<test:runstate>5</.test(domain)) continue;
    const vm = /<name>([^<]*)<\/name>/.exec(domain)[1];
    for (const [, mac] of domain.matchAll(/<mac address='([^']+)'/g)) out.push({ vm, mac });
  }
  return out;
}

// Receive bytes per interface from one scrape of the metrics path, read
// with a line pattern of the test's own, and the moment it arrived.
async function receiveBytes(url) {
  const res = await fetch(url);
  const t = performance.now();
  const text = await res.text();
  const out = new Map();
  for (const [, dev, mac, vm, v] of text.matchAll(/^quorle_bridge_traffic_receive_bytes_total\{DEVICE="([^"]*)",HOST="[^"]*",MAC="([^"]*)",VM="([^"]*)"\} (\S+)$/gm)) {
    out.set(mac, { vm, device: dev, value: Number(v) });
  }
  return { t, out };
}

let browser, page;
const started = [];  // daemons and exporters, cleaned up after the tests
async function daemon() {
  const d = await Daemon.start();
  started.push(d);
  return d;
}
async function exporter(d, options) {
  const e = await Exporter.start(exporterBinary, { socket: d.socket, ...options });
  started.push(e);
  return e;
}

// Types `value` into the interval control; what the control then shows.
const setPollInterval = (value) =>
  page.eval(`(() => { const i = document.getElementById("interval"); i.value = ${JSON.stringify(value)}; i.dispatchEvent(new Event("change")); return i.value; })()`);
const fetchCount = () => page.eval("window.fetches.length");
const click = (selector) => page.eval(`document.querySelector(${JSON.stringify(selector)}).click()`);
const setFilter = (text) =>
  page.eval(`(() => { const f = document.getElementById("filter"); f.value = ${JSON.stringify(text)}; f.dispatchEvent(new Event("input")); })()`);

// Loads the page from `e`, polling every `pollMs`, and waits until
// `done(state)` holds.
async function open(e, what, done, { path = "/", pollMs = POLL_MS, timeoutMs } = {}) {
  await page.goto(`${e.url}${path}?interval=${pollMs / 1000}`);
  return waitUntil(what, done, timeoutMs);
}
async function waitUntil(what, done, timeoutMs = 30000) {
  let last;
  try {
    return await waitFor(what, async () => { last = await page.eval(READ_PAGE); return done(last) && last; }, { timeoutMs, everyMs: 100 });
  } catch (err) {
    err.message += `\nlast page state: ${JSON.stringify(last).slice(0, 4000)}`;
    throw err;
  }
}
// The state once the page has finished `n` more polls than `s` shows.
const polled = (s, what, done = () => true, n = 1) => waitUntil(what, (p) => p.polls >= s.polls + n + 1 && done(p));
const rated = (s) => s.state === "ok" && s.rows.length > 0 && [...s.rows, ...s.vms].every((r) => r.rxBits !== null);

async function screenshot(name) {
  const path = join(screenshotDir, name);
  await page.screenshot(path);
  console.log(`screenshot: ${path}`);
}
// Lays the page out `width` px wide (390: as a phone would), runs `check`
// on it, then lays it out at the window's width again.
async function atWidth(width, check) {
  await page.setViewport(width, width === PHONE ? 844 : 800, width === PHONE);
  try {
    return await check();
  } finally {
    await page.send("Emulation.clearDeviceMetricsOverride");
  }
}

before(async () => {
  assert.ok(exporterBinary, "QUORLE_EXPORTER names the exporter binary");
  browser = await Browser.launch({ width: WIDE });
  page = await browser.newPage();
});

after(async () => {
  if (browser) await browser.close();
  for (const x of started.reverse()) await x.cleanup();
});

test("the demo topology: VMs with their totals over their interfaces, rates, sort, filter, collapse, failure", LIMIT, async () => {
  const topology = readFileSync(join(sourceDir, "scripts", "demo-topology.xml"), "utf8");
  const d = await daemon();
  const e = await exporter(d, { driver: d.topology("demo.xml", topology) });
  const s = await open(e, "rates of every interface, errors or drops on one", (p) => rated(p) && p.rows.some((r) => r.marked));

  // The page's rows against the topology (VM, MAC) and the exporter (DEVICE).
  const { out: scraped } = await receiveBytes(e.url + "/metrics");
  const want = runningInterfaces(topology).map(({ vm, mac }) => ({ vm, device: scraped.get(mac)?.device, mac }));
  assert.equal(want.length, 5);
  const key = (r) => `${r.vm} ${r.device} ${r.mac}`;
  assert.deepEqual(s.rows.map(key).sort(), want.map(key).sort());
  assert.ok(!s.rows.some((r) => r.vm === "staging01"), "the shut-off VM is not listed");
  assert.equal(s.vmCount, "3");
  assert.match(s.rxTotal, /^\d+(\.\d+)? [kMG]?b\/s$/);
  // One row per VM, open, its interfaces beneath it, its rates their sums.
  assert.deepEqual(s.vms.map((g) => [g.vm, g.count, g.open]).sort(),
    [["cache01", "2 interfaces", true], ["db01", "1 interface", true], ["web01", "2 interfaces", true]]);
  for (const g of s.vms) {
    const mine = s.rows.filter((r) => r.vm === g.vm);
    for (const k of ["rxBits", "txBits", "errs"]) {
      const sum = mine.reduce((a, r) => a + r[k], 0);
      assert.ok(Math.abs(g[k] - sum) <= 1e-9 * sum, `${g.vm} ${k}: ${g[k]}, its interfaces add up to ${sum}`);
    }
  }
  // The test driver's error and drop counters grow too: a row with either
  // is marked, and so is its VM's.
  for (const r of [...s.rows, ...s.vms]) assert.equal(r.marked, r.errs > 0 || r.drops > 0, `${r.vm} ${r.device ?? ""}`);

  // A hidden tab does not poll (checked over three intervals); shown again,
  // it polls within the interval.
  await page.eval(`(() => { Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
                           document.dispatchEvent(new Event("visibilitychange")); })()`);
  const hiddenAt = await fetchCount();
  await sleep(3 * POLL_MS);
  assert.equal(await fetchCount(), hiddenAt, "no poll while hidden");
  await page.eval(`(() => { delete document.hidden; document.dispatchEvent(new Event("visibilitychange")); })()`);
  await waitFor("a poll once shown", async () => (await fetchCount()) > hiddenAt, { timeoutMs: POLL_MS + 1000 });

  // Some history, then the screenshots, sorted by total traffic as it
  // opens: VMs by their totals, interfaces by theirs within each VM.
  const shot = await waitUntil("eight points of history, errors or drops on one",
    (p) => rated(p) && p.rows.every((r) => r.points >= 8) && p.rows.some((r) => r.marked));
  const total = (r) => r.rxBits + r.txBits;
  for (let i = 1; i < shot.vms.length; i++) assert.ok(total(shot.vms[i - 1]) >= total(shot.vms[i]), "largest VM total first");
  for (const g of shot.vms) {
    const mine = shot.rows.filter((r) => r.vm === g.vm);
    for (let i = 1; i < mine.length; i++) assert.ok(total(mine[i - 1]) >= total(mine[i]), `largest interface first in ${g.vm}`);
  }
  await screenshot("index-page.png");
  await atWidth(PHONE, async () => {
    await polled(shot, "a poll laid out at 390 px");
    assert.deepEqual(await page.eval(OFF_SCREEN), { overflow: 0, cut: [] });
    await screenshot("index-page-390.png");
  });

  // Re-sorted by a header, filtered by VM name, device or MAC.
  await click('th[data-key="name"] button');
  const byName = await page.eval(READ_PAGE);
  assert.deepEqual(byName.vms.map((g) => g.vm), ["cache01", "db01", "web01"]);
  assert.deepEqual(byName.rows.map((r) => `${r.vm} ${r.device}`),
    ["cache01 testnet0", "cache01 testnet1", "db01 testnet0", "web01 testnet0", "web01 testnet1"]);
  // A VM's row counts the interfaces shown of all it has: its rates add
  // up all of them.
  const filterCases = [
    { text: "WEB", vms: ["web01"], counts: ["2 interfaces"], rows: ["web01 testnet0", "web01 testnet1"], shown: "2 interfaces of 5 match “web”." },
    { text: "52:54:00:00:03:02", vms: ["cache01"], counts: ["1 of 2 interfaces"], rows: ["cache01 testnet1"], shown: "1 interface of 5 match “52:54:00:00:03:02”." },
    { text: "nothing-like-this", vms: [], counts: [], rows: [], shown: "0 interfaces of 5 match “nothing-like-this”." },
  ];
  for (const c of filterCases) {
    await setFilter(c.text);
    const f = await page.eval(READ_PAGE);
    assert.deepEqual({ vms: f.vms.map((g) => g.vm), counts: f.vms.map((g) => g.count), rows: f.rows.map((r) => `${r.vm} ${r.device}`), shown: f.shown },
      { vms: c.vms, counts: c.counts, rows: c.rows, shown: c.shown }, c.text);
  }
  await setFilter("");

  // Input while a poll is still being processed (between two of its slices)
  // redraws the last poll's table, and an order chosen then holds once the
  // poll is shown. A one-time wrapper of the page's sort step gives that
  // input (a filter, then a click that turns the order by name around) and
  // reads the table the poll leaves, before the next one.
  const pause = await page.eval(`new Promise((resolve) => {
    const table = () => ({ vms: [...document.querySelectorAll("#ifaces tbody tr.vm-row")].map((tr) => tr.dataset.vm),
      rows: [...document.querySelectorAll("#ifaces tbody tr.if-row")].map((tr) => tr.dataset.vm + " " + tr.querySelector(".label").textContent),
      empty: document.querySelector("#ifaces td.empty")?.textContent ?? null,
      sort: document.querySelector('th[data-key="name"]').getAttribute("aria-sort") });
    const sortSteps = core.sortSteps;
    core.sortSteps = function* (...args) {
      core.sortSteps = sortSteps;
      const f = document.getElementById("filter");
      f.value = "01";
      f.dispatchEvent(new Event("input"));
      const filtered = table();
      f.value = "";
      f.dispatchEvent(new Event("input"));
      document.querySelector('th[data-key="name"] button').click();
      const sorted = yield* sortSteps(...args);
      setTimeout(() => resolve({ filtered, after: table() }));
      return sorted;
    };
  })`);
  assert.deepEqual([pause.filtered.vms, pause.filtered.empty], [["cache01", "db01", "web01"], null], "the filter, while a poll is processed");
  assert.deepEqual(pause.after, {
    vms: ["web01", "db01", "cache01"], empty: null, sort: "descending",
    rows: ["web01 testnet1", "web01 testnet0", "db01 testnet0", "cache01 testnet1", "cache01 testnet0"],
  }, "the order chosen while a poll is processed");

  // A VM's interfaces fold under its row, and stay folded across polls;
  // "Collapse all" folds every VM, "Expand all" opens them again.
  await click('tr.vm-row[data-vm="web01"] button.toggle');
  const folded = await page.eval(READ_PAGE);
  assert.equal(folded.vms.find((g) => g.vm === "web01").open, false);
  assert.deepEqual(folded.rows.filter((r) => r.vm === "web01"), []);
  assert.equal(folded.rows.length, 3);
  const later = await polled(folded, "a poll with web01 folded");
  assert.deepEqual([later.vms.find((g) => g.vm === "web01").open, later.rows.length], [false, 3]);
  await click('tr.vm-row[data-vm="web01"] button.toggle');
  assert.equal((await page.eval(READ_PAGE)).rows.length, 5);
  await click("#fold");
  const none = await page.eval(READ_PAGE);
  assert.deepEqual([none.rows.length, none.vms.every((g) => !g.open), await page.eval(`document.getElementById("fold").textContent`)],
    [0, true, "Expand all"]);
  await click("#fold");
  assert.equal((await page.eval(READ_PAGE)).rows.length, 5);

  // The receive rate of web01's first interface against one the test takes
  // from two scrapes a few polls apart. Both divide a counter difference by
  // the time between two client-side readings, each taken when an answer
  // arrives, a scrape's latency after the daemon read the counter. The
  // page's interval is short, so its rate is the median of three polls':
  // 10% leaves room for 25 ms of delay at either end of one of them.
  const mac = "52:54:00:00:01:01";
  const a = await receiveBytes(e.url + "/metrics");
  let p = await page.eval(READ_PAGE);
  const pageRates = [];
  for (let i = 0; i < 3; i++) {
    p = await polled(p, "a poll for the rate");
    pageRates.push(p.rows.find((r) => r.mac === mac).rxBits);
  }
  const b = await receiveBytes(e.url + "/metrics");
  const testRate = ((b.out.get(mac).value - a.out.get(mac).value) * 8) / ((b.t - a.t) / 1000);
  assert.ok(testRate > 0, `test's rate ${testRate}`);
  const pageRate = pageRates.sort((x, y) => x - y)[1];
  console.log(`receive rate of web01 ${mac}: page ${pageRate.toFixed(0)} b/s (polls: ${pageRates.map((r) => r.toFixed(0))}), test ${testRate.toFixed(0)} b/s`);
  assert.ok(Math.abs(pageRate - testRate) <= 0.1 * testRate, `page ${pageRate} b/s, test ${testRate} b/s`);

  // One poll at a time, each at least the interval after the last one's
  // answer (the page's own fetches, timed by a wrapper; 5 ms allow for the
  // browser's coarsened clock).
  const fetches = await page.eval("window.fetches");
  assert.ok(fetches.length >= 8);
  for (let i = 1; i < fetches.length; i++) {
    const gap = fetches[i].start - fetches[i - 1].end;
    assert.ok(gap >= POLL_MS - 5, `poll ${i} started ${gap.toFixed(0)} ms after the last one ended`);
  }

  // The daemon gone: the last values stay, greyed, with their age (seen to
  // grow); the banner says why. The daemon takes seconds to stop and answers
  // polls meanwhile, so the values to keep are read while it stops: the page
  // as it was while the first failed poll ran (its fetch had started, so the
  // poll before it was shown whole). Snapshots keyed by the polls started.
  const good = new Map();
  const before = await page.eval(READ_PAGE);
  assert.equal(before.state, "ok");
  good.set(before.polls, before);
  const stopping = d.stop();
  const down = await waitFor("the first failed poll", async () => {
    const q = await page.eval(READ_PAGE);
    if (q.state === "ok") good.set(q.polls, q);
    return q.state === "daemon-down" && q;
  }, { timeoutMs: 30000, everyMs: 0 });
  await stopping;
  const values = (q) => q.rows.map((r) => [key(r), r.rxBits]);
  const lastGood = good.get(down.polls);
  // Read too late only on a machine too busy for a read per poll: then the
  // rows are at least those last seen.
  console.log(`daemon lost at poll ${down.polls}: compared with ${lastGood ? "the page before it" : "the rows last seen (read too late)"}`);
  if (lastGood) assert.deepEqual(values(down), values(lastGood), "the last values are kept");
  else assert.deepEqual(down.rows.map(key), [...good.values()].at(-1).rows.map(key), "the last rows are kept");
  const lost = await waitUntil("the daemon-unreachable state, a second old", (q) => q.state === "daemon-down" && /· last good poll [1-9]\d* s ago/.test(q.age));
  assert.equal(lost.title, "libvirt daemon unreachable");
  assert.match(lost.detail, /quorle_libvirt_up is 0/);
  assert.deepEqual(values(lost), values(down), "the values stay while polls fail");
  assert.ok(lost.stale);
  assert.match(lost.staleText, /^Greyed: the values of the last good poll, [1-9]\d* s ago \(.+\), kept until the daemon answers again\.$/);
  const grey = await page.eval(`[...document.querySelectorAll("#ifaces tbody td.rx-bits, #t-rx")].map((el) => getComputedStyle(el).color)`);
  assert.deepEqual([...new Set(grey)], ["rgb(138, 138, 138)"]);
  await screenshot("index-page-daemon-lost.png");
  await atWidth(PHONE, async () => {
    await polled(lost, "a poll laid out at 390 px");
    assert.deepEqual(await page.eval(OFF_SCREEN), { overflow: 0, cut: [] });
    await screenshot("index-page-daemon-lost-390.png");
  });

  // The exporter gone: unreachable; back on the same port (with a daemon)
  // but with an allow-list without this client: refused. The values stay
  // throughout.
  await e.stop();
  const gone = await waitUntil("the unreachable state", (q) => q.state === "unreachable");
  assert.equal(gone.title, "Exporter unreachable");
  assert.deepEqual([gone.rows.length, gone.stale], [5, true]);
  await exporter(await daemon(), { driver: "test:///default", port: e.port, args: ["-allow.host=192.0.2.1"] });
  const refused = await waitUntil("the refused state", (q) => q.state === "refused");
  assert.equal(refused.title, "Refused by the exporter");
  assert.match(refused.detail, /403 Forbidden/);
  assert.deepEqual([refused.rows.length, refused.stale], [5, true]);
});

test("a topology with no running VM, on another metrics path; the refresh control's bounds", LIMIT, async () => {
  const d = await daemon();
  const driver = d.topology("none.xml", `<node>
  <domain type='test' xmlns:test='http://libvirt.org/schemas/domain/test/1.0'><name>off</name>
    <memory>1048576</memory><vcpu>1</vcpu><os><type>hvm</type></os>
    <devices><interface type='bridge'><mac address='52:54:00:00:09:01'/><source bridge='br0'/></interface></devices>
    <test:runstate>5</test:runstate></domain>
</node>`);
  const e = await exporter(d, { driver, args: ["-web.telemetry-path=/custom/metrics"] });
  const s = await open(e, "the no-VM state", (p) => p.state === "no-vm", { path: "/anything" });
  assert.equal(s.metricsHref, "/custom/metrics");
  assert.equal(s.title, "No running VM");
  assert.deepEqual([s.rows.length, s.vms.length, s.stale], [0, 0, false]);
  assert.equal(s.vmCount, "0");
  assert.equal(s.emptyText, "No running VM.");

  // The control keeps to 2..300 s, 5 s when it cannot be read.
  const cases = [["1", "2"], ["abc", "5"], ["9999", "300"], ["7", "7"]];
  for (const [typed, kept] of cases) assert.equal(await setPollInterval(typed), kept, `typed ${typed}`);
});

test("names from the daemon are shown as text; a 200-character name fits 1280 and 390 px", LIMIT, async () => {
  const long = ("tenant-4711-production-database-replica-" + "eu-west-availability-zone-b-").repeat(4).slice(0, 200);
  const names = ['<img src=x onerror="window.injected=1">', 'quote"back\\slash', long];
  const xmlText = (t) => t.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
  const domains = names.map((n, i) => `<domain type='test'><name>${xmlText(n)}</name>
    <memory>1048576</memory><vcpu>1</vcpu><os><type>hvm</type></os>
    <devices><interface type='bridge'><mac address='52:54:00:00:0a:0${i}'/><source bridge='br0'/></interface></devices></domain>`);
  const d = await daemon();
  const e = await exporter(d, { driver: d.topology("names.xml", `<node>${domains.join("\n")}</node>`) });
  const s = await open(e, "every name listed, with rates", (p) => rated(p) && p.vms.length === 3);
  assert.deepEqual(s.vms.map((g) => g.vm).sort(), [...names].sort());
  assert.deepEqual(s.vms.map((g) => g.title).sort(), [...names].sort(), "the whole name in the title");
  assert.equal(await page.eval(`document.querySelectorAll("#ifaces img").length`), 0);
  assert.equal(await page.eval(`window.injected === undefined`), true);

  // The long name is cut, not the table: the history column stays in view.
  const cutAt = (vm) => `(() => { const l = document.querySelector('tr.vm-row[data-vm="${vm}"] .label');
    return { cut: l.scrollWidth > l.clientWidth, history: document.querySelector("#ifaces thead th.hist").getBoundingClientRect().right - document.documentElement.clientWidth }; })()`;
  assert.deepEqual(await page.eval(OFF_SCREEN), { overflow: 0, cut: [] });
  const { cut, history } = await page.eval(cutAt(long));
  assert.ok(cut, "the long name is cut");
  assert.ok(history <= 0, `the history column's right edge ${history} px past the window's`);
  await atWidth(PHONE, async () => {
    await polled(s, "a poll laid out at 390 px");
    assert.deepEqual(await page.eval(OFF_SCREEN), { overflow: 0, cut: [] });
  });
});

test("10,000 interfaces: one row per VM, at most 200 rows, the rest counted and reached by the filter", LIMIT, async () => {
  const VMS = 1000, PER_VM = 10, ROW_LIMIT = 200;
  const d = await daemon();
  const e = await exporter(d, { driver: d.topology("big.xml", manyInterfaces(VMS, PER_VM)) });
  // A scrape of this host takes most of a second: poll every second.
  const s = await open(e, "rates of the first VMs", (p) => rated({ ...p, rows: p.vms }), { pollMs: 1000, timeoutMs: 60000 });
  assert.equal(s.detail, "1,000 running VMs, 10,000 interfaces");
  assert.deepEqual([s.vms.length, s.rows.length, s.vms.every((g) => !g.open)], [ROW_LIMIT, 0, true], "big hosts open folded");
  assert.deepEqual([s.hiddenVMs, s.hiddenIfaces], [VMS - ROW_LIMIT, (VMS - ROW_LIMIT) * PER_VM]);
  assert.equal(s.shown, "The table shows its first 200 rows: 800 more VMs with 8,000 interfaces not shown. Filter by name, or collapse VMs, to reach them.");

  // Opened, the VMs' interfaces share the 200 rows.
  await click("#fold");
  const open_ = await page.eval(READ_PAGE);
  assert.equal(open_.vms.length + open_.rows.length, ROW_LIMIT);
  assert.deepEqual([open_.hiddenVMs, open_.hiddenIfaces], [VMS - open_.vms.length, VMS * PER_VM - open_.rows.length]);
  // The filter reaches a VM that was not shown.
  const names = Array.from({ length: VMS }, (_, i) => `vm-${String(i).padStart(4, "0")}`);
  const last = names.reverse().find((vm) => !open_.vms.some((g) => g.vm === vm));
  await setFilter(last);
  const found = await page.eval(READ_PAGE);
  assert.deepEqual([found.vms.map((g) => g.vm), found.rows.length, found.hiddenIfaces], [[last], PER_VM, 0]);
  await setFilter("");

  // The longest task of the polls so far, for the record: a timing on a
  // shared machine is no test (test/browser/long_tasks.mjs measures it).
  const longest = await page.eval(`Math.max(0, ...window.longTasks.filter((t) => t.start >= window.fetches[0].start).map((t) => t.duration))`);
  console.log(`10,000 interfaces: longest task while polling ${longest.toFixed(0)} ms, ${found.polls} polls`);
});

test("the security policy allows the page's script by its hash and runs no inline handler", LIMIT, async () => {
  const d = await daemon();
  const e = await exporter(d, { driver: "test:///default" });
  await open(e, "the live state", (p) => p.state === "ok");
  const policy = await page.eval(`document.querySelector('meta[http-equiv="Content-Security-Policy"]').content`);
  assert.match(policy, /script-src 'sha256-[A-Za-z0-9+/]+=*';/);
  assert.doesNotMatch(policy, /unsafe-inline/);
  // An inline handler, as an injection would bring: refused and reported.
  const errorsBefore = page.errors.length;
  await page.eval(`(() => { const b = document.createElement("button"); b.setAttribute("onclick", "window.inlineRan = true");
                           document.body.append(b); b.click(); b.remove(); })()`);
  await waitFor("the policy violation report", () => page.errors.length > errorsBefore);
  assert.deepEqual(page.errors.splice(errorsBefore), ["CSP violation: script-src-attr inline"]);
  assert.equal(await page.eval("window.inlineRan === undefined"), true);
});

test("the page raised no script error and no content security policy violation", () => {
  assert.deepEqual(page.errors, []);
});
