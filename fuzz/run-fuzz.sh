#!/usr/bin/env bash
# The longer fuzz run: every libFuzzer target of the fuzz preset for S seconds, P at a time.
#
#   fuzz/run-fuzz.sh [--seconds S] [--parallel P] [--out DIR] [--no-build]
#
# Each target starts from its committed seed corpus (fuzz/<name>/corpus) in a fresh working
# corpus under DIR (default build/fuzz/long-run), so the seeds in the tree stay as they are.
# A crash, leak or time-out leaves its reproducer as DIR/<target>-crash-... (libFuzzer's
# artifact prefix). Prints one line per target: executions, coverage (cov), features (ft),
# working-corpus size, reproducers found. The exit code is 1 when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=480
PARALLEL=2
OUT=build/fuzz/long-run
BUILD=1
while [ $# -gt 0 ]; do
    case $1 in
        --seconds) SECONDS_EACH=$2; shift 2 ;;
        --parallel) PARALLEL=$2; shift 2 ;;
        --out) OUT=$2; shift 2 ;;
        --no-build) BUILD=0; shift ;;
        -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "run-fuzz: unknown argument $1" >&2; exit 2 ;;
    esac
done

if [ $BUILD -eq 1 ]; then
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz -j "${JOBS:-2}" >/dev/null
fi
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
shopt -s nullglob
targets=(build/fuzz/bin/fuzz_*)
[ ${#targets[@]} -gt 0 ] || { echo "run-fuzz: no fuzz targets in build/fuzz/bin" >&2; exit 2; }

run_one() {  # target
    local target=$1 name short corpus
    name=$(basename "$target")
    short=${name#fuzz_}
    corpus=$OUT/corpus-$short
    rm -rf "$corpus"
    mkdir -p "$corpus"
    if [ -d "fuzz/$short/corpus" ]; then cp -r "fuzz/$short/corpus/." "$corpus/"; fi
    local rc=0
    "$target" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$OUT/$name-" -print_final_stats=1 "$corpus" \
        >"$OUT/$name.log" 2>&1 || rc=$?
    echo "$rc" >"$OUT/$name.rc"
}
export -f run_one
export OUT SECONDS_EACH

echo "run-fuzz: ${#targets[@]} targets, ${SECONDS_EACH} s each, $PARALLEL at a time, $(date -u '+%H:%M UTC')"
printf '%s\n' "${targets[@]}" | xargs -P "$PARALLEL" -I{} bash -c 'run_one "$@"' _ {}

failed=0
printf '%-24s %12s %8s %8s %8s %12s\n' target executions cov ft corpus reproducers
for target in "${targets[@]}"; do
    name=$(basename "$target")
    log=$OUT/$name.log
    execs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' || true)
    last=$(grep -E '#[0-9]+.*cov: ' "$log" | tail -1 || true)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
    units=$(find "$OUT/corpus-${name#fuzz_}" -type f | wc -l)
    repro=$(find "$OUT" -maxdepth 1 -name "$name-*" -type f | wc -l)
    rc=$(cat "$OUT/$name.rc" 2>/dev/null || echo '?')
    [ "$rc" = 0 ] && [ "$repro" -eq 0 ] || failed=1
    printf '%-24s %12s %8s %8s %8s %12s%s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" \
        "$units" "$repro" "$([ "$rc" = 0 ] || echo "  (exit $rc, see $log)")"
done
echo "run-fuzz: done $(date -u '+%H:%M UTC'); logs and reproducers in $OUT"
exit $failed
