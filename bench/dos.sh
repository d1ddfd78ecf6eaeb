#!/bin/sh
# Times USRRESET.COM under DOSBox on a FAT16 hard disk image against two
# COPYs of the same user file by DOSBox's own COMMAND.COM, each run on a fresh
# copy of the image, alternating. DOSBox's own start and stop, timed alone,
# is taken off each. Usage: bench/dos.sh [runs] [MiB] [USRRESET.COM]
# (defaults 3, 10, build/dos/USRRESET.COM). Needs dosbox, mtools, dosfstools.
# It prints the ratio of the two; the goal is 1.5 or less.
set -eu
runs=${1:-3}
mib=${2:-10}
program=$(realpath "${3:-build/dos/USRRESET.COM}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# 128 MiB: 260 cylinders of 16 heads and 63 sectors, one partition from
# sector 63, FAT16 with 2 KiB clusters.
cylinders=260
sectors=$((cylinders * 16 * 63))
partition=$((sectors - 63))
image=$work/template.img
truncate -s $((sectors * 512)) "$image"
le32() { printf "\\$(printf %03o $(($1 & 255)))\\$(printf %03o $(($1 >> 8 & 255)))\\$(printf %03o $(($1 >> 16 & 255)))\\$(printf %03o $(($1 >> 24 & 255)))"; }
{ printf '\200\001\001\000\006\376\377\377'; le32 63; le32 $partition; } |
    dd of="$image" bs=1 seek=446 conv=notrunc status=none
printf '\125\252' | dd of="$image" bs=1 seek=510 conv=notrunc status=none
mkfs.fat -F 16 -s 4 -h 63 --offset=63 "$image" >/dev/null
head -c $((mib * 1048576)) /dev/urandom >"$work/BRINDLEX.USR"
MTOOLS_SKIP_CHECK=1 mcopy -i "$image@@32256" "$work/BRINDLEX.USR" ::

mkdir "$work/d"
cp "$program" "$work/d/USRRESET.COM"
printf '[cpu]\ncycles=max\n[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n' >"$work/d/dosbox.conf"
printf 'E:\r\n' >"$work/d/NONE.BAT"
printf 'E:\r\nD:\\USRRESET.COM > D:\\OUT.TXT\r\n' >"$work/d/RUN.BAT"
printf 'E:\r\nCOPY BRINDLEX.USR ONE.TMP > NUL\r\nCOPY BRINDLEX.USR TWO.TMP > NUL\r\n' >"$work/d/COPY.BAT"

# Seconds that one DOSBox session with the batch file takes.
session() {
    cp "$image" "$work/run.img"
    start=$(date +%s.%N)
    SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy dosbox -conf "$work/d/dosbox.conf" \
        -c "mount d $work/d" -c "imgmount e $work/run.img -t hdd -fs fat -size 512,63,16,$cylinders" \
        -c "CALL D:\\$1" -c exit >/dev/null 2>&1
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

for i in $(seq "$runs"); do
    session NONE.BAT >>"$work/none"
    session RUN.BAT >>"$work/run"
    grep -q 'Done' "$work/d/OUT.TXT" || { echo "the run failed: $(cat "$work/d/OUT.TXT")"; exit 1; }
    session COPY.BAT >>"$work/copy"
done
none=$(median <"$work/none")
run=$(echo "$(median <"$work/run") - $none" | bc)
copy=$(echo "$(median <"$work/copy") - $none" | bc)
printf '%s MiB, %s runs: USRRESET %.2f s, two COPYs %.2f s, ratio %.2f (DOSBox alone %.2f s)\n' \
    "$mib" "$runs" "$run" "$copy" "$(echo "$run / $copy" | bc -l)" "$none"
