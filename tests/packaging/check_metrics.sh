#!/bin/bash
# The counters' timer and service as `cmake --install` lays them out: both verify, the timer
# fires every 15 s, and the service's command writes the textfile whole or removes it: a
# gateway that does not run gives `varnek_up 0`, a varnekctl that cannot tell leaves no file
# (and no temporary one) behind. `runuser` is replaced by a stand-in that runs the command as
# the calling user: the test needs no `varnek` user.
# Usage: check_metrics.sh <build folder> <source folder>
set -u
build=$1
failed=0
fail() { echo "FAIL: $*"; failed=1; }

stage=$(mktemp -d /tmp/varnek-metrics-XXXXXX)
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

# The command as systemd runs it: continuation lines joined, the outer sh -c '...' taken apart.
command=$(sed -n '/^ExecStart=/,/[^\\]$/p' "$service" | sed -e 's/^ExecStart=//' -e 's/\\$//' |
          tr -d '\n' | sed -E "s|^/bin/sh -c '(.*)'\$|\\1|")
[ -n "$command" ] || { echo "FAIL: no ExecStart"; exit 1; }
mkdir -p "$stage/shim" "$stage/textfile" "$stage/runtime"
chmod 0700 "$stage/runtime"
cat >"$stage/shim/runuser" <<'SHIM'
#!/bin/sh
# runuser -u USER -- COMMAND...: COMMAND as it stands.
shift 3
exec "$@"
SHIM
chmod +x "$stage/shim/runuser"
run() {
    PATH="$stage/shim:$PATH" VARNEK_TEXTFILE_DIR="$stage/textfile" \
        VARNEK_RUNTIME_DIR="$stage/runtime" sh -c "$command"
}
prom=$stage/textfile/varnek.prom

run || fail "the service failed with no gateway running (status $?)"
grep -qx 'varnek_up 0' "$prom" 2>/dev/null || fail "no 'varnek_up 0' in $prom"
[ "$(stat -c %a "$prom" 2>/dev/null)" = 644 ] || fail "the textfile is not 0644"

if [ "$(id -u)" -eq 0 ]; then
    # An object file of another user: varnekctl cannot tell (exit 4), and the old file goes.
    touch "$stage/runtime/VARNEK_MTX"
    chown 65534 "$stage/runtime/VARNEK_MTX"
    run && fail "the service succeeded although varnekctl could not tell"
    [ -e "$prom" ] && fail "a stale textfile is left behind"
else
    echo "not root: the case of a varnekctl that cannot tell was not run"
fi
leftovers=$(find "$stage/textfile" -name 'varnek.prom.*')
[ -z "$leftovers" ] || fail "temporary files left: $leftovers"
[ $failed -eq 0 ] && echo "metrics: timer every 15 s, verified; textfile written whole or removed"
exit $failed
