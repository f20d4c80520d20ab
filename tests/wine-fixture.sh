#!/bin/sh
# The Wine side of a test run of the Windows build (the ctest fixture "wine").
#
#   wine-fixture.sh setup   WINE PREFIX DRIVE_D   prefix made if missing, D: mapped, server held open
#   wine-fixture.sh cleanup WINE PREFIX           the server and every program still in it ended
#
# WINE is the build's start of Wine (build/<preset>/wine/wine); the services started here start
# the gateway under Wine's service manager, so they must start as the tests do.
#
# A wineserver left from an earlier, interrupted run of the same build is ended first, so that
# the one held open is ours and persistent. The server and the programs that wineboot leaves
# running get none of this script's outputs: ctest reads them until the last writer is gone.
set -eu
action=$1
launcher=$2
wine() { "$launcher" "$@"; }
export WINEPREFIX=$3 WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
case $action in
    setup)
        drive_d=$4
        wineserver -k 2>/dev/null || true
        wineserver -w 2>/dev/null || true
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            wine wineboot -i </dev/null >/dev/null 2>&1 || true
            wineserver -w
        fi
        [ -f "$WINEPREFIX/system.reg" ] || { echo "no Wine prefix in $WINEPREFIX"; exit 1; }
        mkdir -p "$drive_d"
        ln -sfn "$drive_d" "$WINEPREFIX/dosdevices/d:"
        wineserver -p </dev/null >/dev/null 2>&1
        # The first program of a server starts Wine's own services; they start here, with no
        # output of a test to hold.
        wine cmd /c exit </dev/null >/dev/null 2>&1 || true
        echo "wineserver held open for $WINEPREFIX; D: is $drive_d"
        ;;
    cleanup)
        wineserver -k 2>/dev/null || true
        wineserver -w 2>/dev/null || true
        ;;
    *)
        echo "usage: $0 setup WINE PREFIX DRIVE_D | cleanup WINE PREFIX" >&2
        exit 2
        ;;
esac
