// Unit tests of the index page's logic in node: the exposition parser, what
// a scrape says about the host, rates between two polls, grouping by VM,
// sorting, filtering, the rows a table shows, formatting and the sparkline
// path; and the page's security policy against its inline script and style.
// The code under test is the page's own script.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { hashSource, inlineText, loadCore, pagePath, policy } from "./page.mjs";

const core = loadCore();

// Labels come back in an object without prototype: compare as plain data.
const plain = (samples) => samples.map((s) => ({ name: s.name, labels: { ...s.labels }, value: s.value }));

test("parseExposition reads samples", async (t) => {
  const cases = [
    { name: "plain sample", text: "up 1\n", want: [{ name: "up", labels: {}, value: 1 }] },
    {
      name: "labels with blanks around them and a trailing comma",
      text: 'a{x="1", y = "2",} 3\n',
      want: [{ name: "a", labels: { x: "1", y: "2" }, value: 3 }],
    },
    {
      name: "escaped quote, backslash and line feed in a label value",
      text: 'a{VM="we\\"b\\\\01\\nx"} 1\n',
      want: [{ name: "a", labels: { VM: 'we"b\\01\nx' }, value: 1 }],
    },
    {
      name: "braces, commas and equals signs inside a label value",
      text: 'a{VM="x},{y=\\"z"} 1\n',
      want: [{ name: "a", labels: { VM: 'x},{y="z' }, value: 1 }],
    },
    {
      name: "UTF-8 and markup in a label value are kept as they are",
      text: 'a{VM="<b>été</b>"} 1\n',
      want: [{ name: "a", labels: { VM: "<b>été</b>" }, value: 1 }],
    },
    { name: "CRLF line ends, tabs and trailing blanks", text: "a\t2 \r\nb 3\t\r\n", want: [{ name: "a", labels: {}, value: 2 }, { name: "b", labels: {}, value: 3 }] },
    { name: "a timestamp is read past", text: "a 1.5 1700000000000\n", want: [{ name: "a", labels: {}, value: 1.5 }] },
    { name: "no final line feed", text: "a 7", want: [{ name: "a", labels: {}, value: 7 }] },
    {
      name: "exponents and the special values",
      text: "a 1.79732888593872e+14\nb +Inf\nc -Inf\nd NaN\ne .5\n",
      want: [
        { name: "a", labels: {}, value: 179732888593872 },
        { name: "b", labels: {}, value: Infinity },
        { name: "c", labels: {}, value: -Infinity },
        { name: "d", labels: {}, value: NaN },
        { name: "e", labels: {}, value: 0.5 },
      ],
    },
    { name: "empty label set", text: "a{} 4\n", want: [{ name: "a", labels: {}, value: 4 }] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const got = core.parseExposition(c.text);
      assert.deepEqual(got.errors, []);
      assert.deepEqual(plain(got.samples), c.want);
    });
  }
});

test("parseExposition reads HELP and TYPE, skips other comments", () => {
  const got = core.parseExposition(
    "# HELP a first \\\\ line\\nsecond\n# TYPE a counter \n# a plain comment\n#TYPE b gauge\n# TYPE c gauge\na 1\n");
  assert.equal(got.helps.a, "first \\ line\nsecond");
  assert.equal(got.types.a, "counter");
  assert.equal(got.types.c, "gauge");
  assert.equal("b" in got.types, false);  // "#TYPE" without a blank is a comment
  assert.equal(got.samples.length, 1);
});

test("parseExposition reports a bad line and keeps the others", async (t) => {
  const cases = [
    { name: "no value", line: "a" },
    { name: "unterminated label value", line: 'a{x="1} 1' },
    { name: "unknown escape", line: 'a{x="\\t"} 1' },
    { name: "unquoted label value", line: "a{x=1} 1" },
    { name: "missing comma between labels", line: 'a{x="1" y="2"} 1' },
    { name: "value that is not a number", line: "a abc" },
    { name: "empty value text", line: "a{x=\"1\"}" },
    { name: "bad timestamp", line: "a 1 soon" },
    { name: "three fields", line: "a 1 2 3" },
    { name: "no metric name", line: '{x="1"} 1' },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const got = core.parseExposition(`good 1\n${c.line}\nalso_good 2\n`);
      assert.equal(got.errors.length, 1, `errors: ${JSON.stringify(got.errors)}`);
      assert.match(got.errors[0], /^line 2: /);
      assert.deepEqual(got.samples.map((s) => s.name), ["good", "also_good"]);
    });
  }
});

// A scrape as the exporter writes it: `ifaces` as [VM, DEVICE, MAC, base]
// (every counter of the interface is base times its factor), `up` the
// gauge's value or undefined for an exporter without it, and families left
// out by name.
const FAMILIES = {
  receive_bytes: 10, receive_packets: 1, receive_errs: 0.01, receive_drop: 0.02,
  transmit_bytes: 5, transmit_packets: 0.5, transmit_errs: 0, transmit_drop: 0,
};
const escape = (v) => v.replace(/\\/g, "\\\\").replace(/"/g, '\\"').replace(/\n/g, "\\n");
function scrape({ ifaces = [], up, instruments = true, without = [], emptyFamilies = false }) {
  const lines = [];
  if (instruments) lines.push("# TYPE promhttp_metric_handler_requests_total counter", 'promhttp_metric_handler_requests_total{code="200"} 3');
  for (const [family, factor] of Object.entries(FAMILIES)) {
    if (without.includes(family)) continue;
    const name = `quorle_bridge_traffic_${family}_total`;
    if (ifaces.length === 0 && !emptyFamilies) continue;
    lines.push(`# HELP ${name} traffic ${family.replace("_", " ")} total`, `# TYPE ${name} counter`);
    for (const [vm, dev, mac, base] of ifaces) {
      lines.push(`${name}{DEVICE="${escape(dev)}",HOST="hv1",MAC="${mac}",VM="${escape(vm)}"} ${base * factor}`);
    }
  }
  if (up !== undefined) lines.push("# TYPE quorle_libvirt_up gauge", `quorle_libvirt_up{HOST="hv1"} ${up}`);
  return core.snapshot(core.parseExposition(lines.join("\n") + "\n"));
}

test("classify tells the host's states apart", async (t) => {
  const two = [["web01", "vnet0", "52:54:00:00:01:01", 1000], ["db01", "vnet1", "52:54:00:00:02:01", 2000]];
  const cases = [
    { name: "daemon answered, VMs run", snap: { ifaces: two, up: 1 }, state: "ok", count: 2 },
    { name: "daemon answered, no VM runs", snap: { up: 1 }, state: "no-vm", count: 0 },
    { name: "gauge 0: daemon unreachable", snap: { up: 0 }, state: "daemon-down", count: 0 },
    { name: "no gauge, traffic present", snap: { ifaces: two }, state: "ok", count: 2 },
    { name: "no gauge, traffic families absent, instruments present", snap: {}, state: "daemon-down", count: 0 },
    { name: "no gauge, traffic families declared without samples", snap: { emptyFamilies: true }, state: "no-vm", count: 0 },
    { name: "nothing of this exporter's", snap: { instruments: false }, state: "no-data", count: 0 },
    { name: "a missing family still shows the interfaces", snap: { ifaces: two, up: 1, without: ["receive_drop"] }, state: "ok", count: 2 },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const snap = scrape(c.snap);
      assert.equal(core.classify(snap), c.state);
      assert.equal(snap.ifaces.size, c.count);
    });
  }
});

test("snapshot groups the eight counters by interface", () => {
  const vm = 'we"b\\01\n';
  const snap = scrape({ ifaces: [[vm, "vnet0", "52:54:00:00:01:01", 100]], up: 1 });
  assert.equal(snap.host, "hv1");
  const it = snap.ifaces.get(core.ifaceKey(vm, "vnet0", "52:54:00:00:01:01"));
  assert.ok(it, "interface keyed by VM, DEVICE and MAC");
  assert.deepEqual({ ...it.c }, {
    rxBytes: 1000, rxPackets: 100, rxErrs: 1, rxDrop: 2, txBytes: 500, txPackets: 50, txErrs: 0, txDrop: 0,
  });
});

test("computeRates", async (t) => {
  const key = core.ifaceKey("web01", "vnet0", "m");
  const at = (base, opts = {}) => scrape({ ifaces: [["web01", "vnet0", "m", base]], up: 1, ...opts });

  await t.test("difference over the interval, bytes as bits", () => {
    const r = core.computeRates(at(1000), at(3000), 2).get(key);
    assert.equal(r.status, "ok");
    // base grows by 1000 per second: rx bytes 10 000 B/s, tx bytes 5 000 B/s
    assert.equal(r.r.rxBits, 80000);
    assert.equal(r.r.txBits, 40000);
    assert.equal(r.r.total, 120000);
    assert.equal(r.r.rxPkts, 1000);
    assert.equal(r.r.txPkts, 500);
    assert.equal(r.r.errs, 10);
    assert.equal(r.r.drops, 20);
  });
  await t.test("a counter that went backwards skips the interval", () => {
    const r = core.computeRates(at(5000), at(100), 2).get(key);
    assert.deepEqual({ ...r }, { status: "reset" });
  });
  await t.test("one counter alone going backwards is a reset too", () => {
    const prev = at(1000);
    const cur = at(2000);
    cur.ifaces.get(key).c.txDrop = -1;
    prev.ifaces.get(key).c.txDrop = 5;
    assert.equal(core.computeRates(prev, cur, 1).get(key).status, "reset");
  });
  await t.test("an interface new since the last poll has no rate yet", () => {
    assert.equal(core.computeRates(scrape({ up: 1 }), at(1000), 2).get(key).status, "new");
    assert.equal(core.computeRates(null, at(1000), 2).get(key).status, "new");
  });
  await t.test("no time passed: no rate", () => {
    assert.equal(core.computeRates(at(1000), at(1000), 0).get(key).status, "new");
  });
  await t.test("a family missing from a poll leaves its rates empty", () => {
    const r = core.computeRates(at(1000), at(2000, { without: ["receive_drop"] }), 1).get(key);
    assert.equal(r.status, "ok");
    assert.equal(r.r.rxDrop, null);
    assert.equal(r.r.drops, null);
    assert.equal(r.r.rxBits, 80000);
  });
  await t.test("an interface gone since the last poll is not listed", () => {
    assert.equal(core.computeRates(at(1000), scrape({ up: 1 }), 2).size, 0);
  });
});

test("formatSI", async (t) => {
  const cases = [
    [0, "b/s", "0 b/s"], [950, "b/s", "950 b/s"], [999.4, "b/s", "999 b/s"], [999.6, "b/s", "1.00 kb/s"],
    [1234, "b/s", "1.23 kb/s"], [12345, "b/s", "12.3 kb/s"], [800000, "b/s", "800 kb/s"],
    [12.3e6, "b/s", "12.3 Mb/s"], [9.87e9, "b/s", "9.87 Gb/s"], [123e9, "b/s", "123 Gb/s"],
    [0.333, "p/s", "0.33 p/s"], [10000, "p/s", "10.0 kp/s"],
    [null, "b/s", "–"], [undefined, "b/s", "–"], [NaN, "b/s", "–"], [Infinity, "b/s", "–"],
  ];
  for (const [v, unit, want] of cases) {
    await t.test(`${v} ${unit}`, () => assert.equal(core.formatSI(v, unit), want));
  }
});

test("sparkPath", async (t) => {
  await t.test("all zeros give a flat line at the bottom, no NaN", () => {
    const d = core.sparkPath([0, 0, 0], 100, 20, 3, 0);
    assert.equal(d, "M0.0 19.0L50.0 19.0L100.0 19.0");
  });
  await t.test("newest point at the right edge, scaled 0..max", () => {
    const d = core.sparkPath([5, 10], 100, 22, 5, 10);
    assert.equal(d, "M75.0 11.0L100.0 1.0");
  });
  await t.test("a gap splits the line", () => {
    const d = core.sparkPath([1, null, 1, 1], 30, 10, 4, 1);
    assert.equal(d.match(/M/g).length, 2);
    assert.doesNotMatch(d, /NaN/);
  });
  await t.test("a lone point between gaps is a dot", () => {
    assert.equal(core.sparkPath([null, 2, null, 2], 30, 10, 4, 2), "M10.0 1.0h0M30.0 1.0h0");
  });
  await t.test("nothing to draw", () => {
    assert.equal(core.sparkPath([null, null], 30, 10, 4, 0), "");
  });
});

test("the security policy allows the inline script and style by their hashes, nothing inline else", async (t) => {
  const html = readFileSync(pagePath, "utf8");
  const csp = policy(html);
  for (const [tag, directive] of [["script", "script-src"], ["style", "style-src"]]) {
    await t.test(directive, () => {
      assert.deepEqual(csp[directive], [hashSource(inlineText(html, tag))],
        `${directive} does not match the page's <${tag}>: run node test/browser/update_csp.mjs`);
    });
  }
  await t.test("no template action in the script: it is served as written", () => {
    assert.doesNotMatch(inlineText(html, "script"), /\{\{/);
  });
  await t.test("nothing else loads or runs", () => {
    assert.deepEqual(csp["default-src"], ["'none'"]);
    assert.deepEqual(csp["connect-src"], ["'self'"]);
    assert.doesNotMatch(html, /unsafe-inline|unsafe-eval|unsafe-hashes/);
  });
});

test("the long steps yield every few hundred items and give what the whole run gives", () => {
  const text = Array.from({ length: 1000 }, (_, i) => `a{i="${i}"} ${i}`).join("\n");
  const steps = core.parseSteps(text);
  let yields = 0;
  for (let s = steps.next(); !s.done; s = steps.next()) yields++;
  assert.ok(yields >= 3 && yields <= 10, `${yields} yields for 1000 lines`);
  assert.equal(core.parseExposition(text).samples.length, 1000);
});

// An interface row as the page builds it from computeRates.
const row = (vm, device, status, r = {}) => ({ vm, device, mac: "m-" + vm + "-" + device, status, r });

test("groupByVM adds up each VM's interfaces that have a rate", async (t) => {
  const cases = [
    {
      name: "two VMs in order of first appearance",
      rows: [row("b", "d0", "ok", { rxBits: 1, errs: 2 }), row("a", "d0", "ok", { rxBits: 10, errs: 0 }), row("b", "d1", "ok", { rxBits: 4, errs: 1 })],
      want: [{ vm: "b", n: 2, status: "ok", r: { rxBits: 5, errs: 3 } }, { vm: "a", n: 1, status: "ok", r: { rxBits: 10, errs: 0 } }],
    },
    {
      name: "an interface without a rate adds nothing",
      rows: [row("a", "d0", "new"), row("a", "d1", "ok", { rxBits: 3 }), row("a", "d2", "reset")],
      want: [{ vm: "a", n: 3, status: "ok", r: { rxBits: 3 } }],
    },
    {
      name: "a rate missing from one interface: the others' sum",
      rows: [row("a", "d0", "ok", { drops: null, rxBits: 1 }), row("a", "d1", "ok", { drops: 2, rxBits: 1 })],
      want: [{ vm: "a", n: 2, status: "ok", r: { drops: 2, rxBits: 2 } }],
    },
    { name: "no interface with a rate yet", rows: [row("a", "d0", "new"), row("a", "d1", "new")], want: [{ vm: "a", n: 2, status: "new", r: {} }] },
    { name: "the VM restarted", rows: [row("a", "d0", "reset")], want: [{ vm: "a", n: 1, status: "reset", r: {} }] },
    { name: "no interface", rows: [], want: [] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const got = core.groupByVM(c.rows).map((g) => ({ vm: g.vm, n: g.rows.length, status: g.status, r: g.r }));
      assert.deepEqual(got, c.want);
    });
  }
});

test("sortGroups orders VMs and the interfaces within each", async (t) => {
  const groups = () => core.groupByVM([
    row("vm10", "d1", "ok", { total: 5 }), row("vm10", "d0", "ok", { total: 1 }),
    row("vm9", "d0", "ok", { total: 2 }), row("vm9", "d1", "new"),
    row("vm2", "d0", "ok", { total: 3 }),
  ]);
  const order = (gs) => gs.map((g) => g.vm + ":" + g.rows.map((r) => r.device).join(","));
  const cases = [
    { name: "total, largest first; no rate last", key: "total", dir: -1, want: ["vm10:d1,d0", "vm2:d0", "vm9:d0,d1"] },
    { name: "total, smallest first; no rate still last", key: "total", dir: 1, want: ["vm9:d0,d1", "vm2:d0", "vm10:d0,d1"] },
    { name: "name: numbers in names in numeric order", key: "name", dir: 1, want: ["vm2:d0", "vm9:d0,d1", "vm10:d0,d1"] },
    { name: "name, descending", key: "name", dir: -1, want: ["vm10:d1,d0", "vm9:d1,d0", "vm2:d0"] },
  ];
  for (const c of cases) await t.test(c.name, () => assert.deepEqual(order(core.sortGroups(groups(), c.key, c.dir)), c.want));
});

test("layoutRows fills the row limit in order and counts what it leaves out", async (t) => {
  // Three VMs of 3, 1 and 4 interfaces.
  const groups = core.groupByVM([
    ..."abc".split("").map((d) => row("A", d, "new")), row("B", "a", "new"), ..."abcd".split("").map((d) => row("C", d, "new")),
  ]);
  const cases = [
    { name: "all open, room for all", open: "ABC", limit: 11, want: [["A", 3], ["B", 1], ["C", 4]], hidden: [0, 0] },
    { name: "all open, cut inside the last VM", open: "ABC", limit: 8, want: [["A", 3], ["B", 1], ["C", 1]], hidden: [0, 3] },
    { name: "all open, the last VM left out", open: "ABC", limit: 6, want: [["A", 3], ["B", 1]], hidden: [1, 4] },
    { name: "folded VMs take one row each; their interfaces are not hidden", open: "", limit: 3, want: [["A", 0], ["B", 0], ["C", 0]], hidden: [0, 0] },
    { name: "folded VMs past the limit are hidden with their interfaces", open: "", limit: 2, want: [["A", 0], ["B", 0]], hidden: [1, 4] },
    { name: "one VM open", open: "C", limit: 4, want: [["A", 0], ["B", 0], ["C", 1]], hidden: [0, 3] },
    { name: "no room", open: "ABC", limit: 0, want: [], hidden: [3, 8] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const got = core.layoutRows(groups, (vm) => c.open.includes(vm), c.limit);
      assert.deepEqual(got.items.map((i) => [i.group.vm, i.rows.length]), c.want);
      assert.deepEqual([got.hiddenVMs, got.hiddenIfaces], c.hidden);
      assert.ok(got.items.reduce((n, i) => n + 1 + i.rows.length, 0) <= c.limit, "within the limit");
    });
  }
});

test("filterGroups keeps a VM's rates and the count of all its interfaces", async (t) => {
  // Rows as the page builds them, with the text the filter searches.
  const searchable = (r) => ({ ...r, search: `${r.vm}\n${r.device}\n${r.mac}`.toLowerCase() });
  const groups = core.groupByVM([
    row("web01", "vnet0", "ok", { rxBits: 1 }), row("web01", "vnet1", "ok", { rxBits: 2 }), row("db01", "vnet2", "ok", { rxBits: 4 }),
  ].map(searchable));
  const cases = [
    { name: "no filter: the groups themselves", text: "", want: [["web01", 2, 2, 3], ["db01", 1, 1, 4]] },
    { name: "a VM's name: all its interfaces", text: "web", want: [["web01", 2, 2, 3]] },
    { name: "a device: its interface, of all its VM's", text: "vnet1", want: [["web01", 1, 2, 3]] },
    { name: "a MAC", text: "m-db01-vnet2", want: [["db01", 1, 1, 4]] },
    { name: "nothing", text: "x", want: [] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const got = core.filterGroups(groups, c.text).map((g) => [g.vm, g.rows.length, g.all ?? g.rows.length, g.r.rxBits]);
      assert.deepEqual(got, c.want);
    });
  }
  await t.test("the VM's interfaces shown, of all", () => {
    assert.deepEqual([core.shownOf(2, 2, "interface"), core.shownOf(1, 2, "interface"), core.shownOf(0, 1, "interface"), core.shownOf(1, 1, "interface")],
      ["2 interfaces", "1 of 2 interfaces", "0 of 1 interface", "1 interface"]);
  });
});

test("count and formatAge", async (t) => {
  const cases = [
    [core.count(1, "VM"), "1 VM"], [core.count(0, "VM"), "0 VMs"], [core.count(10000, "interface"), "10,000 interfaces"],
    [core.formatAge(0.4), "0 s"], [core.formatAge(59.4), "59 s"], [core.formatAge(60), "1 min 0 s"],
    [core.formatAge(3599), "59 min 59 s"], [core.formatAge(7620), "2 h 7 min"], [core.formatAge(-3), "0 s"],
  ];
  for (const [got, want] of cases) await t.test(want, () => assert.equal(got, want));
});
