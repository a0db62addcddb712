#!/usr/bin/env bash
# The static router programs proven where they will run: each family's
# program, built by scripts/release.sh with the test hosts compiled in (a
# release build, no development switches), starts in an empty root, serves
# the panel, pairs with the fake provider over HTTPS, writes the profile,
# runs the fake core and updates itself from a release folder
# (tests/router/empty_root_test.sh). arm runs on an emulated Cortex-A9
# without VFP and NEON (the soft-float program on an FPU-less chip). With
# amd64 also: the crypto unit tests against the programs' mbedTLS 3.6, the
# OpenWrt recipe's copy built alone (tests/packaging/recipe_copy_build.sh),
# and the amd64 root again with only Linux 2.6.36's system calls
# (tests/router/old_kernel.c). Then the family's Entware package is
# installed and run in a busybox root (tests/router/entware_root_test.sh).
# Prints how long each phase took.
#
# Usage: scripts/router-test.sh [ARCH...]    (default: amd64 arm64)
# amd64 runs natively, the others under qemu-user; amd64 is always built (its
# fake core runs in every root). Environment: JOBS (parallel jobs, default
# nproc), KV_DEV_BUILD (the development build folder whose fake provider and
# upper-dump are used, default build), KV_ROUTER_TEST_STEP (build: the
# libraries, programs and tools only, including the recipe's copy build;
# run: the tests of what a build step left; default both). The test command
# runs the build step beside the native suite, whose tests mostly wait.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh static test

step=${KV_ROUTER_TEST_STEP:-all}
case "$step" in build | run | all) ;; *) echo "router-test: KV_ROUTER_TEST_STEP is build, run or all" >&2; exit 2 ;; esac
building() { [ "$step" != run ]; }
running() { [ "$step" != build ]; }
archs=("$@")
[ ${#archs[@]} -eq 0 ] && archs=(amd64 arm64)
jobs=${JOBS:-$(nproc)}
dev=$(realpath -m "${KV_DEV_BUILD:-build}")
work=$root/build-static/router-test
mkdir -p "$work"

phase_start=$(date +%s)
phases=()
phase() {  # NAME: ends the running phase under that name
  local now
  now=$(date +%s)
  phases+=("$(printf '%-44s %5d s' "$1" $((now - phase_start)))")
  phase_start=$now
}
say() { echo "router-test: $*" >&2; }

# ---------------------------------------------------------------- keys, certificates
# The signing key stays between runs (the programs carry its public half, so
# a new key would rebuild them); the test CA is made afresh.
keys=$work/keys
mkdir -p "$keys"
[ -f "$keys/release.key" ] || openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$keys/release.key" 2>/dev/null
certs=$work/certs
if running; then
rm -rf "$certs"
mkdir -p "$certs"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$certs/ca.key" -out "$certs/ca.pem" -days 2 \
  -subj "/CN=kelvanor router-test CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$certs/key.pem" -out "$certs/cert.csr" -subj "/CN=provider.kv-test" 2>/dev/null
printf '%s\n' basicConstraints=CA:FALSE keyUsage=digitalSignature,keyEncipherment extendedKeyUsage=serverAuth \
  subjectAltName=DNS:provider.kv-test,DNS:mirror.kv-test,DNS:subs.kv-test >"$certs/cert.ext"
openssl x509 -req -in "$certs/cert.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" -CAcreateserial \
  -out "$certs/cert.pem" -days 2 -sha256 -extfile "$certs/cert.ext" 2>/dev/null
fi

# ---------------------------------------------------------------- static libraries
build_archs=(amd64)
for a in "${archs[@]}"; do [ "$a" = amd64 ] || build_archs+=("$a"); done
with_amd64=0
for a in "${archs[@]}"; do [ "$a" = amd64 ] && with_amd64=1; done
dist=$work/dist/router-bin

if building; then
  for a in "${build_archs[@]}"; do JOBS=$jobs scripts/static-deps.sh "$a" >/dev/null; done
  httplib=$(scripts/static-deps.sh source cpp-httplib)
  phase "static libraries (${build_archs[*]}; built once, then kept in build-static/)"

  # -------------------------------------------------------------- programs
  # The provider's names resolve only through the root's /etc/hosts; the
  # mirror's port is the namespace's own.
  settings="-DKV_MAIN_HOST=provider.kv-test:18443 -DKV_MIRROR_HOST=mirror.kv-test -DKV_MIRROR_PORT=18443"
  settings+=" -DKV_ROUTER_TEST_HTTPLIB=$httplib"
  KV_SIGNING_KEY=$keys/release.key KV_RELEASE_DIST=$work/dist KV_RELEASE_TAG=router-test \
    KV_RELEASE_SETTINGS="$settings" JOBS=$jobs scripts/release.sh "${build_archs[@]}"
  phase "release programs with the test hosts"

  if [ "$with_amd64" = 1 ]; then
    # The crypto code against mbedTLS 3.6 (the native suite runs it against
    # Debian's 2.28): a source that builds against one generation only fails.
    cmake --build build-static/router-test-amd64 -j "$jobs" --target crypto-test >"$work/crypto-test.log" 2>&1 ||
      { tail -n 40 "$work/crypto-test.log" >&2; exit 1; }
    amd64_prefix=$(scripts/static-deps.sh amd64 | sed -n 's/^prefix=//p')
    JOBS=$jobs tests/packaging/recipe_copy_build.sh "$work" amd64 "$amd64_prefix"
    phase "OpenWrt recipe's copy built alone, crypto tests built (amd64, mbedTLS 3.6)"
  fi

  for a in "${build_archs[@]}"; do
    targets=(upper-dump failing-update)
    [ "$a" = amd64 ] && targets+=(fake-core)
    cmake --build "build-static/router-test-$a" -j "$jobs" --target "${targets[@]}" >"$work/tools-$a.log" 2>&1 ||
      { tail -n 40 "$work/tools-$a.log" >&2; exit 1; }
  done
  cc -static -Os -o "$work/init-recorder" tests/router/init_recorder.c
  cc -static -Os -o "$work/old-kernel" tests/router/old_kernel.c -lseccomp
  if [[ " ${archs[*]} " == *" arm "* ]]; then
    arm-linux-gnueabi-gcc -static -O2 -march=armv7-a -mfloat-abi=softfp -mfpu=vfpv3-d16 -o "$work/vfp-probe" \
      tests/router/vfp_probe.c
  fi
  if [ ! -x "$dev/tests/fake-provider" ] || [ ! -x "$dev/upper-dump" ]; then
    [ -f "$dev/CMakeCache.txt" ] || scripts/configure.sh "$dev"
    cmake --build "$dev" -j "$jobs" --target fake-provider upper-dump >/dev/null
  fi
  phase "test tools (static fake core, upper-dump, old-kernel)"
fi
if ! running; then
  echo "router-test: phases (build step)"
  printf '  %s\n' "${phases[@]}"
  exit 0
fi

if [ "$with_amd64" = 1 ]; then
  build-static/router-test-amd64/crypto-test --gtest_brief=1 || { say "crypto tests against mbedTLS 3.6 failed"; exit 1; }
  phase "crypto unit tests against mbedTLS 3.6 (static amd64)"
fi

# ---------------------------------------------------------------- empty roots
export KV_RT_WORK=$work KV_RT_DIST=$dist KV_RT_FAKE_PROVIDER=$dev/tests/fake-provider
export KV_RT_FAKE_CORE=$root/build-static/router-test-amd64/fake-core KV_RT_INIT_RECORDER=$work/init-recorder
export KV_RT_UPPER_DEV=$dev/upper-dump KV_RT_CERTS=$certs KV_RT_KEY=$keys/release.key KV_RT_SOURCE=$root
export KV_RT_VFP_PROBE=$work/vfp-probe
export KV_RT_ENTWARE=$work/dist/entware KV_RT_BUSYBOX=/bin/busybox
failed=()
# in_namespaces SCRIPT ARCH PHASE: the test in a private user, network, mount
# and PID namespace, timed as PHASE.
in_namespaces() {
  if unshare --user --map-root-user --net --mount --pid --fork --mount-proc bash "$1" "$2"; then
    phase "$3"
  else
    phase "$3: FAILED"
    failed+=("$3")
  fi
}
for a in "${archs[@]}"; do
  export KV_RT_UPPER=$root/build-static/router-test-$a/upper-dump
  export KV_RT_FAILING=$root/build-static/router-test-$a/failing-update
  how=$([ "$a" = amd64 ] && echo ' (native)' || echo ' (qemu-user)')
  in_namespaces tests/router/empty_root_test.sh "$a" "empty root, $a$how"
  if [ "$a" = amd64 ]; then
    KV_RT_OLD_KERNEL=$work/old-kernel in_namespaces tests/router/empty_root_test.sh amd64 \
      "empty root, amd64 with Linux 2.6.36's system calls"
  fi
  # The Entware package installed in a busybox root, as on ASUS Merlin.
  in_namespaces tests/router/entware_root_test.sh "$a" "Entware package in a busybox root, $a$how"
done

echo "router-test: phases"
printf '  %s\n' "${phases[@]}"
echo "router-test: stripped sizes"
for a in "${build_archs[@]}"; do printf '  %-8s %8d bytes\n' "$a" "$(stat -c %s "$dist/kelvanor-router-linux-$a")"; done
if [ ${#failed[@]} -gt 0 ]; then
  say "failed: ${failed[*]}"
  exit 1
fi
say "passed: ${archs[*]}"
