// Puts the hashes of the index page's inline <script> and <style> into its
// content security policy, after an edit of either:
//   node test/browser/update_csp.mjs
// The page's unit tests fail until this has been run.
import { readFileSync, writeFileSync } from "node:fs";

import { hashSource, inlineText, pagePath } from "./page.mjs";

let html = readFileSync(pagePath, "utf8");
for (const [tag, directive] of [["script", "script-src"], ["style", "style-src"]]) {
  const pattern = new RegExp(`(<meta http-equiv="Content-Security-Policy" content="[^"]*\\b${directive} )'sha256-[^']*'`);
  if (!pattern.test(html)) throw new Error(`${pagePath}: no ${directive} with one hash in the policy`);
  html = html.replace(pattern, `$1${hashSource(inlineText(html, tag))}`);
}
writeFileSync(pagePath, html);
console.log(`${pagePath}: policy updated`);
