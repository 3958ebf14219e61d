// The index page in a real browser: headless Chromium against the exporter
// built from this tree and a private libvirt daemon (test driver).
//
//   node --test page_browser_test.mjs      with QUORLE_EXPORTER=<binary>
//   QUORLE_PAGE_SCREENSHOT=<file.png>      where the screenshot of the demo
//                                          topology goes (default: tmpdir)
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { sourceDir } from "./page.mjs";
import { Browser, Daemon, Exporter, waitFor } from "./support.mjs";

const exporterBinary = process.env.QUORLE_EXPORTER;
const screenshotPath = process.env.QUORLE_PAGE_SCREENSHOT || join(tmpdir(), "quorle-index-page.png");
const POLL_SECONDS = 2;  // the page's shortest interval, set through its control
// Each test gives up well before ctest would kill the process, so that the
// cleanup below still stops the daemon, the exporters and the browser.
const LIMIT = { timeout: 120000 };

// Everything the test reads off the page, in one evaluation.
const READ_PAGE = `(() => {
  const status = document.getElementById("status");
  const rows = [...document.querySelectorAll("#ifaces tbody tr[data-key]")].map((tr) => {
    const v = (cls) => (tr.querySelector("td." + cls).dataset.v === undefined ? null : Number(tr.querySelector("td." + cls).dataset.v));
    return {
      vm: tr.querySelector("td.vm").textContent, device: tr.querySelector("td.device").textContent,
      mac: tr.querySelector("td.mac").textContent, rxBits: v("rx-bits"), txBits: v("tx-bits"),
      rxText: tr.querySelector("td.rx-bits").textContent, marked: tr.classList.contains("marked"),
      points: tr.querySelector("svg.spark path.rx").getAttribute("d").split(/[ML]/).length - 1,
    };
  });
  return {
    state: status.dataset.state, title: document.getElementById("state-title").textContent,
    detail: document.getElementById("state-detail").textContent, rows,
    emptyText: document.querySelector("#ifaces td.empty")?.textContent ?? null,
    vms: document.getElementById("t-vms").textContent, rxTotal: document.getElementById("t-rx").textContent,
    metricsHref: document.getElementById("metrics-link").getAttribute("href"),
  };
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

let daemon, browser, page;
const exporters = [];
async function exporter(options) {
  const e = await Exporter.start(exporterBinary, { socket: daemon.socket, ...options });
  exporters.push(e);
  return e;
}

// Types `value` into the interval control; what the control then shows.
const setPollInterval = (value) =>
  page.eval(`(() => { const i = document.getElementById("interval"); i.value = ${JSON.stringify(value)}; i.dispatchEvent(new Event("change")); return i.value; })()`);
const fetchCount = () => page.eval("window.fetches.length");

// Loads the page from `e`, sets the shortest interval and waits until
// `done(state)` holds.
async function open(e, what, done, path = "/") {
  await page.goto(e.url + path);
  await setPollInterval(String(POLL_SECONDS));
  return waitUntil(what, done);
}
async function waitUntil(what, done) {
  let last;
  try {
    return await waitFor(what, async () => { last = await page.eval(READ_PAGE); return done(last) && last; }, { timeoutMs: 30000, everyMs: 200 });
  } catch (err) {
    err.message += `\nlast page state: ${JSON.stringify(last)}`;
    throw err;
  }
}
const rated = (s) => s.state === "ok" && s.rows.length > 0 && s.rows.every((r) => r.rxBits !== null);

before(async () => {
  assert.ok(exporterBinary, "QUORLE_EXPORTER names the exporter binary");
  daemon = await Daemon.start();
  browser = await Browser.launch();
  page = await browser.newPage();
});

after(async () => {
  if (browser) await browser.close();
  for (const e of exporters) await e.cleanup();
  if (daemon) await daemon.cleanup();
});

test("the demo topology: every running VM and interface, rates, sort, filter", LIMIT, async () => {
  const topology = readFileSync(join(sourceDir, "scripts", "demo-topology.xml"), "utf8");
  const e = await exporter({ driver: daemon.topology("demo.xml", topology) });
  const s = await open(e, "rates of every interface (two polls)", rated);

  // The page's rows against the topology (VM, MAC) and the exporter (DEVICE).
  const { out: scraped } = await receiveBytes(e.url + "/metrics");
  const want = runningInterfaces(topology).map(({ vm, mac }) => ({ vm, device: scraped.get(mac)?.device, mac }));
  assert.equal(want.length, 5);
  const key = (r) => `${r.vm} ${r.device} ${r.mac}`;
  assert.deepEqual(s.rows.map(key).sort(), want.map(key).sort());
  assert.ok(!s.rows.some((r) => r.vm === "staging01"), "the shut-off VM is not listed");
  assert.equal(s.vms, "3");
  assert.match(s.rxTotal, /^\d+(\.\d+)? [kMG]?b\/s$/);
  // The test driver's error and drop counters grow too: every row is marked.
  assert.ok(s.rows.every((r) => r.marked));

  // The interval control keeps to 2..300 s, 5 s when it cannot be read.
  assert.equal(await setPollInterval("1"), "2");
  assert.equal(await setPollInterval("abc"), "5");
  assert.equal(await setPollInterval("9999"), "300");
  assert.equal(await setPollInterval(String(POLL_SECONDS)), String(POLL_SECONDS));

  // A hidden tab does not poll; shown again, it polls within the interval.
  await page.eval(`(() => { Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
                           document.dispatchEvent(new Event("visibilitychange")); })()`);
  const hiddenAt = await fetchCount();
  await sleep(3 * POLL_SECONDS * 1000);
  assert.equal(await fetchCount(), hiddenAt, "no poll while hidden");
  await page.eval(`(() => { delete document.hidden; document.dispatchEvent(new Event("visibilitychange")); })()`);
  await waitFor("a poll once shown", async () => (await fetchCount()) > hiddenAt, { timeoutMs: (POLL_SECONDS + 1) * 1000 });

  // Some history, then the screenshot, sorted by total traffic as it opens.
  const shot = await waitUntil("eight points of history", (p) => rated(p) && p.rows.every((r) => r.points >= 8));
  const total = (r) => r.rxBits + r.txBits;
  for (let i = 1; i < shot.rows.length; i++) assert.ok(total(shot.rows[i - 1]) >= total(shot.rows[i]), "largest total first");
  await page.screenshot(screenshotPath);
  console.log(`screenshot: ${screenshotPath}`);

  // Re-sorted by a header, filtered by VM name.
  await page.eval(`document.querySelector('th[data-key="vm"] button').click()`);
  const byName = await page.eval(READ_PAGE);
  assert.deepEqual(byName.rows.map((r) => r.vm), ["cache01", "cache01", "db01", "web01", "web01"]);
  await page.eval(`(() => { const f = document.getElementById("filter"); f.value = "WEB"; f.dispatchEvent(new Event("input")); })()`);
  const filtered = await page.eval(READ_PAGE);
  assert.deepEqual(filtered.rows.map((r) => `${r.vm} ${r.device}`), ["web01 testnet0", "web01 testnet1"]);
  await page.eval(`(() => { const f = document.getElementById("filter"); f.value = ""; f.dispatchEvent(new Event("input")); })()`);

  // The receive rate of web01's first interface against one the test takes
  // from two scrapes 3 s apart. Both divide a counter difference by the time
  // between two client-side readings, each taken when an answer arrives,
  // a scrape's latency after the daemon read the counter: milliseconds here,
  // so 10% leaves room for 100 ms of delay at each end of the page's 2 s
  // interval on a loaded machine.
  const mac = "52:54:00:00:01:01";
  const a = await receiveBytes(e.url + "/metrics");
  await sleep(3000);
  const b = await receiveBytes(e.url + "/metrics");
  const testRate = ((b.out.get(mac).value - a.out.get(mac).value) * 8) / ((b.t - a.t) / 1000);
  assert.ok(testRate > 0, `test's rate ${testRate}`);
  const now = await page.eval(READ_PAGE);
  const row = now.rows.find((r) => r.mac === mac);
  console.log(`receive rate of web01 ${mac}: page ${row.rxBits.toFixed(0)} b/s ("${row.rxText}"), test ${testRate.toFixed(0)} b/s`);
  assert.ok(Math.abs(row.rxBits - testRate) <= 0.1 * testRate, `page ${row.rxBits} b/s, test ${testRate} b/s`);

  // One poll at a time, each at least the shortest interval after the last
  // one's answer (the page's own fetches, timed by a wrapper; 5 ms allow for
  // the browser's coarsened clock).
  const fetches = await page.eval("window.fetches");
  assert.ok(fetches.length >= 8);
  for (let i = 1; i < fetches.length; i++) {
    const gap = fetches[i].start - fetches[i - 1].end;
    assert.ok(gap >= POLL_SECONDS * 1000 - 5, `poll ${i} started ${gap.toFixed(0)} ms after the last one ended`);
  }

  // The exporter gone: unreachable; back on the same port but with an
  // allow-list without this client: refused.
  await e.stop();
  const gone = await waitUntil("the unreachable state", (p) => p.state === "unreachable");
  assert.equal(gone.title, "Exporter unreachable");
  assert.equal(gone.rows.length, 0);
  await exporter({ driver: "test:///default", port: e.port, args: ["-allow.host=192.0.2.1"] });
  const refused = await waitUntil("the refused state", (p) => p.state === "refused");
  assert.equal(refused.title, "Refused by the exporter");
  assert.match(refused.detail, /403 Forbidden/);
});

test("a topology with no running VM, on another metrics path", LIMIT, async () => {
  const driver = daemon.topology("none.xml", `<node>
  <domain type='test' xmlns:test='http://libvirt.org/schemas/domain/test/1.0'><name>off</name>
    <memory>1048576</memory><vcpu>1</vcpu><os><type>hvm</type></os>
    <devices><interface type='bridge'><mac address='52:54:00:00:09:01'/><source bridge='br0'/></interface></devices>
    <test:runstate>5</test:runstate></domain>
</node>`);
  const e = await exporter({ driver, args: ["-web.telemetry-path=/custom/metrics"] });
  const s = await open(e, "the no-VM state", (p) => p.state === "no-vm", "/anything");
  assert.equal(s.metricsHref, "/custom/metrics");
  assert.equal(s.title, "No running VM");
  assert.equal(s.rows.length, 0);
  assert.equal(s.vms, "0");
  assert.equal(s.emptyText, "No running VM.");
});

test("names from the daemon are shown as text; the daemon stopped under the exporter", LIMIT, async () => {
  const names = ['<img src=x onerror="window.injected=1">', 'quote"back\\slash'];
  const domains = names.map((n, i) => `<domain type='test'><name>${n.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;")}</name>
    <memory>1048576</memory><vcpu>1</vcpu><os><type>hvm</type></os>
    <devices><interface type='bridge'><mac address='52:54:00:00:0a:0${i}'/><source bridge='br0'/></interface></devices></domain>`);
  const e = await exporter({ driver: daemon.topology("names.xml", `<node>${domains.join("\n")}</node>`) });
  const s = await open(e, "both odd names listed", (p) => p.state === "ok" && p.rows.length === 2);
  assert.deepEqual(s.rows.map((r) => r.vm).sort(), [...names].sort());
  assert.equal(await page.eval(`document.querySelectorAll("#ifaces img").length`), 0);
  assert.equal(await page.eval(`window.injected === undefined`), true);

  await daemon.stop();
  const down = await waitUntil("the daemon-unreachable state", (p) => p.state === "daemon-down");
  assert.equal(down.title, "libvirt daemon unreachable");
  assert.equal(down.rows.length, 0);
  assert.equal(down.emptyText, "libvirt daemon unreachable.");
});

test("the page raised no script error and no content security policy violation", () => {
  assert.deepEqual(page.errors, []);
});
