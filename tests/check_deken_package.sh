#!/bin/sh
# The deken target of a build writes the binary package under the name of
# the platform the built library is actually for, as its file format and
# machine say, the package holds that library in Quillmoss/ under the name
# Pd gives that platform's files (Quillmoss.l_arm and the like), and the
# demo, and its objects file and checksum lie beside it.
# Usage: check_deken_package.sh <cmake> <build dir> <library> <version>
set -eu
cmake="$1"
build="$2"
lib="$3"
version="$4"
objdump="${OBJDUMP:-objdump}"

header=$("$objdump" -f "$lib")
format=$(printf '%s\n' "$header" | sed -n 's/.*file format \([^ ]*\).*/\1/p' | head -n 1)
arch=$(printf '%s\n' "$header" | sed -n 's/^architecture: \([^,]*\),.*/\1/p' | head -n 1)
case "$format" in
    pe-* | pei-*) system=Windows ;;
    elf*) system=Linux ;;
    mach-o*) system=Darwin ;;
    *) echo "unknown file format '$format' of $lib"; exit 1 ;;
esac
# deken's CPU names, and Pd's in its file names (every 32-bit ARM is "arm").
case "$arch" in
    i386:x86-64) cpu=amd64 pd_cpu=amd64 ;;
    i386) cpu=i386 pd_cpu=i386 ;;
    aarch64) cpu=arm64 pd_cpu=arm64 ;;
    armv7 | armv7a) cpu=armv7 pd_cpu=arm ;;
    *) echo "unknown architecture '$arch' of $lib"; exit 1 ;;
esac
case "$system" in
    Linux) name="Quillmoss.l_$pd_cpu" ;;
    Windows) name="Quillmoss.m_$pd_cpu" ;;
    Darwin) name="Quillmoss.d_$pd_cpu" ;;
esac

dek="$build/Quillmoss[v$version]($system-$cpu-32).dek"
rm -f "$build"/Quillmoss*.dek "$build"/Quillmoss*.dek.txt "$build"/Quillmoss*.dek.sha256
"$cmake" --build "$build" --target deken >/dev/null
status=0
if [ ! -f "$dek" ]; then
    echo "no $(basename "$dek") for a $format library; the build wrote:"
    ls "$build"/*.dek || true
    exit 1
fi
if ! "$cmake" -E tar tf "$dek" | grep -q -x -F "Quillmoss/$name"; then
    echo "$(basename "$dek") does not hold Quillmoss/$name:"
    "$cmake" -E tar tf "$dek"
    status=1
fi
if ! "$cmake" -E tar tf "$dek" | grep -q -x -F "Quillmoss/demo.pd"; then
    echo "$(basename "$dek") does not hold Quillmoss/demo.pd"
    status=1
fi
# deken's objects file beside it, a line "<object><tab><description>" for
# each object, and its SHA-256 digest alone, as Pd's deken plugin reads it.
tab=$(printf '\t')
for object in 'comb~' 'delay~' 'allpass~' 'schroeder~'; do
    if ! grep -q "^$object$tab." "$dek.txt" 2>/dev/null; then
        echo "$(basename "$dek").txt has no line for $object"
        status=1
    fi
done
digest=$(sha256sum "$dek" | cut -d ' ' -f 1)
if [ "$(cat "$dek.sha256" 2>/dev/null)" != "$digest" ]; then
    echo "$(basename "$dek").sha256 does not hold the archive's digest alone, $digest"
    status=1
fi
others=$(ls "$build"/Quillmoss*.dek | grep -v -F -e "$dek" -e "(Sources).dek" || true)
if [ -n "$others" ]; then
    echo "binary packages for other platforms: $others"
    status=1
fi
[ "$status" -eq 0 ] && echo "$(basename "$dek") holds Quillmoss/$name and the demo, with its .txt and .sha256"
exit "$status"
