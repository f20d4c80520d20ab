#!/bin/bash
# The monitoring kit against the real programs: a running gateway with real terminals
# (bdeterm), varnekctl writing the textfile, Debian's prometheus-node-exporter reading it and
# Debian's prometheus scraping the exporter, all on loopback ports of this test's own. Then
# every expression of the rules and every query of the dashboard is evaluated through
# Prometheus' HTTP API (promtool query): none may fail, and each must return what the traffic
# made. The silent terminal's alert fires after its threshold, shortened here to 2 s.
# Exits 77 (skipped) with the reason when a program is missing.
# Usage: check_prometheus.sh <bin folder> <source folder>
set -u
bin=$(cd "$1" && pwd)
kit=$(cd "$2" && pwd)/packaging/monitoring
for program in prometheus promtool prometheus-node-exporter; do
    if ! command -v "$program" >/dev/null; then
        echo "skipped: $program is not installed (Debian packages prometheus, prometheus-node-exporter)"
        exit 77
    fi
done

failed=0
fail() { echo "FAIL: $*"; failed=1; }
work=$(mktemp -d /tmp/varnek-prometheus-XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# A port nothing listens on now and not picked before, from `from` up, into the variable named:
# the gateway's must be 30000 at most, and the gateway takes its port from its parameter file,
# so the system cannot pick it.
picked=" "
free_port() {  # variable, from
    local port
    while :; do
        port=$(($2 + RANDOM % 9000))
        [[ $picked == *" $port "* ]] && continue
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
    done
    picked+="$port "
    printf -v "$1" %s "$port"
}
# True when a socket listens on IP:port. Read from /proc, so no probe connection reaches a
# terminal before the gateway's do.
listens() {  # ip, port
    local a b c d
    IFS=. read -r a b c d <<<"$1"
    grep -q "^ *[0-9]*: $(printf '%02X%02X%02X%02X:%04X' "$d" "$c" "$b" "$a" "$2") 00000000:0000 0A " /proc/net/tcp
}
# Waits (bounded: 60 s) until the command succeeds; false when it never does.
wait_for() {
    local tries=300
    until "$@" >/dev/null 2>&1; do
        tries=$((tries - 1))
        [ $tries -gt 0 ] || return 1
        sleep 0.2
    done
}

free_port gateway_port 20000
free_port terminal_port 20000
free_port booking_port 20000   # nothing answers there: every booking gets "88"
# The exporter and Prometheus take a port the system picks (port 0) and log it: no other
# process can take it between a look and the bind.
listening_on() {
    sed -n 's/.*msg="Listening on".* address=\(127\.0\.0\.1:[0-9]*\).*/\1/p' "$1" | head -n 1
}
logs_address() { [ -n "$(listening_on "$1")" ]; }

mkdir -p "$work"/{runtime,drives/D/COMM,download,run,store,textfile,tsdb}
chmod 0700 "$work/runtime"
# GRUND only: the download of FEHL fails for the terminal whose files are due.
printf 'G01 Ruestzeit\n' >"$work/download/GRUND"
export VARNEK_RUNTIME_DIR=$work/runtime VARNEK_DRIVES=$work/drives
export VARNEK_DOWNLOAD_DIR=$work/download VARNEK_TERMINAL_PORT=$terminal_port
export VARNEK_TERMINAL_TIMEOUT=2

# The terminal file: T1 talks, T2's files are due, T4 never talks, and 43 more listed terminals
# with nobody behind their addresses fill the table to 46 of 51.
line() { printf '%sBDE-Terminal   261212130501001%s%03d%s\n' "$1" 0x80 "${#2}" "$2"; }
{
    line 127.000.000.001 A0
    line 127.000.000.002 A1
    line 127.000.000.004 A0
    for i in $(seq 1 43); do line "$(printf '127.000.001.%03d' "$i")" A0; done
} >"$work/drives/D/COMM/TERMINAL.DAT"
cat >"$work/varnek.ini" <<INI
KEYINI
[VARNEK]
SRVPORT = $gateway_port
LOGDATEI = VARNEK.LOG
ERRLEVEL = 100
MAXLOGSIZE = 2000
MSGINDAT = MSGIN.LOG
MSGOUTDAT = MSGOUT.LOG
TERMDAT = D:\COMM\TERMINAL.DAT
SRVTOUT = 1
BDETOUT = 2
BCHGIP = 127.0.0.1
BCHGPORT = $booking_port
BCHGTOUT = 1
TERMCHECK = TRUE
INI

for ip in 127.0.0.1 127.0.0.2; do
    mkdir -p "$work/store/$ip"
    "$bin/bdeterm" serve --listen "$ip:$terminal_port" --store "$work/store/$ip" >/dev/null &
    pids+=($!)
done
# The gateway's run at start reaches both terminals at once: they must listen before it starts.
for ip in 127.0.0.1 127.0.0.2; do
    wait_for listens "$ip" "$terminal_port" || { echo "FAIL: no terminal listens on $ip:$terminal_port"; exit 1; }
done
(cd "$work/run" && exec "$bin/varnek" "$work/varnek.ini") &
pids+=($!)
ctl() { "$bin/varnekctl" "$@"; }
wait_for sh -c "'$bin/varnekctl' status | grep -q 'started: *yes'" || { echo "FAIL: the gateway did not start"; exit 1; }
# The run at start has served all 46 terminals.
wait_for sh -c "'$bin/varnekctl' status --json | grep -q '\"ended\": 1'" ||
    { echo "FAIL: the maintenance run did not end"; exit 1; }

write_textfile() {
    ctl status --prometheus >"$work/textfile/varnek.prom.tmp"
    mv "$work/textfile/varnek.prom.tmp" "$work/textfile/varnek.prom"
}
write_textfile

prometheus-node-exporter --web.listen-address=127.0.0.1:0 \
    --collector.disable-defaults --collector.textfile \
    --collector.textfile.directory="$work/textfile" >"$work/exporter.log" 2>&1 &
pids+=($!)
wait_for logs_address "$work/exporter.log" ||
    { echo "FAIL: the exporter does not listen"; cat "$work/exporter.log"; exit 1; }
exporter=$(listening_on "$work/exporter.log")
# The kit's rules as shipped, only the silence threshold shortened.
sed 's/expr: vector(3600)$/expr: vector(2)/' "$kit/varnek-rules.yml" >"$work/rules.yml"
grep -q 'expr: vector(2)$' "$work/rules.yml" || fail "the threshold rule was not found"
cat >"$work/prometheus.yml" <<YML
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files: [$work/rules.yml]
scrape_configs:
  - job_name: varnek
    static_configs:
      - targets: ['$exporter']
YML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
    --web.listen-address=127.0.0.1:0 >"$work/prometheus.log" 2>&1 &
pids+=($!)
wait_for logs_address "$work/prometheus.log" ||
    { echo "FAIL: Prometheus does not listen"; cat "$work/prometheus.log"; exit 1; }
url=http://$(listening_on "$work/prometheus.log")

query() { promtool query instant "$url" "$1" 2>&1; }
# True when the query's result has a line matching the pattern.
has() { query "$1" | grep -q -- "$2"; }
wait_for has 'varnek_up' '=> 1 @' || { echo "FAIL: Prometheus never scraped varnek_up 1"; cat "$work/exporter.log" "$work/textfile/varnek.prom"; query varnek_up; exit 1; }

# Traffic after the first scrape, so that every rate sees it.
send() { "$bin/bdeterm" send --to "127.0.0.1:$gateway_port" --from "$1" --type "$2" ${3:+--data "$3"} >/dev/null; }
send 127.0.0.1 logon A0
send 127.0.0.1 booking-answer "X1 1"
send 127.0.0.1 booking "X1 2"
send 127.0.0.1 0x05
send 127.0.0.2 download FEHL
send 127.0.0.2 booking-answer "X1 3"
send 127.0.0.3 booking "X1 4"
write_textfile
wait_for has 'varnek_connections_total' '=> 7 @' || fail "Prometheus never saw the 7 connections"
# The rules run on a clock of their own, not at the scrape: a scrape that brought the traffic may
# not have been evaluated yet. Their group is evaluated as one, so once the share of "88" (none
# before the traffic) is recorded, every record of the group has seen the traffic.
wait_for has 'varnek:replies_88:ratio10m' ' => ' || fail "the rules never evaluated the traffic"

# -- every expression of the kit -------------------------------------------------------------
mapfile -t rule_exprs < <(sed -n 's/^ *expr: //p' "$kit/varnek-rules.yml")
mapfile -t panel_exprs < <(sed -n 's/^ *"expr": "\(.*\)",\{0,1\}$/\1/p' "$kit/varnek-dashboard.json" |
                           sed -e 's/\\"/"/g' -e 's/\\\\/\\/g' -e 's/\$instance/.*/g')
grep -Eq '^ *expr: *[|>]?[-+]?$' "$kit/varnek-rules.yml" &&
    fail "an expression of the rules spans lines: the test would miss it"
[ "$(grep -c '"expr"' "$kit/varnek-dashboard.json")" -eq "${#panel_exprs[@]}" ] ||
    fail "a query of the dashboard was not read"
[ ${#rule_exprs[@]} -ge 14 ] && [ ${#panel_exprs[@]} -ge 14 ] || fail "too few expressions read"

# What each expression must give after this traffic: "empty" for an alert that must stay quiet,
# else a pattern each result must contain and the number of series.
declare -A expect
expect['varnek_up == 0']=empty
expect['changes(varnek_start_time_seconds[15m]) > 0']=empty
expect['absent(varnek_up)']=empty
expect['varnek_up == 1 and varnek_counters_readable == 0']=empty
expect['increase(varnek_lost_lines_total[15m]) > 0']=empty
expect['varnek_terminal_clock_last_success == 0']='terminal="127.000.000.004"|44'
expect['varnek_terminal_download_last_success == 0']='file="FEHL", .*terminal="127.000.000.002"|1'
expect['varnek_terminals_listed / varnek_terminals_capacity >= 0.9']='=> 0.90196|1'
expect['varnek:replies_88:ratio10m > 0.1']='=> 0.42857|1'  # 3 of 7
expect['vector(2)']='=> 2 @|1'
expect['vector(1)']='=> 1 @|1'

for e in "${rule_exprs[@]}" "${panel_exprs[@]}"; do
    out=$(query "$e")
    status=$?
    if [ $status -ne 0 ] || grep -qi 'error' <<<"$out"; then
        fail "$e: $out"
        continue
    fi
    series=$(grep -c ' => ' <<<"$out")
    want=${expect[$e]:-}
    if [ "$want" = empty ]; then
        [ "$series" -eq 0 ] || fail "$e should give nothing now: $out"
        continue
    fi
    [ "$series" -ge 1 ] || { fail "$e gives nothing"; continue; }
    grep -q 'NaN' <<<"$out" && fail "$e gives NaN: $out"
    grep -q '127.000.000.003' <<<"$out" && fail "$e names the unlisted sender: $out"
    if [ -n "$want" ]; then
        grep -q -- "${want%|*}" <<<"$out" || fail "$e: no ${want%|*} in: $out"
        [ "$series" -eq "${want#*|}" ] || fail "$e: $series series, not ${want#*|}: $out"
    fi
done

# The silence of every listed terminal, none of the unlisted sender.
silence=$(query 'sort_desc(varnek:terminal_silence_seconds)')
[ "$(grep -c ' => ' <<<"$silence")" -eq 46 ] || fail "silence of 46 terminals expected: $silence"
replies=$(query 'sum by (kind) (varnek_replies_total)')
for kind in ack 45 88 94; do
    grep -q "kind=\"$kind\"" <<<"$replies" || fail "no replies of kind $kind: $replies"
done

# Every varnek_ family the kit names exists in Prometheus: a name the kit misspells or
# varnekctl renamed would make its alert quiet for good.
for name in $(grep -oh 'varnek_[a-z0-9_]*' "$kit/varnek-rules.yml" "$kit/varnek-dashboard.json" | sort -u); do
    has "count({__name__=\"$name\"})" ' => ' || fail "the kit names $name, which no series has"
done
# The gateway's process series come through beside the exporter's own.
for name in process_start_time_seconds process_resident_memory_bytes process_cpu_seconds_total process_open_fds; do
    has "$name{process=\"varnek\"}" ' => ' || fail "no $name of the gateway's process"
done

# The alerts as Prometheus evaluates them: the silent terminal fires once the shortened
# threshold has passed, the table nearly full fires at once.
wait_for has 'ALERTS{alertname="VarnekTerminalSilent",alertstate="firing"}' 'terminal="127.000.000.004"' ||
    fail "VarnekTerminalSilent never fired for 127.000.000.004"
wait_for has 'ALERTS{alertname="VarnekTerminalTableNearlyFull",alertstate="firing"}' ' => 1' ||
    fail "VarnekTerminalTableNearlyFull never fired"

# The gateway ends: the next textfile says so, and the expression of VarnekDown finds it.
ctl stop --wait 20 >/dev/null || fail "the gateway did not stop"
write_textfile
wait_for has 'varnek_up == 0' ' => 0 @' || fail "varnek_up == 0 never held after the stop"
has 'varnek_terminal_last_frame_timestamp_seconds' ' => ' &&
    fail "the terminals of a stopped gateway are still shown"

[ $failed -eq 0 ] && echo "monitoring kit: ${#rule_exprs[@]} rule expressions and ${#panel_exprs[@]} dashboard queries evaluated by a real Prometheus"
exit $failed
