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
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)

# Test programs built here run on the host through user-mode emulation, with
# the arm64 C and C++ runtimes from the cross toolchain's sysroot.
find_program(QUILLMOSS_QEMU_AARCH64 qemu-aarch64 REQUIRED
  DOC "qemu-user's arm64 emulator (Debian: qemu-user)")
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLMOSS_QEMU_AARCH64} -L /usr/${QUILLMOSS_TRIPLET})
