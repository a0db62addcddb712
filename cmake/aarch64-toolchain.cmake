# Cross build for aarch64 routers with Debian's cross compiler and the arm64
# multiarch libraries (dpkg --add-architecture arm64; see scripts/install-deps.sh,
# group "cross").
#
#   cmake -S . -B build-cross -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-toolchain.cmake
#
# CMAKE_SYSTEM_PROCESSOR aarch64 makes the build's architecture name "arm64".
# Test programs run under qemu-user through CMAKE_CROSSCOMPILING_EMULATOR, which
# both gtest_discover_tests and ctest honour.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KV_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${KV_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KV_CROSS_TRIPLE}-g++)
set(CMAKE_STRIP ${KV_CROSS_TRIPLE}-strip CACHE FILEPATH "strip for the target")

# Debian multiarch: arm64 libraries live in /usr/lib/aarch64-linux-gnu and
# their headers in /usr/include (plus /usr/include/aarch64-linux-gnu), so no
# sysroot is used; the library architecture keeps find_library, find_package
# and the CMake package configs on the aarch64 directories.
set(CMAKE_LIBRARY_ARCHITECTURE ${KV_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config must read the aarch64 .pc files only (libmicrohttpd, libcurl,
# openssl, the tests' cpp-httplib), never the build machine's. The
# environment is read by FindPkgConfig at configure time; set it here so a
# plain cmake call works.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${KV_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Programs of this build run through qemu-user. The target's dynamic loader
# and libraries come from the arm64 multiarch packages (libc6:arm64 installs
# /lib/ld-linux-aarch64.so.1), the same ones the program was linked against.
find_program(KV_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(KV_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KV_QEMU_AARCH64})
endif()
