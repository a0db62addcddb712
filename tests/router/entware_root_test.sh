#!/usr/bin/env bash
# The Entware package of one processor family in an empty root that is a
# router: Debian's static busybox as /bin/sh and every applet, a stand-in of
# Entware's rc.func (tests/router/entware/rc.func), Entware under /opt on a
# USB disk as ASUS Merlin mounts it (/opt -> /tmp/mnt/sda1/entware, with
# /jffs/scripts and a services-start of the owner's own), the firmware's
# iptables and ip6tables as recording stand-ins, and the fake core as
# /opt/sbin/mihomo. The package is installed as opkg does it: the .ipk
# unpacked with busybox tar, its postinst run under busybox sh. Then:
# start brings the panel up, check says alive, an agent killed with SIGKILL
# is started again by the watchdog, the firmware's firewall hooks put the
# kv-tun rules back (only while kv-tun exists), a self-update restarts the
# agent through the script, an update that never comes up is rolled back,
# stop leaves no agent, no core and no rule, and prerm takes only its own
# lines out of the hooks.
#
# Run by scripts/router-test.sh inside a private user, network, mount and PID
# namespace:  entware_root_test.sh ARCH
# Environment: as empty_root_test.sh, and KV_RT_ENTWARE (the folder of the
# .ipk files), KV_RT_FAILING (this family's failing update, a static
# program), KV_RT_BUSYBOX (a static busybox of this machine).
set -euo pipefail

test_name=entware-root
source "$(dirname "$0")/root_lib.sh"

declare -A opkg_arch=([arm64]=aarch64-3.10 [arm]=armv7-3.2 [mipsle]=mipsel-3.4 [amd64]=x64-3.2)
target=${opkg_arch[$arch]}
ipk=$(ls "$KV_RT_ENTWARE"/kelvanor-router_*_"$target".ipk)

if [ -n "$qemu" ] && [ "$own_binfmt" != 1 ] && [ ! -e "$binfmt/${qemu%-static}" ]; then
  say "skipped: this kernel cannot run $arch programs from a shell in the root"
  exit 0
fi

# ------------------------------------------------------------------ the root
R=$work/entware-root-$arch
rm -rf "$R"
entware=/tmp/mnt/sda1/entware
mkdir -p "$R/bin" "$R/sbin" "$R/usr/bin" "$R/usr/sbin" "$R/dev" "$R/proc" "$R/etc" "$R/sys/class/net" \
  "$R/jffs/scripts" "$R$entware/etc/init.d" "$R$entware/etc/ssl/certs" "$R$entware/sbin" "$R$entware/bin" \
  "$R$entware/lib/opkg/info" "$R$entware/var/run"
ln -s "$entware" "$R/opt"
O=$R$entware  # /opt of the root, seen from outside it
cp "$KV_RT_BUSYBOX" "$R/bin/busybox"
for applet in $("$KV_RT_BUSYBOX" --list-full); do
  [ -e "$R/$applet" ] || ln -s /bin/busybox "$R/$applet"
done
printf '127.0.0.1 localhost\n127.0.0.1 provider.kv-test mirror.kv-test subs.kv-test\n' >"$R/etc/hosts"
printf 'nameserver 127.0.0.1\n' >"$R/etc/resolv.conf"
touch "$R$entware/etc/entware_release"
cp "$KV_RT_SOURCE/tests/router/entware/rc.func" "$R$entware/etc/init.d/rc.func"
# Entware's ca-bundle package puts the bundle here.
cp "$KV_RT_CERTS/ca.pem" "$R$entware/etc/ssl/certs/ca-certificates.crt"
cp "$KV_RT_FAKE_CORE" "$R$entware/sbin/mihomo"
# The owner's own start-up line stays through install and removal.
printf '#!/bin/sh\necho owner >/tmp/owner-line\n' >"$R/jffs/scripts/services-start"
chmod 0755 "$R/jffs/scripts/services-start"
# The firmware's iptables and ip6tables: recording stand-ins that keep their
# rules in /usr/sbin/TOOL.rules.
for tool in iptables ip6tables; do
  cp "$KV_RT_SOURCE/tests/packaging/recording-iptables" "$R/usr/sbin/$tool"
  : >"$R/usr/sbin/$tool.rules"
done
[ -n "$qemu" ] && cp "$(command -v "$qemu")" "$R/$qemu"
mount_system "$R"

# in_root COMMAND: a busybox shell command in the root, as a router's
# login shell runs it.
in_root() {
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/ TZ=UTC "$chroot_bin" "$R" /bin/sh -c "$1"
}
S99=/opt/etc/init.d/S99kelvanor-router
rules() { sort "$R/usr/sbin/$1.rules"; }
all_rules="FORWARD -i kv-tun -j ACCEPT
FORWARD -o kv-tun -j ACCEPT
INPUT -i kv-tun -j ACCEPT"
agent_pids() { in_root 'pidof kelvanor-router' 2>/dev/null || true; }
serving() { curl -sf -o /dev/null --max-time 5 http://127.0.0.1:8888/api/status; }
status_field() {  # KEY: from /api/status
  curl -sf --max-time 5 -o "$work/status-$arch" http://127.0.0.1:8888/api/status && json "$work/status-$arch" "$1"
}
core_runs() { [ "$(status_field core_running)" = true ]; }
cleanup() {
  in_root "$S99 kill" >/dev/null 2>&1 || true
  stop_provider
}
trap cleanup EXIT

# ------------------------------------------------------------------ install as opkg does
cp "$ipk" "$R/tmp/package.ipk"
in_root 'mkdir /tmp/ipk && cd /tmp/ipk && tar -xzf ../package.ipk && tar -tzf ../package.ipk >members'
check "the package holds debian-binary, data and control, as ipkg-build writes them" \
  test "$(cat "$R/tmp/ipk/members")" = "$(printf './debian-binary\n./data.tar.gz\n./control.tar.gz')"
check "its format version is 2.0" test "$(cat "$R/tmp/ipk/debian-binary")" = 2.0
in_root 'cd /tmp/ipk && mkdir control && tar -xzf control.tar.gz -C control &&
  for f in control/*; do cp "$f" "/opt/lib/opkg/info/kelvanor-router.${f#control/}"; done &&
  tar -xzf data.tar.gz -C /'
control=$R$entware/lib/opkg/info/kelvanor-router.control
check "the control names the architecture $target" grep -qx "Architecture: $target" "$control"
check "the control depends on ca-bundle" grep -qx "Depends: ca-bundle" "$control"
for field in Package Version Maintainer Description; do
  check "the control has $field" grep -q "^$field: ." "$control"
done
check "the options file is the one conffile" \
  test "$(cat "$R$entware/lib/opkg/info/kelvanor-router.conffiles")" = /opt/etc/kelvanor-router.conf
check "the program is in /opt/sbin" cmp -s "$O/sbin/kelvanor-router" "$dist/$asset"
check "the data folder is there" test -d "$O/etc/kelvanor-router"
check "Keenetic's netfilter hook is there" test -x "$O/etc/ndm/netfilter.d/50-kelvanor-router.sh"

in_root '/bin/sh /opt/lib/opkg/info/kelvanor-router.postinst configure' >"$work/postinst-$arch.out" 2>&1 ||
  say "postinst: $(cat "$work/postinst-$arch.out")"
check "postinst started the agent: the panel answers" wait_for 60 serving
check "the banner names ASUS and the architecture" wait_for 10 grep -q "(platform=asus arch=$arch)" \
  "$O/var/log/kelvanor-router.log"
hook_lines() { grep -cxF "$S99 $1 # kelvanor-router" "$R/jffs/scripts/$2" 2>/dev/null || true; }
check "services-start starts the agent, the owner's line kept" \
  test "$(hook_lines start services-start)" = 1 -a "$(grep -c owner "$R/jffs/scripts/services-start")" = 1
check "post-mount starts it too (Entware is on USB)" test "$(hook_lines start post-mount)" = 1
check "firewall-start puts the rules back" test "$(hook_lines firewall firewall-start)" = 1
check "a created hook is a shell script of mode 0755" \
  test "$(head -n1 "$R/jffs/scripts/firewall-start")" = '#!/bin/sh' -a "$(stat -c %a "$R/jffs/scripts/firewall-start")" = 755
in_root '/bin/sh /opt/lib/opkg/info/kelvanor-router.postinst configure' >/dev/null 2>&1
check "a second postinst adds no line twice" \
  test "$(hook_lines start services-start)$(hook_lines start post-mount)$(hook_lines firewall firewall-start)" = 111
check "one agent runs" test "$(agent_pids | wc -w)" = 1
check "check says alive" in_root "$S99 check | grep -q alive"

# ------------------------------------------------------------------ pairing, core, watchdog
start_provider "$dist"
request POST /api/activate "{\"sub_url\":\"$link\",\"mode\":\"smart\"}"
check "pairing over HTTPS with Entware's CA bundle answers 200" test "$code" = 200
check "the core runs" wait_for 60 core_runs

killed=$(agent_pids)
kill -KILL $killed
check "the agent killed with SIGKILL is gone" wait_for 10 test -z "$(agent_pids)"
check "its core went with it" wait_for 10 test -z "$(in_root 'pidof mihomo' 2>/dev/null || true)"
started=$(date +%s)
check "the watchdog brings a new agent within a minute" wait_for 60 serving
say "the watchdog's restart took $(($(date +%s) - started)) s"
check "it is a new process" test -n "$(agent_pids)" -a "$(agent_pids)" != "$killed"
check "it starts the core again" wait_for 60 core_runs

# ------------------------------------------------------------------ the firmware's firewall hooks
: >"$R/usr/sbin/iptables.rules"
: >"$R/usr/sbin/ip6tables.rules"
in_root 'sh /jffs/scripts/firewall-start eth0; sh /jffs/scripts/firewall-start eth0'
check "without kv-tun the hook adds no rule" test ! -s "$R/usr/sbin/iptables.rules" -a ! -s "$R/usr/sbin/ip6tables.rules"
mkdir "$R/sys/class/net/kv-tun"  # the core's TUN, as the hook sees it
in_root 'sh /jffs/scripts/firewall-start eth0; sh /jffs/scripts/firewall-start eth0'
check "Merlin's firewall-start puts back each iptables rule once" test "$(rules iptables)" = "$all_rules"
check "and each ip6tables rule once" test "$(rules ip6tables)" = "$all_rules"
: >"$R/usr/sbin/iptables.rules"
: >"$R/usr/sbin/ip6tables.rules"
in_root 'table=nat type=iptables /opt/etc/ndm/netfilter.d/50-kelvanor-router.sh;
  table=filter type=ip6tables /opt/etc/ndm/netfilter.d/50-kelvanor-router.sh'
check "Keenetic's hook acts on the filter table it names, ip6tables" test "$(rules ip6tables)" = "$all_rules"
check "and leaves iptables, which it did not name" test ! -s "$R/usr/sbin/iptables.rules"
rmdir "$R/sys/class/net/kv-tun"
printf '%s\n' "$all_rules" >"$R/usr/sbin/iptables.rules"

# ------------------------------------------------------------------ self-update through the script
original=$O/sbin/kelvanor-router
cp "$dist/$asset" "$work/entware-next-$arch"
printf '\nnext build %s\n' "$(date +%s%N)" >>"$work/entware-next-$arch"
before=$(agent_pids)
check "one agent runs before the update ($before)" test "$(echo $before | wc -w)" = 1
start_provider "$(mirror_dir entware-next "$work/entware-next-$arch" signed)"
request POST /api/ota/update
check "a signed new build installs" \
  reply_is '{"message":"Обновление проверено (SHA-256 OK) и установлено, перезапуск панели...","ok":true,"updated":true}'
restarted() { ! kill -0 "$before" 2>/dev/null && serving && [ -n "$(agent_pids)" ]; }
check "the script restarted it: a new agent process serves" wait_for 90 restarted
check "it runs the new build" cmp -s "$original" "$work/entware-next-$arch"
check "the previous build is kept" cmp -s "$original.prev" "$dist/$asset"
trial=$(cat "$original.trial" 2>/dev/null || echo none)
pids=$(agent_pids)
check "the launcher counted its first start on trial ($trial)" test "$trial" = 1
check "one agent runs ($pids; before: $before)" test "$(echo $pids | wc -w)" = 1

# ------------------------------------------------------------------ an update that never comes up
# The owner's options file: a shorter pause between starts keeps the test
# short (the restart takes it up).
sed -i "s/^RESPAWN_DELAY=.*/RESPAWN_DELAY=2/" "$O/etc/kelvanor-router.conf"
start_provider "$(mirror_dir entware-failing "$KV_RT_FAILING" signed)"
request POST /api/ota/update
check "a build that passes -h and the self-test installs" \
  reply_is '{"message":"Обновление проверено (SHA-256 OK) и установлено, перезапуск панели...","ok":true,"updated":true}'
rolled_back() {
  serving && [ "$(status_field last_error)" = "обновление не запустилось, возвращена версия $(status_field version)" ]
}
started=$(date +%s)
check "after three failed starts the previous build serves again, and says so" wait_for 120 rolled_back
say "the rollback took $(($(date +%s) - started)) s"
check "the previous build is the program again" cmp -s "$original" "$work/entware-next-$arch"
check "no marker is left" test ! -e "$original.trial" -a ! -e "$original.prev" -a ! -e "$original.rolledback"
check "the failed build started three times" test "$(grep -c 'this build does not start' "$O/var/log/kelvanor-router.log")" = 3
check "the core runs again" wait_for 60 core_runs

# ------------------------------------------------------------------ stop, removal
in_root "$S99 stop" >"$work/stop-$arch.out" 2>&1 || say "stop: $(cat "$work/stop-$arch.out")"
check "stop leaves no agent" test -z "$(agent_pids)"
check "stop leaves no core" test -z "$(in_root 'pidof mihomo' 2>/dev/null || true)"
check "stop leaves no watchdog" test ! -e "$O/var/run/kelvanor-router.keeper"
check "stop leaves no iptables rule" test ! -s "$R/usr/sbin/iptables.rules"
check "stop leaves no ip6tables rule" test ! -s "$R/usr/sbin/ip6tables.rules"
check "check says dead" in_root "! $S99 check >/dev/null"
sleep 3
check "nothing brought it back" test -z "$(agent_pids)"

in_root '/bin/sh /opt/lib/opkg/info/kelvanor-router.prerm remove' >/dev/null 2>&1
check "prerm takes its lines out of the hooks" \
  test "$(hook_lines start services-start)$(hook_lines start post-mount)$(hook_lines firewall firewall-start)" = 000
check "the owner's line stays" grep -qx 'echo owner >/tmp/owner-line' "$R/jffs/scripts/services-start"

stop_provider
trap - EXIT
if [ "$failures" -gt 0 ]; then
  say "$failures check(s) failed; the agent's log:"
  cat "$O/var/log/kelvanor-router.log" >&2 || true
  exit 1
fi
say "all checks passed"
