#!/usr/bin/env bash
# The README's test command: builds everything in build/ (or $USRRESET_BUILD)
# and runs every test, as many at once as there are processors (or
# $USRRESET_JOBS). As root on Debian it first installs with apt-get what
# the tests need, saying what, and makes the unprivileged user that the tests
# also run as; then a test that would skip for want of a tool, a user or a
# right fails instead, so that the run ends in ctest's line with none of them
# left out. As anyone else it installs nothing, runs what it can, and names
# each group it leaves out and the package or right that group needs.
# Before building it also asks the machine for what installing cannot give
# (mounting loop devices, running a command as the test user, Wine and
# DOSBox starting) and names each group it cannot run and why: as root
# those groups then skip too, unless USRRESET_REQUIRE_ALL=1 was given, with
# which they fail.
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

# What installing cannot give, each asked of the machine itself: true if
# it gives it. Mounting a file system image on a loop device (a container
# gives it only when run privileged):
can_mount_images() {
    local at status
    at=$(mktemp -d) || return 1
    truncate -s 4M "$at.img" && mkfs.ext4 -q -F "$at.img" >/dev/null 2>&1 &&
        mount -o loop "$at.img" "$at" >/dev/null 2>&1 && umount "$at"
    status=$?
    rm -f "$at.img"
    rmdir "$at"
    return "$status"
}

# Starting Wine, in a prefix of its own, removed after with its server's
# directory (see cmake/wine_server.sh).
wine_starts() {
    local prefix status
    prefix=$(mktemp -d) || return 1
    WINEPREFIX=$prefix/wine WINEDEBUG=-all timeout -k 5 300 wine cmd /c exit </dev/null >/dev/null 2>&1
    status=$?
    WINEPREFIX=$prefix/wine sh cmake/wine_server.sh stop >/dev/null 2>&1 || true
    rm -rf "$prefix"
    return "$status"
}

dosbox_starts() {
    SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout -k 5 60 dosbox -c exit </dev/null >/dev/null 2>&1
}

# The groups this machine cannot run for want of what installing cannot
# give, each with why, added to the array named by $1.
machine_lacks() {
    local -n lacks=$1
    if [ "$(id -u)" -eq 0 ]; then
        can_mount_images ||
            lacks+=("the file system tests (images, tmpfs mounts): this machine cannot mount a loop device (in a container: run it privileged)")
        ! id -u "$test_user" >/dev/null 2>&1 || runuser -u "$test_user" -- true 2>/dev/null ||
            lacks+=("the tests run again as an unprivileged user: root cannot run a command as $test_user here (runuser -u $test_user -- true fails)")
    fi
    ! command -v wine >/dev/null || wine_starts ||
        lacks+=("the Windows tests under Wine (label windows): Wine does not start here (wine cmd /c exit fails)")
    ! command -v dosbox >/dev/null || dosbox_starts ||
        lacks+=("the MS-DOS tests under DOSBox (label dos): DOSBox does not start here (dosbox -c exit fails)")
}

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
    skipped=()
    machine_lacks skipped
    if [ ${#skipped[@]} -eq 0 ]; then
        export USRRESET_REQUIRE_ALL=1
    elif [ "${USRRESET_REQUIRE_ALL:-}" = 1 ]; then
        # Asked for every test (CI): those groups fail, and this is why.
        echo "== this machine cannot give what these tests need, and they will fail:"
        printf '   %s\n' "${skipped[@]}"
        skipped=()
    else
        echo "== these tests will skip, each group for want of what it names:"
        printf '   %s\n' "${skipped[@]}"
    fi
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
    machine_lacks skipped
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
