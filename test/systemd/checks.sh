#!/usr/bin/env bash
# Runs inside the Debian container that systemd_test.sh boots (12 or 13), as
# a service started at boot; its exit status ends the container. Each check
# adds one row to /out/rows:  part|check|result|seconds
#   part    main; inaccessible (the unit may not reach /run/libvirt) or old
#           (0.1.0), the controls; upgrade (the 12 -> 13 release upgrade)
#   result  pass, fail, red (failed as it must) or green! (passed but must not)
# Boot 1 (/out/phase = first): install, serve, sandbox, restarts with the
# daemon, a web configuration (HTTPS, basic auth), an IPAddressDeny= drop-in,
# the InaccessiblePaths control. Boot 2 (second), the same root
# booted again: up with no restart counted, remove, purge, and on Debian 12
# the upgrade from 0.1.0. The release upgrade: before-upgrade (Debian 12,
# its package, /etc/default edited), upgrade (apt full-upgrade to 13 from
# what the host fetched, the 13 package) and after-upgrade (Debian 13 booted).
#
# Bind mounts: /debs (bookworm/ or trixie/: the packages under test, old/:
# 0.1.0 when this is Debian 12), /checks (this script, topology.xml,
# private-libvirtd), /out
# (rows and records).
set -uo pipefail # no -e: a failed check is a row, not the end of the run

pkg=quorle-exporter
# shellcheck disable=SC1091 # the container's own
release=$(. /etc/os-release && echo "$VERSION_CODENAME")
# This release's package; 0.1.0 exists for Debian 12 only.
new_deb=$(ls /debs/"$release"/${pkg}_*.deb 2>/dev/null)
old_deb=$(ls /debs/old/${pkg}_*.deb 2>/dev/null)
# The tests' fixed topology, written where the system's daemon reads it by
# the tests' one launcher, which prints the driver URI that opens it.
driver=$(/checks/private-libvirtd topology /var/lib/quorle-checks topology.xml </checks/topology.xml)
url=http://127.0.0.1:9248 # the packaged default file's port
dropins=/etc/systemd/system/$pkg.service.d
readonly main_wait_seconds=20 # bound on every await; a passing check needs ~3 s at most
wait_seconds=$main_wait_seconds
# The control's bound: two of the unit's restart attempts (RestartSec=5s).
readonly red_wait_seconds=10
part=main

log() { echo "$*" >>/out/detail.log; }

# row NAME CMD...: runs CMD, records its result and time; its output goes to
# /out/detail.log. `expect_red` before it marks a row that must fail.
want=pass
expect_red() { want=red; }
row() {
  local name=$1 start=$EPOCHREALTIME result
  shift
  log "== $name"
  if "$@" >>/out/detail.log 2>&1; then result=pass; else result=fail; fi
  if [ "$want" = red ]; then
    if [ "$result" = fail ]; then result=red; else result=green!; fi
  fi
  want=pass
  log "-> $result"
  awk -v p="$part" -v n="$name" -v r="$result" -v s="$start" -v e="$EPOCHREALTIME" \
    'BEGIN { printf "%s|%s|%s|%.1f\n", p, n, r, e - s }' >>/out/rows
}

# await CMD...: true once CMD succeeds, false after wait_seconds.
await() {
  local deadline=$((SECONDS + wait_seconds))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || { log "gave up waiting for: $*"; return 1; }
    sleep 0.2
  done
}

prop() { systemctl show -P "$1" "$2"; }
scrape() { curl -sf --max-time 5 "$@" "$url/metrics"; }

# The running VMs' "VM MAC" pairs, from virsh over the test driver alone:
# the witness every format's page is compared with.
witness() {
  local vm
  for vm in $(virsh -q -c "$driver" list --name); do
    virsh -q -c "$driver" domiflist "$vm" | awk -v vm="$vm" '{ print vm, $5 }'
  done | sort
}
families="receive_bytes receive_packets receive_errs receive_drop transmit_bytes transmit_packets transmit_errs transmit_drop"

# Each of the eight families has one series per running interface, no more.
text_page_complete() {
  local page=$1 f got
  for f in $families; do
    got=$(grep "^quorle_bridge_traffic_${f}_total{" "$page" |
      sed -n 's/.*MAC="\([^"]*\)".*VM="\([^"]*\)".*/\2 \1/p' | sort)
    [ "$got" = "$witnessed" ] || { log "$f: got '$got', want '$witnessed'"; return 1; }
  done
  grep -q '^quorle_libvirt_up{.*} 1$' "$page"
}
serving_up() { scrape -o /tmp/page && grep -q '^quorle_libvirt_up{.*} 1$' /tmp/page; }
up_with_vms() { scrape -o /tmp/page && text_page_complete /tmp/page; }
up_with_vms_now() { await up_with_vms; }

check_text() {
  scrape -D /tmp/h -o /tmp/page || { log "no page from $url/metrics"; return 1; }
  grep -qi '^content-type: text/plain; version=0.0.4' /tmp/h && text_page_complete /tmp/page
}
check_gzip() {
  scrape -H 'Accept-Encoding: gzip' -D /tmp/h -o /tmp/page.gz &&
    grep -qi '^content-encoding: gzip' /tmp/h && gzip -dc /tmp/page.gz >/tmp/page &&
    text_page_complete /tmp/page
}
# has_label FILE NAME VALUE: the label as the protocol-buffer format encodes
# it, the name, then the value as field 2 (tag 0x12) after its length (ours
# are all shorter than 128 bytes).
has_label() { grep -aqP "\\Q$2\\E\\x12\\x$(printf %02x "${#3}")\\Q$3\\E" "$1"; }
# The delimited protocol-buffer format, read without a decoder: every family
# name and every running VM's VM and MAC labels are in it.
check_protobuf() {
  local f vm mac
  scrape -H 'Accept: application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited' \
    -D /tmp/h -o /tmp/page.pb || return 1
  grep -qi '^content-type: application/vnd.google.protobuf' /tmp/h || return 1
  for f in $families; do grep -aq "quorle_bridge_traffic_${f}_total" /tmp/page.pb || { log "no $f"; return 1; }; done
  while read -r vm mac; do
    if ! has_label /tmp/page.pb VM "$vm" || ! has_label /tmp/page.pb MAC "$mac"; then
      log "no VM=$vm MAC=$mac"
      return 1
    fi
  done <<<"$witnessed"
}
check_index() {
  [ "$(curl -s --max-time 5 -o /tmp/index -w '%{http_code}' "$url/")" = 200 ] &&
    grep -q '/metrics' /tmp/index && ! grep -qF '{{.MetricsPath}}' /tmp/index
}
check_forbidden() {
  [ "$(curl -s --max-time 5 --interface 127.0.0.2 -o /dev/null -w '%{http_code}' "$url/metrics")" = 403 ]
}

# The pid systemd runs the exporter as, once it is active and another than $1.
new_main_pid() {
  local pid
  pid=$(prop MainPID $pkg)
  [ "$(prop ActiveState $pkg)" = active ] && [ "$pid" != 0 ] && [ "$pid" != "$1" ]
}
back_after() { # back_after CMD...: CMD makes the daemon go; the exporter returns
  local old
  old=$(prop MainPID $pkg)
  "$@" && await new_main_pid "$old" && up_with_vms_now
}
kill_libvirtd() { kill -KILL "$(prop MainPID libvirtd.service)"; }

in_libvirt() { # in_libvirt FILE: the user's id record kept in FILE; true when in the group
  id $pkg >"/out/$1"
  log "$(cat "/out/$1")"
  id -nG $pkg | tr ' ' '\n' | grep -qx libvirt
}
not_in_libvirt() { ! in_libvirt "$1"; }

no_warning() { cat "/out/$1"; ! grep -Ei 'warn|non-existent|error' "/out/$1"; }
apt_install() { # apt_install LOG DEB [apt-get options]: no warning in its output
  local out=$1 deb=$2
  shift 2
  DEBIAN_FRONTEND=noninteractive apt-get install -y "$@" "$deb" >"/out/$out" 2>&1 && no_warning "$out"
}
started_by_postinst() {
  await systemctl is-active --quiet $pkg && [ "$(systemctl is-enabled $pkg)" = enabled ]
}
log_file() {
  local f=/var/log/$pkg/$pkg.log
  [ "$(stat -c '%U:%G %a' "$f")" = "$pkg:$pkg 600" ] &&
    [ "$(stat -c '%U:%G %a' "/var/log/$pkg")" = "$pkg:$pkg 750" ] &&
    grep -F '(connect libvirt success)' "$f" | grep -q 'uri=/run/libvirt/libvirt-sock-ro'
}
security() {
  systemd-analyze security $pkg.service >/out/security.txt 2>&1
  cat /out/security.txt
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' /out/security.txt |
    awk '{ e = $1 } END { exit !(e != "" && e <= 2.0) }'
}
walls() { [ "$(prop MemoryMax $pkg)" = 268435456 ] && [ "$(prop TasksMax $pkg)" = 256 ]; }

# The driver option points the exporter at the test driver through the same
# stock daemon; the drop-in turns any call the filter denies into a kill.
use_test_driver_under_kill() {
  sed -i "s|^ARGS=\"\(.*\)\"$|ARGS=\"\1 -libvirt.driver=$driver\"|" /etc/default/$pkg &&
    mkdir -p "$dropins" && printf '[Service]\nSystemCallErrorNumber=kill\n' >"$dropins/kill.conf" &&
    systemctl daemon-reload && systemctl restart $pkg && up_with_vms_now
}
# Nothing was killed since the exporter last started, and it never restarted.
no_kill() {
  [ "$(prop NRestarts $pkg)" = 0 ] && [ "$(prop ActiveState $pkg)" = active ] &&
    ! journalctl -b -u $pkg | grep -E 'status=31/SYS|code=killed'
}

# Stopping the exporter must close its connection: libvirtd logs an error
# for a client that vanished. A call through the daemon after the stop makes
# sure it has handled the closed connection before its journal is read.
clean_stop() {
  local cursor
  cursor=$(journalctl -u libvirtd -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
  systemctl stop $pkg && virsh -q -c qemu:///system uri && journalctl --sync &&
    ! journalctl -u libvirtd --after-cursor="$cursor" -p warning -o cat | grep .
}
started() { systemctl start $pkg && up_with_vms_now; }

# The control: a unit that cannot reach the daemon's sockets must turn the
# serving checks red, while the operator still finds why in its journal.
make_inaccessible() {
  printf '[Service]\nInaccessiblePaths=/run/libvirt\n' >"$dropins/inaccessible.conf"
  # The rows before restarted the unit several times within seconds: without
  # reset-failed this start can be refused by systemd's start limit
  # ("Start request repeated too quickly") and the exporter never runs.
  systemctl daemon-reload && systemctl reset-failed $pkg && systemctl restart $pkg
  true # the restart may already report the failure
}
reason_in_journal() { # the exporter's own lines, not systemd's about it
  if ! await journalctl _SYSTEMD_UNIT=$pkg.service -g 'libvirt-sock-ro'; then
    # what the unit did instead, for the table's reasons
    systemctl status --no-pager -n 8 $pkg 2>&1 | tail -12
    return 1
  fi
  journalctl _SYSTEMD_UNIT=$pkg.service -o cat | tail -3
}
make_accessible() {
  rm -f "$dropins/inaccessible.conf" && systemctl daemon-reload && systemctl reset-failed $pkg &&
    systemctl restart $pkg && up_with_vms_now
}

# A restart after the rows before restarted the unit several times within
# seconds: systemd (257 on Debian 13) may refuse it for the unit's start
# limit ("start of the service was attempted too often") unless reset first.
restart_unit() { systemctl reset-failed $pkg && systemctl restart $pkg; }

# The web configuration (systemd_test.sh made the certificate, the key and
# a password with its bcrypt hash in /checks/web): installed as the README
# says, the key readable by the service user only.
web=/etc/$pkg/web-config.yml
https_url=https://127.0.0.1:9248
https_scrape() { curl -sf --max-time 5 --cacert /checks/web/tls.crt "$@" "$https_url/metrics"; }
https_up_with_vms() { https_scrape -u "prometheus:$(cat /checks/web/password)" -o /tmp/page && text_page_complete /tmp/page; }
use_web_config() {
  install -m 0644 /checks/web/tls.crt /etc/$pkg/tls.crt &&
    install -o $pkg -g $pkg -m 0400 /checks/web/tls.key /etc/$pkg/tls.key &&
    printf 'tls_server_config:\n  cert_file: /etc/%s/tls.crt\n  key_file: /etc/%s/tls.key\nbasic_auth_users:\n  prometheus: %s\n' \
      $pkg $pkg "$(cat /checks/web/hash)" >"$web" && chmod 0640 "$web" && chgrp $pkg "$web" &&
    sed -i "s|^ARGS=\"\(.*\)\"$|ARGS=\"\1 -web.config.file=$web\"|" /etc/default/$pkg &&
    restart_unit && await https_up_with_vms
}
key_for_the_service_user_only() {
  stat -c '%n %U:%G %a' /etc/$pkg/tls.key "$web"
  [ "$(stat -c '%U:%G %a' /etc/$pkg/tls.key)" = "$pkg:$pkg 400" ] &&
    ! runuser -u nobody -- cat /etc/$pkg/tls.key >/dev/null 2>&1
}
# No password or a wrong one: 401; plain HTTP on the TLS port: no page.
https_refuses() {
  local none wrong plain
  none=$(curl -s --max-time 5 --cacert /checks/web/tls.crt -o /dev/null -w '%{http_code}' "$https_url/metrics")
  wrong=$(curl -s --max-time 5 --cacert /checks/web/tls.crt -u prometheus:wrong -o /dev/null -w '%{http_code}' "$https_url/metrics")
  plain=$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' "$url/metrics")
  log "no password: $none; wrong password: $wrong; plain HTTP: $plain"
  [ "$none" = 401 ] && [ "$wrong" = 401 ] && [ "$plain" != 200 ]
}
web_config_removed() {
  sed -i "s| -web.config.file=$web||" /etc/default/$pkg && rm -f "$web" /etc/$pkg/tls.crt /etc/$pkg/tls.key &&
    restart_unit && up_with_vms_now
}

# The kernel drops what the allow-list would refuse: a drop-in mirroring
# -allow.host=127.0.0.1,::1. A refused client then gets no connection at all
# (curl's code 000 after its connect timeout), not the exporter's 403.
ip_address_drop_in() {
  printf '[Service]\nIPAddressDeny=any\nIPAddressAllow=127.0.0.1 ::1\n' >"$dropins/ip-address.conf" &&
    systemctl daemon-reload && restart_unit && up_with_vms_now &&
    [ "$(prop IPAddressDeny $pkg)" != "" ]
}
dropped_by_the_kernel() {
  local code
  code=$(curl -s --connect-timeout 2 --max-time 3 --interface 127.0.0.2 -o /dev/null -w '%{http_code}' "$url/metrics")
  log "127.0.0.2: $code"
  [ "$code" = 000 ]
}
ip_address_drop_in_removed() {
  rm -f "$dropins/ip-address.conf" && systemctl daemon-reload && restart_unit && up_with_vms_now && check_forbidden
}

boot_clean() { [ "$(prop NRestarts $pkg)" = 0 ] && up_with_vms_now; }
removed() {
  rm -rf "$dropins" && systemctl daemon-reload &&
    DEBIAN_FRONTEND=noninteractive apt-get remove -y $pkg && ! systemctl is-active --quiet $pkg &&
    [ ! -e /usr/lib/$pkg ] && [ -e /etc/$pkg/index.html ] && [ -e /etc/default/$pkg ] &&
    [ -e /var/log/$pkg/$pkg.log ] && getent passwd $pkg
}
purged() {
  local left
  DEBIAN_FRONTEND=noninteractive apt-get purge -y $pkg || return 1
  left=$(find /etc /var/log /usr/lib /lib/systemd /var/lib/systemd -name "*$pkg*" 2>/dev/null)
  log "left: $left"
  [ -z "$left" ] && getent passwd $pkg
}
# An operator edited the 0.1.0 default file (its ARGS name no socket) and
# keeps it through the upgrade: the unit still points at the read-only one.
edit_old_default() { sed -i 's|^ARGS="-allow.host=127.0.0.1|ARGS="-allow.host=127.0.0.1,::1|' /etc/default/$pkg; }
stop_after_serving() { await serving_up && clean_stop; }
install_old() { # 0.1.0 adds its user to the libvirt group
  DEBIAN_FRONTEND=noninteractive apt-get install -y "$old_deb" >/out/apt-0.1.0.txt 2>&1 &&
    in_libvirt id-0.1.0.txt
}
# 0.1.0 enabled the unit in virtproxyd's and virtqemud's wants as well.
no_modular_links() {
  local left
  left=$(find /etc/systemd/system -path '*/virt*.service.wants/*')
  log "left: $left"
  [ -z "$left" ]
}
upgraded_serves_read_only() {
  started_by_postinst && grep -q '^ARGS="-allow.host=127.0.0.1,::1' /etc/default/$pkg &&
    await serving_up && grep -F '(connect libvirt success)' /var/log/$pkg/$pkg.log | tail -1 |
    grep -q 'uri=/run/libvirt/libvirt-sock-ro'
}

# The release upgrade. The operator's edit of /etc/default: a comment, one
# more address on the allow-list, which the running exporter must show, and
# the test driver, so that the daemon reports the running VMs.
readonly edit_mark="# edited by the operator before the release upgrade"
edit_default_for_upgrade() {
  sed -i -e 's|^ARGS="-allow.host=127.0.0.1,::1|ARGS="-allow.host=127.0.0.1,::1,127.0.0.3|' \
    -e "s|^ARGS=\"\(.*\)\"$|ARGS=\"\1 -libvirt.driver=$driver\"|" /etc/default/$pkg &&
    echo "$edit_mark" >>/etc/default/$pkg && systemctl restart $pkg && up_with_vms_now && edit_in_force
}
edit_in_force() {
  grep -qxF "$edit_mark" /etc/default/$pkg &&
    tr '\0' ' ' <"/proc/$(prop MainPID $pkg)/cmdline" | grep -q -- '-allow.host=127.0.0.1,::1,127.0.0.3 '
}
# Debian 13's lists and packages are in apt's own directories (the host put
# them there): the upgrade as an operator runs it, minus the download.
release_upgrade() {
  local start=$SECONDS
  DEBIAN_FRONTEND=noninteractive apt-get -y --no-download -o Dpkg::Options::=--force-confold \
    -o Dpkg::Options::=--force-confdef full-upgrade >/out/full-upgrade.txt 2>&1 || { tail -30 /out/full-upgrade.txt; return 1; }
  grep -E '^[0-9]+ upgraded' /out/full-upgrade.txt >/out/upgrade-apt.txt
  echo "full-upgrade took $((SECONDS - start)) s; now Debian $(cat /etc/debian_version)" >>/out/upgrade-apt.txt
  cat /out/upgrade-apt.txt
  grep -q '^13' /etc/debian_version
}
# (Its new dependencies are in apt's cache already; --no-download is not
# given: apt 3.0 then refuses the local file, "Pathname to install is not
# absolute".)
# One warning is dpkg's, not the package's: the 12 package's unit is in
# /lib/systemd/system, the 13 package's in /usr/lib/systemd/system, and on
# a merged /usr dpkg cannot remove the old, aliased directories it no
# longer lists ("unable to delete old directory '/lib/systemd/system':
# Directory not empty"). Those lines alone are allowed, and kept in
# /out/apt-install-13.txt; any other warning fails the check.
readonly aliased_dir_warning="^dpkg: warning: unable to delete old directory '/lib/systemd(/system)?': Directory not empty$"
upgrade_to_13_package() { # (this script started on Debian 12: $new_deb is the 12 package)
  local deb13
  deb13=$(ls /debs/trixie/${pkg}_*.deb)
  DEBIAN_FRONTEND=noninteractive apt-get install -y -o Dpkg::Options::=--force-confold "$deb13" \
    >/out/apt-install-13.txt 2>&1 || return 1
  cat /out/apt-install-13.txt
  # (dpkg ends those lines with CR LF)
  ! tr -d '\r' </out/apt-install-13.txt | grep -Ev "$aliased_dir_warning" | grep -Ei 'warn|non-existent|error' &&
    dpkg-query -W -f='${Version}\n' $pkg | grep -q '~deb13u1$' && edit_in_force_soon
}
edit_in_force_soon() { await edit_in_force; }
serving_13() {
  dpkg-query -W -f='${Version}\n' $pkg | tee -a /out/upgrade-apt.txt | grep -q '~deb13u1$' &&
    [ "$(prop NRestarts $pkg)" = 0 ] && up_with_vms_now
}
edit_kept() { edit_in_force && grep -q '^ARGS=' /etc/default/$pkg && [ ! -e /etc/default/$pkg.dpkg-dist ]; }

systemctl is-system-running --wait >/dev/null
systemctl --version | head -1 >/out/systemd.txt
libvirt_record() { # what runs for libvirt: the daemon's package and its units' states
  echo "Debian $(cat /etc/debian_version): libvirt-daemon $(dpkg-query -W -f='${Version}' libvirt-daemon);" \
    "$(systemctl list-unit-files 'libvirtd*' 'virt*d.service' --no-legend | awk '{ printf "%s %s, ", $1, $2 }')" \
    "running: $(systemctl list-units --state=active --no-legend 'libvirtd*' 'virt*d*' | awk '{ printf "%s ", $1 }')"
}
witnessed=$(witness)
log "running VMs and MACs: $witnessed"
case $(cat /out/phase) in
  first)
    row "apt install: no warning" apt_install apt-install.txt "$new_deb"
    row "installed, enabled and started by postinst" started_by_postinst
    row "user not in the libvirt group (id)" not_in_libvirt id-install.txt
    row "serving quorle_libvirt_up 1 via libvirt-sock-ro" await serving_up
    row "log file owner and mode, start-up line" log_file
    row "MemoryMax=256M and TasksMax=256 in force" walls
    row "systemd-analyze security (live) at most 2.0" security
    row "test driver under SystemCallErrorNumber=kill" use_test_driver_under_kill
    row "text: 8 families x every running NIC" check_text
    row "gzip: the same" check_gzip
    row "protobuf: every family, VM and MAC" check_protobuf
    row "index page" check_index
    row "403 for 127.0.0.2, not on the list" check_forbidden
    row "no kill, no restart" no_kill
    row "systemctl restart libvirtd: back, serving" back_after systemctl restart libvirtd
    row "SIGKILL libvirtd: back, serving" back_after kill_libvirtd
    row "stop: no error line in libvirtd's journal" clean_stop
    row "start again: serving" started
    row "web config: HTTPS, basic auth, every running NIC" use_web_config
    row "web config: key 0400 for the service user only" key_for_the_service_user_only
    row "HTTPS: 401 without or with a wrong password" https_refuses
    row "web config removed: plain HTTP serving" web_config_removed
    row "IPAddressDeny=any, Allow=127.0.0.1 ::1: serving" ip_address_drop_in
    row "  127.0.0.2 dropped by the kernel (no 403)" dropped_by_the_kernel
    row "  drop-in removed: 403 for 127.0.0.2 again" ip_address_drop_in_removed
    part=inaccessible
    make_inaccessible
    wait_seconds=$red_wait_seconds
    expect_red
    row "serving quorle_libvirt_up 1" up_with_vms_now
    expect_red
    row "text: 8 families x every running NIC" check_text
    row "the reason, in journalctl -u $pkg" reason_in_journal
    part=main wait_seconds=$main_wait_seconds
    row "InaccessiblePaths removed: serving again" make_accessible
    ;;
  second)
    row "reboot: up, serving, NRestarts=0" boot_clean
    row "no kill after the reboot" no_kill
    row "remove: program gone, configuration and log kept" removed
    row "purge: nothing left but the system user" purged
    libvirt_record >/out/libvirt.txt
    if [ -z "$old_deb" ]; then
      log "no 0.1.0 rows: 0.1.0 was built for Debian 12 only"
      touch "/out/$(cat /out/phase).done"
      exit 0
    fi
    row "0.1.0 install: user in the libvirt group (id)" install_old
    # Controls of two checks above: 0.1.0's unit is wanted by daemons
    # Debian 12 lacks, and 0.1.0 never closes its connection.
    part=old
    expect_red
    row "0.1.0 apt install: no warning" no_warning apt-0.1.0.txt
    expect_red
    row "0.1.0 stop: no error line in libvirtd's journal" stop_after_serving
    part=main
    edit_old_default
    row "upgrade to the new package, edited default kept" apt_install apt-upgrade.txt "$new_deb" \
      -o Dpkg::Options::=--force-confold
    row "upgrade: libvirt membership removed (id)" not_in_libvirt id-upgrade.txt
    row "upgrade: serving via libvirt-sock-ro" upgraded_serves_read_only
    row "upgrade: no links left in the modular daemons' wants" no_modular_links
    ;;
  before-upgrade)
    part=upgrade
    row "Debian 12: apt install the 12 package, no warning" apt_install apt-install.txt "$new_deb"
    row "Debian 12: serving via libvirt-sock-ro" await serving_up
    row "Debian 12: /etc/default edited, the edit in force" edit_default_for_upgrade
    libvirt_record >/out/libvirt-12.txt
    ;;
  upgrade)
    part=upgrade
    row "apt full-upgrade to Debian 13, no download" release_upgrade
    row "Debian 13: apt install the 13 package over the 12 one" upgrade_to_13_package
    ;;
  after-upgrade)
    part=upgrade
    row "Debian 13 booted: the 13 package, serving" serving_13
    row "the edited /etc/default kept and in force" edit_kept
    row "systemctl restart libvirtd: back, serving" back_after systemctl restart libvirtd
    row "SIGKILL libvirtd: back, serving" back_after kill_libvirtd
    row "stop: no error line in libvirtd's journal" clean_stop
    libvirt_record >/out/libvirt.txt
    { echo "before: $(cat /out/libvirt-12.txt)"; echo "after:  $(cat /out/libvirt.txt)"
      cat /out/upgrade-apt.txt; } >/out/upgrade-summary.txt
    ;;
esac
touch "/out/$(cat /out/phase).done"
