// How long the index page keeps the browser busy at a poll on a big host:
// the longest tasks (PerformanceObserver "longtask", over 50 ms) Chromium
// reports while the page polls an exporter with VMS x PER_VM interfaces.
// A measurement, not a test: run it by hand, e.g. before and after a change.
//
//   QUORLE_EXPORTER=build/quorle-exporter node test/browser/long_tasks.mjs [PAGE] [VMS] [PER_VM]
//
// PAGE defaults to static/index.html (`git show REV:static/index.html >
// /tmp/old.html` for an earlier one); the page polls every 2 s (set in its
// address); five polls are measured.
import { Browser, Daemon, Exporter, manyInterfaces, waitFor } from "./support.mjs";
import { pagePath } from "./page.mjs";

const [page = pagePath, vms = "1000", perVM = "10"] = process.argv.slice(2);
const POLLS = 5;
const daemon = await Daemon.start();
let exporter, browser;
try {
  exporter = await Exporter.start(process.env.QUORLE_EXPORTER, {
    socket: daemon.socket, driver: daemon.topology("big.xml", manyInterfaces(Number(vms), Number(perVM))), page,
  });
  browser = await Browser.launch();
  const tab = await browser.newPage();
  await tab.goto(exporter.url + "/?interval=2");
  // Five polls after the first, each with its processing done when the next begins.
  await waitFor(`${POLLS + 1} polls`, () => tab.eval(`window.fetches.length > ${POLLS + 1}`), { timeoutMs: 120000, everyMs: 250 });
  const r = await tab.eval(`(() => {
    const from = window.fetches[1].start, to = window.fetches[${POLLS + 1}].start;
    const tasks = window.longTasks.filter((t) => t.start >= from && t.start < to).map((t) => t.duration);
    return { tasks: tasks.length, longest: Math.max(0, ...tasks), sum: tasks.reduce((a, b) => a + b, 0),
             elements: document.getElementsByTagName("*").length };
  })()`);
  console.log(`${Number(vms) * Number(perVM)} interfaces, ${page}: longest task ${r.longest.toFixed(0)} ms, ` +
    `${r.tasks} long tasks in ${POLLS} polls (${(r.sum / POLLS).toFixed(0)} ms per poll), ${r.elements} elements`);
} finally {
  if (browser) await browser.close();
  if (exporter) await exporter.cleanup();
  await daemon.cleanup();
}
