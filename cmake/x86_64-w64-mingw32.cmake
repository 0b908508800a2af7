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
set(CMAKE_C_COMPILER ${QUILLMOSS_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLMOSS_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILLMOSS_TRIPLET}-windres)
set(CMAKE_DLLTOOL ${QUILLMOSS_TRIPLET}-dlltool)

# Libraries from the mingw-w64 tree only; Pd's m_pd.h is taken from the
# host's /usr/include/pd, the same header Pd's Windows build ships.
set(CMAKE_FIND_ROOT_PATH /usr/${QUILLMOSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)

# Test programs built here run on the host under Wine, when it is there.
find_program(QUILLMOSS_WINE wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH
  DOC "Wine for 64-bit Windows programs (Debian: wine64)")
find_program(QUILLMOSS_WINE wine64 DOC "Wine for 64-bit Windows programs (Debian: wine64)")
find_program(QUILLMOSS_PYTHON python3)
if(QUILLMOSS_WINE AND QUILLMOSS_PYTHON)
  set(QUILLMOSS_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLMOSS_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/../tests/pd/wine.py
      --wine ${QUILLMOSS_WINE} --prefix ${QUILLMOSS_WINE_PREFIX})
endif()
