#!/usr/bin/env bash
# Two gateway builds side by side against the journaling reference server, for a change whose
# effect is smaller than the noise of a shared machine:
#
#   bench/run-ab.sh --a PATH --b PATH [--count N] [--rounds R] [--clients K] [--build-dir DIR]
#
# Starts the journaling reference server and, at ERRLEVEL 1 and 1000, gateway A and gateway B
# (SRVTOUT 1, the 40 listed terminals), then runs R rounds; each round makes N log-ons one after
# another and N from K concurrent clients against each of them, right after one another, so
# that a burst of other work falls on a round's cases alike. Prints for each case the median
# rate over the rounds and the median of the rounds' ratios to the reference (a ratio taken
# within one round is steadier than a ratio of two medians) with the spread of those ratios (the
# middle half of the rounds, q1-q3), the median p50 latency, and the
# CPU time the server spent per log-on (from /proc/PID/schedstat, warm-up included) with its
# ratio: the reference's CPU time over the case's. On a shared machine the CPU time is the
# steadiest of the three: waiting for a core does not count in it. Nothing is built; nothing is
# asserted.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

A=""
B=""
COUNT=2000
ROUNDS=15
CLIENTS=4
BUILD_DIR=build/default
while [ $# -gt 0 ]; do
    case $1 in
        --a) A=$2; shift 2 ;;
        --b) B=$2; shift 2 ;;
        --count) COUNT=$2; shift 2 ;;
        --rounds) ROUNDS=$2; shift 2 ;;
        --clients) CLIENTS=$2; shift 2 ;;
        --build-dir) BUILD_DIR=$2; shift 2 ;;
        -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "run-ab: unknown argument $1" >&2; exit 2 ;;
    esac
done
[ -x "$A" ] && [ -x "$B" ] || { echo "run-ab: --a and --b must name varnek binaries" >&2; exit 2; }
case $BUILD_DIR in
    /*) BIN=$BUILD_DIR/bin ;;
    *) BIN=$ROOT/$BUILD_DIR/bin ;;
esac

WORK=$(mktemp -d "${TMPDIR:-/tmp}/varnek-ab-XXXXXX")
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT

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
    echo "run-ab: no free port" >&2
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

declare -A PORT PID
mkdir -p "$WORK/refjournal"
PORT[ref]=$(free_port)
"$BIN/varnek-refserver" --port "${PORT[ref]}" --duration 86400 --journal "$WORK/refjournal" \
    >/dev/null 2>&1 &
PIDS+=($!)
PID[ref]=$!
disown $!
wait_listen "${PORT[ref]}" "${PIDS[-1]}" || { echo "run-ab: the reference did not start" >&2; exit 1; }

for which in A B; do
    for level in 1 1000; do
        name=$which-e$level
        dir=$WORK/$name
        PORT[$name]=$(free_port)
        mkdir -p "$dir/run" "$dir/drives" "$dir/download"
        printf 'KEYINI\r\n[VARNEK]\r\nSRVPORT    = %s\r\nLOGDATEI   = VARNEK.LOG\r\nMSGINDAT   = MSGIN.LOG\r\nMSGOUTDAT  = MSGOUT.LOG\r\nTERMDAT    = TERM.DAT\r\nMAXLOGSIZE = 10000\r\nERRLEVEL   = %s\r\nSRVTOUT    = 1\r\nBDETOUT    = 3\r\nBCHGIP     = 127.0.0.1\r\nBCHGPORT   = 1\r\nBCHGTOUT   = 5\r\nTERMCHECK  = FALSE\r\n' \
            "${PORT[$name]}" "$level" >"$dir/varnek.ini"
        : >"$dir/TERM.DAT"
        for t in $(seq 10 49); do
            printf '127.000.000.%03dBDE-Terminal   2612121200000000x80002A0\n' "$t" >>"$dir/TERM.DAT"
        done
        [ $which = A ] && bin=$A || bin=$B
        (cd "$dir" && VARNEK_RUNTIME_DIR=$dir/run VARNEK_DRIVES=$dir/drives \
            VARNEK_DOWNLOAD_DIR=$dir/download exec "$bin" "$dir/varnek.ini" >/dev/null 2>&1) &
        PIDS+=($!)
        PID[$name]=$!
        disown $!
        wait_listen "${PORT[$name]}" "${PIDS[-1]}" || { echo "run-ab: gateway $name did not start" >&2; exit 1; }
    done
done

# CPU time the server's thread spent on a core, in ns (the gateway serves on its main thread).
oncpu() { cut -d' ' -f1 "/proc/$1/schedstat"; }

RESULTS=$WORK/results.txt
: >"$RESULTS"
CASES="ref A-e1 B-e1 A-e1000 B-e1000"
# Each round starts with another case, in turn: the case that runs first in a round fares
# better on a virtual machine (its cores are still at speed), which would otherwise favour one.
read -r -a ORDER <<<"$CASES"
for round in $(seq "$ROUNDS"); do
    shift_by=$(((round - 1) % ${#ORDER[@]}))
    ROUND_CASES="${ORDER[*]:$shift_by} ${ORDER[*]:0:$shift_by}"
    for k in 1 "$CLIENTS"; do
        for c in $ROUND_CASES; do
            before=$(oncpu "${PID[$c]}")
            line=$("$BIN/varnek-load" --quiet --label "$c/c$k#$round" --port "${PORT[$c]}" \
                --src 127.0.0.10-49 --clients "$k" --count "$COUNT" --warmup 100 \
                --type 0x80 --data AB --expect 0x85 | grep '^RESULT' || true)
            after=$(oncpu "${PID[$c]}")
            [ -n "$line" ] && echo "$line cpu_ns=$((after - before))" >>"$RESULTS"
        done
    done
done

echo "A = $A"
echo "B = $B"
echo "log-on, $COUNT connections per case and round, $ROUNDS rounds, $(nproc) cores,"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end; $(date -u '+%Y-%m-%d %H:%M UTC')"
echo
awk -v rounds="$ROUNDS" -v clients="$CLIENTS" -v count="$COUNT" '
    # The value at quantile q (0: the least, 0.5: the median, 1: the largest) of a list.
    function quantile(list, q,   n, a, i, j, t) {
        n = split(list, a, " ")
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
        return n ? a[int(q * (n - 1)) + 1] : 0
    }
    function median(list) { return quantile(list, 0.5) }
    {
        for (i = 1; i <= NF; i++) {
            if (index($i, "label=") == 1) label = substr($i, 7)
            if (index($i, "cps=") == 1) cps = substr($i, 5)
            if (index($i, "p50_us=") == 1) p50 = substr($i, 8)
            if (index($i, "cpu_ns=") == 1) cpu = substr($i, 8)
        }
        split(label, p, "#"); kase = p[1]; round = p[2]
        rate[kase, round] = cps; lat[kase, round] = p50; kases[kase] = 1
        oncpu[kase, round] = cpu / (count + 100) / 1000
    }
    END {
        printf "%-14s %8s %9s %13s %7s %14s %9s\n", "case", "conn/s", "ratio", "ratio_q1-q3", "p50_us", "CPU_us/log-on", "ratio"
        n = split("ref A-e1 B-e1 A-e1000 B-e1000", names, " ")
        split("c1 c" clients, byClients, " ")
        for (ci = 1; ci <= 2; ci++) {
            c = byClients[ci]
            ref = names[1] "/" c
            for (i = 1; i <= n; i++) {
                kase = names[i] "/" c; rates = ""; ratios = ""; lats = ""; cpus = ""; cratios = ""
                for (r = 1; r <= rounds; r++) {
                    if (!((kase, r) in rate)) continue
                    rates = rates " " rate[kase, r]
                    lats = lats " " lat[kase, r]
                    cpus = cpus " " oncpu[kase, r]
                    if ((ref, r) in oncpu && oncpu[kase, r] > 0) cratios = cratios " " oncpu[ref, r] / oncpu[kase, r]
                    if ((ref, r) in rate && rate[ref, r] > 0) ratios = ratios " " rate[kase, r] / rate[ref, r]
                }
                spread = sprintf("%.3f-%.3f", quantile(ratios, 0.25), quantile(ratios, 0.75))
                printf "%-14s %8.0f %9.3f %13s %7d %14.1f %9.3f\n", kase, median(rates), median(ratios), spread, median(lats), median(cpus), median(cratios)
            }
            print ""
        }
    }' "$RESULTS"
echo "raw results:"
cat "$RESULTS"
