#!/bin/sh
# A build with nothing but another compiler named (CC=i686-linux-gnu-gcc on
# an x86-64 machine, no toolchain file) is a build for that compiler's
# target: it gets the arithmetic that target needs (on 32-bit x86 the
# library's sources refuse to compile without SSE2's) and its deken package
# is named for it, as check_deken_package.sh reads from the built file.
#
#   check_compiler_target.sh <cmake> <source dir> <work dir> <C compiler> <C++ compiler>
set -eu
cmake="$1"
source="$2"
work="$3"
cc="$4"
cxx="$5"
rm -rf "$work"
if ! log=$("$cmake" -S "$source" -B "$work" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DQUILLMOSS_TESTS=OFF -DQUILLMOSS_BENCHMARKS=OFF 2>&1); then
    printf '%s\n' "$log" | tail -n 20
    echo "configuring with $cc failed"
    exit 1
fi
printf '%s\n' "$log" | grep '^-- Platform:'
if ! log=$("$cmake" --build "$work" --target Quillmoss 2>&1); then
    printf '%s\n' "$log" | tail -n 20
    echo "building with $cc failed"
    exit 1
fi
lib=$(find "$work" -maxdepth 1 -name 'Quillmoss.pd_linux' | head -n 1)
version=$(sed -n 's/^project(Quillmoss VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
exec "$(dirname "$0")/check_deken_package.sh" "$cmake" "$work" "$lib" "$version"
