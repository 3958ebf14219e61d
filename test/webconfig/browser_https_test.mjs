// The index page over HTTPS with basic authentication, in headless Chromium:
// the exporter built from this tree with -web.config.file (a certificate made
// at test time, a user whose hash htpasswd made), the password given when
// the browser asks for it (as a person types it into the browser's dialog),
// and the page's polls of the metrics path carrying on under it.
//
//   node --test browser_https_test.mjs      with QUORLE_EXPORTER=<binary>
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:tls";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { pagePath } from "../browser/page.mjs";
import { Browser, Daemon, freePort, waitFor } from "../browser/support.mjs";

const exporterBinary = process.env.QUORLE_EXPORTER;
const POLL_MS = 500;
const LIMIT = { timeout: 120000 };

let dir, daemon, exporter, browser;

// A CA and a certificate for 127.0.0.1 it signed, made with the openssl tool.
function makeCertificates() {
  const run = (...args) => execFileSync("openssl", args, { cwd: dir, stdio: "ignore" });
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"];
  run("req", "-x509", ...ec, "-days", "2", "-subj", "/CN=page test CA", "-addext", "basicConstraints=critical,CA:TRUE",
    "-keyout", "ca.key", "-out", "ca.crt");
  run("req", "-new", ...ec, "-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out", "server.csr");
  writeFileSync(join(dir, "server.ext"), "subjectAltName=IP:127.0.0.1\n");
  run("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-set_serial", "0x51", "-days", "2",
    "-extfile", "server.ext", "-out", "server.crt");
}

// Whether a TLS handshake with the exporter, trusting the test CA, succeeds.
function handshakes(port) {
  return new Promise((resolve) => {
    const s = connect({ host: "127.0.0.1", port, ca: readFileSync(join(dir, "ca.crt")) }, () => { s.destroy(); resolve(true); });
    s.on("error", () => resolve(false));
  });
}

before(async () => {
  assert.ok(exporterBinary, "QUORLE_EXPORTER names the exporter binary");
  dir = mkdtempSync(join(tmpdir(), "quorle-https-page."));
  makeCertificates();
  const hash = execFileSync("htpasswd", ["-nbB", "-C", "4", "alice", "wonderland"]).toString().trim().split(":")[1];
  writeFileSync(join(dir, "web.yml"), `tls_server_config:\n  cert_file: ${dir}/server.crt\n  key_file: ${dir}/server.key\n` +
    `basic_auth_users:\n  alice: ${hash}\n`);
  daemon = await Daemon.start();
  for (const sub of ["bin", "static", "logs"]) mkdirSync(join(dir, sub));
  copyFileSync(pagePath, join(dir, "static", "index.html"));
  const port = await freePort();
  const proc = spawn(exporterBinary, [`-web.listen-address=127.0.0.1:${port}`, `-libvirt.uri=${daemon.socket}`,
    "-libvirt.driver=test:///default", `-web.config.file=${dir}/web.yml`], { cwd: join(dir, "bin"), stdio: "ignore" });
  const exited = once(proc, "exit");
  exporter = { proc, exited, url: `https://127.0.0.1:${port}` };
  process.on("exit", () => { try { process.kill(proc.pid, "SIGKILL"); } catch { /* gone */ } });
  await waitFor("the exporter over HTTPS", async () => {
    if (proc.exitCode !== null) throw new Error(`exporter exited: ${readFileSync(join(dir, "logs", "quorle-exporter.log"), "utf8")}`);
    return handshakes(port);
  });
  browser = await Browser.launch();
  // The test CA is not in the browser's store: its certificate errors are
  // ignored, as a person would accept the certificate once.
  await browser.send("Security.setIgnoreCertificateErrors", { ignore: true });
});

after(async () => {
  if (browser) await browser.close();
  if (exporter && exporter.proc.exitCode === null) {
    exporter.proc.kill("SIGTERM");
    await exporter.exited;
  }
  if (daemon) await daemon.cleanup();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// A tab whose authentication requests are answered by `answer(count)`:
// credentials, or null to cancel (as closing the dialog does).
async function tab(answer) {
  const page = await browser.newPage();
  page.asked = 0;
  browser.listeners.push((msg) => {
    if (msg.sessionId !== page.sessionId) return;
    if (msg.method === "Fetch.requestPaused") {
      page.send("Fetch.continueRequest", { requestId: msg.params.requestId }).catch(() => {});
    } else if (msg.method === "Fetch.authRequired") {
      const creds = answer(++page.asked);
      const authChallengeResponse = creds ? { response: "ProvideCredentials", ...creds } : { response: "CancelAuth" };
      page.send("Fetch.continueWithAuth", { requestId: msg.params.requestId, authChallengeResponse }).catch(() => {});
    }
  });
  await page.send("Fetch.enable", { handleAuthRequests: true });
  return page;
}

const STATE = `(() => ({
  state: document.getElementById("status")?.dataset.state,
  rows: document.querySelectorAll("#ifaces tbody tr.if-row").length,
  polls: window.fetches.filter((f) => f.end !== null).length,
  protocol: location.protocol,
  body: document.body.innerText.slice(0, 200),
}))()`;

// First: once the password has been given, the browser sends it unasked
// to the same origin in every tab.
test("without the password the page is not shown", LIMIT, async () => {
  const page = await tab(() => null);
  await page.send("Page.navigate", { url: `${exporter.url}/` });
  const s = await waitFor("the refusal", async () => {
    const st = await page.eval(STATE).catch(() => null);
    return st && st.body.includes("Unauthorized") && st;
  });
  assert.equal(s.rows, 0);
  assert.ok(page.asked >= 1);
});

test("the page over HTTPS with basic authentication, and its polls", LIMIT, async () => {
  const page = await tab(() => ({ username: "alice", password: "wonderland" }));
  await page.goto(`${exporter.url}/?interval=${POLL_MS / 1000}`);
  const first = await waitFor("the page live over HTTPS", async () => {
    const s = await page.eval(STATE);
    return s.state === "ok" && s.rows > 0 && s.polls >= 2 && s;
  }, { timeoutMs: 30000 });
  assert.equal(first.protocol, "https:");
  assert.ok(page.asked >= 1, "the browser asked for the password");
  // Polls keep working: ten more, every one answered, the page still live.
  const later = await waitFor("ten more polls", async () => {
    const s = await page.eval(STATE);
    return s.polls >= first.polls + 10 && s;
  }, { timeoutMs: 30000 });
  assert.equal(later.state, "ok");
  assert.ok(later.rows > 0);
  const failed = await page.eval(`performance.getEntriesByType("resource").filter((e) => e.name.includes("/metrics") && e.responseStatus && e.responseStatus !== 200).length`);
  assert.equal(failed, 0, "every poll answered 200");
  assert.deepEqual(page.errors, []);
  console.log(`https page: ${later.polls} polls answered, password asked ${page.asked} time(s)`);
});
