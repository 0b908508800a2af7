#!/bin/sh
# The built external exports Quillmoss_setup and nothing else of its own,
# needs no C++ runtime when Pd loads it, imports nothing of libm (the decay
# gain is the library's own), and needs no glibc newer than 2.17, the oldest
# an arm64 Linux has, so that it loads on older distributions too.
set -eu
lib="$1"
# The binutils for the library's architecture (a cross build passes its own).
nm="${NM:-nm}"
readelf="${READELF:-readelf}"
status=0

exported=$("$nm" -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sort)
if [ "$exported" != "Quillmoss_setup" ]; then
    echo "exports other than Quillmoss_setup:"; echo "$exported"; status=1
fi

if "$readelf" -d "$lib" | grep -q 'NEEDED.*libstdc++'; then
    echo "needs libstdc++ at load time"; status=1
fi

# Every undefined symbol must come from the C library or the Pd host. On
# 32-bit ARM, libgcc's integer division, linked into the library, raises
# SIGFPE on a division by zero.
unknown=$("$nm" -D --undefined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | grep -v -x -E \
    'post|gensym|class_new|class_addmethod|class_addcreator|class_domainsignalin|pd_new|pd_free|floatinlet_new|outlet_new|getbytes|freebytes|dsp_add|pd_error|sys_getversion|s_signal|dlsym|memcpy|memmove|memset|raise|__cxa_finalize|__gmon_start__|_ITM_.*|__stack_chk_fail|__cpu_indicator_init|__cpu_model' || true)
if [ -n "$unknown" ]; then
    echo "undefined symbols the host will not provide:"; echo "$unknown"; status=1
fi

if "$readelf" -d "$lib" | grep -q 'NEEDED.*libm\.so'; then
    echo "needs libm at load time"; status=1
fi

# The symbol versions it needs from glibc, GLIBC_2.2.5 and the like: none
# may be newer than 2.17.
versions=$("$readelf" -V "$lib" | sed -n 's/.*Name: GLIBC_\([0-9.]*\).*/\1/p' | sort -u)
newest=$(printf '%s\n' $versions 2.17 | sort -t. -k1,1n -k2,2n -k3,3n | tail -n 1)
if [ "$newest" != "2.17" ]; then
    echo "needs glibc $newest (newer than 2.17):"
    "$readelf" -V "$lib" | grep 'Name: GLIBC_' ; status=1
fi

[ $status -eq 0 ] && echo "symbols ok: exports Quillmoss_setup only, needs no libstdc++ or libm, glibc $(echo $versions) only"
exit $status
