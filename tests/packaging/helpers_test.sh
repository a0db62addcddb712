#!/bin/sh
# The helpers both packages install (packaging/common), run under busybox's
# shell and applets as on a router:
# - kelvanor-router-launch: starts on trial are counted (those that ended by
#   themselves, not those stopped by SIGTERM or SIGINT), the third failed one
#   puts ".prev" back and leaves the rolled-back marker, markers are replaced
#   whole (a full disk keeps the old one), a start that never serves is ended;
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
# The system's env (not busybox's): it starts a command with SIGINT at its
# default, as a supervisor does (a shell's background job ignores it).
sys_env=$(command -v env)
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

# A marker is a new file renamed over the old one: a hard link to the old
# one keeps its content.
begin markers_are_replaced_not_written_in_place
program "$dir" new 1
printf '1\n' >"$dir/kelvanor-router.trial"
ln "$dir/kelvanor-router.trial" "$dir/old-trial"
launch "$dir"
expect_file "$dir/kelvanor-router.trial" 2
expect_file "$dir/old-trial" 1
end

# On a full disk the marker keeps its content and nothing is left beside it;
# the program still starts.
begin a_full_disk_keeps_the_old_marker
mkdir "$dir/disk"
program "$dir" new 1
unshare --user --map-root-user --mount sh -c '
	mount -t tmpfs -o size=16k tmpfs "$1" || exit 1
	cp "$2/kelvanor-router" "$1/kelvanor-router"
	printf "1\n" >"$1/kelvanor-router.trial"
	dd if=/dev/zero of="$1/filler" bs=1k count=64 2>/dev/null
	"$3" sh "$4" "$1/kelvanor-router" -x 2>/dev/null
	echo $? >"$2/status-after"
	cat "$1/kelvanor-router.trial" >"$2/trial-after"
	ls -A "$1" >"$2/files-after"
' sh "$dir/disk" "$dir" "$busybox" "$common/kelvanor-router-launch" || problem "no private tmpfs could be mounted"
expect_file "$dir/status-after" 1
expect_file "$dir/trial-after" 1
expect_file "$dir/files-after" "filler
kelvanor-router
kelvanor-router.trial"
expect_file "$dir/runs" "new -x"
end

# A start on trial stopped by SIGTERM or SIGINT to the launcher (a stop, a
# reboot) is taken off the count; the program gets SIGTERM and the launcher
# ends with its status. One that ends by itself counts.
for signal in TERM INT; do
	begin "a_start_on_trial_stopped_by_sig${signal}_does_not_count"
	cat >"$dir/kelvanor-router" <<PROGRAM
#!/bin/sh
trap 'echo terminated >>"$dir/runs"; exit 3' TERM
echo started >>"$dir/runs"
sleep 30 &
wait
PROGRAM
	chmod 755 "$dir/kelvanor-router"
	printf '1\n' >"$dir/kelvanor-router.trial"
	"$sys_env" --default-signal=INT "$busybox" sh "$common/kelvanor-router-launch" "$dir/kelvanor-router" 2>>"$dir/stderr" &
	launcher=$!
	n=0
	while [ "$(cat "$dir/runs" 2>/dev/null)" != started ] && [ "$n" -lt 100 ]; do
		sleep 0.1
		n=$((n + 1))
	done
	expect_file "$dir/kelvanor-router.trial" 2
	kill "-$signal" "$launcher"
	wait "$launcher"
	status=$?
	expect_file "$dir/kelvanor-router.trial" 1
	expect_file "$dir/runs" "started
terminated"
	[ "$status" = 3 ] || problem "the launcher ended with $status, not the program's 3"
	end
done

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
expect_file "$dir/kelvanor-router.trial" 1 # the watch's end counts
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
