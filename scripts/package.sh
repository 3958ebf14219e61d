#!/usr/bin/env bash
# Builds the Debian package with Debian's own tools and checks it with
# lintian (any error or warning fails).
#
#   ./scripts/package.sh [OUT_DIR]      (default: the repository root)
#
# dpkg-buildpackage writes its results next to the source tree, so the build
# runs in a copy of the tree in a temporary directory; the .deb files are
# copied to OUT_DIR.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root}" && cd "${1:-$root}" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src="$work/quorle-exporter"
mkdir "$src"

# The copy: what git tracks plus new files it does not ignore, so local build
# directories, the demo's run directory and logs stay out. Outside a git
# checkout, everything but those.
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # (a file deleted but not yet committed is still listed: skip it, and
  # packages built before)
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do
      case "$f" in *.deb) continue ;; esac
      if [ -e "$root/$f" ]; then printf '%s\0' "$f"; fi
    done |
    tar -C "$root" --null -T - -cf - | tar -C "$src" -xf -
else
  tar -C "$root" --exclude='./build*' --exclude=./demo --exclude=./logs --exclude='./*.deb' -cf - . |
    tar -C "$src" -xf -
fi

(cd "$src" && dpkg-buildpackage -us -uc -b)

changes=$(ls "$work"/quorle-exporter_*.changes)
echo "== lintian"
lintian --display-info --pedantic --fail-on error,warning "$changes"

for deb in "$work"/*.deb; do
  cp "$deb" "$out"/
  echo "package: $out/$(basename "$deb")"
done
