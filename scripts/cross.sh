#!/usr/bin/env bash
# The aarch64 build for routers: Debian's cross compiler and arm64 multiarch
# libraries (cmake/aarch64-toolchain.cmake), then the unit and integration
# test programs of that build under qemu-user, a start of the arm64 program
# itself, and the stripped sizes of the amd64 and arm64 programs.
#
# Environment: JOBS (parallel jobs, default nproc), KV_CROSS_BUILD (build
# folder, default build-cross).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build cross

B=${KV_CROSS_BUILD:-build-cross}
jobs=${JOBS:-$(nproc)}
triple=aarch64-linux-gnu
qemu=$(command -v qemu-aarch64-static)

# pkg-config reads the aarch64 .pc files only (the toolchain file sets the
# same for plain cmake calls).
export PKG_CONFIG_LIBDIR=/usr/lib/$triple/pkgconfig:/usr/share/pkgconfig
export PKG_CONFIG_PATH=

log=$(mktemp)
trap 'rm -f "$log"' EXIT
cmake -S . -B "$B" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_WERROR=ON >"$log"
if ! grep -qx -- '-- kelvanor-router arch: arm64' "$log"; then
  cat "$log" >&2
  echo "cross: the configure step did not report arch arm64" >&2
  exit 1
fi
echo "cross: configured $B for arm64"

# The programs and the test programs that exist in this tree (a folder
# without sources has no test program).
available=$(cmake --build "$B" --target help | sed -n 's/^\.\.\. \([a-z0-9_-]*\).*/\1/p')
targets=(kelvanor-router kelvanor-router-dev)
for t in unit_core unit_proxy unit_subscription unit_router unit_api integration_api; do
  if grep -qx "$t" <<<"$available"; then targets+=("$t"); fi
done
# The fuzz corpora replay on arm64 too.
while read -r t; do targets+=("$t"); done < <(grep -x 'fuzz_.*_replay' <<<"$available" || true)
cmake --build "$B" -j "$jobs" --target "${targets[@]}"

for prog in kelvanor-router kelvanor-router-dev; do
  if ! readelf -h "$B/$prog" | grep -q 'Machine:.*AArch64'; then
    echo "cross: $B/$prog is not an AArch64 program" >&2
    exit 1
  fi
done

# Tests that qemu-user cannot run faithfully. qemu emulates the vfork that
# glibc's posix_spawn uses as a plain fork, so the exec error of a missing or
# non-executable program never reaches the parent: posix_spawn reports
# success and the child exits 127. On a router (and in the amd64 suite) these
# pass; here they would test qemu. Everything else runs (a few minutes).
# And qemu's binfmt handler shows itself in /proc/PID/cmdline ahead of the
# program's own arguments, so no process there has a core's exact command
# line to be found by.
qemu_skip=(
  'Process\.LooksUpOnPathAndSpawnsWithExtraEnvironment'
  'DirectMode\.ChildThatCannotStart'
  'DirectMode\.LeftoverCoresOfAnEarlierAgent'
)
# The browser tests drive the native build; the end-to-end and abuse programs are not built here.
exclude="_NOT_BUILT\$|^browser_panel\$"
for t in "${qemu_skip[@]}"; do exclude+="|^$t\$"; done

# Run the tests in a private user and mount namespace whose own binfmt_misc
# instance hands aarch64 programs to qemu: the tests start the fake core and
# other arm64 helpers of this build as child processes. Nothing is registered
# on the machine itself.
run_tests='
set -e
mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
cat /usr/lib/binfmt.d/qemu-aarch64.conf >/proc/sys/fs/binfmt_misc/register
cd "$1"
ctest --output-on-failure --timeout 600 -j "$2" -E "$3"
'
echo "cross: running the arm64 tests under $qemu"
unshare --user --map-root-user --mount sh -c "$run_tests" cross-tests "$B" "$jobs" "$exclude"

# The arm64 program itself: start it with a fresh data folder, outside
# stand-ins on loopback addresses that refuse connections, read the banner and
# the status reply, then stop it.
smoke=$(mktemp -d)
KV_DEV_SCHEME=http KV_DEV_MAIN_HOST=127.0.0.1:9 KV_DEV_MIRROR_HOST=127.0.0.1 KV_DEV_MIRROR_PORT=9 \
  KV_DEV_IPCHECK_HOST=127.0.0.1:9 KV_DEV_CONNECTIVITY_URL=http://127.0.0.1:9/ \
  "$qemu" "$B/kelvanor-router-dev" -listen 127.0.0.1:0 -data "$smoke/data" \
  -mihomo "$smoke/no-core" -mihomo-api 127.0.0.1:9 2>"$smoke/stderr" &
agent=$!
status=""
for _ in $(seq 1 300); do
  port=$(ss -Hltnp 2>/dev/null | grep "pid=$agent," | sed -n 's/.*127\.0\.0\.1:\([0-9]*\) .*/\1/p' | head -n1 || true)
  if [ -n "$port" ]; then
    status=$(curl -s --max-time 10 "http://127.0.0.1:$port/api/status" || true)
    [ -n "$status" ] && break
  fi
  sleep 0.1
done
kill "$agent" 2>/dev/null || true
wait "$agent" 2>/dev/null || true
banner=$(grep -o 'KELVANOR Router Agent v[^ ]* listening on .*' "$smoke/stderr" || true)
rm -rf "$smoke"
echo "cross: arm64 banner: $banner"
case "$banner" in *"arch=arm64)"*) ;; *) echo "cross: the arm64 program did not report arch=arm64" >&2; exit 1 ;; esac
if ! grep -Eq '"arch": *"arm64"' <<<"$status"; then
  echo "cross: /api/status of the arm64 program: ${status:-no answer}" >&2
  exit 1
fi
echo "cross: arm64 /api/status answered with arch arm64"

# Stripped sizes of the shipped program for both architectures. The amd64
# program is the one of the default build folder (built here if missing).
if [ ! -x build/kelvanor-router ]; then
  scripts/configure.sh build
  cmake --build build -j "$jobs" --target kelvanor-router
fi
sizes=$(mktemp -d)
strip -o "$sizes/amd64" build/kelvanor-router
$triple-strip -o "$sizes/arm64" "$B/kelvanor-router"
printf 'cross: stripped kelvanor-router: amd64 %s bytes, arm64 %s bytes\n' \
  "$(stat -c %s "$sizes/amd64")" "$(stat -c %s "$sizes/arm64")"
rm -rf "$sizes"
