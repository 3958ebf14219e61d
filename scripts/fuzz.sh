#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build for the given number of seconds.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
status=0
for f in $(find "$build" -type f -executable -name '*_fuzz' | sort); do
  name=$(basename "$f")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds=$(dirname "$0")/../fuzz-seeds/$name
  echo "== $name: ${seconds}s"
  if [ -d "$seeds" ]; then
    "$f" -max_total_time="$seconds" -artifact_prefix="$build/$name-" "$corpus" "$seeds" || status=1
  else
    "$f" -max_total_time="$seconds" -artifact_prefix="$build/$name-" "$corpus" || status=1
  fi
done
exit $status
