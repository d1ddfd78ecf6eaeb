#!/bin/sh
# What the manual page and README say of the statuses and messages against
# the programs' own list: every status in EXIT STATUS, every message in
# DIAGNOSTICS and in README, and no status in EXIT STATUS that the list lacks;
# and of the options against the programs' usage lines.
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

# Every option that the programs' usage lines name, in the manual page's
# SYNOPSIS and OPTIONS and in the README.
options=$(grep -h '^ *\(constexpr const char\* [A-Za-z]*Usage = \)\{0,1\}"\(usage: \| *\)\(usrreset\|USRRESET\) ' \
              "$root/src/main.cc" "$root/dos/dos_main.c" |
          grep -o -- '[[ ]\(--\{0,1\}[a-z][-a-z]*\|/[A-Z?]\)' | cut -c2- | sort -u)
[ -n "$options" ] || say "no options found in the usage lines"
unescaped=$(sed 's/\\-/-/g' "$page")
synopsis=$(echo "$unescaped" | awk '/^\.SH SYNOPSIS/{on=1; next} /^\.SH/{on=0} on')
described=$(echo "$unescaped" | awk '/^\.SH OPTIONS/{on=1; next} /^\.SH/{on=0} on')
for option in $options; do
    echo "$synopsis" | grep -qF -- "$option" || say "SYNOPSIS lacks $option"
    echo "$described" | grep -qF -- "$option" || say "OPTIONS lacks $option"
    grep -qF -- "\`$option\`" "$readme" || say "README lacks $option"
done

[ "$failed" = 0 ] && echo "pages: every status, message and option as the programs have them"
exit "$failed"
