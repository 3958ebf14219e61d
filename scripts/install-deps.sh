#!/usr/bin/env bash
# Installs the Debian packages of the named groups (default: all of them).
# Idempotent: it only calls apt-get when something is missing.
#
#   scripts/install-deps.sh [--list] [--release bookworm|trixie] [GROUP]...
#
#   --list     print the packages, one a line, and install nothing (for the
#              containers that tests and `make package DIST=` build)
#   --release  the Debian release whose names to use; default this machine's
#              (Debian 12 "bookworm" and 13 "trixie" are known)
#
#   build    compile the exporter and its test binaries (make build)
#   demo     run it against a private libvirt daemon (make demo)
#   test     the peers and tools the tests drive (make test)
#   package  build and check the Debian package (make package, its test)
#   kit      check the Prometheus rules and Alertmanager example (promtool,
#            amtool; the test group has them too)
#   containers  Debian containers of either release (mmdebstrap,
#            systemd-nspawn; the test group has them too)
#   bench    the micro-benchmarks (make bench)
#   fuzz     the libFuzzer targets with clang (make fuzz)
set -euo pipefail

list_only=no release=""
while [ $# -gt 0 ]; do
  case $1 in
    --list) list_only=yes; shift ;;
    --release) release=$2; shift 2 ;;
    *) break ;;
  esac
done
if [ -z "$release" ]; then
  # shellcheck disable=SC1091 # the machine's own
  release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
fi

# The names that differ between releases. Everything else is spelled the
# same on both.
case $release in
  bookworm) clang_rt=libclang-rt-14-dev ;; # the runtime of the default clang (14)
  trixie) clang_rt=libclang-rt-19-dev ;;   # the runtime of the default clang (19)
  *)
    echo "install-deps: unknown Debian release '$release' (bookworm or trixie)" >&2
    exit 2 ;;
esac

group_packages() {
  case $1 in
    build)
      # toolchain; libraries the exporter links; GoogleTest and the JSON
      # library the test binaries compile against (make build builds them)
      echo g++ cmake ninja-build make pkg-config \
        libboost-dev libexpat1-dev zlib1g-dev libdeflate-dev libprotobuf-dev protobuf-compiler libutf8proc-dev \
        libgtest-dev libgmock-dev googletest nlohmann-json3-dev \
        libyaml-cpp-dev libssl-dev libcrypt-dev ;;
    demo)
      # a libvirt daemon with its test driver, virsh, and curl for the scrape
      echo libvirt-daemon libvirt-clients curl procps ;;
    test)
      # the real peers: the libvirt daemon, Prometheus and Alertmanager; node
      # and headless Chromium for the index page; a container for the unit
      # under systemd (mmdebstrap, systemd-nspawn); shellcheck for the scripts;
      # ccache, so that a clean clone's three builds compile only what changed
      echo ccache libvirt-daemon libvirt-clients curl procps prometheus prometheus-alertmanager \
        nodejs chromium mmdebstrap systemd-container shellcheck nlohmann-json3-dev \
        openssl apache2-utils ;;
    package)
      # the package's build, lintian, hardening-check (devscripts),
      # systemd-analyze for its unit (installing systemd does not make it
      # init) and adduser for its maintainer scripts
      echo debhelper devscripts lintian fakeroot dpkg-dev build-essential systemd adduser ;;
    kit)
      echo prometheus prometheus-alertmanager ;;
    containers)
      # a container of another release: make package DIST=, the systemd test
      # (which makes a certificate and a password hash for its web rows)
      echo mmdebstrap systemd-container openssl apache2-utils ;;
    bench)
      # Google Benchmark; the libvirt C library for the comparison gather;
      # valgrind (callgrind) for the instruction counts of a scrape
      echo libbenchmark-dev libvirt-dev libvirt-daemon libvirt-clients valgrind ;;
    fuzz)
      # libFuzzer comes with clang's runtime
      echo clang "$clang_rt" ;;
    *)
      echo "install-deps: unknown group '$1' (build demo test package kit containers bench fuzz)" >&2
      return 2 ;;
  esac
}

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build demo test package kit containers bench fuzz)

packages=()
for g in "${groups[@]}"; do
  list=$(group_packages "$g")
  read -r -a words <<<"$list"
  packages+=("${words[@]}")
done

if [ "$list_only" = yes ]; then
  printf '%s\n' "${packages[@]}" | awk '!seen[$0]++'
  exit 0
fi

# One dpkg-query for all of them; a package it does not know is missing too.
installed=" $({ dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true; } |
  awk '/install ok installed$/ { printf "%s ", $1 }') "
missing=()
for p in "${packages[@]}"; do
  case "$installed ${missing[*]} " in
    *" $p "*) ;;  # installed, or already listed by another group
    *) missing+=("$p") ;;
  esac
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
