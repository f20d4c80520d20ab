#!/usr/bin/env bash
# The long soak: the soak test of the suite with 100,000 connections (or N).
#
#   bench/run-soak.sh [N] [--clients K] [--build-dir DIR] [--no-build]
#
# Mixed frames from 50 terminals on loopback, bookings through bookingsim, against the real
# gateway; afterwards every frame and reply stands exactly once in the journals, every booking
# once at the booking program, no line is torn, and the gateway holds the same descriptors and
# about the same memory as before. Prints the test's summary line with the figures.
set -euo pipefail
cd "$(dirname "$0")/.."

COUNT=100000
CLIENTS=4
BUILD_DIR=build/default
BUILD=1
while [ $# -gt 0 ]; do
    case $1 in
        --clients) CLIENTS=$2; shift 2 ;;
        --build-dir) BUILD_DIR=$2; shift 2 ;;
        --no-build) BUILD=0; shift ;;
        -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        [0-9]*) COUNT=$1; shift ;;
        *) echo "run-soak: unknown argument $1" >&2; exit 2 ;;
    esac
done

if [ $BUILD -eq 1 ]; then
    [ "$BUILD_DIR" = build/default ] && cmake --preset default >/dev/null
    cmake --build "$BUILD_DIR" -j "${JOBS:-2}" --target soak_test varnek bookingsim >/dev/null
fi
start=$(date +%s)
VARNEK_SOAK_CONNECTIONS=$COUNT VARNEK_SOAK_CLIENTS=$CLIENTS \
    timeout 3600 "$BUILD_DIR/bin/soak_test" --gtest_brief=0
echo "run-soak: $COUNT connections from $CLIENTS clients, $(( $(date +%s) - start )) s in all"
