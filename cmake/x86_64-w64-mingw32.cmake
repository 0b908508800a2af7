# Cross build of Quillmoss.dll for 64-bit Windows with Debian's mingw-w64
# toolchain (g++-mingw-w64-x86-64):
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake
#   cmake --build build-windows && ctest --test-dir build-windows
#
# The DLL is linked against an import library for pd.dll that the build makes
# from cmake/pd.def, so no Windows Pd is needed to build it. The win32 thread
# model is used: the library starts no threads, and this way it needs no
# winpthread DLL.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUILLMOSS_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUILLMOSS_TRIPLET}-gcc-win32)
set(CMAKE_CXX_COMPILER ${QUILLMOSS_TRIPLET}-g++-win32)
set(CMAKE_RC_COMPILER ${QUILLMOSS_TRIPLET}-windres)

# Libraries from the mingw-w64 tree only; Pd's m_pd.h is taken from the
# host's /usr/include/pd, the same header Pd's Windows build ships.
set(CMAKE_FIND_ROOT_PATH /usr/${QUILLMOSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
