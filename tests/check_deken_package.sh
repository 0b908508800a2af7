#!/bin/sh
# The deken target of a build writes the binary package under the name of
# the platforms the built library is actually for, as its file format and
# machines say (a macOS file for two processors names both), the package
# holds that library in Quillmoss/ under the name Pd gives that platform's
# files (Quillmoss.l_arm, Quillmoss.d_fat and the like), and the demo, and
# its objects file and checksum lie beside it.
# Usage: check_deken_package.sh <cmake> <build dir> <library> <version>
# (LIPO: the lipo that reads a Mach-O file's architectures; DEKEN_PLUGIN:
# Pd's pd_deken.tcl, to check the package with)
set -eu
cmake="$1"
build="$2"
lib="$3"
version="$4"
objdump="${OBJDUMP:-objdump}"

# A Mach-O file (fat or thin) is for the architectures lipo names; GNU
# objdump reads no Mach-O.
magic=$(od -A n -t x1 -N 4 "$lib" | tr -d ' \n')
case "$magic" in
    cafebabe | cffaedfe)
        system=Darwin
        cpus=""
        for arch in $("${LIPO:-lipo}" -archs "$lib"); do
            case "$arch" in
                x86_64) cpus="$cpus amd64" ;;
                arm64) cpus="$cpus arm64" ;;
                *) echo "unknown architecture '$arch' of $lib"; exit 1 ;;
            esac
        done
        cpus=$(printf '%s\n' $cpus | sort | tr '\n' ' ')
        # One file for several processors is a fat one.
        if [ "$(echo $cpus | wc -w)" -gt 1 ]; then pd_cpu=fat; else pd_cpu=$(echo $cpus); fi
        format="Mach-O ($(echo $cpus))"
        ;;
    *)
        header=$("$objdump" -f "$lib")
        format=$(printf '%s\n' "$header" | sed -n 's/.*file format \([^ ]*\).*/\1/p' | head -n 1)
        arch=$(printf '%s\n' "$header" | sed -n 's/^architecture: \([^,]*\),.*/\1/p' | head -n 1)
        case "$format" in
            pe-* | pei-*) system=Windows ;;
            elf*) system=Linux ;;
            *) echo "unknown file format '$format' of $lib"; exit 1 ;;
        esac
        # deken's CPU names, and Pd's in its file names (every 32-bit ARM is "arm").
        case "$arch" in
            i386:x86-64) cpus=amd64 pd_cpu=amd64 ;;
            i386) cpus=i386 pd_cpu=i386 ;;
            aarch64) cpus=arm64 pd_cpu=arm64 ;;
            armv7 | armv7a) cpus=armv7 pd_cpu=arm ;;
            *) echo "unknown architecture '$arch' of $lib"; exit 1 ;;
        esac
        ;;
esac
case "$system" in
    Linux) name="Quillmoss.l_$pd_cpu" ;;
    Windows) name="Quillmoss.m_$pd_cpu" ;;
    Darwin) name="Quillmoss.d_$pd_cpu" ;;
esac
platforms=""
suffix=""
for cpu in $cpus; do
    platforms="$platforms $system-$cpu-32"
    suffix="$suffix($system-$cpu-32)"
done

dek="$build/Quillmoss[v$version]$suffix.dek"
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
# With DEKEN_PLUGIN naming Pd's pd_deken.tcl: the plugin accepts the
# checksum and offers the package to a Pd of each of its platforms.
if [ -n "${DEKEN_PLUGIN:-}" ]; then
    # shellcheck disable=SC2086
    if out=$(tclsh "$(dirname "$0")/pd/deken_sha256_check.tcl" "$DEKEN_PLUGIN" "$dek" $platforms 2>&1); then
        printf '%s\n' "$out" | grep -v '^pd: ' || true
    else
        printf '%s\n' "$out"
        echo "Pd's deken plugin does not take $(basename "$dek")"
        status=1
    fi
fi
[ "$status" -eq 0 ] && echo "$(basename "$dek") holds Quillmoss/$name and the demo, with its .txt and .sha256"
exit "$status"
