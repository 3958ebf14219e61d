#!/usr/bin/env bash
# Runs the exporter against a private libvirt daemon (test driver) with a
# small sample topology, on 127.0.0.1:9100, until Ctrl-C.
#
#   ./scripts/demo.sh [BUILD_DIR]          (default: build)
#   DEMO_SECONDS=10 ./scripts/demo.sh      stops by itself after 10 seconds
#   DEMO_PORT=9200 ./scripts/demo.sh       another port
#
# The run directory is demo/ at the repository root: demo/bin holds the
# exporter (its working directory), demo/static the index page template,
# demo/logs the exporter's log and standard error, demo/libvirt the daemon
# of test/support/private-libvirtd. Everything started here is stopped by
# pid on exit. When the exporter cannot start (say, another program has the
# port), the demo says why and exits with status 1.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
port=${DEMO_PORT:-9100}
seconds=${DEMO_SECONDS:-}

exporter="$build/quorle-exporter"
[ -x "$exporter" ] || { echo "demo: $exporter not found; run 'make build' first" >&2; exit 1; }

run="$root/demo"
daemon_dir="$run/libvirt"
launcher="$root/test/support/private-libvirtd"
mkdir -p "$run/bin" "$run/static" "$run/logs"
cp "$exporter" "$run/bin/quorle-exporter"
cp "$root/static/index.html" "$run/static/index.html"
# The exporter's standard error (start-up failures, the HTTP server's
# warnings) goes beside its log; both start empty, so what they show is
# this run's.
stderr_file="$run/logs/stderr.log"
rm -f "$run/logs/"*.log

daemon_started=""
exporter_pid=""
stop_all() {
  trap - EXIT INT TERM
  if [ -n "$exporter_pid" ] && kill -0 "$exporter_pid" 2>/dev/null; then
    kill "$exporter_pid" 2>/dev/null || true
    wait "$exporter_pid" 2>/dev/null || true
  fi
  [ -z "$daemon_started" ] || "$launcher" stop "$daemon_dir"
  echo "demo: stopped"
}
trap stop_all EXIT
# Ctrl-C is the way the demo is meant to end: a normal exit, status 0.
trap 'exit 0' INT
trap 'exit 143' TERM

# The exporter ended: say so with what it left, and end the demo with an
# error (the EXIT trap stops the daemon).
exporter_died() {
  local status=0
  wait "$exporter_pid" || status=$?
  exporter_pid=""
  {
    echo "demo: FAILED: quorle-exporter $1 (exit status $status)"
    if [ -s "$stderr_file" ]; then
      echo "demo: its standard error ($(shown "$stderr_file")):"
      tail -n 20 "$stderr_file" | sed 's/^/  /'
    fi
    if [ -s "$run/logs/quorle-exporter.log" ]; then
      echo "demo: the end of its log ($(shown "$run/logs/quorle-exporter.log")):"
      tail -n 10 "$run/logs/quorle-exporter.log" | sed 's/^/  /'
    fi
    if grep -qsi 'address already in use' "$stderr_file" "$run/logs/quorle-exporter.log"; then
      echo "demo: another program listens on 127.0.0.1:$port; choose another port: DEMO_PORT=9200 $0"
    fi
  } >&2
  exit 1
}

# Paths as the reader can type them here: relative to the current directory
# when below it ($PWD where virsh needs an absolute path).
shown() { case "$1" in "$PWD"/*) printf '%s' "${2:-}${1#"$PWD"/}" ;; *) printf '%s' "$1" ;; esac; }

# A libvirt daemon of our own, test driver only; the launcher reports why
# when it cannot start one.
daemon_pid=$("$launcher" start "$daemon_dir")
daemon_started=1
socket="$daemon_dir/run/libvirt-sock"
# The sample topology as demo/topology.xml, and the driver URI that opens it.
driver=$("$launcher" topology "$run" topology.xml <"$root/scripts/demo-topology.xml")
topology="$run/topology.xml"
(cd "$run/bin" && exec ./quorle-exporter -web.listen-address="127.0.0.1:$port" \
  -libvirt.uri="$socket" -libvirt.driver="$driver") 2>"$stderr_file" &
exporter_pid=$!
# Up when the port answers with this exporter's metrics: another program
# on the port answers too, while ours has already exited. (The page is read
# whole first: grep -q leaving early would fail curl, and the pipe.)
serving() {
  local page
  page=$(curl -s "http://127.0.0.1:$port/metrics" 2>/dev/null) || return 1
  grep -q '^quorle_' <<<"$page"
}
up=
for _ in $(seq 100); do
  kill -0 "$exporter_pid" 2>/dev/null || exporter_died "exited at start"
  if serving; then up=1; break; fi
  sleep 0.1
done
if [ -z "$up" ]; then
  kill -0 "$exporter_pid" 2>/dev/null || exporter_died "exited at start"
  echo "demo: FAILED: no metrics on 127.0.0.1:$port after 10 s" >&2
  exit 1
fi

cat <<INFO
demo: libvirtd (pid $daemon_pid) serves $(shown "$socket") with $(shown "$topology")
demo: quorle-exporter (pid $exporter_pid) listens on 127.0.0.1:$port
demo: open http://127.0.0.1:$port/ in a browser on this machine: a live view of the VMs' traffic
  curl -s http://127.0.0.1:$port/metrics
  curl -s http://127.0.0.1:$port/
  virsh -c "test+unix://$(shown "$topology" "\$PWD/")?socket=$(shown "$socket" "\$PWD/")" domifstat web01 testnet0
  log: $(shown "$run/logs/quorle-exporter.log"), standard error: $(shown "$stderr_file")
INFO
echo "demo: first scrape, receive bytes:"
curl -s "http://127.0.0.1:$port/metrics" | grep '^quorle_bridge_traffic_receive_bytes_total' || true

if [ -n "$seconds" ]; then
  echo "demo: stopping after $seconds s"
  sleep "$seconds"
  kill -0 "$exporter_pid" 2>/dev/null || exporter_died "exited"
else
  echo "demo: Ctrl-C stops everything"
  while kill -0 "$exporter_pid" 2>/dev/null; do sleep 1; done
  exporter_died "exited"
fi
