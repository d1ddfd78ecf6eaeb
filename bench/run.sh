#!/usr/bin/env bash
# Times usrreset against standard tools doing the same job with the same
# durability, on user files of three sizes, and reports its peak memory.
# Usage: bench/run.sh [runs-per-size]   (needs cmake, g++, GNU time)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
build="$root/build-bench"
work=$(mktemp -d "${TMPDIR:-/tmp}/usrreset-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

[ -x /usr/bin/time ] || { echo "needs GNU time (apt-get install time)"; exit 1; }
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUSRRESET_TESTS=OFF >/dev/null
cmake --build "$build" --target usrreset >/dev/null
usrreset="$build/usrreset"

# What usrreset does, by standard tools: a synced backup, then a new file
# written from it, synced, renamed over the user file, and the directory synced.
reference() {
    cp BRINDLEX.USR BRINDLEX.OLD && sync BRINDLEX.OLD &&
        cp BRINDLEX.OLD BRINDLEX.NEW && sync BRINDLEX.NEW &&
        mv BRINDLEX.NEW BRINDLEX.USR && sync .
}

seconds() { # command...: runs it in $work/run and prints its wall time in seconds
    local start end
    start=$(date +%s.%N)
    (cd "$work/run" && "$@") >/dev/null
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

fresh() { # sample: a run directory holding just the user file
    rm -rf "$work/run" && mkdir "$work/run" && cp "$1" "$work/run/BRINDLEX.USR" && sync "$work/run"
}

peak_kib() { # sample
    fresh "$1"
    (cd "$work/run" && /usr/bin/time -v "$usrreset" 2>&1 >/dev/null) |
        awk -F': ' '/Maximum resident set size/ { print $2 }'
}

echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)," \
    "$(df -T "$work" | awk 'NR == 2 { print $2 }') on $(df "$work" | awk 'NR == 2 { print $1 }')," \
    "kernel $(uname -r); $runs runs each, alternating"
printf '%-10s %14s %14s %8s %14s\n' "user file" "usrreset (s)" "reference (s)" "ratio" "peak RSS (KiB)"
for spec in "1000 records:110000" "64 MiB:67108860" "1 GiB:1073741780"; do
    name=${spec%%:*}
    size=${spec##*:}
    sample="$work/sample"
    head -c "$size" /dev/urandom >"$sample"
    : >"$work/ours" && : >"$work/theirs"
    for _ in $(seq "$runs"); do
        fresh "$sample" && seconds "$usrreset" >>"$work/ours"
        fresh "$sample" && seconds reference >>"$work/theirs"
    done
    ours=$(median <"$work/ours")
    theirs=$(median <"$work/theirs")
    printf '%-10s %14.3f %14.3f %8.2f %14s\n' "$name" "$ours" "$theirs" \
        "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print a / b }')" "$(peak_kib "$sample")"
done
