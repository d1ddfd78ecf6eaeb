#!/bin/sh
# What the manual page and README say of the statuses and messages against
# the programs' own list: every status in EXIT STATUS, every message in
# DIAGNOSTICS and in README, and no status in EXIT STATUS that the list lacks.
set -eu
root=$1
list=$root/common/outcomes.h
page=$root/man/usrreset.1
readme=$root/README.md
failed=0
say() { echo "$1"; failed=1; }

count=$(sed -n 's/^ *UnknownOption = \([0-9]*\),.*/\1/p' "$list")
[ -n "$count" ] || { echo "no outcomes found in $list"; exit 1; }
statuses=$(awk '/^\.SH EXIT STATUS/{on=1; next} /^\.SH/{on=0} on && prev == ".TP" {print} {prev=$0}' "$page" |
           sed -n 's/^\.B \([0-9][0-9]*\)$/\1/p')
for s in $(seq 0 "$count"); do
    echo "$statuses" | grep -qx "$s" || say "EXIT STATUS lacks status $s"
done
for s in $statuses; do
    [ "$s" -le "$count" ] || say "EXIT STATUS lists status $s, which no outcome has"
done

diagnostics=$(awk '/^\.SH DIAGNOSTICS/{on=1; next} /^\.SH/{on=0} on' "$page")
sed -n 's/^ *"\(.*[^ ]\)\\n\\n",$/\1/p' "$list" | while read -r message; do
    echo "$diagnostics" | grep -qxF ".B $message" || { echo "DIAGNOSTICS lacks \"$message\""; exit 1; }
    grep -qF "$message" "$readme" || { echo "README lacks \"$message\""; exit 1; }
done || failed=1

[ "$failed" = 0 ] && echo "pages: every status and message as the programs have them"
exit "$failed"
