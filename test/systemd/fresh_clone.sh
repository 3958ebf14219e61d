#!/usr/bin/env bash
# The README's two commands on a fresh machine of a Debian release: a
# container of it with nothing but apt, git and make (not booted: a plain
# root shell, as a new machine's administrator has), where a clean clone of
# this repository's HEAD runs `make demo` (DEMO_SECONDS=20) and `make test`.
# Everything they install comes from the release's mirror through the
# script they call (scripts/install-deps.sh), run first with the host's
# network; `make demo` and `make test` then run with loopback alone, so that
# their servers share no port with the host's.
#
#   test/systemd/fresh_clone.sh [bookworm|trixie]   (default: trixie)
#
# Needs root, mmdebstrap and systemd-container; about an hour on 2 cores
# (the three builds from nothing). Prints each command's wall time; the
# whole output is kept in $QUORLE_TEST_CACHE/fresh-RELEASE.log. The
# container's root is removed at the end, whatever happened.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
release=${1:-trixie}
cache=${QUORLE_TEST_CACHE:-/var/cache/quorle-exporter-test}
[ "$(id -u)" -eq 0 ] || { echo "SKIP: a container needs root"; exit 77; }
case $release in bookworm | trixie) ;; *) echo "usage: $0 [bookworm|trixie]" >&2; exit 2 ;; esac

work=$(mktemp -d)
pid=""
cleanup() {
  local status=$?
  set +e
  [ -z "$pid" ] || { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

tarball=$("$root/scripts/debian-root.sh" "$release" git,make,ca-certificates)
mkdir "$work/root"
tar -C "$work/root" -xf "$tarball"
# The commit under test, as a bare repository the container clones from.
git clone -q --bare "$root" "$work/repo.git"
log=$cache/fresh-$release.log
echo "== Debian $release from $tarball; HEAD $(git -C "$root" rev-parse --short HEAD); output in $log"

# (inside: timed runs each command and prints its wall time)
cat >"$work/root/run.sh" <<'INSIDE'
#!/bin/bash
set -euo pipefail
timed() { local s=$SECONDS; "$@"; echo "== '$*' took $((SECONDS - s)) s"; }
cd /root
if [ "$1" = deps ]; then
  echo "== Debian $(cat /etc/debian_version), $(nproc) cores, $(ulimit -n) open files"
  git clone -q /repo.git quorle-exporter
  # every group make demo and make test install, from the mirror
  timed quorle-exporter/scripts/install-deps.sh build demo test package
else
  cd quorle-exporter
  timed env DEMO_SECONDS=20 make demo
  timed make test
fi
INSIDE
chmod +x "$work/root/run.sh"
inside() { # inside PHASE [nspawn options]
  local phase=$1
  shift
  # (--timezone=off: a bind-mounted /etc/localtime makes tzdata fail to configure)
  systemd-nspawn -q -D "$work/root" -M "quorle-fresh-$$" --register=no --keep-unit --timezone=off \
    --bind-ro="$work/repo.git:/repo.git" "$@" /run.sh "$phase" >>"$log" 2>&1 &
  pid=$!
  wait "$pid" || status=$?
  pid=""
}
: >"$log"
status=0
inside deps
[ "$status" -ne 0 ] || inside test --private-network
grep -E '^== |wall time|^(make test|compile|normal|asan|tsan)' "$log" || true
[ "$status" -eq 0 ] || { tail -60 "$log"; echo "FAIL: exit $status (whole output: $log)" >&2; exit "$status"; }
echo "PASS"
