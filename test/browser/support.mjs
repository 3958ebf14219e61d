// What the browser test drives: a private libvirt daemon (test driver), the
// exporter built from this tree, and Debian's Chromium, headless, spoken to
// over the DevTools protocol on a pipe (no port, no npm package).
//
// Every process started here is stopped by its pid: by the test's own
// cleanup, or, should the test die first, by the exit hook below.
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createConnection, createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { pagePath, sourceDir } from "./page.mjs";

const children = new Set();
process.on("exit", () => {
  for (const child of children) {
    try { process.kill(child.pid, "SIGKILL"); } catch { /* already gone */ }
  }
});

// A child process with its output in `logFile`.
function start(program, args, { cwd, env, logFile, stdio } = {}) {
  const out = logFile ? openSync(logFile, "a") : "ignore";
  const child = spawn(program, args, { cwd, env: { ...process.env, ...env }, stdio: stdio || ["ignore", out, out] });
  children.add(child);
  child.exited = once(child, "exit").then(() => children.delete(child));
  return child;
}

// SIGTERM, then SIGKILL if it has not exited after `graceMs`.
async function stop(child, graceMs = 10000) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  const killer = setTimeout(() => child.kill("SIGKILL"), graceMs);
  await child.exited;
  clearTimeout(killer);
}

// Polls `check` (async, truthy when done) every `everyMs` until `timeoutMs`.
export async function waitFor(what, check, { timeoutMs = 20000, everyMs = 100 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(everyMs);
  }
}

export async function freePort() {
  const server = createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

// Awaits `ready`; should it fail, stops `x` and removes its directory
// before passing the error on (the caller never gets `x` to clean up).
async function readyOrCleanedUp(x, ready) {
  try {
    await ready();
  } catch (err) {
    await x.cleanup();
    throw err;
  }
}

const launcher = join(sourceDir, "test", "support", "private-libvirtd");

// A private libvirt daemon (test/support/private-libvirtd, run mode: the
// script execs libvirtd, so the child's pid is the daemon's) in a fresh
// directory; ready once its socket takes a connection.
export class Daemon {
  static async start() {
    const d = new Daemon();
    d.dir = mkdtempSync(join(tmpdir(), "quorle-page-libvirt."));
    d.socket = join(d.dir, "run", "libvirt-sock");
    d.log = join(d.dir, "libvirtd.log");
    d.proc = start(launcher, ["run", d.dir], { logFile: d.log });
    await readyOrCleanedUp(d, () => waitFor("libvirtd's socket", async () => {
      if (d.proc.exitCode !== null) throw new Error(`libvirtd exited: ${readFileSync(d.log, "utf8")}`);
      return existsSync(d.socket) && connects(d.socket);
    }));
    return d;
  }
  // A topology file the test driver reads, written by the launcher; its
  // driver URI.
  topology(name, xml) {
    return execFileSync(launcher, ["topology", this.dir, name], { input: xml, encoding: "utf8" }).trim();
  }
  async stop() { await stop(this.proc); }
  async cleanup() { await this.stop(); rmSync(this.dir, { recursive: true, force: true }); }
}

// Whether a unix socket takes a connection.
function connects(path) {
  return new Promise((resolve) => {
    const c = createConnection(path);
    c.on("connect", () => { c.destroy(); resolve(true); });
    c.on("error", () => resolve(false));
  });
}

// The exporter in a run directory laid out like an installation: bin/ (its
// working directory), static/index.html (the page under test) and logs/.
export class Exporter {
  static async start(binary, { socket, driver, port, args = [], page = pagePath }) {
    const e = new Exporter();
    e.dir = mkdtempSync(join(tmpdir(), "quorle-page-exporter."));
    for (const sub of ["bin", "static", "logs"]) mkdirSync(join(e.dir, sub));
    copyFileSync(page, join(e.dir, "static", "index.html"));
    e.port = port || (await freePort());
    e.url = `http://127.0.0.1:${e.port}`;
    e.proc = start(binary, [`-web.listen-address=127.0.0.1:${e.port}`, `-libvirt.uri=${socket}`, `-libvirt.driver=${driver}`, ...args], {
      cwd: join(e.dir, "bin"), logFile: join(e.dir, "output.log"),
    });
    await readyOrCleanedUp(e, () => waitFor(`the exporter on ${e.url}`, async () => {
      if (e.proc.exitCode !== null) throw new Error(`exporter exited: ${readFileSync(join(e.dir, "output.log"), "utf8")}`);
      try { await fetch(e.url + "/"); return true; } catch { return false; }
    }));
    return e;
  }
  async stop() { await stop(this.proc); }
  async cleanup() { await this.stop(); rmSync(this.dir, { recursive: true, force: true }); }
}

// Headless Chromium with a throw-away profile, told not to reach anything
// but what a page asks for; the DevTools protocol runs over fds 3 and 4.
export class Browser {
  static async launch({ width = 1280, height = 800 } = {}) {
    const chromium = process.env.QUORLE_CHROMIUM || "/usr/bin/chromium";
    if (!existsSync(chromium)) throw new Error(`${chromium} not found: install Debian's chromium (make deps)`);
    const b = new Browser();
    b.profile = mkdtempSync(join(tmpdir(), "quorle-page-chromium."));
    b.proc = start(chromium, [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--disable-default-apps", "--disable-extensions", "--no-first-run", "--no-default-browser-check",
      "--metrics-recording-only", "--no-pings", "--password-store=basic", "--use-mock-keychain",
      "--disable-domain-reliability", "--disable-client-side-phishing-detection",
      "--disable-features=Translate,OptimizationHints,MediaRouter,DialMediaRouteProvider",
      `--user-data-dir=${b.profile}`, `--window-size=${width},${height}`, "--remote-debugging-pipe", "about:blank",
    ], { stdio: ["ignore", "ignore", openSync(join(b.profile, "chromium.log"), "a"), "pipe", "pipe"] });
    b.next = 0;
    b.pending = new Map();
    b.listeners = [];
    let buffer = "";
    b.proc.stdio[4].on("data", (chunk) => {
      buffer += chunk.toString("utf8");
      let end;
      while ((end = buffer.indexOf("\0")) >= 0) {
        const msg = JSON.parse(buffer.slice(0, end));
        buffer = buffer.slice(end + 1);
        if (msg.id !== undefined) {
          const p = b.pending.get(msg.id);
          b.pending.delete(msg.id);
          if (msg.error) p.reject(new Error(`${p.method}: ${msg.error.message}`));
          else p.resolve(msg.result);
        } else {
          for (const l of b.listeners) l(msg);
        }
      }
    });
    b.proc.exited.then(() => {
      for (const p of b.pending.values()) p.reject(new Error(`chromium exited during ${p.method}`));
    });
    await b.send("Browser.getVersion");
    return b;
  }

  send(method, params = {}, sessionId) {
    const id = ++this.next;
    this.proc.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + "\0");
    return new Promise((resolve, reject) => this.pending.set(id, { method, resolve, reject }));
  }

  // A new tab. The test sees its uncaught exceptions and content security
  // policy violations in `errors`, and every fetch the page makes, with the
  // moments it started and its answer's head arrived, in `window.fetches`.
  async newPage() {
    const { targetId } = await this.send("Target.createTarget", { url: "about:blank" });
    const { sessionId } = await this.send("Target.attachToTarget", { targetId, flatten: true });
    const page = new Page(this, sessionId);
    this.listeners.push((msg) => {
      if (msg.sessionId !== sessionId) return;
      if (msg.method === "Runtime.exceptionThrown") page.errors.push(msg.params.exceptionDetails.exception?.description || msg.params.exceptionDetails.text);
      if (msg.method === "Runtime.consoleAPICalled" && msg.params.type === "error") page.errors.push(msg.params.args.map((a) => a.value ?? a.description).join(" "));
    });
    await page.send("Runtime.enable");
    await page.send("Page.enable");
    await page.send("Page.addScriptToEvaluateOnNewDocument", {
      source: `document.addEventListener("securitypolicyviolation", (e) => console.error("CSP violation: " + e.violatedDirective + " " + e.blockedURI));
        window.fetches = [];
        window.longTasks = [];
        new PerformanceObserver((list) => {
          for (const e of list.getEntries()) window.longTasks.push({ start: e.startTime, duration: e.duration });
        }).observe({ type: "longtask", buffered: true });
        const pageFetch = window.fetch;
        window.fetch = function (...args) {
          const f = { start: performance.now(), end: null };
          window.fetches.push(f);
          return pageFetch.apply(this, args).finally(() => { f.end = performance.now(); });
        };`,
    });
    return page;
  }

  async close() {
    if (this.proc.exitCode === null) {
      this.send("Browser.close").catch(() => {});
      const killer = setTimeout(() => this.proc.kill("SIGKILL"), 5000);
      await this.proc.exited;
      clearTimeout(killer);
    }
    rmSync(this.profile, { recursive: true, force: true });
  }
}

class Page {
  constructor(browser, sessionId) {
    this.browser = browser;
    this.sessionId = sessionId;
    this.errors = [];
  }
  send(method, params) { return this.browser.send(method, params, this.sessionId); }
  async goto(url) {
    await this.send("Page.navigate", { url });
    await waitFor(`${url} to load`, () => this.eval("document.readyState === 'complete' && location.href").then((h) => h === url));
  }
  // The value of a JavaScript expression in the page.
  async eval(expression) {
    const r = await this.send("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) throw new Error(`${expression}: ${r.exceptionDetails.exception?.description || r.exceptionDetails.text}`);
    return r.result.value;
  }
  // The viewport the page is laid out in; `mobile` as a phone lays it out
  // (the viewport <meta> applies).
  async setViewport(width, height, mobile = false) {
    await this.send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile });
  }
  // A PNG of the page, as wide as the window and as tall as its content.
  async screenshot(path) {
    const { cssLayoutViewport: view } = await this.send("Page.getLayoutMetrics");
    const height = await this.eval("Math.ceil(document.body.getBoundingClientRect().bottom) + 8");
    const clip = { x: 0, y: 0, width: view.clientWidth, height, scale: 1 };
    const { data } = await this.send("Page.captureScreenshot", { format: "png", clip, captureBeyondViewport: true });
    writeFileSync(path, Buffer.from(data, "base64"));
  }
}

// A test-driver topology of `vms` running VMs with `perVM` bridged
// interfaces each, named vm-0000, vm-0001, … (`prefix` before the number).
export function manyInterfaces(vms, perVM, prefix = "vm-") {
  const out = ["<node>"];
  for (let v = 0; v < vms; v++) {
    const ifaces = [];
    for (let i = 0; i < perVM; i++) {
      const n = v * perVM + i;
      const mac = ["52", "54", (n >> 16) & 255, (n >> 8) & 255, n & 255, "01"].map((x) => x.toString(16).padStart(2, "0")).join(":");
      ifaces.push(`<interface type='bridge'><mac address='${mac}'/><source bridge='br0'/></interface>`);
    }
    out.push(`<domain type='test'><name>${prefix}${String(v).padStart(4, "0")}</name><memory>1048576</memory><vcpu>1</vcpu>` +
      `<os><type>hvm</type></os><devices>${ifaces.join("")}</devices></domain>`);
  }
  out.push("</node>");
  return out.join("\n");
}
