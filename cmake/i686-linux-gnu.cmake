# Cross build for 32-bit x86 Linux with Debian's cross compiler
# (g++-i686-linux-gnu); the unit tests run natively, started through the
# cross toolchain's own i386 loader with its C and C++ runtimes, so the host
# needs no 32-bit libraries of its own:
#
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake
#   cmake --build build-i386 && ctest --test-dir build-i386
#
# The build adds SSE2 arithmetic (-msse2 -mfpmath=sse) for every 32-bit x86
# target, however it is reached: the library runs on the Pentium 4 and every
# later x86 processor. With QUILLMOSS_TEST_PDS naming an i386 Pd
# (scripts/pd-versions unpacks Debian's), the real-Pd tests run in that Pd,
# through its own loader.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QUILLMOSS_TRIPLET i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)

set(QUILLMOSS_I386_LIBS /usr/${QUILLMOSS_TRIPLET}/lib)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLMOSS_I386_LIBS}/ld-linux.so.2
    --library-path ${QUILLMOSS_I386_LIBS})
