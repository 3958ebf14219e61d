#!/usr/bin/env bash
# The package under a real systemd: boots Debian 12 in a container
# (systemd-nspawn) with the stock libvirt-daemon-system, installs the package
# there and runs checks.sh inside, twice from the same root (install, serve,
# sandbox, restarts with the daemon, a control that must fail; then reboot,
# remove, purge, upgrade from 0.1.0). Prints the table of checks.
#
#   test/systemd/systemd_test.sh
#
# Needs root (CI runs as root), mmdebstrap and systemd-container; without
# root it is skipped (exit 77), without the tools it fails. The package comes
# from QUORLE_PACKAGE_DIR (ctest: built by test/package/build_package.sh) or
# is built here. Kept between runs in $cache (QUORLE_TEST_CACHE, default
# /var/cache/quorle-exporter-test): the root file system's tarball, made by
# mmdebstrap from this host's apt sources, and the 0.1.0 package, built from
# its commit. The EXIT trap stops the container by its pid and removes its
# root, its cgroups and what it left in /run/systemd/nspawn.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
pkg=quorle-exporter
cache=${QUORLE_TEST_CACHE:-/var/cache/quorle-exporter-test}
readonly old_version=0.1.0 old_commit=95bec35 # the release that joined the libvirt group
readonly boot_seconds=300                     # one boot's checks take well under a minute

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

[ "$(id -u)" -eq 0 ] || skip "booting a container needs root (CI runs the tests as root)"
for tool in mmdebstrap systemd-nspawn; do
  command -v "$tool" >/dev/null || fail "$tool is missing: apt-get install mmdebstrap systemd-container"
done
arch=$(dpkg --print-architecture)
machine=quorle-test-$$
work=$(mktemp -d)
nspawn_pid="" made_nspawn_dir=no cgroups=()
[ -d /run/systemd/nspawn ] || made_nspawn_dir=yes

# shellcheck disable=SC2317 # called by the EXIT trap
cleanup() {
  local status=$? cg
  trap - EXIT
  set +e
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill "$nspawn_pid" # timeout passes it on; nspawn halts the container
    for _ in $(seq 300); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  for cg in "${cgroups[@]}"; do
    # Anything still in the container's cgroups was started by this run.
    find "$cg" -name cgroup.procs -print0 | xargs -0 -r cat | xargs -r kill -KILL 2>/dev/null
    find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  rm -rf "$work" "/run/systemd/nspawn/propagate/$machine" "/run/systemd/nspawn/locks/machine-$machine"
  [ "$made_nspawn_dir" = no ] || rm -rf /run/systemd/nspawn
  if [ "$status" -eq 0 ]; then echo "PASS"; else echo "FAIL (exit $status); the machine was restored" >&2; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step "the packages: this tree's and $old_version"
mkdir -p "$work/debs/new" "$work/debs/old" "$cache"
if [ -n "${QUORLE_PACKAGE_DIR:-}" ]; then
  cp "$QUORLE_PACKAGE_DIR/${pkg}_"*"_$arch.deb" "$work/debs/new/" || fail "no package in $QUORLE_PACKAGE_DIR"
else
  "$root/scripts/package.sh" "$work/pkg" >"$work/package.log" 2>&1 || { cat "$work/package.log"; fail "package.sh"; }
  cp "$work/pkg/${pkg}_"*"_$arch.deb" "$work/debs/new/"
fi
old_deb=$cache/${pkg}_${old_version}_$arch.deb
if [ ! -f "$old_deb" ]; then
  # Built once from its commit with that commit's own package.sh, then kept.
  git -C "$root" cat-file -e "$old_commit^{commit}" 2>/dev/null ||
    fail "commit $old_commit ($old_version) is not in this clone and $old_deb is not cached: fetch the full history"
  mkdir "$work/old-src"
  git -C "$root" archive "$old_commit" | tar -C "$work/old-src" -xf -
  "$work/old-src/scripts/package.sh" "$work/old-out" >"$work/old.log" 2>&1 || { cat "$work/old.log"; fail "building $old_version"; }
  cp "$work/old-out/${pkg}_${old_version}_$arch.deb" "$old_deb.tmp" && mv "$old_deb.tmp" "$old_deb"
fi
cp "$old_deb" "$work/debs/old/"

# The root file system: systemd, the stock libvirt daemon, the checks' tools
# and both packages' run-time dependencies, so that apt inside needs no
# network. Its name carries a digest of that list: a new dependency makes a
# new one.
deps() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/[[:space:]]//g' | grep -v '^\$' || true; }
include=$({
  printf '%s\n' systemd systemd-sysv dbus libvirt-daemon-system libvirt-clients curl
  deps "$work"/debs/new/*.deb
  deps "$old_deb"
} | sort -u | paste -sd, -)
tarball=$cache/bookworm-$(echo "$include" | sha256sum | cut -c1-12).tar
if [ ! -f "$tarball" ]; then
  step "mmdebstrap: Debian 12 with $include (once; kept as $tarball)"
  sources=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sources+=("$f")
  done
  # A mirror may serve a frozen snapshot whose Release file has expired.
  mmdebstrap --variant=apt --format=tar --include="$include" --aptopt='Acquire::Check-Valid-Until "false"' \
    bookworm "$work/rootfs.tar" "${sources[@]}" >"$work/mmdebstrap.log" 2>&1 ||
    { cat "$work/mmdebstrap.log"; fail "mmdebstrap"; }
  mv "$work/rootfs.tar" "$tarball"
fi
step "unpack $tarball"
mkdir "$work/root" "$work/out"
tar -C "$work/root" -xf "$tarball"

# checks.sh runs at boot; its exit status ends the container.
cat >"$work/root/etc/systemd/system/quorle-checks.service" <<'UNIT'
[Unit]
Description=quorle-exporter checks
SuccessAction=exit
FailureAction=exit
[Service]
Type=simple
ExecStart=/checks/checks.sh
UNIT
ln -s /etc/systemd/system/quorle-checks.service "$work/root/etc/systemd/system/multi-user.target.wants/"

# A cgroup of the test's own in each hierarchy the host mounts, for the
# container and everything in it.
for h in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
  if [ -f "$h/cgroup.procs" ] && mkdir "$h/$machine" 2>/dev/null; then cgroups+=("$h/$machine"); fi
done

boot() { # boot PHASE: one boot of the container; checks.sh runs PHASE
  echo "$1" >"$work/out/phase"
  # shellcheck disable=SC2016 # $$ and "$@" belong to the inner shell
  SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 sh -c 'for cg in $CGROUPS; do echo $$ >"$cg/cgroup.procs"; done; exec "$@"' _ \
    timeout "$boot_seconds" systemd-nspawn -q -D "$work/root" -M "$machine" -b --register=no --keep-unit \
    --private-network --console=read-only \
    --bind-ro="$work/debs:/debs" --bind-ro="$here/checks.sh:/checks/checks.sh" \
    --bind-ro="$root/test/support/topologies/three_running_one_off.xml:/checks/topology.xml" \
    --bind="$work/out:/out" >"$work/console-$1.log" 2>&1 &
  nspawn_pid=$!
  local status=0
  wait "$nspawn_pid" || status=$?
  nspawn_pid=""
  if [ "$status" -ne 0 ] || [ ! -f "$work/out/$1.done" ]; then
    tail -40 "$work/console-$1.log"
    cat "$work/out/detail.log" 2>/dev/null
    fail "boot $1 ended with exit $status$([ -f "$work/out/$1.done" ] || echo ", its checks not done")"
  fi
}
export CGROUPS="${cgroups[*]}"
step "boot 1: install, serve, sandbox, restarts with libvirtd, the InaccessiblePaths control"
boot first
step "boot 2, the same root: reboot, remove, purge, upgrade from $old_version"
boot second

table() { # table PART TITLE
  echo "$2"
  printf '  %-52s %-8s %7s\n' check result seconds
  awk -F'|' -v p="$1" '$1 == p { printf "  %-52s %-8s %7s\n", $2, $3, $4 }' "$work/out/rows"
}
table main "checks (Debian 12, systemd, stock libvirt-daemon-system)"
table inaccessible "control: InaccessiblePaths=/run/libvirt (red rows must be red)"
table old "control: 0.1.0, before the unit and the close were mended (red rows must be red)"
echo "why the controls are red (the last lines of each):"
awk '/^== / { name = substr($0, 4); a = b = c = ""; next }
     /^-> red$/ { if (a != "") print "  " name ": " a; if (b != "") print "  " name ": " b; print "  " name ": " c }
     { a = b; b = c; c = $0 }' "$work/out/detail.log"
for f in id-install id-0.1.0 id-upgrade; do echo "id after ${f#id-}: $(cat "$work/out/$f.txt")"; done
echo "systemd-analyze security, live:"
sed 's/^/  /' "$work/out/security.txt"
if awk -F'|' '$3 == "fail" || $3 == "green!" { bad = 1 } END { exit !bad }' "$work/out/rows"; then
  echo "details:"
  cat "$work/out/detail.log"
  fail "a check failed"
fi
