# Stand-in for OpenWrt's /lib/functions/procd.sh: records what an init
# script hands to procd under $PROCD_RECORD, one folder per closed instance
# (instances/<name>/<param>, one argument per line; a param set without
# arguments is an empty file).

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
}

procd_add_reload_trigger() {
	for cfg in "$@"; do echo "$cfg" >>"$PROCD_RECORD/reload_triggers"; done
}

# Stops the service's instances (procd's "delete" of the service).
procd_kill() {
	echo "kill $1" >>"$PROCD_RECORD/calls"
	rm -rf "$PROCD_RECORD/instances"
}
