#!/bin/sh
# The macOS build takes nothing from the caller's environment: clang turns
# LIBRARY_PATH into -L options and CPATH into -I ones, and reads SDKROOT and
# MACOSX_DEPLOYMENT_TARGET. A fresh build of the bundle with each of them
# pointing at something harmful (a libSystem stub that lists nothing, which
# would leave the bundle's libSystem names unbound; a <string.h> that stops
# the compile; no SDK; an older macOS) must come out as the structure check
# wants it.
#
#   check_environment.sh <cmake> <source dir> <work dir> <python> [<check_macho.py arguments>...]
set -eu
cmake="$1"
source="$2"
work="$3"
python="$4"
shift 4
rm -rf "$work"
mkdir -p "$work/lib" "$work/include"
printf -- '--- !tapi-tbd\ntbd-version: 4\ntargets: [ x86_64-macos, arm64-macos ]\ninstall-name: /usr/lib/libSystem.B.dylib\n...\n' \
    >"$work/lib/libSystem.tbd"
echo '#error "CPATH reached the compiler"' >"$work/include/string.h"
build="$work/build"
if ! log=$(LIBRARY_PATH="$work/lib" CPATH="$work/include" CPLUS_INCLUDE_PATH="$work/include" \
    SDKROOT="$work/no-sdk" MACOSX_DEPLOYMENT_TARGET=10.9 \
    "$cmake" -S "$source" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/macos-universal.cmake" \
    -DQUILLMOSS_TESTS=OFF 2>&1); then
    printf '%s\n' "$log" | tail -n 20
    echo "configuring with the caller's variables set failed"
    exit 1
fi
if ! log=$(LIBRARY_PATH="$work/lib" CPATH="$work/include" CPLUS_INCLUDE_PATH="$work/include" \
    SDKROOT="$work/no-sdk" MACOSX_DEPLOYMENT_TARGET=10.9 \
    "$cmake" --build "$build" --target platform_library 2>&1); then
    printf '%s\n' "$log" | tail -n 20
    echo "building with the caller's variables set failed"
    exit 1
fi
status=0
"$python" "$source/tests/check_macho.py" "$build/platform/Quillmoss.d_fat" "$@" || status=1
rm -rf "$work"
[ "$status" -eq 0 ] && echo "LIBRARY_PATH, CPATH, SDKROOT and MACOSX_DEPLOYMENT_TARGET change nothing"
exit "$status"
