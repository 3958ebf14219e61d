#!/usr/bin/env bash
# Builds the package once for the tests that install it (package_install,
# package_systemd): scripts/package.sh into an emptied OUT_DIR, where they
# find it through QUORLE_PACKAGE_DIR.
#
#   test/package/build_package.sh OUT_DIR
#
# Those tests need root, so without root there is nothing to build it for
# (exit 77, skipped).
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 OUT_DIR" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "SKIP: the package tests need root (CI runs the tests as root)"; exit 77; }
rm -rf "$1"
exec "$(dirname "$0")/../../scripts/package.sh" "$1"
