# Stand-in for OpenWrt's /lib/functions/procd.sh: records what an init
# script hands to procd under $PROCD_RECORD, one folder per closed instance
# (instances/<name>/<param>, one argument per line; a param set without
# arguments is an empty file).
#
# With PROCD_RUN=1 it also runs each instance as procd does: its command in
# the background, and after every end, when respawn is set (threshold,
# timeout, retry; procd's defaults 3600 5 5), a new start timeout seconds
# later, unless more than retry runs in a row lasted under threshold seconds
# and retry is not 0 (then procd gives up). Deleting the service sends
# SIGTERM, and SIGKILL term_timeout seconds later (default 5), on procd's own
# time: procd_kill returns at once. The running pid is in instances/<name>/pid,
# the supervisor's in .../supervisor; "gave up" is written to .../failed.

procd_open_instance() {
	_procd_instance="${1:-instance1}"
	_procd_open="$PROCD_RECORD/open/$_procd_instance"
	rm -rf "$_procd_open"
	mkdir -p "$_procd_open"
}

procd_set_param() {
	[ -n "$_procd_open" ] || { echo "procd_set_param outside an instance" >&2; return 1; }
	local name="$1"
	shift
	: >"$_procd_open/$name"
	for arg in "$@"; do printf '%s\n' "$arg" >>"$_procd_open/$name"; done
}

procd_append_param() {
	[ -n "$_procd_open" ] || { echo "procd_append_param outside an instance" >&2; return 1; }
	local name="$1"
	shift
	for arg in "$@"; do printf '%s\n' "$arg" >>"$_procd_open/$name"; done
}

procd_close_instance() {
	[ -n "$_procd_open" ] || { echo "procd_close_instance without an open instance" >&2; return 1; }
	mkdir -p "$PROCD_RECORD/instances"
	rm -rf "$PROCD_RECORD/instances/$_procd_instance"
	mv "$_procd_open" "$PROCD_RECORD/instances/$_procd_instance"
	_procd_open=
	if [ "${PROCD_RUN:-}" = 1 ]; then
		_procd_supervise "$PROCD_RECORD/instances/$_procd_instance" </dev/null >/dev/null 2>&1 &
		echo $! >"$PROCD_RECORD/instances/$_procd_instance/supervisor"
	fi
}

# Deleted, or being stopped.
_procd_halted() {
	[ -e "$1/halt" ] || [ ! -d "$1" ]
}

# The instance's life under procd (PROCD_RUN=1).
_procd_supervise() {
	local dir="$1" threshold=3600 timeout=5 retry=5 count=0 began ran
	if [ -f "$dir/respawn" ] && [ -s "$dir/respawn" ]; then
		{ read -r threshold && read -r timeout && read -r retry; } <"$dir/respawn"
	fi
	while :; do
		set --
		while IFS= read -r arg; do set -- "$@" "$arg"; done <"$dir/command"
		began=$(date +%s)
		"$@" >>"$PROCD_RECORD/output" 2>&1 &
		echo $! >"$dir/pid"
		echo "start $!" >>"$dir/events"
		wait $!
		ran=$(($(date +%s) - began))
		[ -f "$dir/respawn" ] && ! _procd_halted "$dir" || return 0
		if [ "$ran" -lt "$threshold" ]; then count=$((count + 1)); else count=0; fi
		if [ "$retry" -gt 0 ] && [ "$count" -gt "$retry" ]; then
			echo "gave up after $count quick ends" >"$dir/failed"
			return 0
		fi
		sleep "$timeout"
		! _procd_halted "$dir" || return 0
	done
}

procd_add_reload_trigger() {
	for cfg in "$@"; do echo "$cfg" >>"$PROCD_RECORD/reload_triggers"; done
}

# Stops the service's instances (procd's "delete" of the service).
procd_kill() {
	echo "kill $1" >>"$PROCD_RECORD/calls"
	if [ "${PROCD_RUN:-}" = 1 ]; then
		for dir in "$PROCD_RECORD"/instances/*; do
			[ -d "$dir" ] || continue
			touch "$dir/halt"
			pid=$(cat "$dir/pid" 2>/dev/null)
			term=$(cat "$dir/term_timeout" 2>/dev/null)
			_procd_stop "$pid" "$term" </dev/null >/dev/null 2>&1 &
		done
	fi
	rm -rf "$PROCD_RECORD/instances"
}

# SIGTERM, then SIGKILL after TIMEOUT seconds (procd's default 5).
_procd_stop() { # PID TIMEOUT
	[ -n "$1" ] || return 0
	kill -TERM "$1" 2>/dev/null
	local waited=0
	while kill -0 "$1" 2>/dev/null && [ "$waited" -lt "${2:-5}" ]; do
		sleep 1
		waited=$((waited + 1))
	done
	kill -KILL "$1" 2>/dev/null
	return 0
}
