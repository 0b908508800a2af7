# What the cross builds with Debian's cross toolchains share. Each toolchain
# file beside this one sets CMAKE_SYSTEM_NAME, CMAKE_SYSTEM_PROCESSOR and
# QUILLMOSS_TRIPLET (the prefix of Debian's cross tools) and includes it; a
# Linux one then says how its test programs run.

if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  # mingw's posix-thread compilers, which GoogleTest needs (std::mutex) for
  # the unit tests; the library itself starts no threads and, linked as C,
  # needs no winpthread DLL (tests/check_dll_symbols.sh makes sure).
  set(CMAKE_C_COMPILER ${QUILLMOSS_TRIPLET}-gcc-posix)
  set(CMAKE_CXX_COMPILER ${QUILLMOSS_TRIPLET}-g++-posix)
  set(CMAKE_RC_COMPILER ${QUILLMOSS_TRIPLET}-windres)
  set(CMAKE_DLLTOOL ${QUILLMOSS_TRIPLET}-dlltool)
else()
  set(CMAKE_C_COMPILER ${QUILLMOSS_TRIPLET}-gcc)
  set(CMAKE_CXX_COMPILER ${QUILLMOSS_TRIPLET}-g++)
endif()

# Libraries come from the target's tree only; headers may also come from
# the host, because Pd's m_pd.h (/usr/include/pd) is the same on every
# platform. Programs (python3, clang-format) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${QUILLMOSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)

# Windows test programs run on the host under Wine, when there is one that
# runs programs for the target: QUILLMOSS_WINE, or Debian's. wine64 runs
# 32-bit programs only with the 32-bit Windows DLLs in its tree, in
# i386-windows/ beside its Unix part (or a wine32 installation's).
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
    set(quillmoss_wine_names wine wine64)
  else()
    set(quillmoss_wine_names wine64)
  endif()
  find_program(QUILLMOSS_WINE NAMES ${quillmoss_wine_names} PATHS /usr/lib/wine NO_DEFAULT_PATH
    DOC "Wine for the target's Windows programs")
  find_program(QUILLMOSS_WINE NAMES ${quillmoss_wine_names} DOC "Wine for the target's Windows programs")
  find_program(QUILLMOSS_PYTHON python3)
  set(quillmoss_wine_runs ${QUILLMOSS_WINE})
  if(QUILLMOSS_WINE AND CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
    set(quillmoss_wine_runs OFF)
    get_filename_component(quillmoss_wine_bin "${QUILLMOSS_WINE}" REALPATH)
    get_filename_component(quillmoss_wine_bin "${quillmoss_wine_bin}" DIRECTORY)
    foreach(quillmoss_wine_dlls x86_64-linux-gnu/wine/i386-windows i386-linux-gnu/wine/i386-windows)
      if(EXISTS ${quillmoss_wine_bin}/../${quillmoss_wine_dlls}/kernel32.dll)
        set(quillmoss_wine_runs ON)
      endif()
    endforeach()
    if(NOT quillmoss_wine_runs)
      message(STATUS "${QUILLMOSS_WINE} runs no 32-bit Windows programs (no i386-windows/kernel32.dll "
                     "beside it): give -DQUILLMOSS_WINE=<one that does>")
    endif()
  endif()
  # Every prefix the tests run in is a copy of one base prefix per Wine,
  # which holds the Windows programs and libraries the copies share (see
  # tests/pd/wine.py): by default in <build>/wine-base, for the build's own
  # prefixes; QUILLMOSS_WINE_BASE names a folder of bases for several builds.
  set(QUILLMOSS_WINE_BASE "" CACHE PATH
    "Folder of the Wine base prefixes the tests' prefixes share files with (default: <build>/wine-base)")
  if(quillmoss_wine_runs AND QUILLMOSS_PYTHON)
    set(QUILLMOSS_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLMOSS_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/../tests/pd/wine.py
        --wine ${QUILLMOSS_WINE} --prefix ${QUILLMOSS_WINE_PREFIX})
    if(QUILLMOSS_WINE_BASE)
      list(APPEND CMAKE_CROSSCOMPILING_EMULATOR --base ${QUILLMOSS_WINE_BASE})
    endif()
  endif()
endif()
