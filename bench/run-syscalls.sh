#!/usr/bin/env bash
# System calls per frame of the gateway and both reference servers, counted with perf and strace:
#
#   bench/run-syscalls.sh [--count N] [--build-dir DIR] [--no-build] [--gateway PATH]
#
# On loopback, in a temporary folder, one client after another: N frames a case (default 2000,
# after 200 untraced warm-up connections) against
#   - the bare reference server (accept, read, reply, close): log-ons,
#   - the journaling reference server (the same, and both journal lines, open-write-close each),
#   - the gateway at ERRLEVEL 1 and at ERRLEVEL 1000 (SRVTOUT 1, the 40 listed terminals
#     127.0.0.10-49): log-ons from those 40 addresses; log-ons from 51 addresses 127.0.0.10-60
#     (a full registry: the 11 more register in the warm-up), whose trace entries the log's
#     repeat filter cannot collapse; and bookings with answer (type 0x81) through bookingsim,
#     which answers at once.
# Each case is counted twice while N connections run: with perf's counters of the system-call
# trace points, which do not slow the server, for the calls per frame; and with strace, which
# slows it (so that the next connection is always waiting at its accept, and the booking
# program's answer has always arrived) but tells which calls fall on the terminal's socket after
# the reply (the connection's end: drain, shutdown, close) and which on the booking program's.
# An idle accept time-out that falls into a run shows as a small fraction. --gateway PATH counts
# that varnek binary instead of the build's.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

COUNT=2000
BUILD_DIR=build/default
BUILD=1
GATEWAY=""
while [ $# -gt 0 ]; do
    case $1 in
        --count) COUNT=$2; shift 2 ;;
        --build-dir) BUILD_DIR=$2; shift 2 ;;
        --no-build) BUILD=0; shift ;;
        --gateway) GATEWAY=$2; shift 2 ;;
        -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "run-syscalls: unknown argument $1" >&2; exit 2 ;;
    esac
done
command -v strace >/dev/null || { echo "run-syscalls: strace is not installed" >&2; exit 2; }
if [ $BUILD -eq 1 ]; then
    [ "$BUILD_DIR" = build/default ] && cmake --preset default >/dev/null
    cmake --build "$BUILD_DIR" -j "${JOBS:-2}" --target varnek bookingsim varnek-load \
        varnek-refserver >/dev/null
fi
case $BUILD_DIR in
    /*) BIN=$BUILD_DIR/bin ;;
    *) BIN=$ROOT/$BUILD_DIR/bin ;;
esac
VARNEK=${GATEWAY:-$BIN/varnek}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/varnek-syscalls-XXXXXX")
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
    local p
    for _ in $(seq 200); do
        p=$((20000 + RANDOM % 10000))
        ss -Htln "sport = :$p" | grep -q . || { echo "$p"; return; }
    done
    echo "run-syscalls: no free port" >&2
    exit 1
}
wait_listen() {  # port, pid
    for _ in $(seq 100); do
        ss -Htln "sport = :$1" | grep -q . && return 0
        kill -0 "$2" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

SRC=127.0.0.10-49
SRC51=127.0.0.10-60
BOOKING_DATA="BK0000001-4711-PART-0815-QTY-12"
EVENTS=raw_syscalls:sys_enter
for c in accept4 accept poll ppoll recvfrom sendto openat write close shutdown setsockopt statfs \
    newfstat newfstatat fcntl pread64 futex socket connect getsockopt; do
    EVENTS=$EVENTS,syscalls:sys_enter_$c
done
# N frames of a case against `port`: the case is logon (40 addresses), logon51 or booking.
run_load() {  # port, count, case
    local args
    case $3 in
        logon) args=(--src $SRC --type 0x80 --data AB --expect 0x85) ;;
        logon51) args=(--src $SRC51 --type 0x80 --data AB --expect 0x85) ;;
        booking) args=(--src $SRC --type 0x81 --data "$BOOKING_DATA" --expect 0x86) ;;
    esac
    "$BIN/varnek-load" --quiet --port "$1" --count "$2" "${args[@]}" >/dev/null ||
        echo "run-syscalls: some frames of $3 failed" >&2
}
# Counts `pid`'s system calls while N frames of `case` run against `port`, twice: with perf's
# counters (which do not slow the server, so that its waits are what they are without a tracer)
# into `out`.perf, and with strace into `out`.strace, which tells the calls on the terminal's
# and the booking program's sockets apart (strace slows the server, so the next connection is
# always there at its accept: its record is used for the sockets' calls).
trace() {  # pid, port, out, case
    run_load "$2" 200 "$4"
    perf stat -x, -e "$EVENTS" -o "$3.perf" -p "$1" &
    local spid=$!
    sleep 0.5
    run_load "$2" "$COUNT" "$4"
    kill -INT "$spid" 2>/dev/null || true
    wait "$spid" 2>/dev/null || true
    strace -f -qq -o "$3.strace" -p "$1" &
    spid=$!
    for _ in $(seq 50); do [ -s "$3.strace" ] && break; sleep 0.1; done  # attached: a time-out shows
    run_load "$2" "$COUNT" "$4"
    kill -INT "$spid" 2>/dev/null || true
    wait "$spid" 2>/dev/null || true
}

# perf's counts per frame: the total and every counted call that occurs.
perf_per_logon() {  # record, title
    awk -F, -v n="$COUNT" -v title="$2" '
        $3 ~ /sys_enter/ && $1 ~ /^[0-9]+$/ {
            name = $3; sub(/.*sys_enter_?/, "", name)
            if (name == "") total = $1 / n; else if ($1 > 0) per[name] = $1 / n
        }
        END {
            printf "%s: %.2f calls per frame (perf)\n", title, total
            for (k in per) printf "    %-14s %5.2f\n", k, per[k]
        }' "$1"
}

# Calls per frame from strace's record: every call from the first accept that returned a
# connection to the end of the last connection; apart, the connection's end (the calls on the
# terminal's socket after the reply was sent: shutdown, reads, polls, close) and the booking
# exchange (the calls on the booking program's socket, from its socket() to its close).
per_logon() {  # record, title
    awk -v title="$2" '
        { sub(/^[0-9]+ +/, "") }
        !match($0, /^[a-z_0-9]+\(/) { next }
        {
            name = substr($0, 1, RLENGTH - 1)
            fd = $0; sub(/^[a-z_0-9]+\(\[?\{?(fd=)?/, "", fd); sub(/[^0-9].*/, "", fd)
            ret = $0; sub(/.*\) += /, "", ret); sub(/ .*/, "", ret)
        }
        name ~ /^accept4?$/ && ret ~ /^[0-9]+$/ { sock = ret; replied = 0; n++; started = 1 }
        !started { next }
        {
            total++
            if (name == "socket" && ret ~ /^[0-9]+$/) { bsock = ret; bookcalls[name]++; books++ }
            else if (bsock != "" && fd == bsock) { bookcalls[name]++; books++; if (name == "close") bsock = "" }
            else if (replied && fd == sock) { endcalls[name]++; ends++ }
            else calls[name]++
        }
        fd == sock && name ~ /^(sendto|send|write|sendmsg)$/ { replied = 1 }
        name == "close" && fd == sock { sock = -1 }
        END {
            if (!n) { printf "%s: no connection traced\n", title; exit }
            printf "%s: %.2f calls per frame over %d connections; the end of the connection %.2f of them, the booking exchange %.2f\n", title, total / n, n, ends / n, books / n
            for (k in calls) if (calls[k] / n >= 0.005) printf "    %-14s %5.2f\n", k, calls[k] / n
            for (k in bookcalls) printf "    booking: %-9s %5.2f\n", k, bookcalls[k] / n
            for (k in endcalls) printf "    end: %-9s %5.2f\n", k, endcalls[k] / n
        }' "$1"
}

# --- the reference servers -----------------------------------------------------------------
mkdir -p "$WORK/journal"
for kind in bare journal; do
    port=$(free_port)
    args=(--port "$port" --duration 600)
    [ $kind = journal ] && args+=(--journal "$WORK/journal")
    "$BIN/varnek-refserver" "${args[@]}" >"$WORK/ref-$kind.out" 2>&1 &
    pid=$!
    PIDS+=($pid)
    wait_listen "$port" $pid || { echo "run-syscalls: the reference server did not start" >&2; exit 1; }
    trace $pid "$port" "$WORK/ref-$kind" logon
    kill -TERM $pid 2>/dev/null || true
done

# --- the booking program ------------------------------------------------------------------
BOOK_PORT=$(free_port)
"$BIN/bookingsim" --port "$BOOK_PORT" --answer-data "ANSWER-OK" >/dev/null 2>&1 &
pid=$!
disown $pid
PIDS+=($pid)
wait_listen "$BOOK_PORT" $pid || { echo "run-syscalls: bookingsim did not start" >&2; exit 1; }

# --- the gateway ---------------------------------------------------------------------------
CASES="ref-bare:reference_server ref-journal:reference_server_--journal"
for level in 1 1000; do
    dir=$WORK/gw-$level
    port=$(free_port)
    mkdir -p "$dir/run" "$dir/drives" "$dir/download"
    printf 'KEYINI\r\n[VARNEK]\r\nSRVPORT    = %s\r\nLOGDATEI   = VARNEK.LOG\r\nMSGINDAT   = MSGIN.LOG\r\nMSGOUTDAT  = MSGOUT.LOG\r\nTERMDAT    = TERM.DAT\r\nMAXLOGSIZE = 10000\r\nERRLEVEL   = %s\r\nSRVTOUT    = 1\r\nBDETOUT    = 3\r\nBCHGIP     = 127.0.0.1\r\nBCHGPORT   = %s\r\nBCHGTOUT   = 5\r\nTERMCHECK  = FALSE\r\n' \
        "$port" "$level" "$BOOK_PORT" >"$dir/varnek.ini"
    : >"$dir/TERM.DAT"
    for t in $(seq 10 49); do
        printf '127.000.000.%03dBDE-Terminal   2612121200000000x80002A0\n' "$t" >>"$dir/TERM.DAT"
    done
    (cd "$dir" && VARNEK_RUNTIME_DIR=$dir/run VARNEK_DRIVES=$dir/drives \
        VARNEK_DOWNLOAD_DIR=$dir/download exec "$VARNEK" "$dir/varnek.ini" \
        >"$dir/stdout" 2>"$dir/stderr") &
    pid=$!
    disown $pid
    PIDS+=($pid)
    wait_listen "$port" $pid || { echo "run-syscalls: the gateway did not start" >&2; exit 1; }
    for c in logon logon51 booking; do
        trace $pid "$port" "$WORK/gw-$level-$c" $c
    done
    kill -KILL $pid 2>/dev/null || true
    CASES="$CASES gw-$level-logon:gateway,_ERRLEVEL_$level,_log-on"
    CASES="$CASES gw-$level-logon51:gateway,_ERRLEVEL_$level,_log-on_from_51_addresses"
    CASES="$CASES gw-$level-booking:gateway,_ERRLEVEL_$level,_booking_with_answer"
done

echo "System calls per frame, $COUNT frames one after another, $(date -u '+%Y-%m-%d %H:%M UTC'),"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
for c in $CASES; do
    title=${c#*:}
    title=${title//_/ }
    perf_per_logon "$WORK/${c%%:*}.perf" "$title"
    per_logon "$WORK/${c%%:*}.strace" "    strace"
done
