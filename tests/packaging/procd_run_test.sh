#!/bin/sh
# The OpenWrt init script's instance run by the procd stand-in (PROCD_RUN=1,
# tests/packaging/fake-openwrt) with the built agent and the fake core: the
# instance runs the launcher, which becomes the agent; an agent killed with
# SIGKILL is started again; a program on trial that never starts is replaced
# by the previous one after three starts, through procd's respawns; stop
# leaves no agent, no core and no kv-tun rule. Recording iptables and
# ip6tables keep their rules in files.
#
# Run by init_script_test.sh in user, network and PID namespaces of its own
# (fixed loopback ports, pidof sees this test alone):
#   procd_run_test.sh AGENT FAKE_CORE WORKDIR
set -u

agent_src=$1
core=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
FAKE_OPENWRT="$here/fake-openwrt"
export FAKE_OPENWRT

ip link set lo up
mkdir -p "$work/bin" "$work/tools" "$work/data" "$work/uci" "$work/record"
# Named as installed, so pidof finds it.
program="$work/bin/kelvanor-router"
cp "$agent_src" "$program"
for tool in iptables ip6tables; do
	cp "$here/recording-iptables" "$work/tools/$tool"
	: >"$work/tools/$tool.rules"
done
printf '#!/bin/sh\nexit 1\n' >"$work/tools/nft"
chmod 755 "$work/tools/nft"
# Paired, switched on, with a profile: the agent starts the core at start-up.
cat >"$work/data/state.json" <<'STATE'
{"sub_url": "https://subs.example/s/x", "enabled": true, "mode": "smart", "mihomo_secret": "procd-run"}
STATE
printf 'external-controller: 127.0.0.1:9090\nsecret: procd-run\nproxies:\n  - name: A\n' >"$work/data/config.yaml"
cat >"$work/uci/kelvanor-router" <<CONFIG
config agent 'main'
	option listen '127.0.0.1:8888'
	option data '$work/data'
	option mihomo '$core'
	option mihomo_api '127.0.0.1:9090'
CONFIG
# The script as installed, its paths pointed at this test's files; one
# second between respawns keeps the test short.
sed -e "s|^PROG=.*|PROG=$program|" \
	-e "s|^LAUNCHER=.*|LAUNCHER=$src/packaging/common/kelvanor-router-launch|" \
	-e "s|^FIREWALL=.*|FIREWALL=$src/packaging/common/kelvanor-router-firewall|" \
	-e "s|^RESPAWN_TIMEOUT=.*|RESPAWN_TIMEOUT=1|" \
	"$src/packaging/openwrt/kelvanor-router/files/kelvanor-router.init" >"$work/kelvanor-router"

failures=0
check() { # DESCRIPTION COMMAND...
	what=$1
	shift
	if "$@"; then
		echo "ok   [procd run] $what"
	else
		echo "FAIL [procd run] $what" >&2
		failures=$((failures + 1))
	fi
}
wait_for() { # SECONDS COMMAND...
	n=$(($1 * 10))
	shift
	while [ "$n" -gt 0 ]; do
		"$@" && return 0
		sleep 0.1
		n=$((n - 1))
	done
	return 1
}
rc() {
	PATH="$work/tools:$FAKE_OPENWRT/bin:$PATH" PROCD_RUN=1 UCI_CONFIG_DIR="$work/uci" PROCD_RECORD="$work/record" \
		sh "$FAKE_OPENWRT/etc/rc.common" "$work/kelvanor-router" "$1" >>"$work/rc.out" 2>&1
}
status() { curl -sf --max-time 5 http://127.0.0.1:8888/api/status; }
core_runs() { status | grep -q '"core_running":true'; }
agent() { pidof kelvanor-router; }
core_gone() { ! pidof "$(basename "$core")" >/dev/null; }
rules() { sort "$work/tools/$1.rules" | tr '\n' '|'; }
all_rules="FORWARD -i kv-tun -j ACCEPT|FORWARD -o kv-tun -j ACCEPT|INPUT -i kv-tun -j ACCEPT|"

rc start
check "start: the agent serves and runs its core" wait_for 30 core_runs
first=$(agent)
check "the launcher became the agent: procd's pid is the agent's" \
	test "$(cat "$work/record/instances/instance1/pid")" = "$first"
check "the agent opened iptables" test "$(rules iptables)" = "$all_rules"

kill -KILL "$first"
check "its core ends with it" wait_for 10 core_gone
check "procd starts a new agent" wait_for 30 core_runs
check "it is another process" test -n "$(agent)" -a "$(agent)" != "$first"

# An installed update that never starts, the previous program beside it.
cp "$program" "$program.prev"
printf '#!/bin/sh\necho "update that does not start" >&2\nexit 1\n' >"$program.new"
chmod 755 "$program.new"
mv -f "$program.new" "$program"
printf '0\n' >"$program.trial"
kill -KILL "$(agent)"
rolled_back() { status | grep -q '"last_error":"обновление не запустилось, возвращена версия'; }
check "after three failed starts procd runs the previous program, which says so" wait_for 60 rolled_back
check "it failed exactly three times" test "$(grep -c 'update that does not start' "$work/record/output")" = 3
check "no marker is left" test ! -e "$program.trial" -a ! -e "$program.prev" -a ! -e "$program.rolledback"
check "its core runs" wait_for 30 core_runs
printf '%s\n' "FORWARD -i kv-tun -j ACCEPT" "FORWARD -o kv-tun -j ACCEPT" "INPUT -i kv-tun -j ACCEPT" \
	>"$work/tools/ip6tables.rules"

rc stop
check "stop leaves no agent" test -z "$(agent)"
check "stop leaves no core" core_gone
check "stop leaves no iptables rule" test ! -s "$work/tools/iptables.rules"
check "stop leaves no ip6tables rule" test ! -s "$work/tools/ip6tables.rules"
sleep 2
check "procd does not start it again" test -z "$(agent)"

if [ "$failures" -gt 0 ]; then
	echo "--- rc output" >&2
	cat "$work/rc.out" >&2
	echo "--- agent output" >&2
	tail -n 40 "$work/record/output" >&2
	exit 1
fi
exit 0
