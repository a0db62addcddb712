#!/usr/bin/env bash
# The OpenWrt package recipe as OpenWrt's build system runs it: the files its
# Build/Prepare copies (read from the recipe itself, so a changed recipe is
# what is tested) go into an empty folder, and the program is built from that
# folder alone with the router toolchain and a static library prefix of
# scripts/static-deps.sh (mbedTLS 3.6, as OpenWrt ships it), nlohmann/json's
# CMake package hidden as OpenWrt has none (its pkg-config file is taken, as
# from OpenWrt's nlohmannjson). Warnings are errors. On this machine's
# processor the built program's -version is checked too.
#
#   recipe_copy_build.sh WORK ARCH PREFIX [TOOLCHAIN_BIN]
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$1 arch=$2 prefix=$3 toolchain_bin=${4:-}
recipe=$src/packaging/openwrt/kelvanor-router/Makefile
say() { echo "recipe-copy: $*" >&2; }
fail() { say "FAILED: $*"; exit 1; }

# Build/Prepare's copies: every $(KELVANOR_SRC)/NAME between its define and endef.
mapfile -t copied < <(sed -n '/^define Build\/Prepare$/,/^endef$/p' "$recipe" |
  grep -o '\$(KELVANOR_SRC)/[^ ]*' | sed 's|^\$(KELVANOR_SRC)/||')
[ ${#copied[@]} -gt 0 ] || fail "no \$(KELVANOR_SRC)/... copies found in the recipe's Build/Prepare"
say "Build/Prepare copies: ${copied[*]}"

tree=$work/recipe-copy
rm -rf "$tree"
mkdir -p "$tree/src"
for f in "${copied[@]}"; do
  [ -e "$src/$f" ] || fail "the recipe copies $f, which does not exist"
  cp -a "$src/$f" "$tree/src/"
done
[ ! -e "$tree/src/tests" ] || fail "the recipe copies the tests folder"

# OpenWrt's nlohmannjson installs the one header nlohmann/json.hpp: the code
# includes no other.
others=$(grep -rhoE '#include *[<"]nlohmann/[^>"]+' "$tree/src" | grep -v 'nlohmann/json\.hpp$' | sort -u || true)
[ -z "$others" ] || fail "the code includes nlohmann headers other than nlohmann/json.hpp: $others"

# The prefix's nlohmann/json as OpenWrt's package installs it: the header and
# its pkg-config file.
pc=$prefix/lib/pkgconfig/nlohmann_json.pc
[ -f "$pc" ] || fail "$pc is missing (scripts/static-deps.sh writes it)"

B=$tree/build
cmake -S "$tree/src" -B "$B" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/router-toolchain.cmake" -DKV_ROUTER_ARCH="$arch" \
  -DKV_ROUTER_PREFIX="$prefix" -DKV_ROUTER_TOOLCHAIN_BIN="$toolchain_bin" -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=TRUE -DKV_WERROR=ON >"$tree/configure.log" 2>&1 ||
  { cat "$tree/configure.log" >&2; fail "configure"; }
grep -q '^-- nlohmann/json: pkg-config' "$tree/configure.log" ||
  { cat "$tree/configure.log" >&2; fail "nlohmann/json was not found through its pkg-config file"; }
grep -qx 'KV_TESTS:BOOL=OFF' "$B/CMakeCache.txt" || fail "KV_TESTS is not off in a tree without tests/"
cmake --build "$B" -j "${JOBS:-2}" --target kelvanor-router >"$tree/build.log" 2>&1 ||
  { tail -n 60 "$tree/build.log" >&2; fail "build"; }
say "built $B/kelvanor-router from the recipe's copy alone"

if [ "$arch" = amd64 ]; then
  out=$("$B/kelvanor-router" -version) || fail "-version exited with status $?"
  grep -Eq '^mbedTLS/3\.6\.[0-9]+$' <<<"$out" || fail "-version does not name mbedTLS 3.6: $out"
  say "-version: $(tr '\n' ' ' <<<"$out")"
fi
