#!/usr/bin/env bash
# Installs what the project needs on a Debian 12 machine, and only what is
# missing: "apt-get update" runs at most once, and not at all when nothing is
# missing. Groups: build (default), test, browser, cross, static, release,
# bench, fuzz, format, or all.
set -euo pipefail
cd "$(dirname "$0")/.."

# The build configures the fakes and the test programs too (the demo runs the
# fakes), so GoogleTest and cpp-httplib (the fakes' HTTP) belong to it; the
# agent itself serves HTTP through libmicrohttpd. mbedTLS: the agent's
# SHA-256, random bytes and update signatures (the static router programs use
# it for TLS too).
build_pkgs=(build-essential cmake pkg-config libmicrohttpd-dev libcpp-httplib-dev libcurl4-openssl-dev
  nlohmann-json3-dev libmbedtls-dev libssl-dev ca-certificates libgtest-dev libgmock-dev libyaml-dev)
test_pkgs=(libgtest-dev libgmock-dev openssl nftables iptables util-linux iproute2 procps
  nodejs npm clang libclang-rt-14-dev clang-format git python3-yaml strace busybox-static curl)
browser_pkgs=(chromium)
cross_pkgs=(g++-aarch64-linux-gnu qemu-user-static libcurl4-openssl-dev:arm64 libssl-dev:arm64 libmbedtls-dev:arm64
  libmicrohttpd-dev:arm64 libcpp-httplib-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libbrotli-dev:arm64 zlib1g-dev:arm64 libyaml-dev:arm64
  util-linux iproute2 curl)
# The static router programs: "static" is what scripts/router-test.sh needs
# for the amd64 and arm64 programs (apt-get source, the library builds, the
# aarch64 cross compiler, qemu-user, the empty-root tools); "release" adds the
# ARMv7 and mipsel compilers and gcc's own build needs (GMP, MPFR, MPC) for
# the mipsle soft-float toolchain (scripts/release.sh, all four families).
static_pkgs=(build-essential cmake pkg-config nlohmann-json3-dev libmbedtls-dev libseccomp-dev libgtest-dev g++-aarch64-linux-gnu
  qemu-user-static dpkg-dev python3 xz-utils openssl util-linux iproute2 procps curl busybox-static)
release_pkgs=("${static_pkgs[@]}" g++-arm-linux-gnueabi g++-mipsel-linux-gnu binutils-mipsel-linux-gnu
  libgmp-dev libmpfr-dev libmpc-dev)
bench_pkgs=(libbenchmark-dev wrk nginx-light valgrind)
# libFuzzer builds: clang 14 cannot compile std::expected with libstdc++ 12.
fuzz_pkgs=(clang-16 libclang-rt-16-dev)

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(build)
[ "${groups[0]}" = all ] && groups=(build test browser cross release bench fuzz format)

want=()
for g in "${groups[@]}"; do
  case "$g" in
    build) want+=("${build_pkgs[@]}") ;;
    test) want+=("${build_pkgs[@]}" "${test_pkgs[@]}") ;;
    browser) want+=(chromium nodejs npm) ;;
    cross) want+=("${cross_pkgs[@]}") ;;
    static) want+=("${static_pkgs[@]}") ;;
    release) want+=("${release_pkgs[@]}") ;;
    bench) want+=("${bench_pkgs[@]}") ;;
    fuzz) want+=("${build_pkgs[@]}" "${fuzz_pkgs[@]}") ;;
    format) want+=(clang-format git) ;;
    *) echo "install-deps: unknown group $g" >&2; exit 2 ;;
  esac
done

if printf '%s\n' "${want[@]}" | grep -q ':arm64$'; then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
  fi
fi

missing=()
for p in "${want[@]}"; do
  # A nodejs build that bundles npm (e.g. NodeSource) conflicts with Debian's npm package.
  if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # Debian's nginx package starts a server on port 80; the benchmark runs its own.
  if printf '%s\n' "${missing[@]}" | grep -q '^nginx'; then
    (service nginx stop || true) >/dev/null 2>&1
  fi
fi

# npm tools for the tests (schema check, browser tests): installed from the
# lock file only when node_modules is missing or older than the lock.
for g in "${groups[@]}"; do
  if [ "$g" = test ] || [ "$g" = browser ]; then
    if [ -f tests/tools/package-lock.json ]; then
      if [ ! -d tests/tools/node_modules ] || [ tests/tools/package-lock.json -nt tests/tools/node_modules ]; then
        (cd tests/tools && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error && touch node_modules)
      fi
    fi
    break
  fi
done
