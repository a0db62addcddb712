#!/usr/bin/env bash
# The libraries of the static router programs, built for one processor family
# from Debian's source packages (fetched with apt-get source, pinned by Debian
# version) into a prefix with include/, lib/*.a, lib/pkgconfig/*.pc and
# lib/cmake/CURL (so find_package(CURL) and pkg-config find them):
#   - mbedTLS 3.6 (the LTS, as OpenWrt ships it): the one TLS and crypto
#     library of the program, thread-safe;
#   - libcurl 8: HTTP and HTTPS only, against mbedTLS; no zlib, brotli, zstd,
#     nghttp2, IDN, PSL, SSH, LDAP, Kerberos, HTTP authentication, cookies or
#     proxies;
#   - libmicrohttpd 1.0: plain HTTP (no HTTPS, so no GnuTLS);
#   - libyaml (yaml-0.1.pc), the mihomo profile's YAML reader;
#   - and a copy of the build machine's nlohmann/json headers.
# The libraries come from Debian 13's source packages (trixie), built with
# Debian 12's compilers.
# amd64, arm64 and arm use glibc and Debian's compilers (x86_64-linux-gnu,
# aarch64-linux-gnu, and for arm the armel compiler arm-linux-gnueabi with
# -march=armv7-a and soft float: no floating-point unit instruction runs, so
# the program runs on ARMv7 chips without a VFP and on either floating-point
# userland, as the program is static).
# mipsle first gets a toolchain of its own: gcc and musl from their Debian
# source packages with Debian's mipsel binutils, for MIPS32 24Kc with soft
# float. Debian's mipsel compiler and C library use the FPU (even glibc's
# start-up and libgcc's unwinder do), and the FPU-less cores of most MIPS
# routers (24Kc, 1004Kc) stop on the first such instruction unless the kernel
# emulates it, which OpenWrt's kernels do not.
#
# Everything is cached under build-static/ by a key made of the pinned
# versions and every flag and option below: a second run with the same recipe
# builds nothing. A build that did not finish is started over.
#
# Usage: scripts/static-deps.sh ARCH        (arm64, arm, mipsle or amd64)
# Prints prefix=DIR and toolchain_bin=DIR (empty for Debian's compilers on
# PATH) on stdout.
#        scripts/static-deps.sh source cpp-httplib
# Prints the folder of the unpacked source package (the tests build their
# static fake core with its header-only httplib.h).
# Environment: JOBS (parallel jobs, default nproc), KV_STATIC_DIR (cache
# folder, default build-static).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

arch=${1:?usage: static-deps.sh arm64|arm|mipsle|amd64 | source cpp-httplib}
jobs=${JOBS:-$(nproc)}
top=$(realpath -m "${KV_STATIC_DIR:-build-static}")

# Debian versions of the source packages: the program's libraries from
# Debian 13 (trixie: mbedTLS 3.6 LTS, curl 8, libmicrohttpd 1.0, libyaml), the
# mipsle compiler and C library and the test's cpp-httplib from Debian 12.
MBEDTLS_DEB=3.6.6-0.1~deb13u1
CURL_DEB=8.14.1-2+deb13u5
MHD_DEB=1.0.1-4
YAML_DEB=0.2.5-2
GCC_DEB=12.2.0-14+deb12u1
MUSL_DEB=1.2.3-1
CPP_HTTPLIB_DEB=0.11.4+ds-1+deb12u1

say() { echo "static-deps: $*" >&2; }

if [ "$arch" = source ]; then
  case "${2:-}" in
    cpp-httplib) want_source="cpp-httplib $CPP_HTTPLIB_DEB" ;;
    *) echo "static-deps: source: cpp-httplib is the one source package asked for alone" >&2; exit 2 ;;
  esac
  arch=amd64
fi

# Compilers and flags: the same as cmake/router-toolchain.cmake gives the
# CMake builds (keep the two in step).
case "$arch" in
  amd64) triple=x86_64-linux-gnu arch_flags="" ;;
  arm64) triple=aarch64-linux-gnu arch_flags="" ;;
  arm) triple=arm-linux-gnueabi arch_flags="-march=armv7-a -mfloat-abi=soft" ;;
  mipsle) triple=mipsel-linux-muslsf arch_flags="-march=24kc -msoft-float" ;;
  *) echo "static-deps: unknown architecture $arch (arm64, arm, mipsle, amd64)" >&2; exit 2 ;;
esac
opt_flags="-Os -g0 -ffunction-sections -fdata-sections"
cflags="$opt_flags${arch_flags:+ $arch_flags}"

# ---------------------------------------------------------------- sources
# deb-src entries for bookworm and trixie (one file each), added when apt
# does not know the pinned version of a package: ensure_deb_src PACKAGE VERSION.
write_deb_src() {  # SUITE FILE
  cat >"$2" <<EOF
# Source packages for the static release programs (scripts/static-deps.sh).
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $1 $1-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $1-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
}
ensure_deb_src() {
  if apt-cache showsrc "$1" 2>/dev/null | grep -qx "Version: $2"; then return; fi
  local d=/etc/apt/sources.list.d
  say "adding deb-src entries ($d/kelvanor-deb-src.sources, kelvanor-deb-src-trixie.sources)"
  write_deb_src bookworm "$d/kelvanor-deb-src.sources"
  write_deb_src trixie "$d/kelvanor-deb-src-trixie.sources"
  apt-get update -qq
}

# fetch PACKAGE VERSION: the unpacked source package (Debian's patches
# applied) in $top/src/PACKAGE_VERSION/src; prints that folder.
fetch() {
  local pkg=$1 ver=$2 dir=$top/src/${1}_${2}
  if [ ! -e "$dir/.complete" ]; then
    ensure_deb_src "$pkg" "$ver"
    say "fetching source package $pkg=$ver"
    rm -rf "$dir"
    mkdir -p "$dir/get"
    (cd "$dir/get" && apt-get source -qq "$pkg=$ver" >/dev/null 2>"$dir/fetch.log") ||
      { cat "$dir/fetch.log" >&2; exit 1; }
    local unpacked
    unpacked=$(find "$dir/get" -mindepth 1 -maxdepth 1 -type d | head -n1)
    [ -n "$unpacked" ] || { echo "static-deps: apt-get source $pkg=$ver unpacked nothing" >&2; exit 1; }
    mv "$unpacked" "$dir/src"
    rm -rf "$dir/get"
    touch "$dir/.complete"
  fi
  echo "$dir/src"
}

# key FUNCTION VALUES...: the cache key of a build step, made of the pinned
# versions and flags it is given and the text of the function that builds it.
key() {
  local fn=$1
  shift
  { printf '%s\n' "$@"; declare -f "$fn"; } | sha256sum | cut -c1-12
}

# ---------------------------------------------------------------- mipsle toolchain
build_musl_toolchain() {  # $1: final folder
  local tc=$1 t=mipsel-linux-muslsf work gccsrc muslsrc
  work=$tc.work
  rm -rf "$tc" "$work"
  mkdir -p "$tc/bin" "$tc/$t/bin" "$work"
  # Debian's mipsel binutils under the toolchain's own names.
  for tool in as ld ar ranlib nm objcopy objdump strip readelf; do
    ln -s "/usr/bin/mipsel-linux-gnu-$tool" "$tc/bin/$t-$tool"
    ln -s "/usr/bin/mipsel-linux-gnu-$tool" "$tc/$t/bin/$tool"
  done

  local gccpkg
  gccpkg=$(fetch gcc-12 "$GCC_DEB")
  say "unpacking gcc 12.2.0"
  tar xJf "$gccpkg"/gcc-12.2.0-dfsg.tar.xz -C "$work"
  gccsrc=$work/gcc-12.2.0
  muslsrc=$(fetch musl "$MUSL_DEB")

  say "musl headers"
  cp -a "$muslsrc" "$work/musl"
  make -C "$work/musl" ARCH=mips prefix=/usr DESTDIR="$tc/sysroot" install-headers >/dev/null

  say "gcc for $t (C and C++; the longest step, once)"
  mkdir -p "$work/gcc"
  (cd "$work/gcc" && CFLAGS="-O2" CXXFLAGS="-O2" \
    CFLAGS_FOR_TARGET="$cflags" CXXFLAGS_FOR_TARGET="$cflags" \
    "$gccsrc/configure" --target=$t --prefix="$tc" --with-sysroot="$tc/sysroot" \
    --with-as="$tc/bin/$t-as" --with-ld="$tc/bin/$t-ld" \
    --enable-languages=c,c++ --disable-multilib --with-arch=24kc --with-float=soft \
    --disable-shared --enable-threads=posix --enable-tls --disable-nls --disable-lto --disable-plugin \
    --disable-libsanitizer --disable-libgomp --disable-libquadmath --disable-libssp --disable-libitm \
    --disable-libvtv --disable-libstdcxx-pch --disable-werror --disable-bootstrap >"$work/gcc.configure.log" 2>&1) ||
    { tail -n 40 "$work/gcc.configure.log" >&2; exit 1; }
  make -C "$work/gcc" -j "$jobs" all-gcc >"$work/gcc.build.log" 2>&1 || { tail -n 40 "$work/gcc.build.log" >&2; exit 1; }
  # Debian's source leaves out the GFDL manuals: the stamp of the hooks
  # manual says it is current, so the install does not try to rebuild it.
  touch "$work/gcc/gcc/s-tm-texi"
  make -C "$work/gcc" install-gcc >/dev/null
  make -C "$work/gcc" -j "$jobs" all-target-libgcc >"$work/libgcc.log" 2>&1 || { tail -n 40 "$work/libgcc.log" >&2; exit 1; }
  make -C "$work/gcc" install-target-libgcc >/dev/null

  say "musl"
  (cd "$work/musl" && CC="$tc/bin/$t-gcc" CROSS_COMPILE="$tc/bin/$t-" CFLAGS="$cflags" ./configure --prefix=/usr --target=$t \
    --disable-shared >"$work/musl.configure.log" 2>&1) || { cat "$work/musl.configure.log" >&2; exit 1; }
  make -C "$work/musl" -j "$jobs" >"$work/musl.build.log" 2>&1 || { tail -n 40 "$work/musl.build.log" >&2; exit 1; }
  make -C "$work/musl" DESTDIR="$tc/sysroot" install >/dev/null

  say "libstdc++"
  make -C "$work/gcc" -j "$jobs" all-target-libstdc++-v3 all-target-libatomic >"$work/libstdc++.log" 2>&1 ||
    { tail -n 40 "$work/libstdc++.log" >&2; exit 1; }
  make -C "$work/gcc" install-target-libstdc++-v3 install-target-libatomic >/dev/null
  rm -rf "$work"
}

# ---------------------------------------------------------------- libraries
build_libs() {  # $1: final prefix, $2: compiler folder ("" for PATH)
  local p=$1 bin=$2 work cc cxx
  work=$p.work
  rm -rf "$p" "$work"
  mkdir -p "$p" "$work"
  cc=${bin:+$bin/}$triple-gcc
  [ "$arch" = amd64 ] && cc=gcc
  cxx=${cc%gcc}g++
  # CMake projects (mbedTLS, curl) build with the router toolchain file; its
  # test programs (curl's configure checks) are linked statically and run
  # under qemu-user.
  local cmake_common=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/router-toolchain.cmake" -DKV_ROUTER_ARCH="$arch"
    -DKV_ROUTER_PREFIX="$p" -DKV_ROUTER_TOOLCHAIN_BIN="$bin" -DCMAKE_BUILD_TYPE=MinSizeRel
    -DCMAKE_INSTALL_PREFIX="$p" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF)

  local src
  src=$(fetch mbedtls "$MBEDTLS_DEB")
  say "$arch: mbedTLS"
  cp -a "$src" "$work/mbedtls"
  # As Debian builds it: thread-safe (curl and the agent use it from many threads).
  # Where getrandom is missing (kernels before 3.17), entropy comes from
  # /dev/urandom: 3.6 reads /dev/random by default, which blocks on such
  # kernels until the pool fills (minutes after a router's boot).
  # What a TLS client of HTTPS servers never uses goes, to keep each program
  # within its size limit: the server side, DTLS, session tickets and caches,
  # renegotiation, pre-shared keys and DHE, ciphers and curves no server of
  # the web asks for, certificate writing and requests, PKCS#7, LMS.
  local mbed_off=(MBEDTLS_SSL_SRV_C MBEDTLS_SSL_PROTO_DTLS MBEDTLS_SSL_DTLS_ANTI_REPLAY MBEDTLS_SSL_DTLS_HELLO_VERIFY
    MBEDTLS_SSL_DTLS_CLIENT_PORT_REUSE MBEDTLS_SSL_DTLS_CONNECTION_ID MBEDTLS_SSL_DTLS_SRTP MBEDTLS_SSL_TICKET_C
    MBEDTLS_SSL_COOKIE_C MBEDTLS_SSL_CACHE_C MBEDTLS_SSL_RENEGOTIATION MBEDTLS_SSL_CONTEXT_SERIALIZATION
    MBEDTLS_KEY_EXCHANGE_PSK_ENABLED MBEDTLS_KEY_EXCHANGE_DHE_PSK_ENABLED MBEDTLS_KEY_EXCHANGE_ECDHE_PSK_ENABLED
    MBEDTLS_KEY_EXCHANGE_RSA_PSK_ENABLED MBEDTLS_KEY_EXCHANGE_DHE_RSA_ENABLED MBEDTLS_KEY_EXCHANGE_ECJPAKE_ENABLED
    MBEDTLS_DHM_C MBEDTLS_ECJPAKE_C MBEDTLS_CAMELLIA_C MBEDTLS_ARIA_C MBEDTLS_NIST_KW_C
    MBEDTLS_ECP_DP_SECP192R1_ENABLED MBEDTLS_ECP_DP_SECP224R1_ENABLED MBEDTLS_ECP_DP_SECP192K1_ENABLED
    MBEDTLS_ECP_DP_SECP224K1_ENABLED MBEDTLS_ECP_DP_SECP256K1_ENABLED MBEDTLS_ECP_DP_BP256R1_ENABLED
    MBEDTLS_ECP_DP_BP384R1_ENABLED MBEDTLS_ECP_DP_BP512R1_ENABLED MBEDTLS_X509_CSR_PARSE_C MBEDTLS_X509_CSR_WRITE_C
    MBEDTLS_X509_CRT_WRITE_C MBEDTLS_X509_CREATE_C MBEDTLS_PKCS7_C MBEDTLS_LMS_C)
  (cd "$work/mbedtls" && python3 scripts/config.py set MBEDTLS_THREADING_C &&
    python3 scripts/config.py set MBEDTLS_THREADING_PTHREAD &&
    python3 scripts/config.py set MBEDTLS_PLATFORM_DEV_RANDOM '"/dev/urandom"' &&
    for o in "${mbed_off[@]}"; do python3 scripts/config.py unset "$o"; done)
  cmake -S "$work/mbedtls" -B "$work/mbedtls-build" "${cmake_common[@]}" -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF \
    -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DMBEDTLS_FATAL_WARNINGS=OFF \
    >"$work/mbedtls.log" 2>&1 || { tail -n 40 "$work/mbedtls.log" >&2; exit 1; }
  cmake --build "$work/mbedtls-build" -j "$jobs" >>"$work/mbedtls.log" 2>&1 || { tail -n 40 "$work/mbedtls.log" >&2; exit 1; }
  # (mbedTLS 3.6 installs its own pkg-config files.)
  cmake --install "$work/mbedtls-build" >/dev/null

  src=$(fetch curl "$CURL_DEB")
  say "$arch: libcurl (HTTP and HTTPS, mbedTLS)"
  # curl 8's options: everything but HTTP(S) over mbedTLS off, no optional
  # library looked for, no documentation.
  local curl_opts=(-DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_LIBCURL_DOCS=OFF
    -DBUILD_MISC_DOCS=OFF -DENABLE_CURL_MANUAL=OFF -DCURL_USE_MBEDTLS=ON -DCURL_USE_OPENSSL=OFF
    -DMBEDTLS_INCLUDE_DIR="$p/include" -DMBEDTLS_LIBRARY="$p/lib/libmbedtls.a"
    -DMBEDX509_LIBRARY="$p/lib/libmbedx509.a" -DMBEDCRYPTO_LIBRARY="$p/lib/libmbedcrypto.a"
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF
    -DUSE_MSH3=OFF -DUSE_OPENSSL_QUIC=OFF -DUSE_HTTPSRR=OFF -DUSE_ECH=OFF -DUSE_SSLS_EXPORT=OFF
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF
    -DCURL_USE_WOLFSSH=OFF -DCURL_USE_GSSAPI=OFF -DCURL_USE_GSASL=OFF -DCURL_USE_LIBUV=OFF -DUSE_LIBRTMP=OFF
    -DENABLE_THREADED_RESOLVER=ON -DENABLE_ARES=OFF -DENABLE_IPV6=ON -DENABLE_UNIX_SOCKETS=OFF
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_FTP=ON -DCURL_DISABLE_FILE=ON
    -DCURL_DISABLE_TELNET=ON -DCURL_DISABLE_DICT=ON -DCURL_DISABLE_TFTP=ON -DCURL_DISABLE_RTSP=ON
    -DCURL_DISABLE_POP3=ON -DCURL_DISABLE_IMAP=ON -DCURL_DISABLE_SMTP=ON -DCURL_DISABLE_GOPHER=ON
    -DCURL_DISABLE_MQTT=ON -DCURL_DISABLE_SMB=ON -DCURL_DISABLE_IPFS=ON -DCURL_DISABLE_WEBSOCKETS=ON
    -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_HTTP_AUTH=ON -DCURL_DISABLE_AWS=ON -DCURL_DISABLE_KERBEROS_AUTH=ON
    -DCURL_DISABLE_NEGOTIATE_AUTH=ON -DCURL_DISABLE_SRP=ON -DCURL_DISABLE_COOKIES=ON
    -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_PROXY=ON -DCURL_DISABLE_MIME=ON
    -DCURL_DISABLE_FORM_API=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_DOH=ON
    -DHTTP_ONLY=ON)
  cmake -S "$src" -B "$work/curl-build" "${cmake_common[@]}" "${curl_opts[@]}" >"$work/curl.log" 2>&1 ||
    { tail -n 60 "$work/curl.log" >&2; exit 1; }
  cmake --build "$work/curl-build" -j "$jobs" >>"$work/curl.log" 2>&1 || { tail -n 40 "$work/curl.log" >&2; exit 1; }
  cmake --install "$work/curl-build" >/dev/null

  src=$(fetch libyaml "$YAML_DEB")
  say "$arch: libyaml"
  cmake -S "$src" -B "$work/yaml-build" "${cmake_common[@]}" -DBUILD_TESTING=OFF -DINSTALL_CMAKE_DIR=lib/cmake/yaml \
    >"$work/yaml.log" 2>&1 || { tail -n 40 "$work/yaml.log" >&2; exit 1; }
  cmake --build "$work/yaml-build" -j "$jobs" >>"$work/yaml.log" 2>&1 || { tail -n 40 "$work/yaml.log" >&2; exit 1; }
  cmake --install "$work/yaml-build" >/dev/null
  # libyaml's CMake build installs no pkg-config file (its autotools one does).
  mkdir -p "$p/lib/pkgconfig"
  printf 'prefix=%s\nincludedir=${prefix}/include\nlibdir=${prefix}/lib\n\nName: LibYAML\nDescription: Library to parse and emit YAML\nVersion: %s\nCflags: -I${includedir}\nLibs: -L${libdir} -lyaml\n' \
    "$p" "${YAML_DEB%-*}" >"$p/lib/pkgconfig/yaml-0.1.pc"

  src=$(fetch libmicrohttpd "$MHD_DEB")
  say "$arch: libmicrohttpd (plain HTTP)"
  cp -a "$src" "$work/mhd"
  local host=$triple
  [ "$arch" = mipsle ] && host=mipsel-linux-musl
  (cd "$work/mhd" && CC="$cc" CFLAGS="$cflags" ./configure --host="$host" --prefix="$p" --libdir="$p/lib" \
    --disable-shared --enable-static --disable-https --without-gnutls --disable-curl --disable-doc \
    --disable-examples --disable-tools --disable-dauth --disable-bauth --disable-nls \
    >"$work/mhd.log" 2>&1) || { tail -n 40 "$work/mhd.log" >&2; exit 1; }
  make -C "$work/mhd/src/microhttpd" -j "$jobs" >>"$work/mhd.log" 2>&1 || { tail -n 40 "$work/mhd.log" >&2; exit 1; }
  make -C "$work/mhd/src/microhttpd" install >/dev/null
  make -C "$work/mhd/src/include" install >/dev/null
  make -C "$work/mhd" install-pkgconfigDATA >/dev/null
  rm -rf "$work"
  : "$cxx"
}

# ---------------------------------------------------------------- main
mkdir -p "$top"
if [ -n "${want_source:-}" ]; then
  exec 9>"$top/.lock-source"
  flock 9
  fetch $want_source
  exit 0
fi
exec 9>"$top/.lock-$arch"
flock 9

toolchain_bin=""
if [ "$arch" = mipsle ]; then
  tc=$top/toolchains/mipsel-muslsf-$(key build_musl_toolchain "$GCC_DEB" "$MUSL_DEB" "$cflags")
  if [ ! -e "$tc/.complete" ]; then
    build_musl_toolchain "$tc"
    touch "$tc/.complete"
  fi
  toolchain_bin=$tc/bin
fi

prefix=$top/deps/$arch-$(key build_libs "$MBEDTLS_DEB" "$CURL_DEB" "$MHD_DEB" "$YAML_DEB" "$cflags" "$toolchain_bin" \
  "$(sha256sum cmake/router-toolchain.cmake)")
if [ ! -e "$prefix/.complete" ]; then
  build_libs "$prefix" "$toolchain_bin"
  touch "$prefix/.complete"
else
  say "$arch: cached $prefix"
fi
# The header-only JSON library of the build machine (nlohmann-json3-dev), in
# the prefix's include folder: a compiler with a sysroot of its own (mipsle)
# does not look in /usr/include.
# With a pkg-config file beside it, as OpenWrt's nlohmannjson package has.
rm -rf "$prefix/include/nlohmann"
cp -r /usr/include/nlohmann "$prefix/include/nlohmann"
printf 'prefix=%s\nincludedir=${prefix}/include\n\nName: nlohmann_json\nDescription: JSON for Modern C++\nVersion: %s\nCflags: -I${includedir}\n' \
  "$prefix" "$(dpkg-query -W -f='${Version}' nlohmann-json3-dev | sed 's/-.*//')" >"$prefix/lib/pkgconfig/nlohmann_json.pc"
printf 'prefix=%s\ntoolchain_bin=%s\n' "$prefix" "$toolchain_bin"
