#!/bin/sh
# Builds usrreset, runs it on a small sample user file in a scratch
# directory, and shows record by record what it changed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build" >/dev/null
cmake --build "$root/build" --target usrreset >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/usrreset-demo-XXXXXX")
cd "$work"

# One 110-byte record: 33 bytes, the keep mark (2), the reset block (32), 43 bytes.
record() {
    printf '%-33.33s%-2.2s%-32.32s%-43.43s' "$1" "$2" "$3" "$4"
}
{
    record "Ada Lovelace" "  " "calls=0127 msgs=0044 files=0009" "admin, since 1987"
    record "Brian Kernighan" "XX" "calls=0033 msgs=0012 files=0002" "regular"
    record "Grace Hopper" "  " "calls=0410 msgs=0201 files=0057" "operator"
    record "Dennis Ritchie" "N " "calls=0002 msgs=0000 files=0000" "new user"
    printf 'a trailing fragment'
} > BRINDLEX.USR

echo "In $work:"
status=0
"$root/build/usrreset" || status=$?
echo "usrreset said the above and exited with status $status."
echo

field() { # file record offset length
    dd if="$1" bs=1 skip=$(($2 * 110 + $3)) count="$4" 2>/dev/null | tr '\000' '.'
}
records=$(($(wc -c < BRINDLEX.USR) / 110))
printf '%-16s %-6s %-32s %s\n' "user" "mark" "reset block before" "after"
i=0
while [ "$i" -lt "$records" ]; do
    before=$(field BRINDLEX.OLD "$i" 35 32)
    after=$(field BRINDLEX.USR "$i" 35 32)
    [ "$before" = "$after" ] && after="(kept)"
    printf '%-16s "%s"   %s %s\n' "$(field BRINDLEX.USR "$i" 0 16)" "$(field BRINDLEX.USR "$i" 33 2)" "$before" "$after"
    i=$((i + 1))
done
echo
echo "(. stands for a zero byte.)"
echo "BRINDLEX.OLD: $(wc -c < BRINDLEX.OLD) bytes (the file as it was); BRINDLEX.USR: $(wc -c < BRINDLEX.USR) bytes (whole records only)."
