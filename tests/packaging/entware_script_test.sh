#!/bin/sh
# The Entware package's scripts in a root of their own, as on a router:
# Debian's static busybox as /bin/sh and every applet, the package built by
# packaging/entware/build-ipk.sh and unpacked as opkg does (preinst, the
# files, postinst), Entware's rc.func stand-in (tests/router/entware/rc.func),
# ASUS Merlin's /jffs/scripts, recording iptables and ip6tables, a stand-in
# agent that records its arguments and ends, and the cores' own Entware
# scripts. In private user, mount, PID and network namespaces (the test
# enters them itself): process tables and ports are this test's alone.
#   sh tests/packaging/entware_script_test.sh
set -u

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
busybox=$(command -v busybox) || {
	echo "busybox is not installed: run scripts/install-deps.sh test" >&2
	exit 1
}
if [ "${KV_ENTWARE_NAMESPACES:-}" != 1 ]; then
	KV_ENTWARE_NAMESPACES=1 exec unshare --user --map-root-user --mount --pid --net --fork --kill-child --mount-proc \
		sh "$0" "$@"
fi

. "$here/cases.sh"
work=$(mktemp -d)
mount -t tmpfs -o size=64m tmpfs "$work" || exit 1
R=$work/root
S99=/opt/etc/init.d/S99kelvanor-router
all_rules="FORWARD -i kv-tun -j ACCEPT
FORWARD -o kv-tun -j ACCEPT
INPUT -i kv-tun -j ACCEPT"

# The stand-in agent: its arguments one a line in /tmp/agent.args, its pid
# added to /tmp/agent.starts; "term" added to /tmp/agent.ends on SIGTERM (it
# ignores SIGTERM while /tmp/agent.deaf exists); while /tmp/agent.chatty
# exists it writes 1 KiB to its output every tenth of a second.
cat >"$work/agent" <<'AGENT'
#!/bin/sh
for a in "$@"; do printf '%s\n' "$a"; done >/tmp/agent.args.$$ && mv /tmp/agent.args.$$ /tmp/agent.args
echo $$ >>/tmp/agent.starts
trap 'echo term >>/tmp/agent.ends; exit 0' TERM
[ -e /tmp/agent.deaf ] && trap '' TERM
line=$(printf '%01023d' 0)
while :; do
	if [ -e /tmp/agent.chatty ]; then
		echo "$line"
		sleep 0.1 &
	else
		sleep 1 &
	fi
	wait $!
done
AGENT
chmod 755 "$work/agent"
ipk=$(SOURCE_DATE_EPOCH=0 KV_PKG_VERSION=9.9.9-1 bash "$src/packaging/entware/build-ipk.sh" "$work/agent" x64-3.2 \
	"$work/ipk" 2>"$work/build.err") || {
	cat "$work/build.err" >&2
	exit 1
}
mkdir -p "$work/pkg"
(cd "$work/pkg" && tar -xzf "$ipk" && mkdir control && tar -C control -xzf control.tar.gz) || exit 1

# A fresh root for each case: busybox, /proc, /dev/null, Entware's base
# files and rc.func, Merlin's hooks folder, the firmware's iptables tools.
new_root() {
	[ ! -d "$R/proc/self" ] || umount -l "$R/proc"
	[ ! -e "$R/dev/null" ] || umount -l "$R/dev/null" 2>/dev/null
	rm -rf "$R"
	mkdir -p "$R/bin" "$R/sbin" "$R/usr/bin" "$R/usr/sbin" "$R/proc" "$R/dev" "$R/tmp" "$R/jffs/scripts" \
		"$R/opt/etc/init.d" "$R/opt/sbin" "$R/opt/bin" "$R/opt/var/run" "$R/opt/var/log"
	cp "$busybox" "$R/bin/busybox"
	for applet in $("$busybox" --list-full); do
		[ -e "$R/$applet" ] || ln -s /bin/busybox "$R/$applet"
	done
	touch "$R/dev/null" "$R/opt/etc/entware_release"
	mount --bind /dev/null "$R/dev/null"
	mount -t proc proc "$R/proc"
	cp "$src/tests/router/entware/rc.func" "$R/opt/etc/init.d/rc.func"
	for tool in iptables ip6tables; do
		cp "$here/recording-iptables" "$R/usr/sbin/$tool"
		: >"$R/usr/sbin/$tool.rules"
	done
}

# in_root COMMAND: a busybox shell command in the root, as a login shell of
# the router runs it (in /).
in_root() {
	(cd "$R" && env -i PATH=/opt/sbin:/opt/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/ chroot "$R" /bin/sh -c "$1")
}

# install_package: as opkg installs it: preinst, the files (a conffile on
# the router stays as it is), postinst.
install_package() {
	cp "$work/pkg/control/preinst" "$work/pkg/control/postinst" "$work/pkg/control/prerm" "$R/tmp/"
	in_root 'sh /tmp/preinst install' >>"$dir.out" 2>&1 || problem "preinst failed: $(cat "$dir.out")"
	rm -rf "$work/kept"
	mkdir "$work/kept"
	while read -r conffile; do
		[ ! -f "$R$conffile" ] || cp -p "$R$conffile" "$work/kept/${conffile##*/}"
	done <"$work/pkg/control/conffiles"
	tar -C "$R" -xzf "$work/pkg/data.tar.gz" || problem "the files did not unpack"
	while read -r conffile; do
		[ ! -f "$work/kept/${conffile##*/}" ] || cp -p "$work/kept/${conffile##*/}" "$R$conffile"
	done <"$work/pkg/control/conffiles"
	in_root 'sh /tmp/postinst configure' >>"$dir.out" 2>&1 || problem "postinst failed: $(cat "$dir.out")"
}

begin() {
	start_case "$1"
	dir="$work/$1"
	new_root
}

# option NAME VALUE: a value of the options file.
option() {
	sed -i "s|^$1=.*|$1=\"$2\"|" "$R/opt/etc/kelvanor-router.conf"
}

wait_for() { # SECONDS COMMAND...: polls every tenth of a second
	n=$(($1 * 10))
	shift
	while [ "$n" -gt 0 ]; do
		"$@" && return 0
		sleep 0.1
		n=$((n - 1))
	done
	return 1
}
agent_pid() { cat "$R/opt/var/run/kelvanor-router.pid" 2>/dev/null; }
keeper_pid() { cat "$R/opt/var/run/kelvanor-router.keeper" 2>/dev/null; }
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }
starts() { wc -l <"$R/tmp/agent.starts" 2>/dev/null || echo 0; }
started() { [ "$(starts)" -ge "$1" ]; }
# programs: the processes that run the stand-in agent.
programs() {
	for p in /proc/[0-9]*; do
		tr '\000' ' ' 2>/dev/null <"$p/cmdline" | grep -q '^/bin/sh /opt/sbin/kelvanor-router ' && echo "${p#/proc/}"
	done
}
no_program() { [ -z "$(programs)" ]; }
expect_args() { # ARG...: the agent's last arguments, exactly
	printf '%s\n' "$@" >"$dir.want"
	diff -u "$dir.want" "$R/tmp/agent.args" >"$dir.diff" 2>&1 ||
		problem "the agent's arguments (one a line) differ: $(cat "$dir.diff")"
}
expect_no_rules() {
	for tool in iptables ip6tables; do
		[ ! -s "$R/usr/sbin/$tool.rules" ] || problem "$tool rules left: $(cat "$R/usr/sbin/$tool.rules")"
	done
}
set_rules() {
	for tool in iptables ip6tables; do printf '%s\n' "$all_rules" >"$R/usr/sbin/$tool.rules"; done
}
# core_script NAME: a core's own Entware script as its package installs it.
core_script() {
	cat >"$R/opt/etc/init.d/$1" <<SCRIPT
#!/bin/sh
ENABLED=yes
PROCS=$2
ARGS="-d /opt/etc/$2"
PREARGS=""
DESC=\$PROCS
PATH=/opt/sbin:/opt/bin:/usr/sbin:/usr/bin:/sbin:/bin
. /opt/etc/init.d/rc.func
SCRIPT
	chmod 755 "$R/opt/etc/init.d/$1"
	printf '#!/bin/sh\necho "$0 $*" >>/tmp/core-own-starts\nsleep 30\n' >"$R/opt/sbin/$2"
	chmod 755 "$R/opt/sbin/$2"
}

# ---------------------------------------------------------------- cases
begin an_upgrade_carries_the_old_scripts_options_over_once
cp "$here/old-package/S99kelvanor-router" "$R$S99"
install_package
expect_args -listen 192.168.1.1:8080 -data /opt/etc/kelvanor-router -core singbox -mihomo-api 127.0.0.1:9090 \
	-mihomo /opt/sbin/sing-box
grep -qx 'LISTEN="192.168.1.1:8080"' "$R/opt/etc/kelvanor-router.conf" || problem "LISTEN not carried over"
grep -qx 'RESPAWN_DELAY="1"' "$R/opt/etc/kelvanor-router.conf" || problem "RESPAWN_DELAY not carried over"
grep -qx 'SERVICE_CMD=""' "$R/opt/etc/kelvanor-router.conf" || problem "a command substitution was carried over"
grep -q 'SERVICE_CMD of the old init script not carried over' "$dir.out" || problem "the value left out was not told"
[ ! -e "$R/tmp/injected" ] || problem "a value of the old script was run"
[ ! -e "$R/opt/etc/kelvanor-router.conf.carried" ] || problem "the carried values stayed beside the options"
grep -q '^keep)' "$R$S99" || problem "the old init script stayed in place"
# A second upgrade keeps the options file as the owner has it.
option LISTEN ":9999"
in_root "$S99 stop" >/dev/null
install_package
expect_args -listen :9999 -data /opt/etc/kelvanor-router -core singbox -mihomo-api 127.0.0.1:9090 \
	-mihomo /opt/sbin/sing-box
in_root "$S99 stop" >/dev/null
end

begin values_with_blanks_and_brackets_stay_whole
install_package
in_root "$S99 stop" >/dev/null
option LISTEN "[::]:8888"
option DATA_DIR "/opt/etc/kv data"
option CORE_BIN "/opt/sbin/mihomo *"
touch "$R/::8888" # what the unquoted "[::]:8888" would glob to
in_root "$S99 start" >/dev/null
expect_args -listen "[::]:8888" -data "/opt/etc/kv data" -core mihomo -mihomo-api 127.0.0.1:9090 \
	-mihomo "/opt/sbin/mihomo *"
in_root "$S99 stop" >/dev/null
end

begin start_check_and_stop_go_by_the_pid_files
# Another program of the same name, and a pid file left by a reboot that
# names it: neither is this agent.
mkdir -p "$R/tmp/other"
printf '#!/bin/sh\nsleep 60\n' >"$R/tmp/other/kelvanor-router"
chmod 755 "$R/tmp/other/kelvanor-router"
(cd "$R" && exec chroot "$R" /tmp/other/kelvanor-router) &
other=$!
wait_for 5 test -n "$(in_root 'pidof kelvanor-router')" || problem "the other program did not start"
install_package
in_root "$S99 stop" >/dev/null
echo "$other" >"$R/opt/var/run/kelvanor-router.pid"
echo "$other" >"$R/opt/var/run/kelvanor-router.keeper"
in_root "$S99 check" | grep -q dead || problem "check counted the other program as the agent"
: >"$R/tmp/agent.starts"
in_root "$S99 start" | grep -q done || problem "start did not start the agent"
started 1 || problem "no agent was started"
in_root "$S99 check" | grep -q alive || problem "check did not see the agent"
in_root "$S99 start" | grep -q 'already running' || problem "a second start did not see the agent"
[ "$(starts)" = 1 ] || problem "a second start started another agent"
in_root "$S99 stop" >/dev/null
alive "$other" || problem "stop ended the other program of the same name"
in_root "$S99 check" | grep -q dead || problem "check after stop: $(in_root "$S99 check")"
kill "$other"
end

begin stop_ends_the_keeper_first_and_removes_the_rules
install_package
in_root "$S99 stop" >/dev/null
option RESPAWN_DELAY 1
: >"$R/tmp/agent.starts"
in_root "$S99 start" >/dev/null
keeper=$(keeper_pid)
alive "$keeper" || problem "no keeper runs"
set_rules
in_root "$S99 stop" | grep -q done || problem "stop did not say done"
alive "$keeper" && problem "the keeper still runs"
grep -qx term "$R/tmp/agent.ends" 2>/dev/null || problem "the agent was not ended with SIGTERM"
expect_no_rules
sleep 3 # three respawn delays
[ "$(starts)" = 1 ] || problem "the agent was started again after stop ($(starts) starts)"
no_program || problem "an agent runs after stop: $(programs)"
[ ! -e "$R/opt/var/run/kelvanor-router.pid" ] || problem "the agent's pid file stayed"
end

begin kill_ends_the_keeper_first_and_a_deaf_agent
install_package
in_root "$S99 stop" >/dev/null
option RESPAWN_DELAY 1
touch "$R/tmp/agent.deaf"
: >"$R/tmp/agent.starts"
in_root "$S99 start" >/dev/null
set_rules
in_root "$S99 kill" | grep -q done || problem "kill did not say done"
expect_no_rules
sleep 3
[ "$(starts)" = 1 ] || problem "the agent was started again after kill ($(starts) starts)"
no_program || problem "an agent runs after kill: $(programs)"
end

begin the_keeper_starts_a_dead_agent_again
install_package
in_root "$S99 stop" >/dev/null
option RESPAWN_DELAY 1
: >"$R/tmp/agent.starts"
in_root "$S99 start" >/dev/null
first=$(agent_pid)
kill -KILL "$first"
wait_for 10 started 2 || problem "no new start after the agent was killed"
wait_for 5 test -n "$(agent_pid)" -a "$(agent_pid)" != "$first" || problem "the pid file does not name the new agent"
# A keeper killed on its own leaves its agent: the next start ends that one
# and runs one agent under a new keeper.
kill -KILL "$(keeper_pid)"
orphan=$(agent_pid)
in_root "$S99 start" | grep -q done || problem "start after the keeper's death did not start"
alive "$orphan" && problem "the agent left by the dead keeper still runs"
[ "$(programs | wc -l)" = 1 ] || problem "not one agent runs: $(programs)"
in_root "$S99 stop" >/dev/null
end

begin a_stop_during_the_trial_does_not_count_as_a_failed_start
install_package
in_root "$S99 stop" >/dev/null
printf '0\n' >"$R/opt/sbin/kelvanor-router.trial"
in_root "$S99 start" >/dev/null
[ "$(cat "$R/opt/sbin/kelvanor-router.trial")" = 1 ] || problem "the start on trial was not counted"
in_root "$S99 stop" >/dev/null
[ "$(cat "$R/opt/sbin/kelvanor-router.trial")" = 0 ] ||
	problem "the stopped start still counts: $(cat "$R/opt/sbin/kelvanor-router.trial")"
grep -qx term "$R/tmp/agent.ends" 2>/dev/null || problem "the program on trial did not get SIGTERM"
no_program || problem "the program on trial runs after stop"
end

begin the_log_keeps_its_size_while_the_agent_runs
install_package
in_root "$S99 stop" >/dev/null
option LOG_KEEP_KB 16
touch "$R/tmp/agent.chatty"
in_root "$S99 start" >/dev/null
first=$(agent_pid)
log=$R/opt/var/log/kelvanor-router.log
wait_for 30 test -s "$log.1" || problem "no old copy was made"
sleep 0.5
rm -f "$R/tmp/agent.chatty"
sleep 0.3
[ "$(agent_pid)" = "$first" ] || problem "the agent was restarted for the log"
[ "$(wc -c <"$log.1")" -gt 16384 ] || problem "the old copy holds $(wc -c <"$log.1") bytes"
[ ! -e "$log.2" ] || problem "more than one old copy"
[ -s "$log" ] || problem "nothing was written after the log was emptied"
# The agent writes on at the start of the emptied log (no hole of zeros).
[ "$(tr -d '\000' <"$log" | wc -c)" = "$(wc -c <"$log")" ] || problem "the emptied log has a hole"
[ "$(wc -c <"$log")" -lt "$(wc -c <"$log.1")" ] || problem "the log was not emptied"
in_root "$S99 stop" >/dev/null
end

begin the_cores_own_scripts_are_kept_off_its_core
core_script S99mihomo mihomo
core_script S99sing-box sing-box
printf '#!/bin/sh\necho owner' >"$R/jffs/scripts/services-start" # no final newline
chmod 0750 "$R/jffs/scripts/services-start"
install_package
for script in S99mihomo S99sing-box; do
	grep -q '^ENABLED=no' "$R/opt/etc/init.d/$script" || problem "$script still enabled"
	[ ! -x "$R/opt/etc/init.d/$script" ] || problem "$script still executable (rc.unslung runs it)"
	in_root "sh /opt/etc/init.d/$script start" >/dev/null
done
[ ! -e "$R/tmp/core-own-starts" ] || problem "a core's own script started its core: $(cat "$R/tmp/core-own-starts")"
[ "$(cat "$R/jffs/scripts/services-start")" = "#!/bin/sh
echo owner
$S99 start # kelvanor-router" ] || problem "services-start reads: $(cat "$R/jffs/scripts/services-start")"
[ "$(stat -c %a "$R/jffs/scripts/services-start")" = 750 ] || problem "services-start lost its mode"
in_root 'sh /tmp/prerm remove' >/dev/null 2>&1
for script in S99mihomo S99sing-box; do
	grep -qx 'ENABLED=yes' "$R/opt/etc/init.d/$script" || problem "$script not enabled again on removal"
	[ -x "$R/opt/etc/init.d/$script" ] || problem "$script not executable again on removal"
done
[ "$(cat "$R/jffs/scripts/services-start")" = "#!/bin/sh
echo owner" ] || problem "after removal services-start reads: $(cat "$R/jffs/scripts/services-start")"
end

begin removal_on_a_full_jffs_leaves_the_hooks_as_they_are
install_package
mount -t tmpfs -o size=64k tmpfs "$R/jffs"
mkdir "$R/jffs/scripts"
printf '#!/bin/sh\necho owner\n%s start # kelvanor-router\necho after\n' "$S99" >"$R/jffs/scripts/services-start"
chmod 0750 "$R/jffs/scripts/services-start"
cp "$R/jffs/scripts/services-start" "$dir.hook"
dd if=/dev/zero of="$R/jffs/filler" bs=1k count=128 2>/dev/null # fills it
in_root 'sh /tmp/prerm remove' >"$dir.prerm" 2>&1
cmp -s "$dir.hook" "$R/jffs/scripts/services-start" ||
	problem "the hook changed on a full JFFS: $(cat "$R/jffs/scripts/services-start")"
[ "$(stat -c %a "$R/jffs/scripts/services-start")" = 750 ] || problem "the hook lost its mode"
[ "$(ls -A "$R/jffs/scripts")" = services-start ] || problem "a temporary file stayed: $(ls -A "$R/jffs/scripts")"
grep -q 'services-start could not be changed' "$dir.prerm" || problem "the failure was not told: $(cat "$dir.prerm")"
rm "$R/jffs/filler"
in_root 'sh /tmp/prerm remove' >/dev/null 2>&1
[ "$(cat "$R/jffs/scripts/services-start")" = "#!/bin/sh
echo owner
echo after" ] || problem "with room, the hook reads: $(cat "$R/jffs/scripts/services-start")"
[ "$(stat -c %a "$R/jffs/scripts/services-start")" = 750 ] || problem "the rewritten hook lost its mode"
umount "$R/jffs"
end

new_root
umount -l "$R/proc"
umount -l "$R/dev/null"
finish
status=$?
cd /
umount -l "$work" && rmdir "$work"
exit $status
