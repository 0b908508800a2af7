#!/bin/sh
# The AVX-512 variant's routines (the library's functions named *_avx512)
# work on eight doubles at a time, in 512-bit zmm registers. Every lane
# computes what the scalar code does, so no output can tell a routine that
# runs in four lanes, as the AVX2 variant does, from one that runs in eight:
# the registers of the built code can. This reads the code, so it holds on
# any x86-64 build machine, with AVX-512 or not.
set -eu
lib="$1"
objdump="${OBJDUMP:-objdump}"

"$objdump" -d --no-show-raw-insn -C "$lib" | awk '
    # A function starts with "<address> <name>:"; its instructions follow.
    /^[0-9a-f]+ <.*>:$/ {
        name = ""
        if (match($0, /[A-Za-z0-9_]*_avx512/)) {
            name = substr($0, RSTART, RLENGTH)
            # The kernel a template routine was made for: comb_perform, ...
            if (match($0, /[a-z]+_perform/))
                name = name " for " substr($0, RSTART, RLENGTH)
            order[++n] = name
            zmm[name] = 0
        }
        next
    }
    name != "" && /%zmm/ { zmm[name]++ }
    END {
        if (n == 0) {
            print "no routine named *_avx512 in the library"
            exit 1
        }
        bad = 0
        for (i = 1; i <= n; i++) {
            if (zmm[order[i]] == 0) {
                print order[i] ": no instruction on a 512-bit register"
                bad = 1
            } else {
                print order[i] ": " zmm[order[i]] " instructions on 512-bit registers"
            }
        }
        exit bad
    }'
