#!/usr/bin/env bash
# The test suite under sanitizers:
#   build-asan: every test (and the programs the end-to-end tests start) under
#               AddressSanitizer + UndefinedBehaviorSanitizer;
#   build-tsan: the threaded tests (state saves, the core supervisor, profile
#               writes, the HTTP server's event thread and workers, concurrent
#               requests) under ThreadSanitizer.
# Any finding fails the run, also one in a child process: reports go to log
# files that are checked after each run.
#
# Both are built at -O1 with line tables only (-g1): the sanitizers' own
# advice, and half the compile time of -O2 -g; a report still names file and
# line.
#
# Environment: JOBS (parallel jobs, default nproc); KV_SANITIZE_ONLY=asan or
# tsan runs one half; KV_SANITIZE_STEP=build or run does only that part (the
# test command builds one half beside the other's tests).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

jobs=${JOBS:-$(nproc)}
only=${KV_SANITIZE_ONLY:-}
step=${KV_SANITIZE_STEP:-all}
case "$step" in build | run | all) ;; *) echo "sanitize: KV_SANITIZE_STEP is build, run or all" >&2; exit 2 ;; esac

# Tests that run threads of their own or serve requests (the HTTP server's
# requests cross from its event thread to workers and back; a status poll is
# answered from the thread that ran its round of controller calls).
tsan_tests='^(StateFile|StateSnapshot|Supervisor|DirectMode|ServiceMode|NewProfile|ProfileWrite|LogRing|HttpServer|Frame|WorkerPool|SharedRound|RouteTable|Concurrency|Activation|Refresh|BackgroundRefresh)\.|Concurren|Overlap|Parallel|Thread'

# Warnings stay errors, except -Wmaybe-uninitialized: with the sanitizers'
# instrumentation g++ 12 reports it inside libstdc++ (std::regex, std::function)
# where nothing is uninitialized.
configure() {  # folder sanitizer
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_WERROR=ON -DKV_SANITIZE="$2" \
    -DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
}

# Fails when a sanitizer wrote a report into the log folder.
check_logs() {  # folder name
  local found=0
  for f in "$1"/*; do
    [ -e "$f" ] || continue
    if grep -q 'Sanitizer' "$f"; then
      echo "sanitize: $2 report in $f:" >&2
      cat "$f" >&2
      found=1
    fi
  done
  return "$found"
}

# Left out under ASan: 500 connection threads coming and going trip an
# internal check of gcc 12's ASan runtime ("sanitizer_thread_registry.cpp:282
# ((tctx)) != ((0))") in the agent, and ASan's shadow memory makes the test's
# memory figures meaningless. It runs in the plain suite.
# The browser tests exercise the panel's script against the same handlers the
# integration tests already run under ASan; under ASan they take many minutes.
asan_skip='^AgentAbuse\.AnswersAndReleasesMemoryWithFiveHundredIdleConnections$|^browser_panel$'

run_ctest() {  # build folder, exclude regex, ctest arguments...
  local b=$1 skip=$2
  shift 2
  (cd "$b" && ctest --output-on-failure --timeout 600 -j "$jobs" -E "_NOT_BUILT\$${skip:+|$skip}" "$@")
}

if [ -z "$only" ] || [ "$only" = asan ]; then
  if [ "$step" != run ]; then
    echo "sanitize: AddressSanitizer + UndefinedBehaviorSanitizer build"
    configure build-asan address
    cmake --build build-asan -j "$jobs"
  fi
  if [ "$step" != build ]; then
    echo "sanitize: AddressSanitizer + UndefinedBehaviorSanitizer, every test"
    logs=$PWD/build-asan/sanitizer-logs
    rm -rf "$logs" && mkdir -p "$logs"
    status=0
    ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:log_path=$logs/asan" \
      UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan" \
      run_ctest build-asan "$asan_skip" || status=$?
    check_logs "$logs" ASan/UBSan || status=1
    [ "$status" = 0 ] || { echo "sanitize: ASan/UBSan run failed" >&2; exit 1; }
  fi
fi

if [ -z "$only" ] || [ "$only" = tsan ]; then
  if [ "$step" != run ]; then
    echo "sanitize: ThreadSanitizer build of the threaded tests"
    configure build-tsan thread
    available=$(cmake --build build-tsan --target help | sed -n 's/^\.\.\. \([a-z0-9_-]*\).*/\1/p')
    targets=()
    for t in unit_core unit_proxy unit_router unit_api integration_api; do
      if grep -qx "$t" <<<"$available"; then targets+=("$t"); fi
    done
    cmake --build build-tsan -j "$jobs" --target "${targets[@]}"
  fi
  if [ "$step" != build ]; then
    echo "sanitize: ThreadSanitizer, threaded tests"
    logs=$PWD/build-tsan/sanitizer-logs
    rm -rf "$logs" && mkdir -p "$logs"
    status=0
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp:log_path=$logs/tsan" \
      run_ctest build-tsan "" -R "$tsan_tests" || status=$?
    check_logs "$logs" TSan || status=1
    [ "$status" = 0 ] || { echo "sanitize: TSan run failed" >&2; exit 1; }
  fi
fi
[ "$step" = build ] || echo "sanitize: no findings"
