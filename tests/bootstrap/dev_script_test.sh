#!/usr/bin/env bash
# ./dev on a machine as a newcomer has it, without touching this machine's
# packages: each case runs ./dev with a PATH of its own that holds only what
# the case needs, with recording stand-ins of apt-get, make and id. The
# apt-get stand-in "installs" make by putting the make stand-in on that PATH.
#
# Also checks that the README's two commands are ./dev's, that CI runs the
# README's test command, and that the demo builds only the programs it runs.
set -uo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-dev-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL [$case_name]: $*" >&2
  failures=$((failures + 1))
}

# Stand-in sources; a case copies the ones it has onto its PATH.
mkdir -p "$work/standins"
cat >"$work/standins/apt-get" <<'EOF'
#!/bin/bash
echo "apt-get $* [DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-}]" >>"$KV_TEST_LOG"
[ -n "${KV_TEST_APT_FAIL:-}" ] && exit 100
if [ "$1" = install ] && [ -z "${KV_TEST_APT_NOOP:-}" ]; then
  for a in "$@"; do [ "$a" = make ] && cp "$KV_TEST_STANDINS/make" "$KV_TEST_BIN/make"; done
fi
exit 0
EOF
cat >"$work/standins/make" <<'EOF'
#!/bin/bash
echo "make $* [in $PWD]" >>"$KV_TEST_LOG"
exit "${KV_TEST_MAKE_STATUS:-0}"
EOF
cat >"$work/standins/id" <<'EOF'
#!/bin/bash
[ "$1" = -u ] && echo "${KV_TEST_UID:-0}"
EOF
chmod +x "$work/standins/"*

# run_case NAME "STANDINS" "ENV..." -- ARGS...: runs ./dev; sets status, out, calls.
run_case() {
  case_name=$1
  local standins=$2 envs=$3
  shift 4
  local bin="$work/$case_name/bin"
  mkdir -p "$bin"
  for tool in bash env dirname cat cp; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
  for s in $standins; do cp "$work/standins/$s" "$bin/$s"; done
  : >"$work/$case_name/calls"
  # shellcheck disable=SC2086
  out=$(cd "$work" && env -i PATH="$bin" KV_TEST_LOG="$work/$case_name/calls" KV_TEST_BIN="$bin" \
    KV_TEST_STANDINS="$work/standins" $envs "$src/dev" "$@" 2>&1)
  status=$?
  calls=$(cat "$work/$case_name/calls")
}

expect_status() { [ "$status" = "$1" ] || fail "exit status $status, want $1; output: $out"; }
expect_calls() { [ "$calls" = "$1" ] || fail "calls:
$calls
want:
$1"; }
expect_output() { case "$out" in *"$1"*) ;; *) fail "output lacks \"$1\": $out" ;; esac; }

run_case no-make "apt-get id" "" -- demo
expect_status 0
expect_output "dev: installing make"
expect_calls "apt-get update -qq [DEBIAN_FRONTEND=noninteractive]
apt-get install -y -qq --no-install-recommends make [DEBIAN_FRONTEND=noninteractive]
make demo [in $src]"

run_case make-present "apt-get id make" "" -- test
expect_status 0
expect_calls "make test [in $src]"

run_case arguments-passed-on "make" "" -- demo BUILD=build-x JOBS=1
expect_status 0
expect_calls "make demo BUILD=build-x JOBS=1 [in $src]"

run_case make-status-kept "make" "KV_TEST_MAKE_STATUS=3" -- test
expect_status 3

run_case not-root "apt-get id" "KV_TEST_UID=1000" -- demo
expect_status 1
expect_output "run ./dev as root"
expect_calls ""

run_case no-apt-get "id" "" -- demo
expect_status 1
expect_output "install make first"
expect_calls ""

run_case install-fails "apt-get id" "KV_TEST_APT_FAIL=1" -- demo
[ "$status" != 0 ] || fail "exit status 0 after a failed install"
expect_calls "apt-get update -qq [DEBIAN_FRONTEND=noninteractive]"

run_case install-without-make "apt-get id" "KV_TEST_APT_NOOP=1" -- demo
expect_status 1
expect_output "make is still missing"

run_case no-target "apt-get id make" "" --
expect_status 2
expect_output "usage: ./dev"
expect_calls ""

# The README's first two commands, and the one CI runs.
case_name=readme
commands=$(sed -n '/^    [^ ]/{s/^    //;s/ *#.*//;p}' "$src/README.md" | head -2)
[ "$commands" = $'./dev demo\n./dev test' ] || fail "README's first commands: $commands"
ci=$(grep -v '^#' "$src/.ci/run" | grep -v '^$')
[ "$ci" = "./dev test" ] || fail ".ci/run runs \"$ci\", not the README's test command"

# The demo builds the programs scripts/demo.sh runs, and nothing else.
case_name=demo-build
plan=$(cd "$src" && make -n demo BUILD=build-plan JOBS=2)
builds=$(grep -c '^cmake --build' <<<"$plan")
[ "$builds" = 1 ] || fail "make demo builds $builds times: $plan"
targets=$(sed -n 's/^cmake --build build-plan -j 2 --target //p' <<<"$plan")
needed=$(sed -n 's/^fakes=(\(.*\))$/kelvanor-router-dev \1/p' "$src/scripts/demo.sh")
[ -n "$needed" ] || fail "no fakes list in scripts/demo.sh"
[ "$targets" = "$needed" ] || fail "make demo builds \"$targets\", the demo runs \"$needed\""

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "dev script: all cases passed"
