#!/bin/sh
# Runs the OpenWrt init script of the package through stand-ins of
# /etc/rc.common, /lib/functions.sh and procd.sh (tests/packaging/fake-openwrt)
# that record what procd would be given, for a few uci configurations.
# With the built agent and fake core as arguments, it also runs the instance
# under a procd stand-in (tests/packaging/procd_run_test.sh).
# Usage: sh tests/packaging/init_script_test.sh [AGENT FAKE_CORE]
set -u

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
files="$src/packaging/openwrt/kelvanor-router/files"
init="$files/kelvanor-router.init"
FAKE_OPENWRT="$here/fake-openwrt"
export FAKE_OPENWRT

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/cases.sh"

begin() {
	start_case "$1"
	dir="$work/$name"
	mkdir -p "$dir/uci" "$dir/record" "$dir/init.d" "$dir/bin"
	# Installed under the name the package gives it; the firewall helper is
	# a recording stand-in, and no agent runs here (procd, asked through the
	# ubus stand-in, reports no pid). pidof finds another program of the
	# agent's name: it must not matter.
	sed "s|^FIREWALL=.*|FIREWALL=$dir/bin/firewall|" "$init" >"$dir/init.d/kelvanor-router"
	printf '#!/bin/sh\necho "$*" >>"%s"\n' "$dir/record/firewall" >"$dir/bin/firewall"
	printf '#!/bin/sh\necho 4242\n' >"$dir/bin/pidof"
	chmod 755 "$dir/bin/firewall" "$dir/bin/pidof"
}

# rc ACTION: runs the init script as its "#!/bin/sh /etc/rc.common" line does.
rc() {
	PATH="$dir/bin:$FAKE_OPENWRT/bin:$PATH" UCI_CONFIG_DIR="$dir/uci" PROCD_RECORD="$dir/record" \
		sh "$FAKE_OPENWRT/etc/rc.common" "$dir/init.d/kelvanor-router" "$1" 2>>"$dir/stderr"
	status=$?
	if [ "$status" != 0 ]; then
		problem "'$1' exited with $status: $(cat "$dir/stderr")"
	fi
}

# expect_command ARG...: the one instance's command is the launcher with the
# program and exactly ARG..., respawned for ever (threshold 60 s, 10 s between
# starts, retry 0: procd never gives up), with 15 s for an orderly stop and
# its output going to the system log.
expect_command() {
	inst="$dir/record/instances/instance1"
	if [ ! -d "$inst" ]; then
		problem "no procd instance was closed"
		return
	fi
	if [ "$(ls "$dir/record/instances")" != instance1 ]; then
		problem "more than one instance: $(ls "$dir/record/instances" | tr '\n' ' ')"
	fi
	printf '%s\n' /usr/libexec/kelvanor-router-launch "$@" >"$dir/expected"
	if ! diff -u "$dir/expected" "$inst/command" >"$dir/diff" 2>&1; then
		problem "command differs (one argument per line):
$(cat "$dir/diff")"
	fi
	[ "$(cat "$inst/respawn" 2>/dev/null | tr '\n' ' ')" = "60 10 0 " ] ||
		problem "respawn is '$(cat "$inst/respawn" 2>/dev/null | tr '\n' ' ')', not '60 10 0'"
	[ "$(cat "$inst/term_timeout" 2>/dev/null)" = 15 ] || problem "no term_timeout of 15 s"
	[ "$(cat "$inst/stdout" 2>/dev/null)" = 1 ] || problem "stdout not sent to the log"
	[ "$(cat "$inst/stderr" 2>/dev/null)" = 1 ] || problem "stderr not sent to the log"
	grep -qx kelvanor-router "$dir/record/reload_triggers" 2>/dev/null || problem "no reload trigger on the config"
}

# --- the script as a file -------------------------------------------------
begin syntax
sh -n "$init" 2>"$dir/stderr" || problem "sh -n: $(cat "$dir/stderr")"
[ "$(head -n1 "$init")" = "#!/bin/sh /etc/rc.common" ] || problem "first line is not the rc.common interpreter line"
grep -qx 'USE_PROCD=1' "$init" || problem "USE_PROCD=1 missing"
grep -qx 'START=99' "$init" || problem "START=99 missing"
[ -x "$init" ] || problem "not executable"
end

# --- command lines built from uci ------------------------------------------
begin shipped_config
cp "$files/kelvanor-router.config" "$dir/uci/kelvanor-router"
rc start
expect_command /usr/bin/kelvanor-router -listen :8888 -data /etc/kelvanor-router -core mihomo \
	-mihomo-api 127.0.0.1:9090
end

begin no_config_file
rc start
expect_command /usr/bin/kelvanor-router -listen :8888 -data /etc/kelvanor-router
end

begin custom_listen_and_singbox
cat >"$dir/uci/kelvanor-router" <<'EOF'
config agent 'main'
	option listen '192.168.1.1:8080'
	option core 'singbox'
	option mihomo '/usr/bin/sing-box'
	option mihomo_api '127.0.0.1:9091'
	option service_cmd ''
EOF
rc start
expect_command /usr/bin/kelvanor-router -listen 192.168.1.1:8080 -data /etc/kelvanor-router -core singbox \
	-mihomo /usr/bin/sing-box -mihomo-api 127.0.0.1:9091
end

begin empty_values_fall_back_or_drop
cat >"$dir/uci/kelvanor-router" <<'EOF'
config agent 'main'
	option listen ''
	option data ''
	option core ''
	option mihomo_api ''
EOF
rc start
expect_command /usr/bin/kelvanor-router -listen :8888 -data /etc/kelvanor-router
end

begin service_cmd_passed
cat >"$dir/uci/kelvanor-router" <<'EOF'
config agent 'main'
	option service_cmd '/etc/init.d/mihomo'
EOF
rc start
expect_command /usr/bin/kelvanor-router -listen :8888 -data /etc/kelvanor-router -service-cmd /etc/init.d/mihomo
end

begin values_stay_single_literal_arguments
cat >"$dir/uci/kelvanor-router" <<'EOF'
config agent 'main'
	option data '/mnt/usb disk/kv $(touch injected)'
	option mihomo '/opt/bin/mihomo;reboot'
EOF
(cd "$dir" && rc start)
expect_command /usr/bin/kelvanor-router -listen :8888 -data '/mnt/usb disk/kv $(touch injected)' \
	-mihomo '/opt/bin/mihomo;reboot'
[ ! -e "$dir/injected" ] || problem "a config value was run as a command"
end

begin disabled_starts_nothing
cat >"$dir/uci/kelvanor-router" <<'EOF'
config agent 'main'
	option enabled '0'
	option listen ':9999'
EOF
rc start
[ ! -d "$dir/record/instances" ] || problem "an instance was started although disabled"
end

begin restart_replaces_the_instance
cp "$files/kelvanor-router.config" "$dir/uci/kelvanor-router"
rc start
sed -i "s|option listen ':8888'|option listen '127.0.0.1:8888'|" "$dir/uci/kelvanor-router"
rc restart
grep -qx 'kill kelvanor-router' "$dir/record/calls" || problem "restart did not stop the running instance"
expect_command /usr/bin/kelvanor-router -listen 127.0.0.1:8888 -data /etc/kelvanor-router -core mihomo \
	-mihomo-api 127.0.0.1:9090
end

begin stop_removes_what_a_killed_agent_left
cp "$files/kelvanor-router.config" "$dir/uci/kelvanor-router"
rc start
rc stop
grep -qx 'kill kelvanor-router' "$dir/record/calls" || problem "stop did not delete the instance"
[ "$(cat "$dir/record/firewall" 2>/dev/null)" = remove ] || problem "stop did not remove the kv-tun rules"
end

# --- the instance run by a procd stand-in, with the built agent --------------
# (the agent and the fake core given as arguments; in namespaces of its own,
# so that pidof and the fixed ports see this test alone)
if [ $# -ge 2 ]; then
	if unshare --user --map-root-user --net --pid --fork --mount-proc true 2>/dev/null; then
		if unshare --user --map-root-user --net --pid --fork --mount-proc \
			sh "$here/procd_run_test.sh" "$1" "$2" "$work/run"; then
			passed=$((passed + 1))
		else
			failed=$((failed + 1))
		fi
	else
		echo "skipped: the run under the procd stand-in (no user namespaces here)"
	fi
fi

finish
