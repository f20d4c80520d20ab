#!/bin/bash
# The systemd unit as `cmake --install` lays it out: a system user, a sandbox, a stop time-out
# that fits the shipped SRVTOUT and BCHGTOUT, and `systemd-analyze verify` finds nothing.
# Usage: check_unit.sh <build folder> <source folder>
set -u
build=$1
source=$2
failed=0
fail() { echo "FAIL: $*"; failed=1; }

stage=$(mktemp -d /tmp/varnek-unit-XXXXXX)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/usr" >/dev/null || { echo "FAIL: install"; exit 1; }
unit=$stage/usr/lib/systemd/system/varnek.service
[ -f "$unit" ] || { echo "FAIL: no unit at $unit"; exit 1; }

# The value of a directive (the last one counts, as for systemd).
value() { grep -E "^$1=" "$unit" | tail -n 1 | cut -d= -f2-; }
expect() {
    local got
    got=$(value "$1")
    [ "$got" = "$2" ] || fail "$1 is '${got}', expected '$2'"
}
expect ExecStart "$stage/usr/sbin/varnek $stage/usr/etc/varnek/varnek.ini"
expect User varnek
expect Group varnek
expect NoNewPrivileges yes
expect ProtectSystem strict
expect PrivateTmp yes
expect CapabilityBoundingSet ""
expect AmbientCapabilities ""
expect RestrictAddressFamilies "AF_INET AF_NETLINK"
expect UMask 0027
expect ReadWritePaths /var/log/varnek
grep -Eq '^StateDirectory=varnek( |$)' "$unit" || fail "StateDirectory does not make /var/lib/varnek"
expect RuntimeDirectory varnek
expect RuntimeDirectoryMode 0700

# The stop: noticed within SRVTOUT, a booking exchange under way adds up to twice BCHGTOUT,
# a maintenance run ends within 3 s.
ini=$stage/usr/etc/varnek/varnek.ini
setting() { grep -E "^$1[[:space:]]*=" "$ini" | sed -E 's/^[^=]*=[[:space:]]*([0-9]+).*/\1/'; }
srvtout=$(setting SRVTOUT)
bchgtout=$(setting BCHGTOUT)
stop=$(value TimeoutStopSec)
if [ -z "$srvtout" ] || [ -z "$bchgtout" ] || [ -z "$stop" ]; then
    fail "SRVTOUT '$srvtout', BCHGTOUT '$bchgtout' or TimeoutStopSec '$stop' missing"
elif [ "$stop" -lt $((srvtout + 2 * bchgtout + 3)) ]; then
    fail "TimeoutStopSec=$stop is shorter than a stop may take ($srvtout + 2 x $bchgtout + 3 s)"
fi

if command -v systemd-analyze >/dev/null; then
    # verify checks the directives and that ExecStart's binary exists; the parameter file is
    # only an argument to it.
    out=$(systemd-analyze verify "$unit" 2>&1)
    status=$?
    # Lines about other units of this machine are not this unit's business.
    mine=$(grep -F "varnek.service" <<<"$out")
    if [ $status -ne 0 ] || [ -n "$mine" ]; then
        fail "systemd-analyze verify (status $status): $out"
    fi
else
    echo "systemd-analyze is not installed: the unit was not verified"
fi
[ $failed -eq 0 ] && echo "unit: system user, sandbox, stop time-out ${stop}s; verified"
exit $failed
