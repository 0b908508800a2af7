#!/bin/sh
# On 32-bit x86 the library's arithmetic is SSE2's, whatever the compiler
# would choose by itself. Compiled with x87 arithmetic, as a plain i686
# compiler or -m32 does, its sources stop with a message that says what to
# do; with the flags the build adds they compile.
#
#   check_sse2_guard.sh <C++ compiler> <source dir> <Pd's include dir> [<compiler flags>...]
set -eu
cxx="$1"
src="$2"
pd="$3"
shift 3
compile() {
    # shellcheck disable=SC2068
    "$cxx" -std=c++17 -fsyntax-only "$@" -I"$src" -I"$pd" "$src/decay_gain.cpp" 2>&1
}
status=0
if out=$(compile "$@" -mfpmath=387); then
    echo "compiles with x87 arithmetic"
    status=1
elif ! printf '%s\n' "$out" | grep -q "needs SSE2 floating-point arithmetic on 32-bit x86"; then
    echo "fails with x87 arithmetic, but without saying why:"
    printf '%s\n' "$out" | head -n 5
    status=1
fi
if ! out=$(compile "$@" -msse2 -mfpmath=sse); then
    echo "does not compile with SSE2 arithmetic:"
    printf '%s\n' "$out" | head -n 5
    status=1
fi
[ "$status" -eq 0 ] && echo "x87 arithmetic stops the build with the message; SSE2 arithmetic compiles"
exit "$status"
