#!/bin/sh
# The helpers both packages install (packaging/common), run under busybox's
# shell and applets as on a router:
# - kelvanor-router-launch: starts on trial are counted, the third failed one
#   puts ".prev" back and leaves the rolled-back marker, markers are never
#   half-written, a start that never serves is ended;
# - kelvanor-router-firewall: the kv-tun rules added once each and only while
#   the TUN exists, removed whole.
# Usage: sh tests/packaging/helpers_test.sh   (skipped, 77, without busybox)
set -u

here=$(cd "$(dirname "$0")" && pwd)
common=$(cd "$here/../../packaging/common" && pwd)
busybox=$(command -v busybox) || {
	echo "busybox is not installed: run scripts/install-deps.sh test" >&2
	exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# busybox's applets first on PATH, its sh for the scripts.
mkdir -p "$work/bb"
for applet in $("$busybox" --list); do ln -s "$busybox" "$work/bb/$applet"; done
PATH="$work/bb:$PATH"
export PATH

. "$here/cases.sh"
begin() {
	start_case "$1"
	dir="$work/$1"
	mkdir -p "$dir"
}
expect_file() { # FILE CONTENT
	if [ ! -f "$1" ]; then
		problem "$1 missing (wanted '$2')"
	elif [ "$(cat "$1")" != "$2" ]; then
		problem "$1 holds '$(cat "$1")', wanted '$2'"
	fi
}

# program DIR NAME STATUS: a stand-in program that records its arguments and
# exits with STATUS.
program() {
	cat >"$1/kelvanor-router" <<PROGRAM
#!/bin/sh
echo "$2 \$*" >>"$1/runs"
exit $3
PROGRAM
	chmod 755 "$1/kelvanor-router"
}
launch() { # DIR ARGS...: one start through the launcher
	d=$1
	shift
	"$busybox" sh "$common/kelvanor-router-launch" "$d/kelvanor-router" "$@" 2>>"$d/stderr"
}

# ---------------------------------------------------------------- launcher
begin no_trial_runs_the_program_as_given
program "$dir" current 0
launch "$dir" -listen ':8888' -data '/opt/etc/kv dir'
expect_file "$dir/runs" "current -listen :8888 -data /opt/etc/kv dir"
[ ! -e "$dir/kelvanor-router.trial" ] || problem "a trial marker appeared"
end

begin three_failed_starts_put_the_previous_program_back
program "$dir" new 1
cp "$dir/kelvanor-router" "$dir/new"
mkdir "$dir/p"
program "$dir/p" previous 0
mv "$dir/p/kelvanor-router" "$dir/kelvanor-router.prev"
sed -i "s|$dir/p/runs|$dir/runs|" "$dir/kelvanor-router.prev"
printf '0\n' >"$dir/kelvanor-router.trial"
for n in 1 2 3; do
	launch "$dir" -x
	expect_file "$dir/kelvanor-router.trial" "$n"
done
launch "$dir" -x
expect_file "$dir/runs" "new -x
new -x
new -x
previous -x"
[ ! -e "$dir/kelvanor-router.trial" ] || problem "the trial marker stayed after the rollback"
[ ! -e "$dir/kelvanor-router.prev" ] || problem ".prev stayed beside the restored program"
expect_file "$dir/kelvanor-router.rolledback" 3
cmp -s "$dir/kelvanor-router" "$dir/new" && problem "the failed program is still in place"
ls "$dir" | grep -q '\.tmp' && problem "a temporary marker was left: $(ls "$dir")"
end

begin garbage_counts_as_no_start
program "$dir" new 1
printf 'x9\n' >"$dir/kelvanor-router.trial"
launch "$dir"
expect_file "$dir/kelvanor-router.trial" 1
end

begin no_previous_program_ends_the_trial
program "$dir" new 1
printf '3\n' >"$dir/kelvanor-router.trial"
launch "$dir"
[ ! -e "$dir/kelvanor-router.trial" ] || problem "the trial marker stayed"
[ ! -e "$dir/kelvanor-router.rolledback" ] || problem "a rollback was reported without one"
expect_file "$dir/runs" "new "
end

# A start on trial that never serves (the marker stays) is ended after
# TRIAL_SECONDS; one whose program ends the trial is left alone.
begin a_start_that_never_serves_is_ended
sed 's/^TRIAL_SECONDS=.*/TRIAL_SECONDS=1/' "$common/kelvanor-router-launch" >"$dir/launch"
cat >"$dir/kelvanor-router" <<PROGRAM
#!/bin/sh
trap 'echo terminated >>"$dir/runs"; exit 0' TERM
[ "\$1" = serve ] && rm -f "$dir/kelvanor-router.trial"
sleep 4 &
wait
echo "ran to the end" >>"$dir/runs"
PROGRAM
chmod 755 "$dir/kelvanor-router"
printf '0\n' >"$dir/kelvanor-router.trial"
"$busybox" sh "$dir/launch" "$dir/kelvanor-router" hang 2>>"$dir/stderr"
expect_file "$dir/runs" terminated
: >"$dir/runs"
printf '0\n' >"$dir/kelvanor-router.trial"
"$busybox" sh "$dir/launch" "$dir/kelvanor-router" serve 2>>"$dir/stderr"
expect_file "$dir/runs" "ran to the end"
end

# ---------------------------------------------------------------- firewall
# The recording iptables and ip6tables keep their rules in bin/TOOL.rules.
fake_tool() { # DIR NAME
	cp "$here/recording-iptables" "$1/bin/$2"
	: >"$1/bin/$2.rules"
}
RULES="FORWARD -i kv-tun -j ACCEPT
FORWARD -o kv-tun -j ACCEPT
INPUT -i kv-tun -j ACCEPT"
firewall() { # DIR ARGS...
	d=$1
	shift
	PATH="$d/bin:$PATH" "$busybox" sh "$common/kelvanor-router-firewall" "$@"
}

begin firewall_rules_once_each_while_the_tun_exists
mkdir -p "$dir/bin"
fake_tool "$dir" iptables
fake_tool "$dir" ip6tables
if [ -d /sys/class/net/kv-tun ]; then
	problem "this machine has a kv-tun device: the no-TUN case cannot be shown here"
else
	firewall "$dir" add
	[ ! -s "$dir/bin/iptables.rules" ] || problem "rules added without the TUN: $(cat "$dir/bin/iptables.rules")"
fi
# The TUN's presence, as the helper sees it, through a copy that looks at a
# folder of this test.
sed "s|/sys/class/net/|$dir/net/|" "$common/kelvanor-router-firewall" >"$dir/firewall"
mkdir -p "$dir/net/kv-tun"
for round in 1 2; do
	PATH="$dir/bin:$PATH" "$busybox" sh "$dir/firewall" add
done
PATH="$dir/bin:$PATH" "$busybox" sh "$dir/firewall" add ip6tables
[ "$(sort "$dir/bin/iptables.rules")" = "$(printf '%s\n' "$RULES" | sort)" ] || problem "iptables: $(cat "$dir/bin/iptables.rules")"
[ "$(sort "$dir/bin/ip6tables.rules")" = "$(printf '%s\n' "$RULES" | sort)" ] || problem "ip6tables: $(cat "$dir/bin/ip6tables.rules")"
# Keenetic names the tool it rebuilt: only that one is touched.
: >"$dir/bin/ip6tables.rules"
PATH="$dir/bin:$PATH" "$busybox" sh "$dir/firewall" add iptables
[ ! -s "$dir/bin/ip6tables.rules" ] || problem "ip6tables touched for an iptables rebuild"
# remove takes every copy, also one added twice by someone else.
printf '%s\n' "$RULES" >>"$dir/bin/iptables.rules"
printf '%s\n' "$RULES" >"$dir/bin/ip6tables.rules"
firewall "$dir" remove
[ ! -s "$dir/bin/iptables.rules" ] || problem "iptables rules left: $(cat "$dir/bin/iptables.rules")"
[ ! -s "$dir/bin/ip6tables.rules" ] || problem "ip6tables rules left: $(cat "$dir/bin/ip6tables.rules")"
end

begin firewall_without_the_tools_does_nothing
mkdir -p "$dir/bin"
PATH="$dir/bin:$work/bb" "$busybox" sh "$common/kelvanor-router-firewall" remove ||
	problem "remove failed without iptables"
end

finish
