#!/usr/bin/env bash
# The Debian package end to end: build it (lintian and hardening-check must
# pass), install it, check its files, unit and binary, run the installed
# exporter exactly as its unit would against a private libvirt daemon's
# read-only socket, scrape it, find its log line, then remove and purge it
# and check what is left.
#
#   test/package/install_test.sh
#
# With QUORLE_PACKAGE_DIR set (ctest sets it), the package is taken from
# there, built by build_package.sh; otherwise the test builds its own.
#
# Installing needs root (CI runs as root); otherwise, or when the package is
# already installed here, the test is skipped (exit 77). Whatever happens, the
# EXIT trap stops what the test started, purges the package and removes the
# user and groups the test caused to exist, so the machine is left as found.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
pkg=quorle-exporter
unit=/lib/systemd/system/$pkg.service # (/usr/lib/... on Debian 13, the same file)
port=9248 # the listen port of the shipped /etc/default/quorle-exporter

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }
# dpkg's state of the package: installed, config-files, ..., or not-installed.
pkg_state() { dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || echo not-installed; }

[ "$(id -u)" -eq 0 ] || skip "installing the package needs root (CI runs the tests as root)"
if [ "$(pkg_state)" != not-installed ]; then
  skip "$pkg is installed on this machine ($(pkg_state)); the test would purge it"
fi
if curl -s -o /dev/null "http://127.0.0.1:$port/"; then
  fail "something already listens on port $port, the package's port"
fi

# What exists before, so that the trap removes only what the test caused.
had_user=no had_group=no had_libvirt=no was_member=no
getent passwd "$pkg" >/dev/null && had_user=yes
getent group "$pkg" >/dev/null && had_group=yes
if getent group libvirt >/dev/null; then
  had_libvirt=yes
  id -nG "$pkg" 2>/dev/null | tr ' ' '\n' | grep -qx libvirt && was_member=yes
fi

work=$(mktemp -d)
daemon_dir=$work/libvirtd exporter_pid=""
# shellcheck disable=SC2317 # called by the EXIT trap
cleanup() {
  local status=$?
  trap - EXIT
  set +e
  if [ -n "$exporter_pid" ] && kill -0 "$exporter_pid" 2>/dev/null; then
    kill "$exporter_pid"; wait "$exporter_pid" 2>/dev/null
  fi
  "$root/test/support/private-libvirtd" stop "$daemon_dir"
  if [ "$(pkg_state)" != not-installed ]; then dpkg --purge "$pkg" >/dev/null; fi
  # Purge keeps the system user (see debian/postrm); the test removes it
  # when it did not exist before.
  if [ "$had_user" = no ] && getent passwd "$pkg" >/dev/null; then userdel "$pkg"; fi
  if [ "$had_group" = no ] && getent group "$pkg" >/dev/null; then groupdel "$pkg"; fi
  if [ "$had_libvirt" = no ]; then
    getent group libvirt >/dev/null && groupdel libvirt
  elif [ "$had_user" = yes ] && [ "$was_member" = no ]; then
    gpasswd -d "$pkg" libvirt >/dev/null 2>&1
  fi
  rm -rf "$work"
  if [ "$status" -eq 0 ]; then echo "PASS"; else echo "FAIL (exit $status); the machine was restored" >&2; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -n "${QUORLE_PACKAGE_DIR:-}" ]; then
  deb=$(ls "$QUORLE_PACKAGE_DIR/${pkg}_"*.deb) || fail "no package in $QUORLE_PACKAGE_DIR (build_package.sh)"
else
  step "build the package (lintian: no errors, no warnings)"
  "$root/scripts/package.sh" "$work/out"
  deb=$(ls "$work"/out/"$pkg"_*.deb)
fi

# The group the libvirt daemon's package would have made, which grants full
# control of every VM: the service user must stay out of it.
[ "$had_libvirt" = yes ] || groupadd --system libvirt

step "install"
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb"

step "files, owners and modes"
# path | type | owner:group | mode or link target
while IFS='|' read -r path type owner want; do
  [ -n "$path" ] || continue
  case "$type" in
    l) [ "$(readlink "$path")" = "$want" ] || fail "$path is not a link to $want" ;;
    *) [ -e "$path" ] || fail "$path is missing"
       got="$(stat -c '%F|%U:%G|%a' "$path")"
       [ "$got" = "$type|$owner|$want" ] || fail "$path: $got, want $type|$owner|$want" ;;
  esac
  printf '  %-50s %s\n' "$path" "$(stat -c '%U:%G %a' "$path")"
done <<TABLE
/usr/lib/$pkg/bin/$pkg|regular file|root:root|755
/usr/lib/$pkg/static|l||/etc/$pkg
/usr/lib/$pkg/logs|l||/var/log/$pkg
/etc/$pkg/index.html|regular file|root:root|644
/etc/default/$pkg|regular file|root:root|644
$unit|regular file|root:root|644
/var/log/$pkg|directory|$pkg:$pkg|750
/usr/share/man/man8/$pkg.8.gz|regular file|root:root|644
/usr/share/doc/$pkg/copyright|regular file|root:root|644
TABLE
# The Prometheus kit, without its tests, when the tree has one.
if [ -d "$root/deploy/prometheus" ]; then
  while IFS= read -r f; do
    [ "$(stat -c '%U:%G %a' "/usr/share/$pkg/prometheus/$f" 2>&1)" = "root:root 644" ] ||
      fail "/usr/share/$pkg/prometheus/$f is missing or not root:root 644"
  done < <(cd "$root/deploy/prometheus" && find . -type f ! -path '*test*' -printf '%P\n')
  [ -z "$(find "/usr/share/$pkg/prometheus" -path '*test*')" ] || fail "the rule tests were installed"
fi
echo "  every installed file:"
dpkg -L "$pkg" | while IFS= read -r f; do
  # (files and the package's own links, not directories such as /lib)
  if [ ! -d "$f" ] || { [ -L "$f" ] && [[ $f == *"$pkg"* ]]; }; then stat -c '    %U:%G %04a %N' "$f"; fi
done
dpkg-query -W -f='${Conffiles}\n' "$pkg" | grep -q "/etc/$pkg/index.html" || fail "the template is not a conffile"
dpkg-query -W -f='${Conffiles}\n' "$pkg" | grep -q "/etc/default/$pkg" || fail "/etc/default/$pkg is not a conffile"
if readelf -S "/usr/lib/$pkg/bin/$pkg" | grep -q '\.debug_info'; then fail "the installed binary is not stripped"; fi
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd "$pkg")
[ "$uid" -lt 1000 ] || fail "user $pkg: uid $uid is not a system uid"
[ "$home:$shell" = /nonexistent:/usr/sbin/nologin ] ||
  fail "user $pkg: home $home, shell $shell; want no home and no shell"
echo "  $(id "$pkg")"
id -nG "$pkg" | tr ' ' '\n' | grep -qx libvirt && fail "user $pkg is in the libvirt group"
[ -L "/etc/systemd/system/multi-user.target.wants/$pkg.service" ] || fail "the unit is not enabled"
grep -qx 'ARGS="-allow.host=127.0.0.1,::1 -web.listen-address=:'"$port"' -libvirt.uri=/run/libvirt/libvirt-sock-ro"' \
  "/etc/default/$pkg" || fail "/etc/default/$pkg: not -allow.host, port :$port and the read-only socket"

step "unit: systemd-analyze verify and security"
systemd-analyze verify "$unit"
security=$(systemd-analyze security --offline=yes "$unit" 2>&1) || { echo "$security"; fail "systemd-analyze security failed"; }
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$security")
echo "  exposure $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' || { echo "$security"; fail "exposure '$exposure' is above 2.0"; }
grep -q '^ExecReload' "$unit" && fail "the unit has ExecReload, but the exporter handles no signal"

step "private libvirt daemon; its read-only socket open to all, as a host's is"
chmod 0755 "$work" # the service user walks to the socket through here
# The read-write socket stays root's (0770): the exporter must not need it.
PRIVATE_LIBVIRTD_RO_PERMS=0777 "$root/test/support/private-libvirtd" start "$daemon_dir" >/dev/null
socket=$daemon_dir/run/libvirt-sock-ro

step "run the installed exporter as the unit does"
# An operator points the exporter at the daemon in the environment file.
sed -i "s|^ARGS=\"\(.*\)\"$|ARGS=\"\1 -libvirt.uri=$socket -libvirt.driver=test:///default\"|" "/etc/default/$pkg"
unit_value() { sed -n "s/^$1=//p" "$unit"; }
user=$(unit_value User) group=$(unit_value Group) dir=$(unit_value WorkingDirectory)
envfile=$(unit_value EnvironmentFile) umask_value=$(unit_value UMask)
# The environment file's variables, and ExecStart with each unbraced $VAR
# split into words, as systemd does.
# shellcheck disable=SC2016 # $1 is expanded by the inner shell
mapfile -t env < <(env -i bash -c 'set -a; . "$1"; env' _ "$envfile" | grep -v '^\(PWD\|SHLVL\|_\)=')
cmd=()
for word in $(unit_value ExecStart); do
  if [[ $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
    value=$(env -i "${env[@]}" printenv "${BASH_REMATCH[1]}" || true)
    read -ra split <<<"$value"
    cmd+=("${split[@]}")
  else
    cmd+=("$word")
  fi
done
echo "  as $user:$group (groups: $(id -nG "$user")) in $dir: ${cmd[*]}"
(
  cd "$dir"
  umask "$umask_value"
  exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${env[@]}" \
    setpriv --reuid="$user" --regid="$group" --init-groups --no-new-privs \
    --inh-caps=-all --bounding-set=-all -- "${cmd[@]}"
) >"$work/exporter.out" 2>&1 &
exporter_pid=$!

step "scrape"
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  kill -0 "$exporter_pid" 2>/dev/null || { cat "$work/exporter.out" >&2; fail "the exporter ended"; }
  sleep 0.1
done
curl -sf "http://127.0.0.1:$port/metrics" >"$work/metrics" || fail "scrape failed"
grep '^quorle_bridge_traffic_receive_bytes_total{' "$work/metrics" | grep -F 'VM="test"' ||
  fail "no traffic counters for the test domain in the scrape"
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")" = 200 ] ||
  fail "the index page (../static/index.html) did not load"

step "log line in /var/log/$pkg"
log=/var/log/$pkg/$pkg.log
grep -F '(connect libvirt success)' "$log" || fail "no start-up line in $log"
[ "$(stat -c '%U %a' "$log")" = "$pkg 600" ] || fail "$log: $(stat -c '%U %a' "$log")"

kill "$exporter_pid"; wait "$exporter_pid" 2>/dev/null || true; exporter_pid=""

step "an edited template survives reinstalling"
echo '<!-- local edit -->' >>"/etc/$pkg/index.html"
DEBIAN_FRONTEND=noninteractive dpkg -i --force-confold "$deb" >/dev/null
grep -q 'local edit' "/etc/$pkg/index.html" || fail "reinstalling replaced the edited template"

step "remove: the program goes, configuration and logs stay"
dpkg --remove "$pkg" >/dev/null
[ ! -e "/usr/lib/$pkg" ] || fail "/usr/lib/$pkg is left after remove"
[ -e "/etc/$pkg/index.html" ] || fail "remove took the configuration"
[ -e "$log" ] || fail "remove took the logs"

step "purge: nothing of the package is left; the system user stays"
dpkg --purge "$pkg" >/dev/null
left=$(find /usr/lib/$pkg /etc/$pkg /etc/default/$pkg /var/log/$pkg "$unit" /usr/share/doc/$pkg \
  /usr/share/$pkg /var/lib/systemd/deb-systemd-helper-enabled /etc/systemd/system \
  -name "*$pkg*" 2>/dev/null || true)
[ -z "$left" ] || fail "left after purge: $left"
dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -qv not-installed && fail "dpkg still knows $pkg"
getent passwd "$pkg" >/dev/null || fail "purge removed the system user"
exit 0
