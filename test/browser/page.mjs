// The index page's source as the tests see it: its path, the pure part of
// its script (exposition parser, rates, grouping, formatting) loaded into
// node, and the hashes its content security policy must allow its inline
// <script> and <style> by.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const sourceDir = process.env.QUORLE_SOURCE_DIR || join(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const pagePath = join(sourceDir, "static", "index.html");

// The text of the page's one element `tag` (script or style).
export function inlineText(html, tag) {
  const found = [...html.matchAll(new RegExp(`<${tag}>([\\s\\S]*?)</${tag}>`, "g"))];
  if (found.length !== 1) throw new Error(`${pagePath}: expected one inline <${tag}>, found ${found.length}`);
  return found[0][1];
}

// The CSP source that allows `text` as an inline element: its SHA-256, as
// the browser computes it over the element's UTF-8 text.
export const hashSource = (text) => `'sha256-${createHash("sha256").update(text, "utf8").digest("base64")}'`;

// The policy of the page's <meta http-equiv="Content-Security-Policy">, by
// directive: {"script-src": ["'sha256-…'"], …}.
export function policy(html) {
  const m = /<meta http-equiv="Content-Security-Policy" content="([^"]*)">/.exec(html);
  if (!m) throw new Error(`${pagePath}: no Content-Security-Policy <meta>`);
  const out = {};
  for (const d of m[1].split(";").map((s) => s.trim()).filter(Boolean)) {
    const [name, ...sources] = d.split(/\s+/);
    out[name] = sources;
  }
  return out;
}

export function loadCore() {
  const module = { exports: {} };
  new Function("module", inlineText(readFileSync(pagePath, "utf8"), "script"))(module);
  return module.exports;
}
