#!/bin/sh
# wine_server.sh [--as-user=NAME] start|stop
# Starts or stops one persistent Wine server for a whole test run, so that no
# test meets one shutting down, in $WINEPREFIX: as NAME when run as root
# with --as-user=NAME (in NAME's own default prefix if WINEPREFIX is not set).
set -eu
# One already running (a test run cut short) serves as well.
start='mkdir -p "$WINEPREFIX" && { wineserver -p || true; } && wine cmd /c exit'
# None left to stop (it ended by itself, or never started) is as good.
# Debian's Wine keeps the server's socket in a directory it makes under
# $TMPDIR and names in the prefix; once the server has gone, nothing needs
# it (the next start makes it again).
stop='wineserver -k || true; wineserver -w || true
    dir=$(cat "${WINEPREFIX:-$HOME/.wine}/wineserver" 2>/dev/null) || dir=
    case $dir in wine-??????) rm -rf -- "${TMPDIR:-/tmp}/$dir" ;; esac'
case $1 in
--as-user=*)
    user=${1#--as-user=}
    action=$2
    # Without root or without the user the tests themselves say why they skip.
    if [ "$(id -u)" -ne 0 ] || ! id -u "$user" >/dev/null 2>&1; then
        exit 0
    fi
    ;;
*)
    user=
    action=$1
    ;;
esac
case $action in
start) command=$start ;;
stop) command=$stop ;;
*) echo "usage: $0 [--as-user=NAME] start|stop" && exit 2 ;;
esac
export WINEDEBUG=-all
# The commands are handed over, not this script, which the user may not be
# able to reach (a clone in root's home). What Wine leaves running must not
# hold on to the output that ctest reads.
cd /
# Its words go to a file of their own, shown if it fails: a start that
# fails says why.
log=$(mktemp)
status=0
if [ -n "$user" ]; then
    chmod 666 "$log"
    runuser -u "$user" -- sh -c 'export WINEPREFIX="${2:-$HOME/.wine}"; eval "$1"' sh \
        "$command" "${WINEPREFIX:-}" </dev/null >"$log" 2>&1 || status=$?
else
    eval "$command" </dev/null >"$log" 2>&1 || status=$?
fi
if [ "$status" -ne 0 ]; then
    echo "wine_server.sh $action failed with status $status:"
    cat "$log"
fi
rm -f "$log"
exit "$status"
