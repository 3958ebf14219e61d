#!/usr/bin/env bash
# Runs the exporter against a private libvirt daemon (test driver) with a
# small sample topology, on 127.0.0.1:9100, until Ctrl-C.
#
#   ./scripts/demo.sh [BUILD_DIR]          (default: build)
#   DEMO_SECONDS=10 ./scripts/demo.sh      stops by itself after 10 seconds
#   DEMO_PORT=9200 ./scripts/demo.sh       another port
#
# The run directory is demo/ at the repository root: demo/bin holds the
# exporter (its working directory), demo/static the index page template and
# demo/logs the exporter's log. Everything started here is stopped by pid on
# exit.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
port=${DEMO_PORT:-9100}
seconds=${DEMO_SECONDS:-}

exporter="$build/quorle-exporter"
[ -x "$exporter" ] || { echo "demo: $exporter not found; run 'make build' first" >&2; exit 1; }
command -v libvirtd >/dev/null || { echo "demo: libvirtd not installed (make deps)" >&2; exit 1; }

run="$root/demo"
daemon_dir="$run/libvirt"
rm -rf "$daemon_dir"
mkdir -p "$run/bin" "$run/static" "$run/logs" "$daemon_dir/run" "$daemon_dir/emptydrv"
cp "$exporter" "$run/bin/quorle-exporter"
cp "$root/static/index.html" "$run/static/index.html"
cp "$root/scripts/demo-topology.xml" "$run/topology.xml"

daemon_pid=""
exporter_pid=""
stop_all() {
  trap - EXIT INT TERM
  if [ -n "$exporter_pid" ] && kill -0 "$exporter_pid" 2>/dev/null; then
    kill "$exporter_pid" 2>/dev/null || true
    wait "$exporter_pid" 2>/dev/null || true
  fi
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  echo "demo: stopped"
}
trap stop_all EXIT
# Ctrl-C is the way the demo is meant to end: a normal exit, status 0.
trap 'exit 0' INT
trap 'exit 143' TERM

# A libvirt daemon of our own: its socket inside the run directory, no
# authentication, and an empty driver directory so only the test driver runs.
cat > "$daemon_dir/libvirtd.conf" <<CONF
unix_sock_dir = "$daemon_dir/run"
unix_sock_group = "$(id -gn)"
unix_sock_rw_perms = "0770"
auth_unix_rw = "none"
auth_unix_ro = "none"
CONF
socket="$daemon_dir/run/libvirt-sock"
LIBVIRT_DRIVER_DIR="$daemon_dir/emptydrv" libvirtd -f "$daemon_dir/libvirtd.conf" \
  --pid-file "$daemon_dir/libvirtd.pid" >"$daemon_dir/libvirtd.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 100); do
  [ -S "$socket" ] && break
  kill -0 "$daemon_pid" 2>/dev/null || { cat "$daemon_dir/libvirtd.log" >&2; exit 1; }
  sleep 0.1
done
[ -S "$socket" ] || { echo "demo: libvirtd did not create $socket" >&2; exit 1; }

driver="test://$run/topology.xml"
(cd "$run/bin" && exec ./quorle-exporter -web.listen-address="127.0.0.1:$port" \
  -libvirt.uri="$socket" -libvirt.driver="$driver") &
exporter_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  kill -0 "$exporter_pid" 2>/dev/null || { echo "demo: the exporter did not start" >&2; exit 1; }
  sleep 0.1
done

# Paths as the reader can type them here: relative to the current directory
# when below it ($PWD where virsh needs an absolute path).
shown() { case "$1" in "$PWD"/*) printf '%s' "${2:-}${1#"$PWD"/}" ;; *) printf '%s' "$1" ;; esac; }
cat <<INFO
demo: libvirtd (pid $daemon_pid) serves $(shown "$socket") with $(shown "$run/topology.xml")
demo: quorle-exporter (pid $exporter_pid) listens on 127.0.0.1:$port
demo: open http://127.0.0.1:$port/ in a browser on this machine: a live view of the VMs' traffic
  curl -s http://127.0.0.1:$port/metrics
  curl -s http://127.0.0.1:$port/
  virsh -c "test+unix://$(shown "$run/topology.xml" "\$PWD/")?socket=$(shown "$socket" "\$PWD/")" domifstat web01 testnet0
  log: $(shown "$run/logs/quorle-exporter.log")
INFO
echo "demo: first scrape, receive bytes:"
curl -s "http://127.0.0.1:$port/metrics" | grep '^quorle_bridge_traffic_receive_bytes_total' || true

if [ -n "$seconds" ]; then
  echo "demo: stopping after $seconds s"
  sleep "$seconds"
else
  echo "demo: Ctrl-C stops everything"
  wait "$exporter_pid"
fi
