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
set(CMAKE_C_COMPILER ${QUILLMOSS_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLMOSS_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILLMOSS_TRIPLET}-windres)
set(CMAKE_DLLTOOL ${QUILLMOSS_TRIPLET}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${QUILLMOSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)

find_program(QUILLMOSS_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH
  DOC "Wine that runs 32-bit Windows programs")
find_program(QUILLMOSS_PYTHON python3)
# Wine keeps a 32-bit program's DLLs in i386-windows/, beside the Unix
# libraries of a wine64 tree or in a wine32 installation.
set(quillmoss_wine_runs_i386 OFF)
if(QUILLMOSS_WINE)
  get_filename_component(bin "${QUILLMOSS_WINE}" REALPATH)
  get_filename_component(bin "${bin}" DIRECTORY)
  foreach(dlls ${bin}/../x86_64-linux-gnu/wine/i386-windows ${bin}/../i386-linux-gnu/wine/i386-windows)
    if(EXISTS ${dlls}/kernel32.dll)
      set(quillmoss_wine_runs_i386 ON)
    endif()
  endforeach()
  if(NOT quillmoss_wine_runs_i386)
    message(STATUS "${QUILLMOSS_WINE} runs no 32-bit Windows programs (no i386-windows/kernel32.dll "
                   "beside it); give -DQUILLMOSS_WINE=<one that does>")
  endif()
endif()
if(quillmoss_wine_runs_i386 AND QUILLMOSS_PYTHON)
  set(QUILLMOSS_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLMOSS_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/../tests/pd/wine.py
      --wine ${QUILLMOSS_WINE} --prefix ${QUILLMOSS_WINE_PREFIX})
endif()
