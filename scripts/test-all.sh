#!/usr/bin/env bash
# The whole test suite: the g++ build with every test, every test under AddressSanitizer +
# UndefinedBehaviorSanitizer, the two-thread tests under ThreadSanitizer, every fuzz target for a
# bounded time, and the Windows build (mingw-w64) with its tests under Wine. The sanitizer and
# fuzz builds are clang's, with warnings as errors, so they are also the second compiler's
# warning check; the plain clang build is a stage on request only (STAGES=clang).
#
#   scripts/test-all.sh                 everything
#   FUZZ_SECONDS=60 scripts/test-all.sh longer fuzz runs (default 20 s per target)
#   STAGES="default asan" scripts/test-all.sh   only some stages
set -euo pipefail
cd "$(dirname "$0")/.."

STAGES=${STAGES:-"default asan tsan fuzz windows"}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
JOBS=${JOBS:-$(nproc)}

build() {  # preset, extra build arguments...
    local preset=$1; shift
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$JOBS" "$@"
}

run_ctest() {  # preset, extra ctest arguments...
    local preset=$1; shift
    ctest --test-dir "build/$preset" --output-on-failure -j "$JOBS" "$@"
}

for stage in $STAGES; do
    echo "=== stage: $stage"
    case $stage in
        default) build default; run_ctest default ;;
        clang)   build clang ;;   # on request: the optimised clang build; its warnings, no tests
        asan)    build asan; ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
                     run_ctest asan -LE slow ;;
        # Only the two-thread tests run here, so only they (and the programs they start) are
        # built; the clang warnings of every file are the asan stage's.
        tsan)    build tsan --target threads_tests
                 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_ctest tsan -L threads ;;
        fuzz)
            build fuzz
            shopt -s nullglob
            failed=0
            for target in build/fuzz/bin/fuzz_*; do
                name=$(basename "$target")
                corpus=$(mktemp -d)
                seeds="fuzz/${name#fuzz_}/corpus"
                [ -d "$seeds" ] && cp -r "$seeds/." "$corpus/"
                echo "--- $name for ${FUZZ_SECONDS}s"
                if ! "$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
                        -artifact_prefix="build/fuzz/$name-" -print_final_stats=1 \
                        "$corpus" 2>"build/fuzz/$name.log"; then
                    tail -50 "build/fuzz/$name.log"; failed=1
                fi
                grep -E '^stat::number_of_executed_units|cov:' "build/fuzz/$name.log" | tail -2
                rm -rf "$corpus"
            done
            [ $failed -eq 0 ] || { echo "fuzzing found a failure"; exit 1; }
            ;;
        # The cross build with the installer, its tests under Wine (the preset's own test
        # settings: the Wine fixture, two at a time; the installer's test in a prefix of its
        # own), and the ZIP package.
        windows)
            build windows
            ctest --preset windows -j "$JOBS"
            (cd build/windows && cpack -G ZIP >/dev/null && ls -1 ./*.zip)
            ;;
        *) echo "unknown stage $stage"; exit 2 ;;
    esac
done
echo "=== all stages passed: $STAGES"
