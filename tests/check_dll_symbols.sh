#!/bin/sh
# The Windows DLL exports Quillmoss_setup and nothing else, imports from
# pd.dll only what the import list names, and needs no DLL beyond pd.dll and
# the ones every Windows has (no C++ runtime, no libgcc, no winpthread).
# Each real pd.dll given after the list must export every one of those
# names: Windows refuses to load a DLL that imports a name pd.dll lacks.
#
#   check_dll_symbols.sh Quillmoss.dll cmake/pd.def [<Pd>/bin/pd.dll ...]
set -eu
dll="$1"
def="$2"
shift 2
objdump="${OBJDUMP:-objdump}"
status=0
table=$("$objdump" -p "$dll")

# The names in a DLL's export table.
exports_of() {
    "$objdump" -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
        awk '/\[ *[0-9]+\]/ {print $NF}'
}

exported=$(exports_of "$dll")
if [ "$exported" != "Quillmoss_setup" ]; then
    echo "exports other than Quillmoss_setup:"; echo "$exported"; status=1
fi

dlls=$(printf '%s\n' "$table" | awk '/DLL Name:/ {print $3}' | sort)
unknown_dlls=$(echo "$dlls" | grep -v -i -x -E 'pd\.dll|kernel32\.dll|msvcrt\.dll|ucrtbase\.dll|api-ms-win-crt-.*\.dll' || true)
if [ -n "$unknown_dlls" ]; then
    echo "needs DLLs a Pd installation does not provide:"; echo "$unknown_dlls"; status=1
fi
if ! echo "$dlls" | grep -q -x 'pd.dll'; then
    echo "imports nothing from pd.dll"; status=1
fi

# Names imported from pd.dll, against the list the import library came from.
from_pd=$(printf '%s\n' "$table" | sed -n '/DLL Name: pd.dll/,/^$/p' | awk 'NR > 2 && NF >= 3 {print $3}' | sort)
listed=$(awk '/^EXPORTS/ {on = 1; next} on && NF {print $1}' "$def" | sort)
extra=$(printf '%s\n' "$from_pd" | grep -v -x -F "$listed" || true)
if [ -n "$extra" ]; then
    echo "imports from pd.dll not in $def:"; echo "$extra"; status=1
fi

for pd_dll in "$@"; do
    pd_exports=$(exports_of "$pd_dll")
    if [ -z "$pd_exports" ]; then
        echo "$pd_dll exports nothing"; status=1
        continue
    fi
    lacking=$(printf '%s\n' "$from_pd" | grep -v -x -F "$pd_exports" || true)
    if [ -n "$lacking" ]; then
        echo "imports from pd.dll that $pd_dll does not export:"; echo "$lacking"; status=1
    else
        echo "$pd_dll exports all $(echo "$from_pd" | wc -l) names"
    fi
done

[ $status -eq 0 ] && echo "dll ok: exports Quillmoss_setup only, imports $(echo "$from_pd" | wc -l) names from pd.dll"
exit $status
