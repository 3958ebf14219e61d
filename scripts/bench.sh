#!/usr/bin/env bash
# Runs every benchmark binary of the build (named *_bench), one after another.
set -euo pipefail
build=${1:-build}
for b in $(find "$build" -type f -executable -name '*_bench' | sort); do
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
