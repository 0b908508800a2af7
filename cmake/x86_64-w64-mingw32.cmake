# Cross build of Quillmoss.dll for 64-bit Windows with Debian's mingw-w64
# toolchain (g++-mingw-w64-x86-64):
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake
#   cmake --build build-windows && ctest --test-dir build-windows
#
# With Debian's wine64 installed, the unit tests run under Wine, in a Wine
# prefix of the build tree (build-windows/wine); the real-Pd tests run in
# a Windows Pd given as -DQUILLMOSS_TEST_PDS=<version>=<Pd>/bin/pd.com.
#
# The DLL is linked against an import library for pd.dll that the build makes
# from cmake/pd.def, so no Windows Pd is needed to build it. The compilers
# are those of mingw's posix thread model, which GoogleTest needs (std::mutex)
# for the unit tests; the library itself starts no threads and, linked as C,
# needs no winpthread DLL (tests/check_dll_symbols.sh makes sure). The test
# programs link their runtimes statically.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUILLMOSS_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
