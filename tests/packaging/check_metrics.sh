#!/bin/bash
# The counters' timer and service as `cmake --install` lays them out: both verify, the timer
# fires every 15 s, and the service's command (varnekctl status --prometheus --textfile) writes
# the textfile whole or removes it: a gateway that does not run gives `varnek_up 0`, a varnekctl
# that cannot tell leaves no file (and no temporary one) behind. Then the folders the writer
# must refuse, as a table: each refusal fails the command, names the cause and writes nothing.
# The look at the gateway is taken as the calling user instead of `varnek`: the test needs no
# `varnek` user. check_metrics_root.sh attacks the writer as another account would.
# Usage: check_metrics.sh <build folder> <source folder>
set -u
build=$1
failed=0
fail() { echo "FAIL: $*"; failed=1; }

stage=$(mktemp -d /tmp/varnek-metrics-XXXXXX)
chmod 0755 "$stage"
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/usr" >/dev/null || { echo "FAIL: install"; exit 1; }
service=$stage/usr/lib/systemd/system/varnek-metrics.service
timer=$stage/usr/lib/systemd/system/varnek-metrics.timer
[ -f "$service" ] && [ -f "$timer" ] || { echo "FAIL: no timer or service"; exit 1; }

grep -qx 'OnUnitActiveSec=15s' "$timer" || fail "the timer does not fire every 15 s"
grep -qx 'Type=oneshot' "$service" || fail "the service is no oneshot"
if command -v systemd-analyze >/dev/null; then
    out=$(systemd-analyze verify "$service" "$timer" 2>&1)
    mine=$(grep -F "varnek-metrics" <<<"$out")
    [ -z "$mine" ] || fail "systemd-analyze verify: $out"
fi

# The command as systemd runs it: one line, the folder from the unit's environment.
command=$(sed -n 's/^ExecStart=//p' "$service")
grep -q -- "--textfile \${VARNEK_TEXTFILE_DIR} --probe-user varnek\$" <<<"$command" ||
    fail "the service does not write through varnekctl --textfile as user varnek: $command"
mkdir -p "$stage/textfile" "$stage/runtime"
chmod 0755 "$stage/textfile"
chmod 0700 "$stage/runtime"
run() {
    local c=${command//\$\{VARNEK_TEXTFILE_DIR\}/$stage/textfile}
    c=${c/--probe-user varnek/--probe-user $(id -un)}
    VARNEK_RUNTIME_DIR="$stage/runtime" $c
}
prom=$stage/textfile/varnek.prom

run || fail "the service failed with no gateway running (status $?)"
grep -qx 'varnek_up 0' "$prom" 2>/dev/null || fail "no 'varnek_up 0' in $prom"
[ "$(stat -c %a "$prom" 2>/dev/null)" = 644 ] || fail "the textfile is not 0644"

# Links planted in the folder for the final name and for temporary names are replaced or left,
# never written through: their target keeps its content and mode.
victim=$stage/victim
echo "not for the collector" >"$victim"
chmod 0600 "$victim"
rm -f "$prom"
ln -s "$victim" "$prom"
for n in $(seq 1 50); do ln -s "$victim" "$prom.$n"; ln -s "$victim" "$prom.$((RANDOM * 32768 + RANDOM))"; done
run || fail "the service failed over planted links (status $?)"
[ "$(cat "$victim")" = "not for the collector" ] && [ "$(stat -c %a "$victim")" = 600 ] ||
    fail "the writer wrote through a planted link"
[ -f "$prom" ] && [ ! -L "$prom" ] && grep -qx 'varnek_up 0' "$prom" ||
    fail "varnek.prom is not the written file after planted links"
find "$stage/textfile" -name 'varnek.prom.*' -type l -delete

if [ "$(id -u)" -eq 0 ]; then
    # An object file of another user: varnekctl cannot tell (exit 4), and the old file goes.
    touch "$stage/runtime/VARNEK_MTX"
    chown 65534 "$stage/runtime/VARNEK_MTX"
    run && fail "the service succeeded although varnekctl could not tell"
    [ -e "$prom" ] && fail "a stale textfile is left behind"
    rm -f "$stage/runtime/VARNEK_MTX"
else
    echo "not root: the case of a varnekctl that cannot tell was not run"
fi
leftovers=$(find "$stage/textfile" -name 'varnek.prom.*')
[ -z "$leftovers" ] || fail "temporary files left: $leftovers"

# The folders the writer refuses. Each case: a name, the folder as given, the words of the
# refusal; set_up makes the case's folders. A refused folder is left exactly as it was.
ctl=$stage/usr/bin/varnekctl
cases=(
    "group-writable|$stage/c/group|group or everybody may write it (mode 0775)"
    "writable-by-all|$stage/c/all|group or everybody may write it (mode 1777)"
    "link-last|$stage/c/link-last|$stage/c/link-last is a symbolic link"
    "link-inside|$stage/c/link-inside/sub|$stage/c/link-inside is a symbolic link"
    "parent-step|$stage/c/real/../real|names a parent folder"
    "not-a-folder|$stage/c/file|$stage/c/file: Not a directory"
    "missing|$stage/c/missing|$stage/c/missing: No such file or directory"
)
if [ "$(id -u)" -eq 0 ]; then
    cases+=("foreign-owner|$stage/c/foreign|it belongs to $(id -un 65534 2>/dev/null || echo 'uid 65534')")
fi
set_up() {
    mkdir -p "$stage/c/real/sub" "$stage/c/group" "$stage/c/all" "$stage/c/foreign"
    chmod 0755 "$stage/c" "$stage/c/real" "$stage/c/real/sub" "$stage/c/foreign"
    chmod 0775 "$stage/c/group"
    chmod 1777 "$stage/c/all"
    [ "$(id -u)" -eq 0 ] && chown 65534 "$stage/c/foreign"
    ln -sfn "$stage/c/real" "$stage/c/link-last"
    ln -sfn "$stage/c/real" "$stage/c/link-inside"
    touch "$stage/c/file"
}
set_up
snapshot() { find "$stage/c" -printf '%y %m %u %p\n' | sort; }
before=$(snapshot)
for case in "${cases[@]}"; do
    IFS='|' read -r name folder words <<<"$case"
    out=$(VARNEK_RUNTIME_DIR="$stage/runtime" "$ctl" status --prometheus --textfile "$folder" \
              --probe-user "$(id -un)" 2>&1)
    status=$?
    [ $status -eq 1 ] || fail "$name: status $status, expected 1 (refused)"
    grep -qF "the textfile folder $folder is refused: " <<<"$out" && grep -qF -- "$words" <<<"$out" &&
        grep -qF "nothing was written" <<<"$out" || fail "$name: the refusal does not say '$words': $out"
done
after=$(snapshot)
[ "$after" = "$before" ] || fail "a refused folder changed: $(diff <(echo "$before") <(echo "$after"))"
# The same folder is accepted when it is the named collector account's.
if [ "$(id -u)" -eq 0 ]; then
    VARNEK_RUNTIME_DIR="$stage/runtime" "$ctl" status --prometheus --textfile "$stage/c/foreign" \
        --textfile-owner "$(id -un 65534)" --probe-user "$(id -un)" ||
        fail "the folder of the account named by --textfile-owner is refused"
    [ "$(stat -c '%U %a' "$stage/c/foreign/varnek.prom" 2>/dev/null)" = "root 644" ] ||
        fail "no root-owned 0644 varnek.prom in the collector account's folder"
fi

[ $failed -eq 0 ] && echo "metrics: timer every 15 s, verified; textfile written whole or removed;" \
    "${#cases[@]} folders refused"
exit $failed
