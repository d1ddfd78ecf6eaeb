#!/usr/bin/env bash
# Times usrreset against the least a sound run must do on the same file, and
# against standard tools doing the same job with the same durability, and
# reports its peak memory: on the file system of the work directory, and as
# root on loop-mounted xfs and btrfs images, where blocks are shared, for a
# first run (every record changing, and records mixed) and for a run on a
# file already reset.
# Usage: bench/run.sh [runs-per-row]   (needs cmake, g++, perl, GNU time)
# SIZE_MIB=n sets the large user file (1024 unless set); CLONE_ONLY=1 leaves
# out the rows on the work directory's file system. The write latency rows:
# LATENCY_SIZES (MiB, "64" unless set), LATENCY_SECONDS (20), LATENCY_ONLY=1
# for those rows alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
size_mib=${SIZE_MIB:-1024}
build="$root/build-bench"
work=$(mktemp -d "${TMPDIR:-/tmp}/usrreset-bench-XXXXXX")
cleanup() {
    umount "$work/mnt" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

[ -x /usr/bin/time ] || { echo "needs GNU time (apt-get install time)"; exit 1; }
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DUSRRESET_WINDOWS=OFF >/dev/null
cmake --build "$build" --target usrreset >/dev/null
usrreset="$build/usrreset"

# Whole records of random bytes: every record changes.
random_records() { # bytes
    head -c "$1" /dev/urandom
}

# Whole records of random bytes, the keep mark two blanks in one record in
# three and in every eighth run of 80: most blocks of 4096 bytes hold a
# change beside records that keep theirs, and about one in nine none.
mixed_records() { # bytes
    perl -e 'my ($left) = @ARGV; open(my $in, "<:raw", "/dev/urandom") or die; binmode STDOUT;
        my $n = 0;
        while ($left > 0) {
            my $want = $left < 110 * 9600 ? $left : 110 * 9600;
            read($in, my $buf, $want) == $want or die;
            for (my $at = 0; $at + 110 <= $want; $at += 110, $n++) {
                substr($buf, $at + 33, 2) = "  " if $n % 3 == 0 || int($n / 80) % 8 == 0;
            }
            print $buf;
            $left -= $want;
        }' "$1"
}

# What usrreset does, by standard tools: a synced backup copy, then a new file
# written from it, synced, renamed over the user file, and the directory synced.
reference() {
    cp --reflink=never BRINDLEX.USR BRINDLEX.OLD && sync BRINDLEX.OLD &&
        cp --reflink=never BRINDLEX.OLD BRINDLEX.NEW && sync BRINDLEX.NEW &&
        mv -f BRINDLEX.NEW BRINDLEX.USR && sync .
}

# The least a sound run must do where blocks are not shared: the original
# kept by a link, the new file written once and made durable.
linked_limit() {
    ln -f BRINDLEX.USR BRINDLEX.OLD && sync . &&
        cp BRINDLEX.USR BRINDLEX.NEW && sync BRINDLEX.NEW &&
        mv -f BRINDLEX.NEW BRINDLEX.USR && sync .
}

# Where blocks are shared, a first run: a cloned backup, then the new file
# written in full (the user file as reset, copied from the side) with the
# same syncs and renames.
clone_limit_first() {
    cp --reflink=always BRINDLEX.USR BRINDLEX.TMP && sync BRINDLEX.TMP &&
        mv -f BRINDLEX.TMP BRINDLEX.OLD && sync . &&
        cp --reflink=never ../reset BRINDLEX.NEW && sync BRINDLEX.NEW &&
        mv -f BRINDLEX.NEW BRINDLEX.USR && sync .
}

# Where blocks are shared, a file already reset: a cloned backup, one read
# of the user file (without which no run can know that nothing changes), a
# cloned new file, and the same syncs and renames.
clone_limit_reset() {
    cat BRINDLEX.USR >/dev/null && cp --reflink=always BRINDLEX.USR BRINDLEX.TMP && sync BRINDLEX.TMP &&
        mv -f BRINDLEX.TMP BRINDLEX.OLD && sync . &&
        cp --reflink=always BRINDLEX.USR BRINDLEX.NEW && sync BRINDLEX.NEW &&
        mv -f BRINDLEX.NEW BRINDLEX.USR && sync .
}

# A run directory in $1 holding just the user file, a real copy of $2, on
# disk; ../reset beside it is the same file once reset, for the limit.
# Nothing else of the file system is left to write back during the run.
fresh() { # directory sample
    rm -rf "$1/run" && mkdir "$1/run" && cp --reflink=never "$2" "$1/run/BRINDLEX.USR" &&
        sync "$1/run/BRINDLEX.USR" && sync -f "$1/run"
}

seconds() { # directory command...: runs it in directory/run, prints its wall time
    local dir=$1 start end
    shift
    start=$(date +%s.%N)
    (cd "$dir/run" && "$@") >/dev/null || { echo "failed in $dir: $*" >&2; exit 1; }
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

# The median, then lowest-highest, of the numbers on standard input.
summary() {
    sort -g | awk '{ v[NR] = $1 }
        END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
              printf "%.3f %.3f-%.3f\n", m, v[1], v[NR] }'
}

peak_kib() { # directory sample
    fresh "$1" "$2"
    (cd "$1/run" && /usr/bin/time -v "$usrreset" 2>&1 >/dev/null) |
        awk -F': ' '/Maximum resident set size/ { print $2 }'
}

# Runs a command on a user file changed just now, as a run scheduled right
# after an application's save finds it: within the run's 20 ms of doubt.
recent() {
    touch -c BRINDLEX.USR && "$@"
}
before= # what a row runs each command through: nothing, or recent

# One row: usrreset and the limit (and the reference, if named) in turn on
# fresh copies of the sample, then the medians and spreads, and the ratio
# run by run.
row() { # label directory sample limit [reference]
    local label=$1 dir=$2 sample=$3 limit=$4 ref=${5:-} i
    : >"$work/ours" && : >"$work/limit" && : >"$work/ref" && : >"$work/ratio"
    for i in $(seq "$runs"); do
        fresh "$dir" "$sample" && seconds "$dir" $before "$usrreset" >>"$work/ours"
        fresh "$dir" "$sample" && seconds "$dir" $before "$limit" >>"$work/limit"
        if [ -n "$ref" ]; then
            fresh "$dir" "$sample" && seconds "$dir" "$ref" >>"$work/ref"
        fi
        paste "$work/ours" "$work/limit" | awk -v i="$i" 'NR == i { print $1 / $2 }' >>"$work/ratio"
    done
    rm -rf "$dir/run"
    local ours lim ratio refs=-
    ours=$(summary <"$work/ours")
    lim=$(summary <"$work/limit")
    ratio=$(summary <"$work/ratio" | awk '{ printf "%.2f %.2f-%.2f", $1, 0 + $2, 0 + substr($2, index($2, "-") + 1) }')
    [ -s "$work/ref" ] && refs=$(summary <"$work/ref")
    printf '%-40s %-19s %-19s %-15s %-19s %9s\n' "$label" "$ours" "$lim" "$ratio" "$refs" \
        "$(peak_kib "$dir" "$sample")"
}

records_of() { # MiB: the bytes of as many whole records as fit
    echo $(($1 * 1048576 / 110 * 110))
}
large=$(records_of "$size_mib")
large_name="$size_mib MiB"
[ "$size_mib" -ge 1024 ] && [ $((size_mib % 1024)) -eq 0 ] && large_name="$((size_mib / 1024)) GiB"

echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)," \
    "work directory on $(df -T "$work" | awk 'NR == 2 { print $2 }') ($(df "$work" | awk 'NR == 2 { print $1 }'))," \
    "kernel $(uname -r); $runs runs of each, in turn"
if [ -z "${LATENCY_ONLY:-}" ]; then
    echo "each time: median lowest-highest; /limit run by run; RSS of usrreset"
    printf '%-40s %-19s %-19s %-15s %-19s %9s\n' "file system, case, user file" "usrreset (s)" \
        "limit (s)" "/limit" "reference (s)" "RSS (KiB)"
fi

fs=$(df -T "$work" | awk 'NR == 2 { print $2 }')
if [ -z "${CLONE_ONLY:-}" ] && [ -z "${LATENCY_ONLY:-}" ]; then
    mkdir "$work/plain"
    for spec in "1000 records:110000" "64 MiB:$(records_of 64)" "$large_name:$large"; do
        random_records "${spec##*:}" >"$work/plain/sample"
        row "$fs, every record, ${spec%%:*}" "$work/plain" "$work/plain/sample" linked_limit reference
    done
    before=recent
    row "$fs, every record, $large_name, written just now" "$work/plain" "$work/plain/sample" \
        linked_limit
    before=
    rm -rf "$work/plain"
fi

# How long an application's open for writing and write of the user file
# take, with runs going on one after another in its directory and without:
# a write made while a run holds the file waits for the run to let it go.
# Prints the median, p99 and most in milliseconds, and the writes made.
write_latency() { # directory seconds with-runs
    local dir=$1 seconds=$2 with=$3 runner=
    if [ "$with" = yes ]; then
        (cd "$dir" && while [ ! -e stop ]; do "$usrreset" -q >/dev/null || true; done) &
        runner=$!
    fi
    perl -MTime::HiRes=time,usleep -MFcntl -e '
        my ($file, $seconds) = @ARGV; my @took; my $end = time + $seconds;
        while (time < $end) {
            my $t = time;
            sysopen(my $fh, $file, O_WRONLY) or die "open: $!";
            defined(syswrite($fh, "late")) or die "write: $!";
            close($fh) or die "close: $!";
            push @took, (time - $t) * 1000;
            # At random moments, so that runs get on to each of their steps.
            usleep(1000 + int(rand(100000)));
        }
        @took = sort { $a <=> $b } @took;
        printf "%.2f %.2f %.2f %d\n", $took[$#took / 2], $took[int($#took * 0.99)], $took[-1],
            scalar @took;' "$dir/BRINDLEX.USR" "$seconds"
    if [ -n "$runner" ]; then
        touch "$dir/stop"
        wait "$runner"
        rm -f "$dir/stop"
    fi
}

latency_rows() { # label directory
    local spec
    for spec in ${LATENCY_SIZES:-64}; do
        rm -rf "$2/lat" && mkdir "$2/lat" && random_records "$(records_of "$spec")" >"$2/lat/BRINDLEX.USR"
        printf '%-40s %-28s %-28s\n' "$1, $spec MiB" "$(write_latency "$2/lat" "${LATENCY_SECONDS:-20}" no)" \
            "$(write_latency "$2/lat" "${LATENCY_SECONDS:-20}" yes)"
        rm -rf "$2/lat"
    done
}

echo "an application's open, write and close of the user file at random moments (ms):"
echo "median p99 most, writes made"
printf '%-40s %-28s %-28s\n' "file system, user file" "no run" "runs one after another"
mkdir "$work/latency"
latency_rows "$(df -T "$work" | awk 'NR == 2 { print $2 }')" "$work/latency"
if [ "$(id -u)" -eq 0 ]; then
    mkdir -p "$work/tmpfs" && mount -t tmpfs -o size=2g tmpfs "$work/tmpfs" &&
        latency_rows tmpfs "$work/tmpfs" && umount "$work/tmpfs"
    for fs in xfs btrfs; do
        command -v "mkfs.$fs" >/dev/null || continue
        mkdir -p "$work/mnt" && rm -f "$work/image" && truncate -s 4G "$work/image" &&
            "mkfs.$fs" -q -f "$work/image" >/dev/null && mount -o loop "$work/image" "$work/mnt" &&
            latency_rows "$fs" "$work/mnt" && umount "$work/mnt"
    done
fi
rm -rf "$work/latency"
[ -n "${LATENCY_ONLY:-}" ] && exit 0
echo

if [ "$(id -u)" -ne 0 ]; then
    echo "xfs, btrfs: skipped (needs root to mount)"
    exit 0
fi
random_records "$large" >"$work/random"
mixed_records "$large" >"$work/mixed"
mkdir "$work/mnt"
for fs in xfs btrfs; do
    if ! command -v "mkfs.$fs" >/dev/null; then
        echo "$fs: skipped (no mkfs.$fs)"
        continue
    fi
    # Room for two samples, their reset copies and a run's files, with
    # space to spare for what the last run freed but a copy-on-write file
    # system has not yet taken back.
    rm -f "$work/image" && truncate -s $((16 * size_mib + 1024))M "$work/image" &&
        "mkfs.$fs" -q -f "$work/image" >/dev/null && mount -o loop "$work/image" "$work/mnt"
    for kind in random mixed; do
        mkdir "$work/mnt/$kind" && cp "$work/$kind" "$work/mnt/$kind/sample" &&
            # The sample once reset: the first run's limit writes it, and a
            # scheduled run meets it.
            fresh "$work/mnt/$kind" "$work/mnt/$kind/sample" &&
            (cd "$work/mnt/$kind/run" && "$usrreset" >/dev/null) &&
            mv "$work/mnt/$kind/run/BRINDLEX.USR" "$work/mnt/$kind/reset" && rm -rf "$work/mnt/$kind/run"
    done
    sync -f "$work/mnt"
    row "$fs, first run, every record, $large_name" "$work/mnt/random" "$work/mnt/random/sample" \
        clone_limit_first
    row "$fs, first run, mixed, $large_name" "$work/mnt/mixed" "$work/mnt/mixed/sample" clone_limit_first
    row "$fs, already reset, $large_name" "$work/mnt/random" "$work/mnt/random/reset" clone_limit_reset
    before=recent
    row "$fs, already reset, written just now" "$work/mnt/random" "$work/mnt/random/reset" \
        clone_limit_reset
    before=
    umount "$work/mnt"
done
