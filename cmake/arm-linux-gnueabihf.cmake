# Cross build for 32-bit ARM Linux (Raspberry Pi OS 32-bit on the Raspberry
# Pi 2 and later, other ARMv7 boards) with Debian's cross compiler
# (g++-arm-linux-gnueabihf), the unit tests run under qemu-user:
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
#   cmake --build build-armhf && ctest --test-dir build-armhf
#
# ARMv7-A with VFPv3-D16 and the hard-float calling convention: Debian's
# armhf baseline, spelt out so that another toolchain builds the same. No
# NEON: it flushes subnormals whatever the floating-point mode, and the
# compiler does not use it for float arithmetic unless allowed to bend
# IEEE rules (which the project never allows). With QUILLMOSS_TEST_PDS
# naming an armhf Pd (scripts/pd-versions unpacks Debian's), the real-Pd
# tests run in that Pd under qemu-user too.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(QUILLMOSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_FLAGS_INIT "-march=armv7-a+fp -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a+fp -mfpu=vfpv3-d16 -mfloat-abi=hard")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)

# Test programs built here run on the host through user-mode emulation, with
# the armhf C and C++ runtimes from the cross toolchain's sysroot.
find_program(QUILLMOSS_QEMU_ARM qemu-arm REQUIRED
  DOC "qemu-user's 32-bit ARM emulator (Debian: qemu-user)")
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLMOSS_QEMU_ARM} -L /usr/${QUILLMOSS_TRIPLET})
