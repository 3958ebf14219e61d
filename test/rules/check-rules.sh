#!/usr/bin/env bash
# Checks the Prometheus kit in deploy/prometheus: the example configurations
# of Prometheus and Alertmanager and both rule files load, the rules pass
# their unit tests, and every alert's runbook_url names its own section of
# runbook.md, which has it.
#   check-rules.sh KIT_DIR
# Exits 77 (skipped) when promtool is not installed, and after the promtool
# checks pass when amtool is not.
set -euo pipefail

kit=${1:?usage: check-rules.sh KIT_DIR}
if ! command -v promtool >/dev/null; then
  echo "promtool is not installed" >&2
  exit 77
fi
cd "$kit"

promtool check config scrape.yml
promtool check config scrape-https.yml
promtool check rules recording-rules.yml alerting-rules.yml
# Test files name their rule files relative to themselves.
(cd tests && promtool test rules recording-rules.test.yml alerting-rules.test.yml)

# Every alert has runbook_url BASE/runbook.md#alert-name-<name in lower
# case>, with one BASE for all (the operator changes it in one go), and
# runbook.md has that section.
status=0
pairs=$(awk '/^ *- alert:/ { alert = $3 } /^ *runbook_url:/ { print alert, $2 }' alerting-rules.yml)
alerts=$(sed -n 's/^ *- alert: *\([A-Za-z0-9_]*\).*/\1/p' alerting-rules.yml)
if [ -z "$alerts" ]; then
  echo "no alerts found in alerting-rules.yml" >&2
  exit 1
fi
for alert in $alerts; do
  url=$(awk -v a="$alert" '$1 == a { print $2 }' <<<"$pairs")
  if [ "$(wc -w <<<"$url")" != 1 ] || [ "${url##*/runbook.md#}" != "alert-name-${alert,,}" ]; then
    echo "alert $alert: runbook_url is '$url', not one ending in runbook.md#alert-name-${alert,,}" >&2
    status=1
  fi
  if ! grep -qx "## Alert name: ${alert}" runbook.md; then
    echo "alert $alert: runbook.md has no section \"## Alert name: ${alert}\"" >&2
    status=1
  fi
done
bases=$(awk '{ sub(/runbook\.md#.*/, "", $2); print $2 }' <<<"$pairs" | sort -u)
if [ "$(wc -l <<<"$bases")" != 1 ]; then
  echo "the runbook_url annotations have more than one base: $(tr "\n" " " <<<"$bases")" >&2
  status=1
fi
# ... and no link anywhere in the rules names a section no alert has.
while read -r anchor; do
  found=0
  for alert in $alerts; do
    if [ "$anchor" = "alert-name-${alert,,}" ]; then found=1; fi
  done
  if [ "$found" = 0 ]; then
    echo "runbook.md#${anchor} is named but no alert has that name" >&2
    status=1
  fi
done < <(grep -o 'runbook\.md#[a-z0-9-]*' alerting-rules.yml | sed 's/.*#//' | sort -u)
# No annotation points to runbook.md by its bare file name any more.
if grep -n '[^/]runbook\.md#' alerting-rules.yml; then
  echo "a bare runbook.md# link is left in alerting-rules.yml" >&2
  status=1
fi
[ "$status" = 0 ] || exit 1
echo "runbook: a section for each of: $(tr '\n' ' ' <<<"$alerts")under $bases"

# The Alertmanager example (its inhibit rule is exercised by test/fleet).
if ! command -v amtool >/dev/null; then
  echo "amtool is not installed (package prometheus-alertmanager): alertmanager.example.yml not checked" >&2
  exit 77
fi
amtool check-config alertmanager.example.yml
