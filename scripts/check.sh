#!/usr/bin/env bash
# The quick inner loop: the native build and suite in build/ (what the test
# command's first phases run), reusing whatever is already built. Run it while
# editing; run ./dev test before pushing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test browser
jobs=${JOBS:-$(nproc)}
start=$(date +%s)
scripts/configure.sh build
cmake --build build -j "$jobs"
built=$(date +%s)
(cd build && ctest --output-on-failure -j "$jobs")
end=$(date +%s)
echo "check: build $((built - start)) s, suite $((end - built)) s"
