#!/bin/sh
# The Windows DLL exports Quillmoss_setup and nothing else, imports from
# pd.dll only what the import list names, and needs no DLL beyond pd.dll and
# the ones every Windows has (no C++ runtime, no libgcc, no winpthread).
set -eu
dll="$1"
def="$2"
objdump="${OBJDUMP:-objdump}"
status=0
table=$("$objdump" -p "$dll")

exported=$(printf '%s\n' "$table" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    awk '/\[ *[0-9]+\]/ {print $NF}')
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

[ $status -eq 0 ] && echo "dll ok: exports Quillmoss_setup only, imports $(echo "$from_pd" | wc -l) names from pd.dll"
exit $status
