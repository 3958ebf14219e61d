#!/usr/bin/env bash
# System calls, CPU and memory of whole scrapes: the exporter against a
# private libvirt daemon (test driver) with DOMAINS running domains of
# INTERFACES interfaces each, scraped SCRAPES times with gzip as Prometheus
# asks. Both the exporter and the daemon are traced (strace -c -f), so the
# figures say what one scrape costs each side.
#
#   bench/libvirt/scrape_syscalls.sh [BUILD_DIR] [DOMAINS] [INTERFACES] [SCRAPES]
#   (defaults: build 500 2 20)
#
# Prints system calls per scrape by kind for the exporter and for the
# daemon, both processes' CPU per scrape, and the exporter's resident memory
# (now and peak). Everything started here is stopped by pid on exit.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
domains=${2:-500}
interfaces=${3:-2}
scrapes=${4:-20}

exporter="$build/quorle-exporter"
[ -x "$exporter" ] || { echo "scrape_syscalls: $exporter not found (make build)" >&2; exit 1; }
command -v strace >/dev/null || { echo "scrape_syscalls: strace not installed" >&2; exit 1; }
launcher="$root/test/support/private-libvirtd"

work=$(mktemp -d)
exporter_pid=""
daemon_started=""
cleanup() {
  if [ -n "$exporter_pid" ]; then
    kill "$exporter_pid" 2>/dev/null || true
    wait "$exporter_pid" 2>/dev/null || true
  fi
  [ -z "$daemon_started" ] || "$launcher" stop "$work/libvirt"
  rm -rf "$work"
}
trap cleanup EXIT

# The topology: as test/support/topology.cpp writes it, written by the
# launcher, which prints the driver URI that opens it.
driver=$({
  echo "<node>"
  for ((i = 1; i <= domains; i++)); do
    echo "  <domain type='test'><name>vm-$i</name><memory>65536</memory><vcpu>1</vcpu><os><type>hvm</type></os><devices>"
    for ((n = 0; n < interfaces; n++)); do
      printf "    <interface type='bridge'><mac address='52:54:00:%02x:%02x:%02x'/><source bridge='br0'/></interface>\n" \
        $(((i >> 8) & 255)) $((i & 255)) $((n & 255))
    done
    echo "  </devices></domain>"
  done
  echo "</node>"
} | "$launcher" topology "$work" node.xml)

daemon_pid=$("$launcher" start "$work/libvirt")
daemon_started=1

# The exporter finds ../static and ../logs from its working directory.
mkdir -p "$work/bin" "$work/static" "$work/logs"
cp "$root/static/index.html" "$work/static/"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$work/bin" && exec "$exporter" --web.listen-address="127.0.0.1:$port" \
  --libvirt.uri="$work/libvirt/run/libvirt-sock" --libvirt.driver="$driver" \
  --allow.host=127.0.0.1 2>"$work/logs/stderr.log") &
exporter_pid=$!

url="http://127.0.0.1:$port/metrics"
scrape() { curl -sf --compressed -o "$work/page" "$url"; }
for _ in $(seq 100); do
  scrape 2>/dev/null && break
  kill -0 "$exporter_pid" 2>/dev/null || { cat "$work/logs/stderr.log" >&2; exit 1; }
  sleep 0.1
done
series=$(grep -c '^quorle_bridge_traffic_receive_bytes_total' "$work/page" || true)
[ "$series" -eq $((domains * interfaces)) ] ||
  { echo "scrape_syscalls: $series interfaces on the page, want $((domains * interfaces))" >&2; exit 1; }

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# strace attaches before the first traced scrape: wait for its first line.
strace -c -f -o "$work/exporter.strace" -p "$exporter_pid" 2>"$work/strace-exporter.err" &
strace_exporter=$!
strace -c -f -o "$work/daemon.strace" -p "$daemon_pid" 2>"$work/strace-daemon.err" &
strace_daemon=$!
for _ in $(seq 100); do
  grep -q attached "$work/strace-exporter.err" && grep -q attached "$work/strace-daemon.err" && break
  sleep 0.1
done
exporter_cpu0=$(cpu_ticks "$exporter_pid")
daemon_cpu0=$(cpu_ticks "$daemon_pid")
for _ in $(seq "$scrapes"); do scrape; done
exporter_cpu1=$(cpu_ticks "$exporter_pid")
daemon_cpu1=$(cpu_ticks "$daemon_pid")
kill -INT "$strace_exporter" "$strace_daemon"
wait "$strace_exporter" "$strace_daemon" 2>/dev/null || true

per_scrape() {
  # strace -c rows: % time, seconds, usecs/call, calls, [errors,] syscall.
  awk -v n="$scrapes" '
    $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { rows[$NF] = $4; total += $4 }
    END {
      for (r in rows) printf "  %-16s %8.1f\n", r, rows[r] / n | "sort -k2 -nr"
      close("sort -k2 -nr")
      printf "  %-16s %8.1f\n", "total", total / n
    }' "$1"
}
hz=$(getconf CLK_TCK)
echo "domains=$domains interfaces=$interfaces scrapes=$scrapes"
echo "exporter: system calls per scrape"
per_scrape "$work/exporter.strace"
echo "daemon: system calls per scrape"
per_scrape "$work/daemon.strace"
awk -v e=$((exporter_cpu1 - exporter_cpu0)) -v d=$((daemon_cpu1 - daemon_cpu0)) -v n="$scrapes" -v hz="$hz" \
  'BEGIN { printf "CPU per scrape (traced, so inflated): exporter %.1f ms, daemon %.1f ms\n", e * 1000 / hz / n, d * 1000 / hz / n }'
grep -E '^(VmRSS|VmHWM)' "/proc/$exporter_pid/status" | sed 's/^/exporter /'
