#!/bin/bash
# The Windows programs carry the hardening mingw-w64 offers: the stack protector and FORTIFY
# (their checks linked in from libssp), and the PE flags of ASLR with high entropy and DEP.
# Usage: check_hardening_windows.sh <compile_commands.json> <program.exe or .dll>...
set -u
commands=$1
shift
failed=0
fail() { echo "FAIL: $*"; failed=1; }

objdump=x86_64-w64-mingw32-objdump
command -v $objdump >/dev/null || { echo "SKIP: $objdump is not installed"; exit 77; }

for program in "$@"; do
    name=${program##*/}
    headers=$($objdump -p "$program") || { fail "$objdump cannot read $program"; continue; }
    for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
        grep -qw "$flag" <<<"$headers" || fail "$name: no $flag"
    done
    # Linked statically: the checks are the program's own functions, named in its symbol table.
    symbols=$($objdump -t "$program")
    grep -qw '__stack_chk_fail' <<<"$symbols" || fail "$name: no stack protector (__stack_chk_fail)"
    # The installer's DLL calls no function that FORTIFY checks (no copy into a buffer of a
    # size known at compile time); its compile commands carry the flag like every other.
    if [ "${name%.exe}" != "$name" ]; then
        grep -Eq '__[a-z]+_chk$' <<<"$symbols" ||
            fail "$name: no FORTIFY: no checked (__*_chk) function is called"
    fi
done

grep -q '"command"' "$commands" || fail "no compile commands in $commands"
missing=$(grep '"command"' "$commands" | grep -vc -- '-fstack-protector-strong')
[ "$missing" -eq 0 ] || fail "$missing compile commands without -fstack-protector-strong"
missing=$(grep '"command"' "$commands" | grep -vc -- '-D_FORTIFY_SOURCE=2')
[ "$missing" -eq 0 ] || fail "$missing compile commands without -D_FORTIFY_SOURCE=2"

[ $failed -eq 0 ] && echo "hardened: $# Windows programs with ASLR, DEP, stack protector, FORTIFY"
exit $failed
