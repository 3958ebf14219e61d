#!/usr/bin/env bash
# The other Debian release, after `make test` has proven this machine's own
# (make test-releases, which .ci/run runs after make test): both packages and the order of
# their versions, the Prometheus kit under the other release's promtool and
# amtool, the other release's package booted under its own systemd
# (systemd_test.sh RELEASE) and the release upgrade of a Debian 12 host with
# the package installed to Debian 13 (systemd_test.sh upgrade).
#
#   test/systemd/releases.sh
#
# Needs root, mmdebstrap and systemd-container (skipped without root, exit
# 77). Cold, it builds the other release's containers and package and
# fetches the upgrade (measured: 17 minutes on 2 busy cores); warm,
# everything it builds or fetches is kept in $QUORLE_TEST_CACHE by a digest
# of its inputs, and it takes the other release's package build for a new
# tree, the boots and the release upgrade inside the container (4 minutes
# on a quiet machine, 7 to 8 beside other work). This machine's package comes from
# QUORLE_PACKAGE_DIR when set (make test's build/deb), else it is built.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
pkg=quorle-exporter
# shellcheck disable=SC1091 # the machine's own
host=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
case $host in
  bookworm) other=trixie ;;
  trixie) other=bookworm ;;
  *) echo "releases: this machine is '$host', neither bookworm nor trixie" >&2; exit 2 ;;
esac
step() { echo "== $* ($(date -u +%T))"; }
[ "$(id -u)" -eq 0 ] || { echo "SKIP: containers need root (CI runs as root)"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
start=$SECONDS

step "the packages for $host and $other"
if [ -n "${QUORLE_PACKAGE_DIR:-}" ] && ls "$QUORLE_PACKAGE_DIR/${pkg}_"*.deb >/dev/null 2>&1; then
  mkdir "$work/$host" && cp "$QUORLE_PACKAGE_DIR/${pkg}_"*.deb "$work/$host/"
else
  "$root/scripts/package.sh" "$work/$host" >"$work/package-$host.log" 2>&1 ||
    { cat "$work/package-$host.log"; exit 1; }
fi
DIST=$other "$root/scripts/package.sh" "$work/$other"
deb_of() { ls "$work/$1/${pkg}_"*.deb; } # (the debug symbols are a -dbgsym .ddeb)
version() { dpkg-deb -f "$(deb_of "$1")" Version; }
v12=$(version bookworm) v13=$(version trixie)
for r in bookworm trixie; do
  echo "  $r: $(version $r); Depends: $(dpkg-deb -f "$(deb_of $r)" Depends)"
done
if dpkg --compare-versions "$v12" lt "$v13"; then
  echo "  dpkg --compare-versions $v12 lt $v13: true (the 13 package is the upgrade)"
else
  echo "FAIL: $v12 does not sort below $v13" >&2
  exit 1
fi

step "the Prometheus kit under Debian $other's promtool and amtool"
include=$("$root/scripts/install-deps.sh" --list --release "$other" build package kit | paste -sd, -)
tarball=$("$root/scripts/debian-root.sh" "$other" "$include")
mkdir "$work/root"
tar -C "$work/root" -xf "$tarball"
# shellcheck disable=SC2016 # expanded by the container's shell
"$root/scripts/nspawn-run.sh" "$work/root" --bind-ro="$root/deploy/prometheus:/kit" \
  --bind-ro="$root/test/rules/check-rules.sh:/check-rules.sh" -- \
  sh -c 'echo "  $(promtool --version 2>&1 | head -1); $(amtool --version 2>&1 | head -1)" && /check-rules.sh /kit'
rm -rf "$work/root"

export QUORLE_PACKAGE_DIR_BOOKWORM=$work/bookworm QUORLE_PACKAGE_DIR_TRIXIE=$work/trixie
step "Debian $other with its package under its own systemd"
"$here/systemd_test.sh" "$other"
step "Debian 12 with the 12 package upgraded to Debian 13 and the 13 package"
"$here/systemd_test.sh" upgrade
step "done in $((SECONDS - start)) s"
