// Loads the pure part of the index page (exposition parser, rates,
// formatting) from static/index.html into node: the page's one <script>
// exports it through `module` when it runs outside a browser.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const sourceDir = process.env.QUORLE_SOURCE_DIR || join(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const pagePath = join(sourceDir, "static", "index.html");

export function loadCore() {
  const html = readFileSync(pagePath, "utf8");
  const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)];
  if (scripts.length !== 1) throw new Error(`${pagePath}: expected one inline <script>, found ${scripts.length}`);
  const module = { exports: {} };
  new Function("module", scripts[0][1])(module);
  return module.exports;
}
