#!/usr/bin/env bash
# Runs a command in a container of ROOT (a directory) with systemd-nspawn,
# without booting it and without network, as the package build and the
# release checks do, and removes what nspawn leaves in /run/systemd/nspawn.
#
#   scripts/nspawn-run.sh ROOT [NSPAWN_OPTION...] -- COMMAND [ARG...]
#
# Needs root and systemd-container. Ended by a signal, it stops the container
# by nspawn's pid. Exits with the command's status.
set -euo pipefail

[ $# -ge 3 ] || { echo "usage: $0 ROOT [NSPAWN_OPTION...] -- COMMAND [ARG...]" >&2; exit 2; }
dir=$1
shift
options=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do options+=("$1"); shift; done
[ "${1:-}" = -- ] || { echo "nspawn-run: no -- before the command" >&2; exit 2; }
shift
command -v systemd-nspawn >/dev/null ||
  { echo "nspawn-run: systemd-nspawn is missing (apt-get install systemd-container)" >&2; exit 1; }

machine=quorle-run-$$
made_nspawn_dir=no
[ -d /run/systemd/nspawn ] || made_nspawn_dir=yes
nspawn_pid=""
# shellcheck disable=SC2317 # called by the EXIT trap
cleanup() {
  local status=$?
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill "$nspawn_pid"
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  rm -rf "/run/systemd/nspawn/propagate/$machine" "/run/systemd/nspawn/locks/machine-$machine"
  # Another container may be using it: only when empty.
  if [ "$made_nspawn_dir" = yes ]; then
    rmdir /run/systemd/nspawn/propagate /run/systemd/nspawn/locks /run/systemd/nspawn 2>/dev/null || true
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --register=no --keep-unit: this host's init need not be systemd.
systemd-nspawn -q -D "$dir" -M "$machine" --register=no --keep-unit --private-network --timezone=off \
  "${options[@]}" "$@" &
nspawn_pid=$!
status=0
wait "$nspawn_pid" || status=$?
nspawn_pid=""
exit "$status"
