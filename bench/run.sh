#!/usr/bin/env bash
# Times usrreset against standard tools doing the same job with the same
# durability, and against the least a sound run must do, on user files of
# three sizes, and reports its peak memory.
# As root with xfsprogs, the same on a loop-mounted xfs, where blocks are
# shared, for a first run and for one on an already reset file.
# Usage: bench/run.sh [runs-per-size]   (needs cmake, g++, GNU time)
# BASELINE=path/to/usrreset adds a column for another build, for comparison;
# XFS_ONLY=1 leaves out the ext4 sizes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
build="$root/build-bench"
work=$(mktemp -d "${TMPDIR:-/tmp}/usrreset-bench-XXXXXX")
cleanup() {
    umount "$work/xfs" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

[ -x /usr/bin/time ] || { echo "needs GNU time (apt-get install time)"; exit 1; }
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DUSRRESET_WINDOWS=OFF >/dev/null
cmake --build "$build" --target usrreset >/dev/null
usrreset="$build/usrreset"

# What usrreset does, by standard tools: a synced backup copy, then a new file
# written from it, synced, renamed over the user file, and the directory synced.
reference() {
    cp BRINDLEX.USR BRINDLEX.OLD && sync BRINDLEX.OLD &&
        cp BRINDLEX.OLD BRINDLEX.NEW && sync BRINDLEX.NEW &&
        mv -f BRINDLEX.NEW BRINDLEX.USR && sync .
}

# The least a sound run must do: the original kept by a link, the new file
# written once and made durable.
limit() {
    ln -f BRINDLEX.USR BRINDLEX.OLD && sync . &&
        cp BRINDLEX.USR BRINDLEX.NEW && sync BRINDLEX.NEW &&
        mv -f BRINDLEX.NEW BRINDLEX.USR && sync .
}

seconds() { # command...: runs it in $work/run and prints its wall time in seconds
    local start end
    start=$(date +%s.%N)
    (cd "$work/run" && "$@") >/dev/null
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

# Median, then the spread as lowest-highest, of the numbers on standard input.
summary() {
    sort -g | awk '{ v[NR] = $1 }
        END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
              printf "%.3f %.3f-%.3f\n", m, v[1], v[NR] }'
}

fresh() { # sample: a run directory holding just the user file, all of it on disk
    rm -rf "$work/run" && mkdir "$work/run" && cp "$1" "$work/run/BRINDLEX.USR" &&
        sync "$work/run/BRINDLEX.USR" && sync "$work/run"
}

peak_kib() { # sample
    fresh "$1"
    (cd "$work/run" && /usr/bin/time -v "$usrreset" 2>&1 >/dev/null) |
        awk -F': ' '/Maximum resident set size/ { print $2 }'
}

echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)," \
    "$(df -T "$work" | awk 'NR == 2 { print $2 }') on $(df "$work" | awk 'NR == 2 { print $1 }')," \
    "kernel $(uname -r); medians of $runs runs each, alternating, lowest-highest below"
printf '%-12s %13s %13s %13s %9s %9s %9s\n' "user file" "usrreset (s)" "limit (s)" \
    "reference (s)" "/limit" "/ref" "RSS (KiB)"
# Whole records: 1,000, and as many as fit in 64 MiB and in 1 GiB.
sizes=("1000 records:110000" "64 MiB:67108810" "1 GiB:1073741770")
[ -n "${XFS_ONLY:-}" ] && sizes=()
for spec in "${sizes[@]}"; do
    name=${spec%%:*}
    size=${spec##*:}
    sample="$work/sample"
    head -c "$size" /dev/urandom >"$sample"
    : >"$work/ours" && : >"$work/limit" && : >"$work/reference"
    for _ in $(seq "$runs"); do
        fresh "$sample" && seconds "$usrreset" >>"$work/ours"
        fresh "$sample" && seconds limit >>"$work/limit"
        fresh "$sample" && seconds reference >>"$work/reference"
    done
    read -r ours ours_spread < <(summary <"$work/ours")
    read -r lim lim_spread < <(summary <"$work/limit")
    read -r ref ref_spread < <(summary <"$work/reference")
    printf '%-12s %13.3f %13.3f %13.3f %9.2f %9.2f %9s\n' "$name" "$ours" "$lim" "$ref" \
        "$(awk -v a="$ours" -v b="$lim" 'BEGIN { print a / b }')" \
        "$(awk -v a="$ours" -v b="$ref" 'BEGIN { print a / b }')" "$(peak_kib "$sample")"
    printf '%-12s %13s %13s %13s\n' "" "$ours_spread" "$lim_spread" "$ref_spread"
done

# On xfs the least a sound run must do shares blocks: a clone for the backup
# and one for the new file, with the same syncs and renames, and one read of
# the user file, without which no run can know which records to reset.
reflink_limit() {
    cat BRINDLEX.USR >/dev/null && cp --reflink=always BRINDLEX.USR BRINDLEX.TMP && sync BRINDLEX.TMP &&
        mv -f BRINDLEX.TMP BRINDLEX.OLD && sync . &&
        cp --reflink=always BRINDLEX.USR BRINDLEX.NEW && sync BRINDLEX.NEW &&
        mv -f BRINDLEX.NEW BRINDLEX.USR && sync .
}

if [ "$(id -u)" -ne 0 ] || ! command -v mkfs.xfs >/dev/null; then
    echo "xfs: skipped (needs root and xfsprogs)"
    exit 0
fi
truncate -s 8G "$work/xfs.img" && mkfs.xfs -q "$work/xfs.img" && mkdir "$work/xfs" &&
    mount -o loop "$work/xfs.img" "$work/xfs"
echo
echo "xfs on a loop device in $(df "$work/xfs.img" | awk 'NR == 2 { print $1 }'); 1 GiB user file"
printf '%-14s %13s %13s %9s %13s\n' "case" "usrreset (s)" "limit (s)" "/limit" "baseline (s)"
sample="$work/xfs/sample"
head -c 1073741770 /dev/urandom >"$sample"
# The same file once reset, as a scheduled run meets it.
mkdir "$work/xfs/reset" && cp "$sample" "$work/xfs/reset/BRINDLEX.USR" &&
    (cd "$work/xfs/reset" && "$usrreset" >/dev/null) && mv "$work/xfs/reset/BRINDLEX.USR" "$work/xfs/already" &&
    rm -rf "$work/xfs/reset"
for spec in "first run:$sample" "already reset:$work/xfs/already"; do
    name=${spec%%:*}
    file=${spec#*:}
    : >"$work/ours" && : >"$work/limit" && : >"$work/base"
    for _ in $(seq "$runs"); do
        # A run directory on the xfs, the user file a real copy, on disk.
        rm -rf "$work/run" && mkdir "$work/xfs/run" && ln -s "$work/xfs/run" "$work/run" &&
            cp --reflink=never "$file" "$work/run/BRINDLEX.USR" && sync "$work/run/BRINDLEX.USR"
        seconds "$usrreset" >>"$work/ours"
        rm -rf "$work/xfs/run" && mkdir "$work/xfs/run" &&
            cp --reflink=never "$file" "$work/run/BRINDLEX.USR" && sync "$work/run/BRINDLEX.USR"
        seconds reflink_limit >>"$work/limit"
        if [ -n "${BASELINE:-}" ]; then
            rm -rf "$work/xfs/run" && mkdir "$work/xfs/run" &&
                cp --reflink=never "$file" "$work/run/BRINDLEX.USR" && sync "$work/run/BRINDLEX.USR"
            seconds "$BASELINE" >>"$work/base"
        fi
        rm -rf "$work/xfs/run" "$work/run"
    done
    read -r ours _ < <(summary <"$work/ours")
    read -r lim _ < <(summary <"$work/limit")
    base=-
    [ -s "$work/base" ] && read -r base _ < <(summary <"$work/base")
    printf '%-14s %13.3f %13.3f %9.2f %13s\n' "$name" "$ours" "$lim" \
        "$(awk -v a="$ours" -v b="$lim" 'BEGIN { print a / b }')" "$base"
done
