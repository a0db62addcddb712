#!/usr/bin/env bash
# Every test of the project: dependencies, a warnings-as-errors build, the
# unit, integration and end-to-end suites.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test browser

jobs=$(nproc)
start=$(date +%s)
phases=()
phase() {  # NAME: the time since the previous phase ended
  local now
  now=$(date +%s)
  phases+=("$(printf '%-58s %5d s' "$1" $((now - start)))")
  start=$now
}

# The house style first: a file that clang-format would change fails the run.
scripts/format.sh --check
phase "format check"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
phase "native build"
(cd build && ctest --output-on-failure -j "$jobs")
phase "native suite"

# The static router programs (arm64 under qemu-user, amd64 natively) in
# empty roots; then the suite under AddressSanitizer/UndefinedBehaviorSanitizer
# and the threaded tests under ThreadSanitizer.
JOBS="$jobs" scripts/router-test.sh amd64 arm64
phase "static router programs, arm64 and amd64, in empty roots"
# A packager's first try, a Release build (-O3), with the warnings of this
# compiler as errors: the program must build clean there too.
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DKV_WERROR=ON -DKV_TESTS=OFF >/dev/null
cmake --build build-release -j "$jobs" --target kelvanor-router
phase "Release (-O3) build of the program"
JOBS="$jobs" scripts/sanitize.sh
phase "sanitizers"

echo "test: phases"
printf '  %s\n' "${phases[@]}"
