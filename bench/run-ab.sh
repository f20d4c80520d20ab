#!/usr/bin/env bash
# Two gateway builds side by side against the journaling reference server, for a change whose
# effect is smaller than the noise of a shared machine:
#
#   bench/run-ab.sh --a PATH --b PATH [--count N] [--rounds R] [--clients K] [--build-dir DIR]
#
# Starts the journaling reference server, bookingsim (answering at once) and, at ERRLEVEL 1 and
# 1000, gateway A and gateway B (SRVTOUT 1, the 40 listed terminals 127.0.0.10-49, the booking
# program bookingsim), then runs R rounds. Each round makes, right after one another so that a
# burst of other work falls on a round's cases alike, N connections of each case one after
# another and (log-ons only) N from K concurrent clients:
#   - log-ons from the 40 listed addresses: the reference, and each gateway at both levels;
#   - log-ons from 51 addresses 127.0.0.10-60 (11 of them register in the warm-up, which fills
#     the registry), at both levels: entries of so many terminals the log's repeat filter cannot
#     collapse, so ERRLEVEL 1000 writes its two trace entries for every log-on;
#   - bookings with answer (type 0x81, one client) through each gateway at ERRLEVEL 1, and the
#     direct exchange with bookingsim (the 309-byte record and its answer, no gateway between).
# Prints for each log-on case the median rate over the rounds and the median of the rounds'
# ratios to the reference (a ratio taken within one round is steadier than a ratio of two
# medians) with the spread of those ratios (the middle half of the rounds, q1-q3), the median
# p50 latency, and the CPU time the server spent per log-on (from /proc/PID/schedstat, warm-up
# included) with its ratio: the reference's CPU time over the case's. On a shared machine the
# CPU time is the steadiest of the three: waiting for a core does not count in it. For the 51
# addresses, the rate at ERRLEVEL 1000 over that at ERRLEVEL 1 of the same gateway. For the
# booking, its p50 latency over the journaled relay floor of the same round: the journaling
# reference's p50 plus the direct exchange's p50, the least a relay that journals both lines and
# makes the exchange could take. Last, each gateway's memory after the runs: VmRSS beside its
# private part (Private_Dirty) and its proportional share (Pss) from /proc/PID/smaps_rollup.
# Nothing is built; nothing is asserted.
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
        -h|--help) sed -n '2,29p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "run-ab: unknown argument $1" >&2; exit 2 ;;
    esac
done
[ -x "$A" ] && [ -x "$B" ] || { echo "run-ab: --a and --b must name varnek binaries" >&2; exit 2; }
A=$(realpath "$A")  # each gateway starts in a folder of its own
B=$(realpath "$B")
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
PORT[direct]=$(free_port)
"$BIN/bookingsim" --port "${PORT[direct]}" --answer-data "ANSWER-OK" >/dev/null 2>&1 &
PIDS+=($!)
PID[direct]=$!
disown $!
wait_listen "${PORT[direct]}" "${PIDS[-1]}" || { echo "run-ab: bookingsim did not start" >&2; exit 1; }
BOOKING_DATA="BK0000001-4711-PART-0815-QTY-12"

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
        printf 'KEYINI\r\n[VARNEK]\r\nSRVPORT    = %s\r\nLOGDATEI   = VARNEK.LOG\r\nMSGINDAT   = MSGIN.LOG\r\nMSGOUTDAT  = MSGOUT.LOG\r\nTERMDAT    = TERM.DAT\r\nMAXLOGSIZE = 10000\r\nERRLEVEL   = %s\r\nSRVTOUT    = 1\r\nBDETOUT    = 3\r\nBCHGIP     = 127.0.0.1\r\nBCHGPORT   = %s\r\nBCHGTOUT   = 5\r\nTERMCHECK  = FALSE\r\n' \
            "${PORT[$name]}" "$level" "${PORT[direct]}" >"$dir/varnek.ini"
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
# A case: its server, and what the load sends (log-on from 40 or 51 addresses, booking, or the
# direct exchange with the booking program).
declare -A SERVER KIND
SERVER[ref]=ref KIND[ref]=logon
SERVER[direct]=direct KIND[direct]=direct
CASES="ref direct"
for which in A B; do
    for level in 1 1000; do
        SERVER[$which-e$level]=$which-e$level KIND[$which-e$level]=logon
        SERVER[$which-e$level-51]=$which-e$level KIND[$which-e$level-51]=logon51
        CASES="$CASES $which-e$level $which-e$level-51"
    done
    SERVER[$which-book]=$which-e1 KIND[$which-book]=booking
    CASES="$CASES $which-book"
done
load_args() {  # case
    case ${KIND[$1]} in
        logon) echo --src 127.0.0.10-49 --type 0x80 --data AB --expect 0x85 ;;
        logon51) echo --src 127.0.0.10-60 --type 0x80 --data AB --expect 0x85 ;;
        booking) echo --src 127.0.0.10-49 --type 0x81 --data "$BOOKING_DATA" --expect 0x86 ;;
        direct) echo --src 127.0.0.10-49 --booking-direct --data "$BOOKING_DATA" ;;
    esac
}
# Each round starts with another case, in turn: the case that runs first in a round fares
# better on a virtual machine (its cores are still at speed), which would otherwise favour one.
read -r -a ORDER <<<"$CASES"
for round in $(seq "$ROUNDS"); do
    shift_by=$(((round - 1) % ${#ORDER[@]}))
    ROUND_CASES="${ORDER[*]:$shift_by} ${ORDER[*]:0:$shift_by}"
    for k in 1 "$CLIENTS"; do
        for c in $ROUND_CASES; do
            # The booking is measured against a sum of one-client latencies: one client only.
            [ "$k" != 1 ] && case ${KIND[$c]} in booking | direct) continue ;; esac
            server=${SERVER[$c]}
            before=$(oncpu "${PID[$server]}")
            read -r -a args <<<"$(load_args "$c")"
            line=$("$BIN/varnek-load" --quiet --label "$c/c$k#$round" --port "${PORT[$server]}" \
                --clients "$k" --count "$COUNT" --warmup 100 "${args[@]}" | grep '^RESULT' || true)
            after=$(oncpu "${PID[$server]}")
            [ -n "$line" ] && echo "$line cpu_ns=$((after - before))" >>"$RESULTS"
        done
    done
done

echo "A = $A"
echo "B = $B"
echo "$COUNT connections per case and round, $ROUNDS rounds, $(nproc) cores,"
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
    function spread(list) { return sprintf("%.3f-%.3f", quantile(list, 0.25), quantile(list, 0.75)) }
    # The ratios num/den of the rounds that have both, of field f (rate, lat or oncpu).
    function ratios(f, num, den,   r, out) {
        out = ""
        for (r = 1; r <= rounds; r++) {
            if (f == "rate" && (num, r) in rate && rate[den, r] > 0) out = out " " rate[num, r] / rate[den, r]
            if (f == "cpu" && (num, r) in oncpu && oncpu[num, r] > 0) out = out " " oncpu[den, r] / oncpu[num, r]
            if (f == "floor" && (num, r) in lat && (den, r) in lat && ("direct/c1", r) in lat)
                out = out " " lat[num, r] / (lat[den, r] + lat["direct/c1", r])
        }
        return out
    }
    function values(arr, kase,   r, out) {
        out = ""
        for (r = 1; r <= rounds; r++) if ((kase, r) in arr) out = out " " arr[kase, r]
        return out
    }
    {
        for (i = 1; i <= NF; i++) {
            if (index($i, "label=") == 1) label = substr($i, 7)
            if (index($i, "cps=") == 1) cps = substr($i, 5)
            if (index($i, "p50_us=") == 1) p50 = substr($i, 8)
            if (index($i, "cpu_ns=") == 1) cpu = substr($i, 8)
        }
        split(label, p, "#"); kase = p[1]; round = p[2]
        rate[kase, round] = cps; lat[kase, round] = p50
        oncpu[kase, round] = cpu / (count + 100) / 1000
    }
    END {
        print "Log-ons, against the journaling reference:"
        printf "%-17s %8s %9s %13s %7s %14s %9s\n", "case", "conn/s", "ratio", "ratio_q1-q3", "p50_us", "CPU_us/log-on", "ratio"
        n = split("ref A-e1 B-e1 A-e1000 B-e1000 A-e1-51 B-e1-51 A-e1000-51 B-e1000-51", names, " ")
        split("c1 c" clients, byClients, " ")
        for (ci = 1; ci <= 2; ci++) {
            c = byClients[ci]
            ref = "ref/" c
            for (i = 1; i <= n; i++) {
                kase = names[i] "/" c
                printf "%-17s %8.0f %9.3f %13s %7d %14.1f %9.3f\n", kase, median(values(rate, kase)), median(ratios("rate", kase, ref)), spread(ratios("rate", kase, ref)), median(values(lat, kase)), median(values(oncpu, kase)), median(ratios("cpu", kase, ref))
            }
            print ""
        }
        print "Log-ons from 51 addresses, ERRLEVEL 1000 over ERRLEVEL 1 of the same gateway:"
        printf "%-17s %9s %13s %9s\n", "case", "rate", "rate_q1-q3", "CPU"
        for (ci = 1; ci <= 2; ci++) {
            c = byClients[ci]
            for (w = 1; w <= 2; w++) {
                g = w == 1 ? "A" : "B"
                hi = g "-e1000-51/" c; lo = g "-e1-51/" c
                printf "%-17s %9.3f %13s %9.3f\n", g "/" c, median(ratios("rate", hi, lo)), spread(ratios("rate", hi, lo)), median(ratios("cpu", hi, lo))
            }
        }
        print ""
        print "Bookings with answer, one client, against the journaled relay floor (reference + direct):"
        printf "%-17s %7s %9s %9s %9s %13s %14s\n", "case", "p50_us", "ref_us", "direct_us", "ratio", "ratio_q1-q3", "CPU_us/booking"
        printf "%-17s %7d %9s %9s %9s %13s %14.1f\n", "direct/c1", median(values(lat, "direct/c1")), "", "", "", "", median(values(oncpu, "direct/c1"))
        for (w = 1; w <= 2; w++) {
            kase = (w == 1 ? "A" : "B") "-book/c1"
            printf "%-17s %7d %9d %9d %9.3f %13s %14.1f\n", kase, median(values(lat, kase)), median(values(lat, "ref/c1")), median(values(lat, "direct/c1")), median(ratios("floor", kase, "ref/c1")), spread(ratios("floor", kase, "ref/c1")), median(values(oncpu, kase))
        }
    }' "$RESULTS"
echo
echo "Memory after the runs (kB): VmRSS, and of it Private_Dirty (the gateway's own) and Pss:"
for name in A-e1 B-e1 A-e1000 B-e1000; do
    pid=${PID[$name]}
    printf '%-8s VmRSS %6s  Private_Dirty %6s  Pss %6s\n' "$name" \
        "$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")" \
        "$(awk '/^Private_Dirty:/ {print $2}' "/proc/$pid/smaps_rollup")" \
        "$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")"
done
echo
echo "raw results:"
cat "$RESULTS"
