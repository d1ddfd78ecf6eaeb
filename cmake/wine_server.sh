#!/bin/sh
# wine_server.sh [--as-user=NAME] start|stop
# Starts or stops one persistent Wine server for a whole test run, so that no
# test meets one shutting down: in $WINEPREFIX, or as NAME in NAME's own
# prefix when run as root.
set -eu
case $1 in
--as-user=*)
    user=${1#--as-user=}
    # Without root or without the user the tests themselves say why they skip.
    if [ "$(id -u)" -ne 0 ] || ! id -u "$user" >/dev/null 2>&1; then
        exit 0
    fi
    # A build under a directory that only its owner may search (a clone in
    # root's home or in mktemp -d) is out of the user's reach: the tests
    # then skip, each saying why.
    if ! runuser -u "$user" -- test -x "$0"; then
        echo "[  SKIPPED ] $user cannot reach $0"
        exit 0
    fi
    exec runuser -u "$user" -- sh -c 'export WINEPREFIX="$HOME/.wine"; exec "$0" "$1"' "$0" "$2"
    ;;
esac
export WINEDEBUG=-all
# What Wine leaves running must not hold on to the output that ctest reads.
case $1 in
# One already running (a test run cut short) serves as well.
start) mkdir -p "$WINEPREFIX" && { wineserver -p || true; } && wine cmd /c exit ;;
stop) wineserver -k ;;
esac </dev/null >/dev/null 2>&1
