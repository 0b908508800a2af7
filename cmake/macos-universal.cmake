# Cross build of Quillmoss.d_fat, one macOS bundle for Intel Macs (x86_64,
# macOS 10.6 and later) and Apple silicon (arm64, macOS 11 and later), with
# Debian's clang, lld and llvm-lipo and no Apple SDK:
#
#   cmake -S . -B build-macos -DCMAKE_TOOLCHAIN_FILE=cmake/macos-universal.cmake
#   cmake --build build-macos && ctest --test-dir build-macos
#
# The compiler makes both slices in one run for each file (CMake's
# CMAKE_OSX_ARCHITECTURES, as on a Mac) and joins them with lipo; ld64.lld
# links each slice and signs the arm64 one ad hoc, as Apple silicon requires
# of all code. Without an SDK, the headers and the libSystem stub of
# cmake/macos-sdk stand in for the few parts of the SDK the library needs;
# -DCMAKE_OSX_SYSROOT=<SDK> builds against a real one instead. On a Mac with
# Xcode no toolchain file is needed (see doc/DEVELOPING.md).
#
# The test programs of this build run on this machine, not on a Mac: the
# tests build them with the host's compilers (natively for the x86_64
# slice, with Debian's arm64 cross compiler and qemu-user for the arm64
# one), and a Mach-O loader of the tests' own maps the slice into them.
set(CMAKE_SYSTEM_NAME Darwin)
# macOS 10.6 is Darwin 10.
set(CMAKE_SYSTEM_VERSION 10)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

find_program(QUILLMOSS_MACOS_CLANG NAMES clang-16 REQUIRED DOC "clang for the macOS build (Debian: clang-16)")
find_program(QUILLMOSS_MACOS_CLANGXX NAMES clang++-16 REQUIRED DOC "clang++ for the macOS build (Debian: clang-16)")
find_program(QUILLMOSS_MACOS_LD NAMES ld64.lld-16 REQUIRED DOC "lld's Mach-O linker (Debian: lld-16)")
find_program(QUILLMOSS_MACOS_LIPO NAMES llvm-lipo-16 REQUIRED DOC "LLVM's lipo (Debian: llvm-16)")
set(CMAKE_C_COMPILER ${QUILLMOSS_MACOS_CLANG})
set(CMAKE_CXX_COMPILER ${QUILLMOSS_MACOS_CLANGXX})
foreach(tool ar nm objdump ranlib strip install-name-tool otool)
  string(TOUPPER "${tool}" name)
  string(REPLACE "-" "_" name "${name}")
  find_program(QUILLMOSS_MACOS_${name} NAMES llvm-${tool}-16 REQUIRED DOC "LLVM's ${tool} (Debian: llvm-16)")
  set(CMAKE_${name} ${QUILLMOSS_MACOS_${name}} CACHE FILEPATH "" FORCE)
endforeach()
set(CMAKE_LIPO ${QUILLMOSS_MACOS_LIPO} CACHE FILEPATH "" FORCE)

set(CMAKE_OSX_ARCHITECTURES "x86_64;arm64" CACHE STRING "The slices of the macOS bundle")
# 10.6 is the first macOS whose dyld reads the compressed binding
# information ld64.lld writes (and whose libSystem has dyld_stub_binder);
# it has every other name the bundle imports too.
set(CMAKE_OSX_DEPLOYMENT_TARGET 10.6 CACHE STRING "The oldest macOS the x86_64 slice loads in")
set(CMAKE_OSX_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/macos-sdk CACHE PATH
  "The macOS SDK; the project's stand-ins when none is given")

# The compiler driver runs the linker and lipo itself: the linker named by
# its path, lipo found through a link in the build tree (clang looks for it
# by that name), whatever the caller's PATH holds. The arm64 slice needs
# macOS 11, the first for Apple silicon.
set(quillmoss_tools ${CMAKE_BINARY_DIR}/macos-tools)
file(MAKE_DIRECTORY ${quillmoss_tools})
file(CREATE_LINK ${QUILLMOSS_MACOS_LIPO} ${quillmoss_tools}/lipo SYMBOLIC)
set(quillmoss_flags "--target=x86_64-apple-macos -B${quillmoss_tools} -Xarch_arm64 -mmacos-version-min=11.0")
set(CMAKE_C_FLAGS_INIT "${quillmoss_flags}")
set(CMAKE_CXX_FLAGS_INIT "${quillmoss_flags} -stdlib=libc++")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld --ld-path=${QUILLMOSS_MACOS_LD}")
endforeach()

# Nothing of the caller's environment reaches the compiler or the linker:
# clang reads search paths (LIBRARY_PATH becomes -L, CPATH -I), an SDK and
# a deployment target from variables of its own. They are dropped here for
# configuring, and every compile and link runs in an empty environment.
foreach(var LIBRARY_PATH CPATH C_INCLUDE_PATH CPLUS_INCLUDE_PATH OBJC_INCLUDE_PATH SDKROOT
            MACOSX_DEPLOYMENT_TARGET COMPILER_PATH CCC_OVERRIDE_OPTIONS)
  unset(ENV{${var}})
endforeach()
find_program(QUILLMOSS_ENV env REQUIRED)
foreach(lang C CXX)
  set(CMAKE_${lang}_COMPILER_LAUNCHER ${QUILLMOSS_ENV} -i CACHE STRING "" FORCE)
  set(CMAKE_${lang}_LINKER_LAUNCHER ${QUILLMOSS_ENV} -i CACHE STRING "" FORCE)
endforeach()

# The stand-ins hold no C or C++ runtime to link a program with, and the
# bundle needs none: CMake's checks of the compilers compile, and link
# nothing.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Libraries and packages come from the SDK only; headers also from the
# host, for Pd's m_pd.h (/usr/include/pd), the same on every platform.
set(CMAKE_FIND_ROOT_PATH ${CMAKE_OSX_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
