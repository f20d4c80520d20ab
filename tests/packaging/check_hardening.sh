#!/bin/bash
# The built gateway carries its hardening: stack protector, FORTIFY, stack-clash probes, full
# RELRO, PIE. Usage: check_hardening.sh <varnek binary> <compile_commands.json>
set -u
binary=$1
commands=$2
failed=0
fail() { echo "FAIL: $*"; failed=1; }

command -v readelf >/dev/null || { echo "SKIP: readelf is not installed"; exit 77; }

header=$(readelf -hW "$binary") || { echo "FAIL: readelf cannot read $binary"; exit 1; }
grep -Eq 'Type:[[:space:]]+DYN' <<<"$header" || fail "not a position-independent executable"

readelf -lW "$binary" | grep -q 'GNU_RELRO' || fail "no RELRO segment"
dynamic=$(readelf -dW "$binary")
grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" ||
    fail "RELRO only partial: not bound at start (-z now)"

symbols=$(readelf --dyn-syms -W "$binary")
grep -q '__stack_chk_fail' <<<"$symbols" || fail "no stack protector (__stack_chk_fail)"
grep -Eq '__[a-z]+_chk(@|[[:space:]]|$)' <<<"$symbols" ||
    fail "no FORTIFY: no checked (__*_chk) function is called"

# The stack-clash probes leave no mark in the binary: every compile of the build has the flag.
grep -q '"command"' "$commands" || fail "no compile commands in $commands"
missing=$(grep '"command"' "$commands" | grep -vc -- '-fstack-clash-protection')
[ "$missing" -eq 0 ] || fail "$missing compile commands without -fstack-clash-protection"
missing=$(grep '"command"' "$commands" | grep -vc -- '-fstack-protector-strong')
[ "$missing" -eq 0 ] || fail "$missing compile commands without -fstack-protector-strong"

[ $failed -eq 0 ] && echo "hardened: PIE, full RELRO, stack protector, FORTIFY, stack-clash"
exit $failed
