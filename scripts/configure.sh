#!/usr/bin/env bash
# Configures the native build folder (default build) the one way every target
# of the Makefile and the test command use, so switching between them never
# rebuilds the tree: the program at -O3 with line tables (-g1), as a
# packager's Release build compiles it, warnings as errors; the tests at -Og
# (tests/CMakeLists.txt). Extra arguments go to cmake.
#
#   scripts/configure.sh [BUILD_DIR] [CMAKE_ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
[ $# -gt 0 ] && shift
exec cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O3 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELEASE="-O3 -g1 -DNDEBUG" -DKV_WERROR=ON "$@" >/dev/null
