#!/bin/sh
# The arm64 library's vector loops keep their lanes in the vector
# registers. GCC turns a generic vector's widening or narrowing into one
# scalar conversion per lane, each lane passing through a general register
# (fmov, umov, ins, mov v.d[1]) or through the stack, which costs the loops
# of every object about twice their time; the lanes layer uses NEON's own
# conversions instead. A vector loop is an innermost loop (a backward branch
# whose body holds no other) that computes on two-lane doubles; in one, any
# move between a vector lane and a general register, scalar conversion
# between float and double or access to the stack is reported.
set -eu
lib="$1"
objdump="${OBJDUMP:-objdump}"

"$objdump" -d --no-show-raw-insn -C "$lib" | awk '
function hex(s,   i, c, v) {
    v = 0
    for (i = 1; i <= length(s); i++) {
        c = index("0123456789abcdef", substr(s, i, 1))
        v = v * 16 + c - 1
    }
    return v
}
/^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ /, "", fn); next }
/^ +[0-9a-f]+:\t/ {
    split($0, f, "\t")
    addr = f[1]; sub(/^ +/, "", addr); sub(/:$/, "", addr)
    n++
    at[n] = hex(addr); mnem[n] = f[2]; ops[n] = f[3]
    if (mnem[n] ~ /^(b|b\..+|cbn?z|tbn?z)$/ && match(ops[n], /[0-9a-f]+ </)) {
        target = hex(substr(ops[n], RSTART, RLENGTH - 2))
        if (target <= at[n]) { loops++; head[loops] = target; tail[loops] = at[n]; owner[loops] = fn }
    }
}
END {
    bad = 0
    for (l = 1; l <= loops; l++) {
        inner = 1
        for (k = 1; k <= loops; k++)
            if (k != l && head[k] >= head[l] && tail[k] <= tail[l]) inner = 0
        if (!inner) continue
        vector = 0; found = ""
        for (i = 1; i <= n; i++) {
            if (at[i] < head[l] || at[i] > tail[l]) continue
            if (ops[i] ~ /v[0-9]+\.2d/) vector = 1
            if ((mnem[i] == "fmov" && ops[i] ~ /(^|, )[xw][0-9]+/) ||
                mnem[i] ~ /^(umov|smov|ins|dup)$/ && ops[i] ~ /[xw][0-9]+/ ||
                (mnem[i] == "mov" && ops[i] ~ /v[0-9]+\.[ds]\[[0-9]\]/) ||
                (mnem[i] == "fcvt") ||
                (ops[i] ~ /\[sp/))
                found = found sprintf("    %x:\t%s\t%s\n", at[i], mnem[i], ops[i])
        }
        if (vector && found != "") {
            printf "lanes leave the vector registers in the loop at %x of %s:\n%s", head[l],
                owner[l], found
            bad = 1
        }
    }
    exit bad
}' || { echo "vector loops of $lib move lanes out of the vector registers"; exit 1; }
echo "every vector loop keeps its lanes in the vector registers"
