#!/usr/bin/env bash
# Every test of the project: dependencies, the house style, a warnings-as-
# errors build (the program at -O3, as a packager's Release build compiles
# it) and its suite, the static router programs in empty roots, the suite
# under ASan+UBSan and the threaded tests under TSan.
#
# Most tests wait (on sockets, children, deadlines) far more than they
# compute, so the builds that the next phase needs run beside them, at the
# lowest CPU priority: the router programs beside the native suite, the ASan
# build beside the router programs' tests, the TSan build beside the ASan
# suite. A background build takes only the time the tests leave idle; the
# phases below say how long each waited for one.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test browser static

jobs=$(nproc)
logs=build-logs
mkdir -p "$logs"
start=$(date +%s)
began=$start
phases=()
phase() {  # NAME: the time since the previous phase ended
  local now
  now=$(date +%s)
  phases+=("$(printf '%-66s %5d s' "$1" $((now - start)))")
  start=$now
}

# Background steps: one at a time, its output in build-logs/NAME.log.
bg_pid=
bg_name=
trap '[ -n "$bg_pid" ] && kill -- -"$bg_pid" 2>/dev/null || true' EXIT
background() {  # NAME COMMAND...
  bg_name=$1
  shift
  echo "test: $bg_name in the background (build-logs/$bg_name.log)"
  set -m
  nice -n 19 "$@" >"$logs/$bg_name.log" 2>&1 &
  bg_pid=$!
  set +m
}
await() {  # waits for the background step; fails the run with its log's end
  local status=0
  wait "$bg_pid" || status=$?
  bg_pid=
  if [ "$status" != 0 ]; then
    echo "test: $bg_name failed (exit status $status):" >&2
    tail -n 80 "$logs/$bg_name.log" >&2
    exit 1
  fi
}

# The house style first: a file that clang-format would change fails the run.
scripts/format.sh --check
phase "format check"
scripts/configure.sh build
cmake --build build -j "$jobs"
phase "native build (warnings as errors; the program at -O3)"

background router-build env KV_ROUTER_TEST_STEP=build JOBS="$jobs" scripts/router-test.sh amd64 arm64
(cd build && ctest --output-on-failure -j "$jobs")
phase "native suite"
await
phase "static router programs: rest of their build"

# The static arm64 (under qemu-user) and amd64 router programs in empty
# roots, the Entware packages in busybox roots.
background asan-build env KV_SANITIZE_ONLY=asan KV_SANITIZE_STEP=build JOBS="$jobs" scripts/sanitize.sh
KV_ROUTER_TEST_STEP=run JOBS="$jobs" scripts/router-test.sh amd64 arm64
phase "static router programs, arm64 and amd64, in empty roots"
await
phase "ASan+UBSan build: rest"

background tsan-build env KV_SANITIZE_ONLY=tsan KV_SANITIZE_STEP=build JOBS="$jobs" scripts/sanitize.sh
KV_SANITIZE_ONLY=asan KV_SANITIZE_STEP=run JOBS="$jobs" scripts/sanitize.sh
phase "ASan+UBSan suite"
await
phase "TSan build: rest"
KV_SANITIZE_ONLY=tsan KV_SANITIZE_STEP=run JOBS="$jobs" scripts/sanitize.sh
phase "TSan suite"

echo "test: phases"
printf '  %s\n' "${phases[@]}"
printf '  %-66s %5d s\n' "all" $(($(date +%s) - began))
