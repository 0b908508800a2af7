# Cross build for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu), the unit tests run under qemu-user:
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#   cmake --build build-arm64 && ctest --test-dir build-arm64
#
# No -march or -mcpu: the library is built for the baseline ARMv8-A that every
# 64-bit Pd host runs. GCC fuses multiply-adds on this target unless told not
# to; the project's own -ffp-contract=off takes care of that.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QUILLMOSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${QUILLMOSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUILLMOSS_TRIPLET}-g++)

# Libraries come from the arm64 sysroot only; headers may also come from the
# host, because Pd's m_pd.h (/usr/include/pd) is the same on every
# architecture. Programs (python3, clang-format) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${QUILLMOSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)

# Test programs built here run on the host through user-mode emulation, with
# the arm64 C and C++ runtimes from the cross toolchain's sysroot.
find_program(QUILLMOSS_QEMU_AARCH64 qemu-aarch64 REQUIRED
  DOC "qemu-user's arm64 emulator (Debian: qemu-user)")
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLMOSS_QEMU_AARCH64} -L /usr/${QUILLMOSS_TRIPLET})
