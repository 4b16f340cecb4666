# Cross-builds UNREF and its tests for another Linux architecture with
# Debian's cross compiler for it (package g++-ARCH-linux-gnu), and runs
# what is built under qemu-user-static:
#
#   cmake -S . -B build-s390x -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/cross-linux.cmake \
#     -DUNREF_CROSS_ARCH=s390x
#
# ARCH is the first word of the GNU triplet: s390x, aarch64, i686,
# arm (for arm-linux-gnueabihf), powerpc64le, mips64el and so on. Every
# program is linked statically, so qemu needs no root of the target's
# libraries, and GoogleTest is built from Debian's sources (package
# googletest) with the same compiler.
set(UNREF_CROSS_ARCH "" CACHE STRING "The target: the first word of its GNU triplet")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES UNREF_CROSS_ARCH)
if(NOT UNREF_CROSS_ARCH)
  message(FATAL_ERROR "cross-linux.cmake: set UNREF_CROSS_ARCH, such as -DUNREF_CROSS_ARCH=s390x")
endif()

if(UNREF_CROSS_ARCH STREQUAL "arm")
  set(triplet arm-linux-gnueabihf)
  set(qemu qemu-arm-static)
elseif(UNREF_CROSS_ARCH MATCHES "^i[3-6]86$")
  set(triplet ${UNREF_CROSS_ARCH}-linux-gnu)
  set(qemu qemu-i386-static)
else()
  set(triplet ${UNREF_CROSS_ARCH}-linux-gnu)
  set(qemu qemu-${UNREF_CROSS_ARCH}-static)
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${UNREF_CROSS_ARCH})
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# CMAKE_CROSSCOMPILING_EMULATOR runs the test programs; an empty
# UNREF_CROSS_EMULATOR runs them natively, as an x86-64 kernel runs i686.
set(UNREF_CROSS_EMULATOR ${qemu} CACHE STRING "What runs the target's programs here")
if(UNREF_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${UNREF_CROSS_EMULATOR})
endif()
set(UNREF_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources, built for the target")
