#!/usr/bin/env bash
# Branch coverage of the POSIX program by its tests (not the Windows and DOS
# programs', which run elsewhere): builds with gcov's counters, runs the
# suite and prints gcovr's figures for lines and branches, exception edges
# left out.
#
#   scripts/coverage.sh [BUILD_DIR] [-- more gcovr options, e.g. --html-details cov.html]
#
# Each run of the program keeps its counts in a directory of its own, named
# for its process: the tests run it as other users too, kill it, fill its
# disk and make its writes fail, any of which would spoil one shared
# counter file. The directories are merged at the end. The build directory
# is under /tmp by default, where those users can reach the program.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=/tmp/usrreset-coverage-$(id -u)
if [ $# -gt 0 ] && [ "$1" != -- ]; then
    build=$1
    shift
fi
[ "${1:-}" = -- ] && shift
build=$(realpath -m "$build")

cmake -S "$source_dir" -B "$build" -DBUILD_TESTING=ON -DUSRRESET_COVERAGE=ON \
    -DUSRRESET_WINDOWS=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
find "$build" -name '*.gcda' -delete
counts=$build/counts
rm -rf "$counts" && mkdir -p "$counts" && chmod 1777 "$counts"
chmod a+rx "$build"

# A run whose counter files are whole, to tell the spoilt ones by.
rm -rf "$build/reference"
GCOV_PREFIX=$build/reference GCOV_PREFIX_STRIP=0 "$build/usrreset" --help >/dev/null

# Runs whose counter files are written into by a fault the test makes say
# so on standard error, and the test fails: those are listed, not errors.
GCOV_PREFIX="$counts/%p" GCOV_PREFIX_STRIP=0 \
    ctest --test-dir "$build" -j "$(nproc)" -LE '^(windows|dos)$' >"$build/ctest.log" 2>&1 ||
    echo "coverage: $(grep -c '(Failed)' "$build/ctest.log") tests failed with counters in the program (see $build/ctest.log)"

# A run whose counter files a fault spoilt, or that was killed before it
# wrote them, has its counts left out; the others are merged in pairs, many
# at once, until one directory is left.
keep_if_whole() {
    local said
    said=$(gcov-tool merge -o "$1.w" "$reference" "$1" 2>&1 >/dev/null) && [ -z "$said" ] || rm -rf "$1"
    rm -rf "$1.w"
}
merge_pair() {
    [ -n "${2:-}" ] || return 0
    gcov-tool merge -o "$1.m" "$1" "$2" >/dev/null && rm -rf "$1" "$2" && mv "$1.m" "$1"
}
export -f keep_if_whole merge_pair
export reference=$build/reference
find "$counts" -mindepth 1 -maxdepth 1 -type d -print0 | xargs -0 -P "$(nproc)" -n 1 bash -c 'keep_if_whole "$1"' _
runs=$(find "$counts" -mindepth 1 -maxdepth 1 | wc -l)
echo "coverage: the counts of $runs runs"
if [ "$runs" -eq 0 ]; then
    echo "coverage: no run left whole counts; nothing to report"
    exit 1
fi
while [ "$(find "$counts" -mindepth 1 -maxdepth 1 | wc -l)" -gt 1 ]; do
    find "$counts" -mindepth 1 -maxdepth 1 -type d | sort | paste - - |
        xargs -P "$(nproc)" -L 1 bash -c 'merge_pair "$@"' _
done
merged=$(find "$counts" -mindepth 1 -maxdepth 1 -type d)
(cd "$merged$build" && find . -name '*.gcda' -exec cp --parents {} "$build" \;)
rm -rf "$counts" "$reference"

for metric in "" --branches; do
    gcovr --root "$source_dir" --object-directory "$build" "$build" $metric \
        --filter "$source_dir/src/" --filter "$source_dir/common/" \
        --exclude-throw-branches --exclude-unreachable-branches "$@"
done
