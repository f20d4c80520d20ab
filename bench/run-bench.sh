#!/usr/bin/env bash
# The gateway against the physical limit of this machine, in one command:
#
#   bench/run-bench.sh [--count N] [--clients K] [--rounds R] [--idle S] [--build-dir DIR]
#                      [--no-build] [--keep] [--perf DIR] [--gateway PATH] [--windows]
#
# It builds the default preset's gateway, tools and load programs, then, on loopback, in a
# temporary folder:
#   1. the references: the reference server bare (the least a server of the protocol must do),
#      the reference server journaling (the same, and both journal lines with an open and a
#      close each, the least a journaling server must do), and bookingsim answering bookings
#      directly;
#   2. the gateway with ERRLEVEL 1000 and with ERRLEVEL 1: a log-on of a listed terminal, a
#      frame of a type it does not act on, and a booking with answer through bookingsim, each
#      one connection after another and from K concurrent clients;
#   3. its resident memory (and of it the private and the proportional part) idle and after the
#      runs, and its CPU time while idle for S seconds with SRVTOUT 0, 1 and 60 (three gateways
#      side by side).
# and prints the table with the ratios to the references. Nothing is asserted: the figures
# depend on the machine and on what else runs on it. Everything stops by itself.
# --perf DIR records the gateway with perf during an extra one-client log-on run at each log
# level (DIR/logon-e1000.data, DIR/logon-e1.data) and prints where its time goes.
# --gateway PATH measures that varnek binary instead of the build's (an older build, say).
# --windows: the same table for varnek.exe of the windows preset under Wine; the references,
# the booking program and the load stay the Linux programs of the default preset. Each gateway
# gets a Wine prefix (and so a wineserver and named objects) of its own below
# build/windows/wine/bench-*, made on first use; memory and CPU are those of the gateway's Wine
# process, without its wineserver's.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

COUNT=10000
CLIENTS=4
ROUNDS=3
IDLE=60
BUILD_DIR=build/default
BUILD=1
GATEWAY=""
KEEP=0
PERF_DIR=""
WINDOWS=0
while [ $# -gt 0 ]; do
    case $1 in
        --count) COUNT=$2; shift 2 ;;
        --clients) CLIENTS=$2; shift 2 ;;
        --rounds) ROUNDS=$2; shift 2 ;;
        --idle) IDLE=$2; shift 2 ;;
        --build-dir) BUILD_DIR=$2; shift 2 ;;
        --no-build) BUILD=0; shift ;;
        --gateway) GATEWAY=$2; shift 2 ;;
        --keep) KEEP=1; shift ;;
        --perf) PERF_DIR=$2; shift 2 ;;
        --windows) WINDOWS=1; shift ;;
        -h|--help) sed -n '2,28p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "run-bench: unknown argument $1" >&2; exit 2 ;;
    esac
done

if [ $BUILD -eq 1 ]; then
    if [ "$BUILD_DIR" = build/default ]; then
        cmake --preset default >/dev/null
    fi
    cmake --build "$BUILD_DIR" -j "${JOBS:-2}" \
        --target varnek bookingsim varnekctl varnek-load varnek-refserver >/dev/null
fi
case $BUILD_DIR in
    /*) BIN=$BUILD_DIR/bin ;;
    *) BIN=$ROOT/$BUILD_DIR/bin ;;
esac
VARNEK=${GATEWAY:-$BIN/varnek}
for b in varnek bookingsim varnek-load varnek-refserver; do
    [ -x "$BIN/$b" ] || { echo "run-bench: $BIN/$b is missing" >&2; exit 2; }
done
WIN_BUILD=$ROOT/build/windows
if [ $WINDOWS -eq 1 ]; then
    [ -n "$PERF_DIR" ] && { echo "run-bench: --perf does not look into Wine" >&2; exit 2; }
    if [ $BUILD -eq 1 ]; then
        cmake --preset windows >/dev/null
        cmake --build --preset windows -j "${JOBS:-2}" --target varnek varnekctl >/dev/null
    fi
    for b in varnek.exe varnekctl.exe; do
        [ -f "$WIN_BUILD/bin/$b" ] || { echo "run-bench: $WIN_BUILD/bin/$b is missing" >&2; exit 2; }
    done
fi
# Runs a Windows program in the gateway's own prefix (named by the gateway folder's name), in
# place of the calling (sub)shell, so that its process id is the program's.
wine_in() {  # dir, program, arguments...
    local prefix=$WIN_BUILD/wine/bench-$(basename "$1"); shift
    # Wine started as the build's tests start it (cmake/VarnekWine.cmake says why).
    WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' exec "$WIN_BUILD/wine/wine" "$@"
}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/varnek-bench-XXXXXX")
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null || true
    done
    if [ $KEEP -eq 0 ]; then rm -rf "$WORK"; else echo "kept: $WORK"; fi
}
trap cleanup EXIT

# A port in 20000..29999 that nothing listens on (the gateway's settings admit ports < 30000).
USED_PORTS=""
free_port() {
    local p
    for _ in $(seq 200); do
        p=$((20000 + RANDOM % 10000))
        case " $USED_PORTS " in *" $p "*) continue ;; esac
        if ! ss -Htln "sport = :$p" | grep -q .; then
            USED_PORTS="$USED_PORTS $p"
            echo "$p"
            return
        fi
    done
    echo "run-bench: no free port" >&2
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

RESULTS=$WORK/results.txt
: >"$RESULTS"
SRC=127.0.0.10-49   # 40 listed terminals, used in turn

load() {  # label, extra arguments...
    local label=$1; shift
    "$BIN/varnek-load" --quiet --label "$label" --count "$COUNT" --warmup 200 --duration 120 \
        --timeout 5000 "$@" | grep '^RESULT' >>"$RESULTS" || true
}

# --- the references and the two gateways, all started first -------------------------------
REF_PORT=$(free_port)
"$BIN/varnek-refserver" --port "$REF_PORT" --duration 3600 >"$WORK/ref.out" 2>&1 &
REF_PID=$!
disown "$REF_PID"
PIDS+=($REF_PID)
wait_listen "$REF_PORT" $REF_PID || { echo "run-bench: the reference server did not start" >&2; exit 1; }
# The journaling reference writes its journals where the gateways write theirs, in WORK.
mkdir -p "$WORK/refjournal"
REFJ_PORT=$(free_port)
"$BIN/varnek-refserver" --port "$REFJ_PORT" --duration 3600 --journal "$WORK/refjournal" \
    >"$WORK/refjournal.out" 2>&1 &
REFJ_PID=$!
disown "$REFJ_PID"
PIDS+=($REFJ_PID)
wait_listen "$REFJ_PORT" $REFJ_PID || { echo "run-bench: the journaling reference server did not start" >&2; exit 1; }

BOOK_PORT=$(free_port)
"$BIN/bookingsim" --port "$BOOK_PORT" --answer-data "ANSWER-OK" >/dev/null 2>"$WORK/bookingsim.err" &
BOOK_PID=$!
disown "$BOOK_PID"
PIDS+=($BOOK_PID)
wait_listen "$BOOK_PORT" $BOOK_PID || { echo "run-bench: bookingsim did not start" >&2; exit 1; }
BOOKING_DATA="BK0000001-4711-PART-0815-QTY-12"

# One gateway folder: parameter file, terminal file with the 40 listed terminals, journals,
# log, named objects, drives and download folder.
make_gateway() {  # dir, port, errlevel, srvtout
    local dir=$1
    mkdir -p "$dir/run" "$dir/drives" "$dir/download"
    printf 'KEYINI\r\n[VARNEK]\r\nSRVPORT    = %s\r\nLOGDATEI   = VARNEK.LOG\r\nMSGINDAT   = MSGIN.LOG\r\nMSGOUTDAT  = MSGOUT.LOG\r\nTERMDAT    = TERM.DAT\r\nMAXLOGSIZE = 10000\r\nERRLEVEL   = %s\r\nSRVTOUT    = %s\r\nBDETOUT    = 3\r\nBCHGIP     = 127.0.0.1\r\nBCHGPORT   = %s\r\nBCHGTOUT   = 5\r\nTERMCHECK  = FALSE\r\n' \
        "$2" "$3" "$4" "$BOOK_PORT" >"$dir/varnek.ini"
    : >"$dir/TERM.DAT"
    for t in $(seq 10 49); do
        printf '127.000.000.%03dBDE-Terminal   2612121200000000x80002A0\n' "$t" >>"$dir/TERM.DAT"
    done
}

start_gateway() {  # dir; sets GW_PID
    local dir=$1
    if [ $WINDOWS -eq 1 ]; then
        # A new prefix is made by a first program of its own, not inside the measured one.
        (wine_in "$dir" cmd /c exit </dev/null >/dev/null 2>&1) || true
        (cd "$dir" && VARNEK_DOWNLOAD_DIR="Z:$dir/download" \
            wine_in "$dir" "$WIN_BUILD/bin/varnek.exe" "Z:$dir/varnek.ini" \
            </dev/null >"$dir/stdout" 2>"$dir/stderr") &
    else
        (cd "$dir" && VARNEK_RUNTIME_DIR=$dir/run VARNEK_DRIVES=$dir/drives \
            VARNEK_DOWNLOAD_DIR=$dir/download exec "$VARNEK" "$dir/varnek.ini" \
            >"$dir/stdout" 2>"$dir/stderr") &
    fi
    GW_PID=$!
    disown "$GW_PID"  # ended by PID below; no job-control notices in the output
    PIDS+=($GW_PID)
}

# SIGTERM is a stop request, which the gateway takes at its next accept time-out: up to SRVTOUT
# seconds later. On Windows the request is varnekctl's, in the gateway's prefix.
stop_gateway() {  # pid, srvtout[, dir]
    if [ $WINDOWS -eq 1 ] && [ -n "${3:-}" ]; then
        (wine_in "$3" "$WIN_BUILD/bin/varnekctl.exe" stop </dev/null >/dev/null 2>&1) || true
    else
        kill -TERM "$1" 2>/dev/null || true
    fi
    for _ in $(seq $(( ($2 + 5) * 10 ))); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
    kill -KILL "$1" 2>/dev/null || true
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# VmRSS is mostly the shared libraries' pages; what the gateway has of its own is its private
# dirty memory, and Pss shares each shared page out among the processes that map it.
memory_kb() {  # pid: "R kB (private P kB, Pss S kB)"
    local rollup=/proc/$1/smaps_rollup
    echo "$(rss_kb "$1") kB (private $(awk '/^Private_Dirty:/ {print $2}' "$rollup" 2>/dev/null || echo ?) kB, Pss $(awk '/^Pss:/ {print $2}' "$rollup" 2>/dev/null || echo ?) kB)"
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

declare -A GW_PORT GW_PIDS RSS_IDLE RSS_AFTER
for level in 1000 1; do
    GW_PORT[$level]=$(free_port)
    make_gateway "$WORK/gw-$level" "${GW_PORT[$level]}" "$level" 1
    start_gateway "$WORK/gw-$level"
    GW_PIDS[$level]=$GW_PID
    wait_listen "${GW_PORT[$level]}" "$GW_PID" || { echo "run-bench: the gateway did not start" >&2; exit 1; }
done
sleep 1
for level in 1000 1; do RSS_IDLE[$level]=$(memory_kb "${GW_PIDS[$level]}"); done

# The cases, in ROUNDS interleaved rounds, so that a burst of other work on the machine falls
# on all cases alike; the table shows the median round of each case.
for round in $(seq "$ROUNDS"); do
    for k in 1 "$CLIENTS"; do
        load "reference/c$k#$round" --port "$REF_PORT" --src $SRC --clients "$k" --type 0x80 \
            --data AB --expect 0x85
        load "refjournal/c$k#$round" --port "$REFJ_PORT" --src $SRC --clients "$k" --type 0x80 \
            --data AB --expect 0x85
        load "direct/c$k#$round" --port "$BOOK_PORT" --src $SRC --clients "$k" --booking-direct \
            --data "$BOOKING_DATA"
        for level in 1000 1; do
            port=${GW_PORT[$level]}
            load "logon/e$level/c$k#$round" --port "$port" --src $SRC --clients "$k" --type 0x80 \
                --data AB --expect 0x85
            load "unknown/e$level/c$k#$round" --port "$port" --src $SRC --clients "$k" \
                --type 0x20 --data AB --expect 0x85
            load "booking/e$level/c$k#$round" --port "$port" --src $SRC --clients "$k" \
                --type 0x81 --data "$BOOKING_DATA" --expect 0x86
        done
    done
done
if [ -n "$PERF_DIR" ]; then
    mkdir -p "$PERF_DIR"
    for level in 1000 1; do
        data=$PERF_DIR/logon-e$level.data
        perf record -q -F 4000 -g -o "$data" -p "${GW_PIDS[$level]}" >/dev/null 2>&1 &
        perf_pid=$!
        sleep 0.5
        "$BIN/varnek-load" --quiet --label "perf/e$level" --count "$COUNT" --port "${GW_PORT[$level]}" \
            --src $SRC --type 0x80 --data AB --expect 0x85 >/dev/null || true
        kill -INT "$perf_pid" 2>/dev/null || true
        wait "$perf_pid" 2>/dev/null || true
        {
            echo "== log-on, ERRLEVEL $level: self time by symbol"
            perf report -i "$data" --no-children --sort sym --stdio 2>/dev/null |
                grep -E '^ +[0-9.]+%' | head -25 || true
            echo "== the same, with callees (user-space symbols)"
            perf report -i "$data" --children --sort sym --stdio 2>/dev/null |
                grep -E '^ +[0-9.]+% +[0-9.]+% +\[\.\]' | head -25 || true
        } >"$PERF_DIR/logon-e$level.txt"
    done
fi

for level in 1000 1; do
    RSS_AFTER[$level]=$(memory_kb "${GW_PIDS[$level]}")
    stop_gateway "${GW_PIDS[$level]}" 1 "$WORK/gw-$level"
done

# Idle: three gateways side by side, SRVTOUT 0, 1 and 60, each left alone for IDLE seconds.
declare -A IDLE_PID IDLE_START
for srvtout in 0 1 60; do
    dir=$WORK/idle-$srvtout
    port=$(free_port)
    make_gateway "$dir" "$port" 1000 "$srvtout"
    start_gateway "$dir"
    wait_listen "$port" "$GW_PID" || { echo "run-bench: an idle gateway did not start" >&2; exit 1; }
    IDLE_PID[$srvtout]=$GW_PID
done
sleep 1
for s in 0 1 60; do IDLE_START[$s]=$(cpu_ticks "${IDLE_PID[$s]}"); done
sleep "$IDLE"
declare -A IDLE_MS IDLE_RSS
TICK=$(getconf CLK_TCK)
for s in 0 1 60; do
    end=$(cpu_ticks "${IDLE_PID[$s]}")
    IDLE_MS[$s]=$(( (end - IDLE_START[$s]) * 1000 / TICK ))
    IDLE_RSS[$s]=$(memory_kb "${IDLE_PID[$s]}")
done
# The three stop requests run side by side; SRVTOUT 60 takes up to a minute to be seen, and
# the figures are taken already, so that one is ended at once.
if [ $WINDOWS -eq 0 ]; then
    for s in 0 1; do kill -TERM "${IDLE_PID[$s]}" 2>/dev/null || true; done
fi
kill -KILL "${IDLE_PID[60]}" 2>/dev/null || true
for s in 0 1; do stop_gateway "${IDLE_PID[$s]}" "$s" "$WORK/idle-$s"; done

# --- the table ------------------------------------------------------------------------------
# The RESULT line of the median round of a case (by connections per second).
median_line() {
    grep -F "label=$1#" "$RESULTS" | awk '{ for (i = 1; i <= NF; i++) if (index($i, "cps=") == 1) print substr($i, 5), $0 }' |
        sort -n | awk '{ lines[NR] = $0 } END { if (NR) { l = lines[int((NR + 1) / 2)]; sub(/^[^ ]* /, "", l); print l } }'
}
field() {  # case label, key
    median_line "$1" | tr ' ' '\n' | awk -v k="$2=" 'index($0, k) == 1 { print substr($0, length(k) + 1) }'
}
# The aims hold for the Linux gateway; the Windows case under Wine has none.
AIM_RATE=" (>= 0.80)"; AIM_LATENCY=" (<= 1.25)"
[ $WINDOWS -eq 1 ] && { AIM_RATE=""; AIM_LATENCY=""; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo
[ $WINDOWS -eq 1 ] && echo "The gateway: varnek.exe of build/windows under $(wine --version 2>/dev/null), no aims."
echo "VARNEK benchmark: $COUNT connections per case (after 200 warm-up), median of $ROUNDS rounds,"
echo "K=$CLIENTS concurrent clients, $(nproc) cores,"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end; $(date -u '+%Y-%m-%d %H:%M UTC')"
echo
printf '%-28s %7s %9s %8s %8s %8s %7s  %s\n' case clients conn/s p50_us p99_us max_us failed "ratio (aim)"
row() {  # label, text, reference label, kind (rate|latency), aim of the journaling ratio
    local cps p50 p99 max failed r aim
    cps=$(field "$1" cps); p50=$(field "$1" p50_us); p99=$(field "$1" p99_us)
    max=$(field "$1" max_us); failed=$(field "$1" failed)
    [ -n "$cps" ] || { printf '%-28s  (no result)\n' "$2"; return; }
    r=""
    if [ -n "${3:-}" ]; then
        if [ "$4" = rate ]; then
            # Against both references: the bare one, and the journaling one, which does what
            # the gateway must do at ERRLEVEL 1 (and a little less than at ERRLEVEL 1000).
            r="$(ratio "$cps" "$(field "$3" cps)") of the reference$AIM_RATE; $(ratio "$cps" \
                "$(field "${3/reference/refjournal}" cps)") of the journaling one${5:+ ($5)}"
        else
            # The booking crosses two connections in series: the terminal's and the booking
            # program's. Their sum (reference + direct) is the least any relay could take.
            local floor
            floor=$(( $(field "$3" p50_us) + $(field "${3/direct/reference}" p50_us) ))
            r="$(ratio "$p50" "$(field "$3" p50_us)") x direct p50$AIM_LATENCY; $(ratio "$p50" "$floor") x (reference + direct)"
        fi
    fi
    printf '%-28s %7s %9s %8s %8s %8s %7s  %s\n' "$2" "$(field "$1" clients)" "$cps" "$p50" "$p99" "$max" "$failed" "$r"
}
for k in 1 "$CLIENTS"; do
    row "reference/c$k" "reference server"
    row "refjournal/c$k" "reference, journaling"
    row "direct/c$k" "booking direct"
    for level in 1000 1; do
        aim=""
        [ "$level" = 1 ] && [ "$k" = 1 ] && aim=">= 0.95"
        row "logon/e$level/c$k" "log-on, ERRLEVEL $level" "reference/c$k" rate "$aim"
        row "unknown/e$level/c$k" "unknown type, ERRLEVEL $level" "reference/c$k" rate
        row "booking/e$level/c$k" "booking, ERRLEVEL $level" "direct/c$k" latency
    done
    echo
done
echo "resident memory (VmRSS, and of it private dirty; Pss): ERRLEVEL 1000 idle ${RSS_IDLE[1000]}, after the runs ${RSS_AFTER[1000]};"
echo "                         ERRLEVEL 1    idle ${RSS_IDLE[1]}, after the runs ${RSS_AFTER[1]}"
for s in 0 1 60; do
    echo "idle ${IDLE} s with SRVTOUT $s: CPU time (utime+stime) ${IDLE_MS[$s]} ms (in steps of $((1000 / TICK)) ms), VmRSS ${IDLE_RSS[$s]}"
done
echo
echo "raw results:"
cat "$RESULTS"
if [ -n "$PERF_DIR" ]; then
    echo
    cat "$PERF_DIR"/logon-e1000.txt "$PERF_DIR"/logon-e1.txt
fi
