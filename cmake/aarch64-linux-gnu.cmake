# Cross-compiles vorn for linux-arm64 with Debian's toolchain
# (g++-aarch64-linux-gnu) and the arm64 libraries of dpkg multiarch
# (libyaml-dev:arm64, zlib1g-dev:arm64, libgtest-dev:arm64, ...), all of which
# scripts/install-deps installs:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Headers that are the same on every machine (Boost, nlohmann/json) come from
# the build machine's /usr/include.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Multiarch: libraries under /usr/lib/aarch64-linux-gnu, found before the
# build machine's own.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# pkg-config reads the arm64 .pc files only, so libyaml is never the x64 one.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# Test binaries run under qemu-user: gtest's test discovery at build time and
# ctest. Programs they start run through binfmt (tests/arm64/run).
find_program(VORN_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(VORN_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORN_QEMU_AARCH64})
endif()
