#!/bin/sh
# Builds usrreset, runs it on a small sample user file in a scratch
# directory, shows record by record what it changed, and removes the
# directory again (set KEEP=1 to keep it).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
# The program alone, in a build of its own: no tests, no Windows build.
cmake -S "$root" -B "$root/build-demo" -DBUILD_TESTING=OFF -DUSRRESET_WINDOWS=OFF >/dev/null
cmake --build "$root/build-demo" --target usrreset -j "$jobs" >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/usrreset-demo-XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then
    trap 'echo; echo "The files are still in $work."' EXIT
else
    trap 'rm -rf "$work"; echo; echo "$work is removed again (KEEP=1 keeps it)."' EXIT
fi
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

echo "A user file of four records and a fragment, in $work:"
echo "\$ usrreset"
status=0
"$root/build-demo/usrreset" || status=$?
echo "(exit status $status)"
echo

field() { # file record offset length
    dd if="$1" bs=1 skip=$(($2 * 110 + $3)) count="$4" 2>/dev/null | tr '\000' '.'
}
echo "A record whose keep mark (bytes 33-34) holds two blanks keeps its reset"
echo "block (bytes 35-66); every other record has it cleared to zero bytes,"
echo "shown as dots. BRINDLEX.OLD holds the file as it was."
echo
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
old=$(wc -c < BRINDLEX.OLD)
new=$(wc -c < BRINDLEX.USR)
echo "Only whole records are written: the $((old - new)) bytes after the last one,"
echo "\"$(tail -c $((old - new)) BRINDLEX.OLD)\", are in BRINDLEX.OLD ($old bytes) and not in BRINDLEX.USR ($new bytes)."
