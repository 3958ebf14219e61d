#!/usr/bin/env bash
# The package under a real systemd: boots a Debian release in a container
# (systemd-nspawn) with its stock libvirt-daemon-system, installs that
# release's package there and runs checks.sh inside, twice from the same
# root (install, serve, sandbox, restarts with the daemon, a control that
# must fail; then reboot, remove, purge and, on Debian 12, the upgrade from
# 0.1.0). Or, with `upgrade`, a Debian 12 host with the 12 package upgraded
# to Debian 13 and the 13 package. Prints the table of checks.
#
#   test/systemd/systemd_test.sh [bookworm|trixie|upgrade]   (default: this machine's release)
#
# Needs root (CI runs as root), mmdebstrap and systemd-container; without
# root it is skipped (exit 77), without the tools it fails. This machine's
# release's package comes from QUORLE_PACKAGE_DIR (ctest: built by
# test/package/build_package.sh) or is built here; the other release's is
# built by scripts/package.sh DIST=... in a container (kept by a digest of
# its inputs). Kept between runs in $cache (QUORLE_TEST_CACHE, default
# /var/cache/quorle-exporter-test): the root file systems' tarballs
# (scripts/debian-root.sh), the 0.1.0 package, built from its commit, and
# for the upgrade the Debian 13 package lists and packages the host fetched.
# The containers have no network: whatever apt needs inside, the host
# fetches first. The EXIT trap stops the container by its pid and removes
# its root, its cgroups and what it left in /run/systemd/nspawn.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
pkg=quorle-exporter
cache=${QUORLE_TEST_CACHE:-/var/cache/quorle-exporter-test}
mirror=${QUORLE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${QUORLE_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
readonly old_version=0.1.0 old_commit=95bec35 # the release that joined the libvirt group
readonly boot_seconds=300                     # one boot's checks take well under a minute
readonly upgrade_seconds=1200                 # the release upgrade's boot: about 5 minutes here

# shellcheck disable=SC1091 # the machine's own
host=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
mode=${1:-$host}
case $mode in
  bookworm | trixie | upgrade) ;;
  *) echo "usage: $0 [bookworm|trixie|upgrade]" >&2; exit 2 ;;
esac
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

[ "$(id -u)" -eq 0 ] || skip "booting a container needs root (CI runs the tests as root)"
# (nspawn tells its payload so; a container in a container does not boot here)
[ "${container:-}" != systemd-nspawn ] || skip "inside a systemd-nspawn container, which cannot boot another: run it on the host"
for tool in mmdebstrap systemd-nspawn openssl htpasswd; do
  command -v "$tool" >/dev/null || fail "$tool is missing: apt-get install mmdebstrap systemd-container openssl apache2-utils"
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
  # (only when empty: another container may be using it)
  [ "$made_nspawn_dir" = no ] || rmdir /run/systemd/nspawn/propagate /run/systemd/nspawn/locks /run/systemd/nspawn 2>/dev/null
  if [ "$status" -eq 0 ]; then echo "PASS"; else echo "FAIL (exit $status); the machine was restored" >&2; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# package RELEASE: this tree's package for RELEASE, into $work/debs/RELEASE.
# Given in QUORLE_PACKAGE_DIR_BOOKWORM or _TRIXIE (releases.sh), or for this
# machine's release in QUORLE_PACKAGE_DIR (ctest); else built.
package() {
  local var=QUORLE_PACKAGE_DIR_${1^^} given
  given=${!var:-}
  [ -n "$given" ] || [ "$1" != "$host" ] || given=${QUORLE_PACKAGE_DIR:-}
  mkdir -p "$work/debs/$1"
  if [ -n "$given" ]; then
    cp "$given/${pkg}_"*"_$arch.deb" "$work/debs/$1/" || fail "no package in $given"
  else
    DIST=$1 "$root/scripts/package.sh" "$work/pkg-$1" >"$work/package-$1.log" 2>&1 ||
      { cat "$work/package-$1.log"; fail "package.sh for $1"; }
    grep '^== ' "$work/package-$1.log"
    cp "$work/pkg-$1/${pkg}_"*"_$arch.deb" "$work/debs/$1/"
  fi
  ls "$work/debs/$1/${pkg}_"*"_$arch.deb" >/dev/null || fail "no $1 package"
}
deps() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/[[:space:]]//g' | grep -v '^\$' || true; }

first=$mode old_deb=""
[ "$mode" != upgrade ] || first=bookworm
step "the packages: this tree's for $first$([ "$mode" != upgrade ] || echo " and trixie")$([ "$first" != bookworm ] || echo ", and $old_version")"
package "$first"
[ "$mode" != upgrade ] || package trixie
if [ "$first" = bookworm ]; then
  mkdir -p "$work/debs/old" "$cache"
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
  [ "$mode" = upgrade ] || cp "$old_deb" "$work/debs/old/"
fi
for d in "$work"/debs/*/*.deb; do echo "  $(basename "$d")"; done

# The root file system: systemd, the stock libvirt daemon, the checks' tools
# and the packages' run-time dependencies, so that apt inside needs no
# network (scripts/debian-root.sh; a new dependency makes a new tarball).
include=$({
  printf '%s\n' systemd systemd-sysv dbus libvirt-daemon-system libvirt-clients curl
  # (0.1.0's too on Debian 12, also for the upgrade: one root for both)
  for d in "$work/debs/$first"/*.deb "${old_deb:-}"; do [ ! -f "$d" ] || deps "$d"; done
} | sort -u | paste -sd, -)
tarball=$("$root/scripts/debian-root.sh" "$first" "$include")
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

# The web configuration's material for checks.sh: a self-signed certificate
# for 127.0.0.1 and its key, a password and its bcrypt hash (made here: the
# container needs neither openssl nor apache2-utils).
mkdir "$work/web"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/web/tls.key" -out "$work/web/tls.crt" 2>/dev/null
chmod 0644 "$work/web/tls.key" # (read by root inside, which installs it 0400)
head -c 12 /dev/urandom | base64 | tr -d '/+=' >"$work/web/password"
htpasswd -nbBC 10 "" "$(cat "$work/web/password")" | tr -d ':\n' >"$work/web/hash"

# A cgroup of the test's own in each hierarchy the host mounts, for the
# container and everything in it.
for h in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
  if [ -f "$h/cgroup.procs" ] && mkdir "$h/$machine" 2>/dev/null; then cgroups+=("$h/$machine"); fi
done

# (bpf() and its capabilities: without them systemd inside cannot load the
# IPAddressDeny= firewall and silently lets everything through)
boot() { # boot PHASE [SECONDS]: one boot of the container; checks.sh runs PHASE
  echo "$1" >"$work/out/phase"
  # shellcheck disable=SC2016 # $$ and "$@" belong to the inner shell
  SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 sh -c 'for cg in $CGROUPS; do echo $$ >"$cg/cgroup.procs"; done; exec "$@"' _ \
    timeout "${2:-$boot_seconds}" systemd-nspawn -q -D "$work/root" -M "$machine" -b --register=no --keep-unit \
    --private-network --console=read-only --timezone=off --system-call-filter=bpf --capability=CAP_BPF,CAP_NET_ADMIN \
    --bind-ro="$work/debs:/debs" --bind-ro="$here/checks.sh:/checks/checks.sh" --bind-ro="$work/web:/checks/web" \
    --bind-ro="$root/test/support/topologies/three_running_one_off.xml:/checks/topology.xml" \
    --bind-ro="$root/test/support/private-libvirtd:/checks/private-libvirtd" \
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

# The release upgrade's packages, fetched by the host into the container's
# own apt directories (apt run here on its root, as mmdebstrap does), so
# that apt inside finds Debian 13's lists and every package it needs there.
# Kept in $cache under a digest of the root and the 13 package's
# dependencies; a warm run fetches nothing.
fetch_upgrade() {
  local r=$work/root names kept
  [ -d "$r/var/lib/dpkg" ] || fail "no container root at $r"
  rm -f "$r"/etc/apt/sources.list.d/*
  {
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main"
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie-updates main"
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $security trixie-security main"
  } >"$r/etc/apt/sources.list"
  {
    echo "Dir \"$r/\";"
    echo "Dir::State::status \"$r/var/lib/dpkg/status\";"
    echo 'APT::Sandbox::User "root";'
    echo 'Acquire::Check-Valid-Until "false";'
  } >"$work/apt.conf"
  names=$(for d in "$work"/debs/trixie/*.deb; do deps "$d"; done | sort -u | paste -sd' ' -)
  kept=$cache/upgrade-$(printf '%s %s' "$tarball" "$names" | sha256sum | cut -c1-12)
  if [ -d "$kept" ]; then
    echo "  kept from a run before: $kept"
    cp -a "$kept/lists/." "$r/var/lib/apt/lists/"
    cp "$kept"/archives/*.deb "$r/var/cache/apt/archives/"
  else
    echo "  fetching Debian 13's lists and its packages for this root: a few minutes, once (kept as $kept)"
    APT_CONFIG=$work/apt.conf apt-get -q update >"$work/fetch.log" 2>&1 || { cat "$work/fetch.log"; fail "apt-get update"; }
  fi
  # shellcheck disable=SC2086 # names are words
  { APT_CONFIG=$work/apt.conf apt-get -q -y --download-only full-upgrade &&
    APT_CONFIG=$work/apt.conf apt-get -q -y --download-only install $names; } >>"$work/fetch.log" 2>&1 ||
    { cat "$work/fetch.log"; fail "fetching the upgrade's packages"; }
  echo "  $(find "$r/var/cache/apt/archives" -name '*.deb' | wc -l) packages," \
    "$(du -sm "$r/var/cache/apt/archives" | cut -f1) MB, in the container's apt cache"
  if [ ! -d "$kept" ]; then
    mkdir -p "$kept.$$/lists" "$kept.$$/archives"
    cp -a "$r/var/lib/apt/lists/." "$kept.$$/lists/"
    cp "$r"/var/cache/apt/archives/*.deb "$kept.$$/archives/"
    mv "$kept.$$" "$kept"
  fi
}

export CGROUPS="${cgroups[*]}"
case $mode in
  upgrade)
    step "boot 1, Debian 12: the 12 package installed, serving; /etc/default edited"
    boot before-upgrade
    step "the host fetches the release upgrade"
    fetch_upgrade
    step "boot 2: apt full-upgrade to Debian 13 inside (no network), then the 13 package"
    boot upgrade "$upgrade_seconds"
    step "boot 3, Debian 13 after the upgrade: serving, the edit kept, following libvirtd"
    boot after-upgrade
    ;;
  *)
    step "boot 1: install, serve, sandbox, restarts with libvirtd, the InaccessiblePaths control"
    boot first
    step "boot 2, the same root: reboot, remove, purge$([ "$mode" != bookworm ] || echo ", upgrade from $old_version")"
    boot second
    ;;
esac

table() { # table PART TITLE
  echo "$2"
  printf '  %-52s %-8s %7s\n' check result seconds
  awk -F'|' -v p="$1" '$1 == p { printf "  %-52s %-8s %7s\n", $2, $3, $4 }' "$work/out/rows"
}
release_name() { case $1 in bookworm) echo "Debian 12" ;; trixie) echo "Debian 13" ;; esac; }
echo "packages: $(cd "$work/debs" && find . -name '*.deb' -printf '%f ' | sort)"
echo "libvirt in the container: $(cat "$work/out/libvirt.txt")"
if [ "$mode" = upgrade ]; then
  table upgrade "checks: Debian 12 with the 12 package, upgraded to Debian 13 and the 13 package"
  echo "the upgrade, in short:"
  sed 's/^/  /' "$work/out/upgrade-summary.txt"
  echo "apt install of the 13 package over the 12 one, on Debian 13:"
  sed 's/^/  /' "$work/out/apt-install-13.txt"
else
  table main "checks ($(release_name "$mode"), systemd $(cat "$work/out/systemd.txt"), stock libvirt-daemon-system)"
  table inaccessible "control: InaccessiblePaths=/run/libvirt (red rows must be red)"
  if [ "$mode" = bookworm ]; then
    table old "control: 0.1.0, before the unit and the close were mended (red rows must be red)"
  fi
  echo "why the controls are red (the last lines of each):"
  awk '/^== / { name = substr($0, 4); a = b = c = ""; next }
       /^-> red$/ { if (a != "") print "  " name ": " a; if (b != "") print "  " name ": " b; print "  " name ": " c }
       { a = b; b = c; c = $0 }' "$work/out/detail.log"
  for f in "$work"/out/id-*.txt; do echo "id after $(basename "${f#*/id-}" .txt): $(cat "$f")"; done
  echo "apt install:"
  sed 's/^/  /' "$work/out/apt-install.txt"
fi
if [ -f "$work/out/security.txt" ]; then
  echo "systemd-analyze security, live:"
  sed 's/^/  /' "$work/out/security.txt"
fi
if awk -F'|' '$3 == "fail" || $3 == "green!" { bad = 1 } END { exit !bad }' "$work/out/rows"; then
  echo "details:"
  cat "$work/out/detail.log"
  fail "a check failed"
fi
