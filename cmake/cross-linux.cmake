# Cross-builds UNREF and its tests for another Linux architecture with
# Debian's cross compiler for it, and runs what is built under
# qemu-user-static:
#
#   cmake -S . -B build-s390x -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/cross-linux.cmake \
#     -DUNREF_CROSS_ARCH=s390x
#
# UNREF_CROSS_ARCH is a Debian architecture name, one of those that
# `dpkg-architecture -L` lists: armel, armhf, arm64, i386, mips64el,
# ppc64el, powerpc, riscv64, s390x and so on. dpkg-architecture (package
# dpkg-dev) gives its GNU triplet, whose compiler is the package
# g++-TRIPLET. Every program is linked statically, so qemu needs no root of
# the target's libraries, and GoogleTest is built from Debian's sources
# (package googletest) with the same compiler.
set(UNREF_CROSS_ARCH "" CACHE STRING "The target: a Debian architecture name, such as s390x")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES UNREF_CROSS_ARCH)
if(NOT UNREF_CROSS_ARCH)
  message(FATAL_ERROR "cross-linux.cmake: set UNREF_CROSS_ARCH to a Debian architecture, "
                      "such as -DUNREF_CROSS_ARCH=s390x")
endif()

execute_process(COMMAND dpkg-architecture -a${UNREF_CROSS_ARCH} -qDEB_HOST_GNU_TYPE
                OUTPUT_VARIABLE triplet OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed ERROR_QUIET)
execute_process(COMMAND dpkg-architecture -L OUTPUT_VARIABLE known ERROR_QUIET)
string(REGEX MATCH "(^|\n)${UNREF_CROSS_ARCH}(\n|$)" listed "${known}")
if(failed OR NOT triplet OR NOT listed)
  message(FATAL_ERROR "cross-linux.cmake: '${UNREF_CROSS_ARCH}' is not an architecture that "
                      "dpkg-architecture -L lists (or dpkg-architecture, of package dpkg-dev, "
                      "is missing)")
endif()

# qemu names a few processors its own way.
string(REGEX MATCH "^[^-]+" cpu ${triplet})
set(qemu_cpu ${cpu})
if(cpu MATCHES "^i[3-6]86$")
  set(qemu_cpu i386)
elseif(cpu STREQUAL "powerpc64le")
  set(qemu_cpu ppc64le)
elseif(cpu STREQUAL "powerpc64")
  set(qemu_cpu ppc64)
elseif(cpu STREQUAL "powerpc")
  set(qemu_cpu ppc)
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cpu})
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# CMAKE_CROSSCOMPILING_EMULATOR runs the test programs; an empty
# UNREF_CROSS_EMULATOR runs them natively, as an x86-64 kernel runs i386.
set(UNREF_CROSS_EMULATOR qemu-${qemu_cpu}-static CACHE STRING "What runs the target's programs here")
if(UNREF_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${UNREF_CROSS_EMULATOR})
endif()
set(UNREF_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources, built for the target")
