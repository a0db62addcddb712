# Static router programs and the libraries they link (scripts/static-deps.sh
# builds the libraries with this file, scripts/release.sh the programs):
#
#   cmake -S . -B build-static/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/router-toolchain.cmake \
#         -DKV_ROUTER_ARCH=arm64 -DKV_ROUTER_PREFIX=<prefix from scripts/static-deps.sh> \
#         [-DKV_ROUTER_TOOLCHAIN_BIN=<compiler folder from scripts/static-deps.sh>]
#
# KV_ROUTER_ARCH: arm64, arm (ARMv7, soft float: no VFP needed), mipsle (MIPS32
# 24Kc, soft float, musl) or amd64. arm64, arm and amd64 use Debian's
# compilers and glibc; mipsle the toolchain scripts/static-deps.sh builds.
# Every program is linked statically; the libraries are searched only in the
# prefix, and pkg-config reads only the prefix's .pc files. Programs built
# for another processor run under qemu-user (the libraries' configure checks
# and test programs).
#
# The compiler flags here and in scripts/static-deps.sh are kept in step.

# try_compile projects read this file again: hand the settings on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KV_ROUTER_ARCH KV_ROUTER_PREFIX KV_ROUTER_TOOLCHAIN_BIN)

if(NOT KV_ROUTER_ARCH)
  message(FATAL_ERROR "router-toolchain: set KV_ROUTER_ARCH (arm64, arm, mipsle or amd64)")
endif()
if(NOT KV_ROUTER_PREFIX)
  message(FATAL_ERROR "router-toolchain: set KV_ROUTER_PREFIX (the prefix printed by scripts/static-deps.sh)")
endif()

set(_qemu "")
set(_flags "")
if(KV_ROUTER_ARCH STREQUAL "amd64")
  set(_triple x86_64-linux-gnu)
elseif(KV_ROUTER_ARCH STREQUAL "arm64")
  set(_triple aarch64-linux-gnu)
  set(_processor aarch64)
  set(_qemu qemu-aarch64-static)
elseif(KV_ROUTER_ARCH STREQUAL "arm")
  set(_triple arm-linux-gnueabi)
  set(_processor armv7l)
  set(_qemu qemu-arm-static)
  set(_flags "-march=armv7-a -mfloat-abi=soft")
elseif(KV_ROUTER_ARCH STREQUAL "mipsle")
  set(_triple mipsel-linux-muslsf)
  set(_processor mipsel)
  set(_qemu qemu-mipsel-static)
  set(_qemu_args -cpu 24Kc)
  set(_flags "-march=24kc -msoft-float")
else()
  message(FATAL_ERROR "router-toolchain: unknown KV_ROUTER_ARCH ${KV_ROUTER_ARCH}")
endif()

# amd64 is this machine's own processor: no cross compiling, no emulator.
if(_processor)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR ${_processor})
endif()

set(_bin "")
if(KV_ROUTER_TOOLCHAIN_BIN)
  set(_bin "${KV_ROUTER_TOOLCHAIN_BIN}/")
endif()
set(CMAKE_C_COMPILER ${_bin}${_triple}-gcc)
set(CMAKE_CXX_COMPILER ${_bin}${_triple}-g++)
if(_processor)
  set(CMAKE_STRIP ${_bin}${_triple}-strip CACHE FILEPATH "strip for the target")
endif()

set(CMAKE_C_FLAGS_INIT "${_flags} -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "${_flags} -ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--gc-sections")

# Libraries only from the prefix, static ones only; headers and CMake
# packages from the prefix first (header-only packages such as nlohmann/json
# come from the build machine).
set(CMAKE_FIND_ROOT_PATH ${KV_ROUTER_PREFIX})
set(CMAKE_PREFIX_PATH ${KV_ROUTER_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# The prefix's headers come first, for every compiler (one with a sysroot of
# its own does not search /usr/include, which CMake takes for implicit).
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${KV_ROUTER_PREFIX}/include)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${KV_ROUTER_PREFIX}/include)
set(ENV{PKG_CONFIG_LIBDIR} "${KV_ROUTER_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

if(_qemu)
  find_program(KV_ROUTER_QEMU ${_qemu})
  if(KV_ROUTER_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KV_ROUTER_QEMU} ${_qemu_args})
  endif()
endif()
