#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and the
# demo need. Idempotent: it only calls apt-get when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build make pkg-config
  # libraries the exporter links
  libboost-dev libexpat1-dev zlib1g-dev libprotobuf-dev protobuf-compiler libutf8proc-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # fuzzing (libFuzzer comes with clang's runtime)
  clang libclang-rt-14-dev
  # the real peers: a libvirt daemon with its test driver, and Prometheus
  libvirt-daemon libvirt-clients libvirt-dev prometheus
  # the rules kit's fleet test delivers alerts to a real Alertmanager
  prometheus-alertmanager
  # end-to-end tests drive the exporter over loopback
  curl procps
  # the Debian package: its build, lintian, hardening-check (devscripts),
  # systemd-analyze for its unit (installing systemd does not make it init)
  # and adduser for its maintainer scripts
  debhelper devscripts lintian fakeroot dpkg-dev build-essential systemd adduser
  # the index page's tests: its script in node, the page in headless Chromium
  nodejs chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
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
