#!/usr/bin/env bash
# The router programs, one per processor family, in the layout the
# self-update reads from the mirror:
#
#   dist/router-bin/kelvanor-router-linux-{arm64,arm,mipsle,amd64}
#   dist/router-bin/SHA256SUMS       (sha256sum's text format, after the
#                                     lines "# version X.Y.Z",
#                                     "# date YYYY-MM-DDTHH:MM:SSZ" and
#                                     "# expires YYYY-MM-DD": the routers
#                                     refuse the list after that day)
#   dist/router-bin/SHA256SUMS.sig   (the list's signature, KV_SIGNING_KEY)
#
# and the same programs as Entware packages, one per Entware target they
# serve (packaging/entware/build-ipk.sh), with their SHA-256 list:
#
#   dist/entware/kelvanor-router_VERSION_{aarch64-3.10,armv7-2.6,armv7-3.2,mipsel-3.4,x64-3.2}.ipk
#   dist/entware/SHA256SUMS
#
# Each program is linked statically against the libraries of
# scripts/static-deps.sh (mbedTLS, libcurl with HTTP and HTTPS only,
# libmicrohttpd), stripped, and checked: the right processor, no interpreter,
# no shared library, at most 3.5 MiB.
#
# Usage: scripts/release.sh [ARCH...]     (default: arm64 arm mipsle amd64)
#        scripts/release.sh --resign      a new expiry day for the list of an
#                                         earlier run (KV_RELEASE_DIST), signed
#                                         again; nothing else of it changes
# Environment:
#   KV_SIGNING_KEY     PEM private key (ECDSA P-256) that signs SHA256SUMS;
#                      its public half is compiled into the programs, which
#                      then refuse updates without a valid signature. Required.
#   KV_UNSIGNED=1      build without a key (tests only): such programs never
#                      update at night and warn at every manual update
#   KV_RELEASE_DIST    output folder (default dist); the programs go to its
#                      router-bin/, which is emptied first
#   KV_RELEASE_TAG     build folders build-static/<tag>-<arch> (default release)
#   KV_RELEASE_SETTINGS  extra CMake settings, e.g. the hosts of a test build
#                      ("-DKV_MIRROR_HOST=... -DKV_MIRROR_PORT=...")
#   KV_LIST_DAYS       how many days the list is valid from today (default 60)
#   JOBS               parallel jobs (default nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

say() { echo "release: $*" >&2; }
die() { echo "release: $*" >&2; exit 1; }

list_days=${KV_LIST_DAYS:-60}
case "$list_days" in '' | *[!0-9]*) die "KV_LIST_DAYS: a number of days, not '$list_days'" ;; esac
expires=$(date -u -d "+$list_days days" +%Y-%m-%d)

# --resign: the list keeps its hashes, version and date; its expiry line is
# replaced and the list signed again (written beside, then renamed over).
if [ "${1:-}" = --resign ]; then
  dist=$(realpath -m "${KV_RELEASE_DIST:-dist}")/router-bin
  [ -n "${KV_SIGNING_KEY:-}" ] && [ -r "$KV_SIGNING_KEY" ] || die "--resign needs KV_SIGNING_KEY"
  [ -f "$dist/SHA256SUMS" ] || die "no $dist/SHA256SUMS to sign again"
  grep -q '^# expires ' "$dist/SHA256SUMS" || die "$dist/SHA256SUMS has no expiry line"
  sed "s/^# expires .*/# expires $expires/" "$dist/SHA256SUMS" >"$dist/SHA256SUMS.new"
  openssl pkey -in "$KV_SIGNING_KEY" -pubout -out "$dist/SHA256SUMS.pub.new"
  openssl dgst -sha256 -sign "$KV_SIGNING_KEY" -out "$dist/SHA256SUMS.sig.new" "$dist/SHA256SUMS.new"
  openssl dgst -sha256 -verify "$dist/SHA256SUMS.pub.new" -signature "$dist/SHA256SUMS.sig.new" \
    "$dist/SHA256SUMS.new" >/dev/null || die "the new signature does not verify"
  rm -f "$dist/SHA256SUMS.pub.new"
  mv -f "$dist/SHA256SUMS.new" "$dist/SHA256SUMS"
  mv -f "$dist/SHA256SUMS.sig.new" "$dist/SHA256SUMS.sig"
  say "SHA256SUMS valid through $expires, signed again (SHA256SUMS.sig)"
  exit 0
fi

archs=("$@")
[ ${#archs[@]} -eq 0 ] && archs=(arm64 arm mipsle amd64)
# amd64 and arm64 need the "static" packages; arm and mipsle their compilers too.
case " ${archs[*]} " in
  *" arm "* | *" mipsle "*) scripts/install-deps.sh release ;;
  *) scripts/install-deps.sh static ;;
esac
jobs=${JOBS:-$(nproc)}
dist=$(realpath -m "${KV_RELEASE_DIST:-dist}")/router-bin
tag=${KV_RELEASE_TAG:-release}
read -r -a settings <<<"${KV_RELEASE_SETTINGS:-}"
max_size=$((7 * 512 * 1024))  # 3.5 MiB

# The signing key: ECDSA P-256 only (what the agent verifies).
if [ -z "${KV_SIGNING_KEY:-}" ] && [ "${KV_UNSIGNED:-}" != 1 ]; then
  die "no KV_SIGNING_KEY: a release is signed (KV_UNSIGNED=1 builds unsigned programs, for tests only)"
fi
pubkey=""
if [ -n "${KV_SIGNING_KEY:-}" ]; then
  [ -r "$KV_SIGNING_KEY" ] || die "KV_SIGNING_KEY: cannot read $KV_SIGNING_KEY"
  openssl pkey -in "$KV_SIGNING_KEY" -noout -text 2>/dev/null | grep -Eq 'ASN1 OID: prime256v1|NIST CURVE: P-256' ||
    die "KV_SIGNING_KEY: $KV_SIGNING_KEY is not an ECDSA P-256 private key"
  mkdir -p build-static
  pubkey=$root/build-static/$tag-update-key.pub
  openssl pkey -in "$KV_SIGNING_KEY" -pubout -out "$pubkey.new"
  # Unchanged key, unchanged file: the builds do not reconfigure.
  if cmp -s "$pubkey.new" "$pubkey"; then rm "$pubkey.new"; else mv "$pubkey.new" "$pubkey"; fi
fi

declare -A machine=([arm64]=AArch64 [arm]=ARM [mipsle]=MIPS [amd64]=X86-64)
declare -A strip_tool=([arm64]=aarch64-linux-gnu-strip [arm]=arm-linux-gnueabi-strip
  [mipsle]=mipsel-linux-gnu-strip [amd64]=strip)

mkdir -p "$dist"
rm -f "$dist"/kelvanor-router-linux-* "$dist/SHA256SUMS" "$dist/SHA256SUMS.sig"

for arch in "${archs[@]}"; do
  [ -n "${machine[$arch]:-}" ] || die "unknown architecture $arch (arm64, arm, mipsle, amd64)"
  start=$(date +%s)
  deps=$(JOBS=$jobs scripts/static-deps.sh "$arch")
  prefix=$(sed -n 's/^prefix=//p' <<<"$deps")
  toolchain_bin=$(sed -n 's/^toolchain_bin=//p' <<<"$deps")
  B=build-static/$tag-$arch
  # CMake keeps the library paths it found: a build folder made against
  # other libraries (another cache key) starts afresh, or it would link the
  # old ones.
  if [ "$(cat "$B.libs" 2>/dev/null)" != "$prefix $toolchain_bin" ]; then
    rm -rf "$B"
    mkdir -p "$B"
    echo "$prefix $toolchain_bin" >"$B.libs"
  fi
  say "$arch: building $B"
  cmake -S . -B "$B" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/router-toolchain.cmake" -DKV_ROUTER_ARCH="$arch" \
    -DKV_ROUTER_PREFIX="$prefix" -DKV_ROUTER_TOOLCHAIN_BIN="$toolchain_bin" -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DKV_TESTS=OFF -DKV_WERROR=ON -DKV_UPDATE_PUBKEY="$pubkey" "${settings[@]}" >"$B.configure.log" 2>&1 ||
    { cat "$B.configure.log" >&2; exit 1; }
  grep -qx -- "-- kelvanor-router arch: $arch" "$B.configure.log" ||
    die "$arch: the configure step did not report arch $arch (see $B.configure.log)"
  # glibc's link-time note about getaddrinfo in static programs is expected:
  # the names resolve from /etc/hosts and /etc/resolv.conf without NSS modules.
  cmake --build "$B" -j "$jobs" --target kelvanor-router >"$B.build.log" 2>&1 ||
    { tail -n 60 "$B.build.log" >&2; exit 1; }

  out=$dist/kelvanor-router-linux-$arch
  strip_bin=${strip_tool[$arch]}
  "$strip_bin" --strip-all -o "$out" "$B/kelvanor-router"
  chmod 0755 "$out"
  header=$(readelf -h "$out")
  grep -q "Machine:.*${machine[$arch]}" <<<"$header" || die "$arch: $out is not a ${machine[$arch]} program"
  if readelf -l "$out" | grep -q 'INTERP'; then die "$arch: $out asks for a program interpreter"; fi
  if readelf -d "$out" 2>/dev/null | grep -q 'NEEDED'; then die "$arch: $out needs shared libraries"; fi
  size=$(stat -c %s "$out")
  [ "$size" -le "$max_size" ] || die "$arch: $out is $size bytes, over the 3.5 MiB limit"
  say "$arch: $out, $size bytes, static, stripped ($(($(date +%s) - start)) s)"
done

# The release's version, date and expiry day, signed with the hashes: the
# date is the programs' own build date (the source's commit time, as CMake
# takes it); the list is valid for KV_LIST_DAYS days from today.
version=$(sed -n 's/^project(kelvanor-router VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
epoch=$(git -C "$root" log -1 --format=%ct 2>/dev/null || true)
case "$epoch" in '' | *[!0-9]*) epoch=${SOURCE_DATE_EPOCH:-$(date +%s)} ;; esac
[ -n "$version" ] || die "no project version in CMakeLists.txt"
{
  echo "# version $version"
  echo "# date $(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)"
  echo "# expires $expires"
  (cd "$dist" && sha256sum kelvanor-router-linux-*)
} >"$dist/SHA256SUMS"
# Entware packages: the architecture names are those each target's opkg
# accepts (the "arch" lines of Entware's opkg.conf); both ARMv7 targets (the
# kernel 2.6 and 3.2 ones) take the arm program.
declare -A entware_targets=([arm64]="aarch64-3.10" [arm]="armv7-2.6 armv7-3.2" [mipsle]="mipsel-3.4"
  [amd64]="x64-3.2")
entware=$(dirname "$dist")/entware
mkdir -p "$entware"
rm -f "$entware"/*.ipk "$entware/SHA256SUMS"
for arch in "${archs[@]}"; do
  for target in ${entware_targets[$arch]}; do
    say "$arch: $(packaging/entware/build-ipk.sh "$dist/kelvanor-router-linux-$arch" "$target" "$entware")"
  done
done
(cd "$entware" && sha256sum *.ipk >SHA256SUMS)
if [ -n "$pubkey" ]; then
  openssl dgst -sha256 -sign "$KV_SIGNING_KEY" -out "$dist/SHA256SUMS.sig" "$dist/SHA256SUMS"
  openssl dgst -sha256 -verify "$pubkey" -signature "$dist/SHA256SUMS.sig" "$dist/SHA256SUMS" >/dev/null ||
    die "the signature of SHA256SUMS does not verify"
  say "SHA256SUMS signed (SHA256SUMS.sig)"
fi
say "done: $dist, $entware"
cat "$dist/SHA256SUMS" "$entware/SHA256SUMS" >&2
