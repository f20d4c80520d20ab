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
# "-": a missing log folder does not fail the sandbox's set-up; the gateway names it (status 4).
expect ReadWritePaths -/var/log/varnek
grep -Eq '^StateDirectory=varnek( |$)' "$unit" || fail "StateDirectory does not make /var/lib/varnek"
expect RuntimeDirectory varnek
expect RuntimeDirectoryMode 0700
# The folders inside /var/lib/varnek are made as the gateway's user, never by systemd as root.
expect StateDirectory varnek
expect ExecStartPre "/bin/mkdir -p /var/lib/varnek/drives/D/COMM /var/lib/varnek/download"
# The fence is shipped commented, with an example, for a drop-in.
grep -qx '#IPAddressAllow=192.168.10.0/24 localhost' "$unit" && grep -qx '#IPAddressDeny=any' "$unit" ||
    fail "no commented IPAddressAllow=/IPAddressDeny= pair"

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
    # The fence, turned on by a drop-in as the guide says, verifies as well.
    mkdir "$unit.d"
    sed -n 's/^#\(IPAddress[A-Za-z]*=\)/\1/p' "$unit" | sed '1i [Service]' >"$unit.d/fence.conf"
    out=$(systemd-analyze verify "$unit" 2>&1)
    status=$?
    mine=$(grep -F "varnek.service" <<<"$out")
    if [ $status -ne 0 ] || [ -n "$mine" ]; then
        fail "systemd-analyze verify with the fence (status $status): $out"
    fi
else
    echo "systemd-analyze is not installed: the unit was not verified"
fi
[ $failed -eq 0 ] && echo "unit: system user, sandbox, stop time-out ${stop}s; verified"
exit $failed
