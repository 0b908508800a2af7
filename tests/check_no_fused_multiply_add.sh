#!/bin/sh
# The built library holds no fused multiply-add instruction, scalar or vector.
# A fused operation rounds once where the objects' arithmetic rounds twice;
# on arm64 the compiler emits them for any a * b + c unless told not to, and
# on x86-64 they come with FMA intrinsics or target attributes. The outputs
# would differ only where a product and a sum nearly cancel, which ordinary
# test signals seldom reach, so the instructions themselves are looked for.
#
#   check_no_fused_multiply_add.sh <library> [<architecture of a fat Mach-O file>]
set -eu
lib="$1"
arch="${2:-}"
objdump="${OBJDUMP:-objdump}"

# arm64: fmadd fmsub fnmadd fnmsub (scalar), fmla fmls (vector);
# 32-bit ARM: vfma vfms vfnma vfnms (VFPv4 and NEON; VFP's vmla and vmls
# round after the multiply and are no fused operation);
# x86-64 and i386: vfmadd… vfmsub… vfnmadd… vfnmsub… (FMA3) and
# vfmaddps-style FMA4.
fused=$("$objdump" -d --no-show-raw-insn ${arch:+"--arch=$arch"} "$lib" |
    awk '{print $2}' |
    grep -E '^(fn?m(add|sub)|fml[as]|vfn?m[as]\.f[0-9]+|vfn?m(add|sub)[a-z0-9]*)$' | sort | uniq -c ||
    true)
if [ -n "$fused" ]; then
    echo "fused multiply-add instructions in $lib${arch:+ ($arch)}:"; echo "$fused"
    exit 1
fi
echo "no fused multiply-add instructions${arch:+ in the $arch slice}"
