#!/usr/bin/env bash
# A Debian root file system for containers, as a tarball made once with
# mmdebstrap and kept; prints its path.
#
#   scripts/debian-root.sh RELEASE PACKAGE[,PACKAGE...]
#
# RELEASE is bookworm (Debian 12) or trixie (Debian 13). The tarball lives in
# $QUORLE_TEST_CACHE (default /var/cache/quorle-exporter-test); its name is
# the release and a digest of the package list, so that a new dependency
# makes a new one. For this machine's own release it is made from
# this machine's apt sources; for another release from the Debian mirrors in
# QUORLE_DEBIAN_MIRROR and QUORLE_DEBIAN_SECURITY_MIRROR (default
# deb.debian.org), suites RELEASE, RELEASE-updates and RELEASE-security.
# Needs root. What it is doing goes to stderr, the path alone to stdout.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 RELEASE PACKAGE[,PACKAGE...]" >&2; exit 2; }
release=$1 include=$2
cache=${QUORLE_TEST_CACHE:-/var/cache/quorle-exporter-test}
mirror=${QUORLE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${QUORLE_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
case $release in
  # Measured here, on 2 shared cores: 1 to 3 minutes for the systemd test's
  # Debian 12 root; 6 minutes for Debian 13's, 15 for a build root.
  bookworm) number=12 minutes="1 to 3" ;;
  trixie) number=13 minutes="6 to 15" ;;
  *) echo "debian-root: unknown release '$release' (bookworm or trixie)" >&2; exit 2 ;;
esac

# (the digest as the systemd test named its Debian 12 root before, so that a
# machine's cached root stays in use)
tarball=$cache/$release-$(echo "$include" | sha256sum | cut -c1-12).tar
if [ -f "$tarball" ]; then
  echo "$tarball"
  exit 0
fi
command -v mmdebstrap >/dev/null || { echo "debian-root: mmdebstrap is missing (apt-get install mmdebstrap)" >&2; exit 1; }

mkdir -p "$cache"
# On disk, not in /tmp: the unpacked root and its tarball take a few GB, and
# /tmp is a tmpfs on Debian 13 (half the memory) and in a container.
work=$(mktemp -d -p /var/tmp)
mm=""
# (mmdebstrap's own temporary root is in $work, with /proc and /dev mounted in
# it while it runs: wait for it to clean up, and never cross a mount)
trap '[ -z "$mm" ] || { kill "$mm" 2>/dev/null; wait "$mm" || true; }; rm -rf --one-file-system "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
sources=()
# shellcheck disable=SC1091 # the machine's own
if [ "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" = "$release" ]; then
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sources+=("$f")
  done
else
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  cat >"$work/$release.list" <<EOF
deb [signed-by=$keyring] $mirror $release main
deb [signed-by=$keyring] $mirror $release-updates main
deb [signed-by=$keyring] $security $release-security main
EOF
  sources=("$work/$release.list")
fi

echo "building a Debian $number ($release) root file system with $(tr ',' '\n' <<<"$include" | wc -l)" \
  "packages, once: about $minutes minutes here; kept as $tarball" >&2
start=$SECONDS
# A mirror may serve a frozen snapshot whose Release file has expired. In a
# session of its own: when it fails, mmdebstrap sends SIGHUP to its whole
# process group, which would end this script (and make) before the log shows;
# so it is stopped by its pid (mm) if this script ends first.
TMPDIR=$work setsid mmdebstrap --variant=apt --format=tar --include="$include" --aptopt='Acquire::Check-Valid-Until "false"' \
  "$release" "$work/root.tar" "${sources[@]}" >"$work/mmdebstrap.log" 2>&1 &
mm=$!
made=yes
wait "$mm" || made=no
mm="" # reaped: nothing for the EXIT trap to stop
if [ "$made" = no ]; then
  cat "$work/mmdebstrap.log" >&2
  echo "debian-root: mmdebstrap failed" >&2
  exit 1
fi
mv "$work/root.tar" "$tarball.$$" && mv "$tarball.$$" "$tarball"
echo "made $tarball in $((SECONDS - start)) s" >&2
echo "$tarball"
