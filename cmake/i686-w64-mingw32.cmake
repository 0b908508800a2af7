# Cross build of Quillmoss.dll for 32-bit Windows with Debian's mingw-w64
# toolchain (g++-mingw-w64-i686-posix):
#
#   cmake -S . -B build-windows-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake \
#       -DQUILLMOSS_WINE=<Wine for 32-bit programs>
#   cmake --build build-windows-i386 && ctest --test-dir build-windows-i386
#
# Everything as in cmake/x86_64-w64-mingw32.cmake, for the 32-bit Windows Pd.
# The build adds SSE2 arithmetic, as for every 32-bit x86 target, and links
# libgcc into the DLL (32-bit code calls it for 64-bit division), so that
# the DLL needs nothing but pd.dll and Windows' own DLLs.
#
# The tests need a Wine that runs 32-bit Windows programs. Debian's wine64
# alone does not; a copy of its tree with the 32-bit Windows DLLs of
# libwine:i386 added does, in its wow64 mode (scripts/pd-versions makes one
# in build/pd-versions/wine without touching the machine's dpkg setup, and
# scripts/test passes it as QUILLMOSS_WINE). Debian's wine32, where it is
# installed, serves too. Without such a Wine the tests that run Windows
# programs are left out, as without Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QUILLMOSS_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
