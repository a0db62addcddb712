#!/usr/bin/env bash
# Every test of the project: dependencies, a warnings-as-errors build, the
# unit, integration and end-to-end suites.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test browser

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

# The arm64 router build, tested under qemu-user; then the suite under
# AddressSanitizer/UndefinedBehaviorSanitizer and the threaded tests under
# ThreadSanitizer.
JOBS="$jobs" scripts/cross.sh
JOBS="$jobs" scripts/sanitize.sh
