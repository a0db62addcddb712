# Stand-in for OpenWrt's /lib/functions.sh: the uci helpers an init script
# uses. As on the router, a config file is read as shell text made of
# "config TYPE NAME" and "option NAME VALUE" lines; config files come from
# $UCI_CONFIG_DIR. Values are kept in CONFIG_<section>_<option> variables.

config() {
	CONFIG_NUM_SECTIONS=$((CONFIG_NUM_SECTIONS + 1))
	CONFIG_SECTION="${2:-cfg$CONFIG_NUM_SECTIONS}"
	config_set "$CONFIG_SECTION" TYPE "$1"
}

option() {
	local name="$1"
	shift
	config_set "$CONFIG_SECTION" "$name" "$*"
}

config_set() {
	export "CONFIG_${1}_${2}=${3}"
}

config_load() {
	CONFIG_NUM_SECTIONS=0
	CONFIG_SECTION=
	echo "config_load $1" >>"$PROCD_RECORD/calls"
	if [ -f "$UCI_CONFIG_DIR/$1" ]; then
		. "$UCI_CONFIG_DIR/$1"
	fi
}

# config_get VAR SECTION OPTION [DEFAULT]: an unset or empty option gives
# DEFAULT, as on the router.
config_get() {
	case "$1$2$3" in
	*[!A-Za-z0-9_]*)
		echo "config_get: bad name in '$1' '$2' '$3'" >&2
		return 1
		;;
	esac
	eval "export -- \"$1=\${CONFIG_${2}_${3}:-\$4}\""
}

config_get_bool() {
	local _tmp
	config_get _tmp "$2" "$3" "$4"
	case "$_tmp" in
	1 | on | true | yes | enabled) _tmp=1 ;;
	0 | off | false | no | disabled) _tmp=0 ;;
	*) _tmp="$4" ;;
	esac
	export "$1=$_tmp"
}
