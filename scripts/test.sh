#!/usr/bin/env bash
# The README's test command: builds everything in build/ (or $USRRESET_BUILD)
# and runs every test, as many at once as there are processors (or
# $USRRESET_JOBS). As root on Debian it first installs with apt-get what
# the tests need, saying what, and makes the unprivileged user that the tests
# also run as; then a test that would skip for want of a tool, a user or a
# right fails instead, so that the run ends in ctest's line with none of them
# left out. As anyone else it installs nothing, runs what it can, and names
# each group it leaves out and the package or right that group needs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${USRRESET_BUILD:-build}
test_user=usrreset-test
jobs=${USRRESET_JOBS:-$(nproc)}

# Each group of tests and the Debian packages it needs. The first is the
# build itself, without which nothing runs.
groups=(
    "the build and the unit and end-to-end tests|cmake g++ make libgtest-dev libattr1-dev libxxhash-dev"
    "the fault tests (label faults) and the runs held at a call|strace"
    "the file system tests: xfs, btrfs, ext4 and FAT images, ACLs and attributes|xfsprogs btrfs-progs e2fsprogs dosfstools fusefat acl attr"
    "the Windows build and its tests under Wine (label windows)|g++-mingw-w64-x86-64 wine wine64"
    "the MS-DOS build and its tests under DOSBox (label dos)|bcc elks-libc dosbox mtools"
)

installed() {
    [ "$(dpkg-query -W -f '${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

# The packages of a group that are missing, on one line.
missing_of() {
    local package missing=()
    for package in $1; do
        installed "$package" || missing+=("$package")
    done
    echo "${missing[*]}"
}

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    missing=()
    for group in "${groups[@]}"; do
        read -r -a packages <<<"$(missing_of "${group#*|}")"
        missing+=("${packages[@]}")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "== installing what the tests need: ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
    if ! id -u "$test_user" >/dev/null 2>&1; then
        echo "== making the user $test_user, whom the tests also run as"
        useradd --create-home "$test_user"
    fi
    export USRRESET_REQUIRE_ALL=1
    skipped=()
else
    # What each group that cannot run needs, said before and after the run.
    skipped=()
    if command -v dpkg-query >/dev/null; then
        for group in "${groups[@]:1}"; do
            needs=$(missing_of "${group#*|}")
            [ -z "$needs" ] || skipped+=("${group%%|*}: apt-get install $needs")
        done
    else
        skipped+=("the groups whose tools are missing: this is no Debian system, and which are missing is not known here")
    fi
    if [ "$(id -u)" -ne 0 ]; then
        skipped+=("the tests on file system images, tmpfs mounts and other owners' files: root")
        skipped+=("the tests run again as an unprivileged user (unprivileged.*, windows_unprivileged.*): root, and the user $test_user")
    elif ! id -u "$test_user" >/dev/null 2>&1; then
        skipped+=("the tests run again as an unprivileged user (unprivileged.*, windows_unprivileged.*): the user $test_user (useradd --create-home $test_user)")
    fi
    echo "== these tests will skip, each group for want of what it names:"
    printf '   %s\n' "${skipped[@]}"
fi

echo "== building in $build"
cmake -S . -B "$build" -DBUILD_TESTING=ON
cmake --build "$build" -j "$jobs"
echo "== testing"
status=0
ctest --test-dir "$build" -j "$jobs" --output-on-failure || status=$?
# A long run's log is often kept only by its end (CI's is): each failed
# test's own output once more, from ctest's log of this run, comes last.
log=$build/Testing/Temporary/LastTest.log
if [ "$status" -ne 0 ] && [ -f "$log" ]; then
    echo "== the output of each failed test again"
    awk '/^[0-9]+\/[0-9]+ Testing: / { block = ""; failed = 0 }
        { block = block $0 "\n" }
        /^Test Failed\./ { failed = 1 }
        / time elapsed: / { if (failed) printf "%s\n", block; block = ""; failed = 0 }' "$log"
fi
if [ ${#skipped[@]} -gt 0 ]; then
    echo "== skipped, each group for want of what it names:"
    printf '   %s\n' "${skipped[@]}"
fi
exit "$status"
