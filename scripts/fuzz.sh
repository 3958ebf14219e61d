#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build for the given number of
# seconds, one after another.
#
#   scripts/fuzz.sh [BUILD_DIR] [SECONDS]       (defaults: build-fuzz, 60)
#
# Each target starts from its seeds in fuzz-seeds/<target>/ (read only) and
# its own growing corpus in BUILD_DIR/corpus/<target>/, with the dictionary
# fuzz-seeds/<target>.dict when there is one. Crashing inputs are written as
# BUILD_DIR/<target>-crash-*. Exits 1 when any target failed.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
seeds_root=$(cd "$(dirname "$0")/.." && pwd)/fuzz-seeds
status=0
while IFS= read -r f; do
  name=$(basename "$f")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  args=(-max_total_time="$seconds" -artifact_prefix="$build/$name-")
  if [ -f "$seeds_root/$name.dict" ]; then
    args+=(-dict="$seeds_root/$name.dict")
  fi
  dirs=("$corpus")
  if [ -d "$seeds_root/$name" ]; then
    dirs+=("$seeds_root/$name")
  fi
  echo "== $name: ${seconds}s"
  "$f" "${args[@]}" "${dirs[@]}" || status=1
done < <(find "$build" -type f -executable -name '*_fuzz' | sort)
exit $status
