#!/usr/bin/env bash
# Builds the Debian package for one release with Debian's own tools and
# checks it with that release's lintian (any error or warning fails) and
# hardening-check.
#
#   [DIST=bookworm|trixie] ./scripts/package.sh [OUT_DIR]   (default: the repository root)
#
# DIST defaults to this machine's release. For another release the build runs
# in a container of it (systemd-nspawn, no network) unpacked from a root file
# system made once by scripts/debian-root.sh with the build, package and kit
# groups of scripts/install-deps.sh; that needs root, mmdebstrap and
# systemd-container. Such a build is kept in $QUORLE_TEST_CACHE/debs under a
# digest of the tree (but test/) and the container, and reused for the same
# inputs.
#
# The version is debian/changelog's, marked with the release the way
# backports and third-party repositories do: 0.3.0-1 becomes 0.3.0-1~deb12u1
# on Debian 12 and 0.3.0-1~deb13u1 on Debian 13, which sorts higher, so one
# repository can hold both and a host upgraded from 12 to 13 upgrades the
# exporter too.
#
# dpkg-buildpackage writes its results next to the source tree, so the build
# runs in a copy of the tree in a temporary directory; the .deb files are
# copied to OUT_DIR.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root}" && cd "${1:-$root}" && pwd)
cache=${QUORLE_TEST_CACHE:-/var/cache/quorle-exporter-test}
# shellcheck disable=SC1091 # the machine's own
host=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
dist=${DIST:-$host}
case $dist in
  bookworm) number=12 ;;
  trixie) number=13 ;;
  *) echo "package: unknown DIST '$dist' (bookworm or trixie)" >&2; exit 2 ;;
esac

# On disk, not in /tmp: another release's container root takes a few GB, and
# /tmp is a tmpfs on Debian 13 (half the memory) and in a container.
work=$(mktemp -d -p /var/tmp)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
src="$work/quorle-exporter"
mkdir "$src"

# The copy: what git tracks plus new files it does not ignore, so local build
# directories, the demo's run directory and logs stay out; the commit goes
# into REVISION, which the build reads when there is no git checkout. Outside
# a git checkout (as in the container), everything but those.
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # (a file deleted but not yet committed is still listed: skip it, and
  # packages built before)
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do
      case "$f" in *.deb) continue ;; esac
      if [ -e "$root/$f" ]; then printf '%s\0' "$f"; fi
    done |
    tar -C "$root" --null -T - -cf - | tar -C "$src" -xf -
  git -C "$root" rev-parse --short=12 HEAD >"$src/REVISION"
else
  tar -C "$root" --exclude='./build*' --exclude=./demo --exclude=./logs --exclude='./*.deb' -cf - . |
    tar -C "$src" -xf -
fi
revision=$(cat "$src/REVISION" 2>/dev/null || echo unknown)

if [ "$dist" != "$host" ]; then
  # Another release: this script again, inside a container of it.
  [ "$(id -u)" -eq 0 ] || { echo "package: building for $dist on $host needs root (a container)" >&2; exit 1; }
  include=$("$root/scripts/install-deps.sh" --list --release "$dist" build package kit | paste -sd, -)
  tarball=$("$root/scripts/debian-root.sh" "$dist" "$include")
  # The key: the container and the tree, but for the tests, which never go
  # into the package.
  key=$({ echo "$tarball"; tar -C "$src" --exclude=./test --sort=name --mtime=@0 --owner=0 --group=0 -cf - . |
    sha256sum; } | sha256sum | cut -c1-16)
  kept=$cache/debs/$dist-$key
  if [ ! -d "$kept" ]; then
    echo "== building for Debian $number ($dist) in a container of it: about 6 minutes on 2 cores"
    start=$SECONDS
    mkdir "$work/root" "$work/out"
    tar -C "$work/root" -xf "$tarball"
    mv "$src" "$work/root/src"
    "$root/scripts/nspawn-run.sh" "$work/root" --bind="$work/out:/out" --chdir=/src \
      --setenv=DIST="$dist" --setenv=DPKG_COLORS=never -- ./scripts/package.sh /out
    mkdir -p "$cache/debs"
    cp -r "$work/out" "$kept.$$" && mv "$kept.$$" "$kept"
    echo "== built for $dist in $((SECONDS - start)) s; kept as $kept"
  else
    echo "== for Debian $number ($dist): the same tree built before, kept as $kept"
  fi
  for deb in "$kept"/*.deb; do
    cp "$deb" "$out"/
    echo "package: $out/$(basename "$deb")"
  done
  exit 0
fi

# The release's version: a changelog entry of its own on top of the
# project's, as a backport adds one.
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)~deb${number}u1
{
  printf 'quorle-exporter (%s) %s; urgency=medium\n\n' "$version" "$dist"
  printf '  * Built for Debian %s "%s".\n\n' "$number" "$dist"
  printf ' -- %s  %s\n\n' "$(dpkg-parsechangelog -l "$src/debian/changelog" -S Maintainer)" "$(date -R)"
  cat "$src/debian/changelog"
} >"$work/changelog"
mv "$work/changelog" "$src/debian/changelog"
echo "== quorle-exporter $version for Debian $number ($dist), revision $revision"

# With ccache (make's default when it is installed), this build's directory,
# new each time, is kept out of the hash: paths under it are hashed relative
# to it, and -ffile-prefix-map, the one option that names it, maps it to "."
# in what the compiler writes anyway. The cache is named, as debhelper gives
# the build a HOME of its own.
if [ -n "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
  CCACHE_DIR=$(ccache -k cache_dir)
  export CCACHE_DIR CCACHE_BASEDIR=$src CCACHE_NOHASHDIR=1 CCACHE_IGNOREOPTIONS='-ffile-prefix-map=*'
fi
(cd "$src" && dpkg-buildpackage -us -uc -b)

changes=$(ls "$work"/quorle-exporter_*.changes)
echo "== lintian $(lintian --version)"
lintian --display-info --pedantic --fail-on error,warning "$changes"

deb=$(ls "$work"/quorle-exporter_"$version"_*.deb)
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/lib/quorle-exporter/bin/quorle-exporter >"$work/binary"
# The binary reports the revision it was built from (quorle_exporter_build_info).
if [ "$revision" != unknown ]; then
  grep -aq "$revision" "$work/binary" || { echo "package: the binary does not carry revision $revision" >&2; exit 1; }
fi

# The release's own hardening-check. Control-flow protection is not asked
# for: the linker cannot mark any binary of Debian 12 or 13 for it (glibc's
# start files crt1.o and crti.o are not marked on either, though the code is
# compiled with -fcf-protection). Branch protection (BTI, PAC) exists on
# arm64 only, yet Debian 13's hardening-check asks for it on every
# architecture; Debian 12's has no such check (nor the option).
skip=(--nocfprotection)
options=$(hardening-check --help 2>&1 || true)
if [ "$(dpkg --print-architecture)" != arm64 ] && [[ $options == *--nobranchprotection* ]]; then
  skip+=(--nobranchprotection)
fi
echo "== hardening-check ${skip[*]}"
hardening-check "${skip[@]}" "$work/binary"

for deb in "$work"/*.deb; do
  cp "$deb" "$out"/
  echo "package: $out/$(basename "$deb")"
done
