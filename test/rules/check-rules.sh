#!/usr/bin/env bash
# Checks the Prometheus kit in deploy/prometheus: the example configuration
# and both rule files load, the rules pass their unit tests, and every
# alert's runbook line names a section that runbook.md has.
#   check-rules.sh KIT_DIR
# Exits 77 (skipped) when promtool is not installed.
set -euo pipefail

kit=${1:?usage: check-rules.sh KIT_DIR}
if ! command -v promtool >/dev/null; then
  echo "promtool is not installed" >&2
  exit 77
fi
cd "$kit"

promtool check config scrape.yml
promtool check rules recording-rules.yml alerting-rules.yml
# Test files name their rule files relative to themselves.
(cd tests && promtool test rules recording-rules.test.yml alerting-rules.test.yml)

# Every alert points to runbook.md#alert-name-<name in lower case>, and
# runbook.md has that heading.
status=0
alerts=$(sed -n 's/^ *- alert: *\([A-Za-z0-9_]*\).*/\1/p' alerting-rules.yml)
if [ -z "$alerts" ]; then
  echo "no alerts found in alerting-rules.yml" >&2
  exit 1
fi
for alert in $alerts; do
  anchor="alert-name-${alert,,}"
  if ! grep -q "runbook.md#${anchor}\b" alerting-rules.yml; then
    echo "alert $alert: no runbook line names runbook.md#${anchor}" >&2
    status=1
  fi
  if ! grep -qx "## Alert name: ${alert}" runbook.md; then
    echo "alert $alert: runbook.md has no section \"## Alert name: ${alert}\"" >&2
    status=1
  fi
done
# ... and names no section that is not there.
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
if [ "$status" = 0 ]; then echo "runbook: a section for each of: $(echo "$alerts" | tr '\n' ' ')"; fi
exit "$status"
