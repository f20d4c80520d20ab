#!/bin/bash
# An administrator's whole round with the package, in a throw-away root (throwaway_root.sh), with
# the operator's guide's commands as written: install the previous build (apt-get install),
# check it (varnekctl status, check, terminals), start the gateway by the guide's recipe for a
# host without systemd and let a terminal log on, write the counters as the timer's service
# does, upgrade to this build under the running gateway, stop it, remove, purge, deluser. No
# step prints a warning, and afterwards nothing is left that the guide does not say stays.
#
# It starts the gateway as a daemon of this machine's network, so it runs only on request:
# VARNEK_TEST_DEB_CYCLE=1. The previous build is VARNEK_PREVIOUS_DEB (a package made from an
# earlier commit) or else this build's package under a lower version.
# Usage: check_deb_cycle.sh <build folder> <source folder>
set -u
build=$1
. "$(dirname "$0")/throwaway_root.sh"
[ "${VARNEK_TEST_DEB_CYCLE:-}" = 1 ] ||
    { echo "SKIP: starts the gateway in a throw-away root; set VARNEK_TEST_DEB_CYCLE=1 to run it"; exit 77; }
throwaway_root_enter "$@"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

throwaway_root_package "$build"
version=$(dpkg-deb -f "$root/$deb" Version)
if [ -n "${VARNEK_PREVIOUS_DEB:-}" ]; then
    cp "$VARNEK_PREVIOUS_DEB" "$root/tmp/varnek-previous.deb"
else
    dpkg-deb -R "$root/$deb" "$scratch/repack"
    sed -i "s/^Version: .*/Version: $version~previous/" "$scratch/repack/DEBIAN/control"
    dpkg-deb -b "$scratch/repack" "$root/tmp/varnek-previous.deb" >/dev/null
fi

# One administrator's step in the root; its output must hold no warning (the previous build's
# own install, when it is an earlier commit's package, is not this build's business).
step() {
    local name=$1 quiet=$2
    shift 2
    in_root "$@" >"$scratch/step.log" 2>&1 || { cat "$scratch/step.log"; fail "$name"; return; }
    if [ "$quiet" = quiet ] && grep -Ei 'warn|error|fail' "$scratch/step.log"; then
        fail "$name is not quiet"
    fi
}
# The operator's guide's commands as written: apt-get install ./varnek_*.deb in the folder
# that holds the package (-y stands for the administrator's yes where apt asks).
mkdir -p "$root/tmp/previous" "$root/tmp/newer"
mv "$root/tmp/varnek-previous.deb" "$root/tmp/previous/varnek_$version~previous_amd64.deb"
cp "$root/$deb" "$root/tmp/newer/"
chmod -R a+rX "$root/tmp/previous" "$root/tmp/newer"
previous_quiet=quiet
[ -n "${VARNEK_PREVIOUS_DEB:-}" ] && previous_quiet=any
step "install of the previous build" $previous_quiet sh -c 'cd /tmp/previous && apt-get install -y ./varnek_*.deb'
in_root getent passwd varnek >/dev/null || fail "no user varnek after the install"
[ -s "$root/var/lib/varnek/download/FEHL" ] && [ -s "$root/var/lib/varnek/download/GRUND" ] ||
    fail "no FEHL and GRUND in /var/lib/varnek/download after the install"
# Step 4's check and the file commands, as the guide writes them, before any gateway runs.
in_root runuser -u varnek -- varnekctl status >"$scratch/status.log" 2>&1
[ $? -eq 3 ] || fail "runuser -u varnek -- varnekctl status with no gateway: $(cat "$scratch/status.log")"
step "varnekctl check" any varnekctl check
grep -qx '/etc/varnek/varnek.ini: good' "$scratch/step.log" || fail "varnekctl check: $(cat "$scratch/step.log")"

# A free port below 30000 (the setting's range) instead of the shipped 6664.
for _ in $(seq 50); do
    port=$((20000 + RANDOM % 10000))
    (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null || break
done
sed -i -E "s/^SRVPORT[[:space:]]*=.*/SRVPORT    = $port/" "$root/etc/varnek/varnek.ini"

# The guide's recipe for a host without systemd, word for word.
in_root sh -c '
    install -d -o varnek -g varnek -m 0700 /run/varnek
    cd /var/lib/varnek && umask 0027 &&
    exec setpriv --reuid=varnek --regid=varnek --init-groups -- \
        env VARNEK_RUNTIME_DIR=/run/varnek VARNEK_DRIVES=/var/lib/varnek/drives \
            VARNEK_DOWNLOAD_DIR=/var/lib/varnek/download \
        /usr/sbin/varnek /etc/varnek/varnek.ini' >"$scratch/gateway.log" 2>&1 &
gateway=$!
trap '[ -n "$gateway" ] && kill "$gateway" 2>/dev/null && wait "$gateway"' EXIT
ctl() { in_root setpriv --reuid=varnek --regid=varnek --init-groups -- varnekctl "$@"; }
# The status, for at most 30 s.
running() {
    for _ in $(seq 300); do
        ctl status >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}
running || { cat "$root/var/log/varnek/varnek.log" 2>/dev/null; fail "the gateway does not run"; }
reply=$(in_root bdeterm send --to "127.0.0.1:$port" --type logon --data AB 2>&1)
grep -q 'type=0x85' <<<"$reply" || fail "no log-on answer from the installed gateway: $reply"
# As the guide says: root reads no file of the gateway's account, so the terminal file is read
# as that account.
step "varnekctl terminals" any runuser -u varnek -- varnekctl terminals
grep -q '127.000.000.001' "$scratch/step.log" || fail "varnekctl terminals does not list the terminal: $(cat "$scratch/step.log")"

# The counters, written as the timer's service does (systemd is not running here to start it).
command=$(sed -n 's/^ExecStart=//p' "$root/usr/lib/systemd/system/varnek-metrics.service")
mkdir -p "$root/var/lib/prometheus/node-exporter"
in_root env VARNEK_RUNTIME_DIR=/run/varnek \
    ${command//\$\{VARNEK_TEXTFILE_DIR\}//var/lib/prometheus/node-exporter} >"$scratch/metrics.log" 2>&1 ||
    fail "the counters' service command: $(cat "$scratch/metrics.log")"
grep -qx 'varnek_up 1' "$root/var/lib/prometheus/node-exporter/varnek.prom" 2>/dev/null ||
    fail "no varnek_up 1 in the textfile of a running gateway"
rm -rf "$root/var/lib/prometheus/node-exporter/varnek.prom"

step "upgrade under the running gateway" quiet sh -c 'cd /tmp/newer && apt-get install -y ./varnek_*.deb'

[ "$(in_root dpkg-query -W -f '${Version}' varnek)" = "$version" ] || fail "not upgraded"
grep -q "SRVPORT    = $port" "$root/etc/varnek/varnek.ini" || fail "the upgrade lost the changed varnek.ini"
[ -s "$root/var/lib/varnek/drives/D/COMM/TERMINAL.DAT" ] || fail "the upgrade lost the terminal file"
ctl stop --wait 30 >/dev/null || fail "varnekctl stop"
wait "$gateway" || fail "the gateway ended with status $?"
gateway=
grep -Ei 'warn' "$scratch/gateway.log" && fail "the gateway printed a warning"

step "remove" quiet apt-get remove -y varnek
[ -f "$root/etc/varnek/varnek.ini" ] && [ -d "$root/var/lib/varnek" ] ||
    fail "the remove took the parameter file or the data"
step "purge" quiet apt-get purge -y varnek

# What stays: the user and group varnek (the account files, their backups and the lock files
# of the tools that write them), dpkg's and apt's own records, caches and logs, man-db's index;
# the packages in /tmp and the collector's folder are the test's.
kept='etc/(passwd|group|shadow|gshadow)-?|etc/\.pwd\.lock|run/adduser|var/lib/dpkg(/.*)?'
kept+='|var/log/dpkg\.log|tmp(/.*)?|var/log/apt(/.*)?|var/cache/(apt|debconf|ldconfig|man)(/.*)?'
kept+='|var/lib/(apt|ucf)(/.*)?|var/lib/prometheus(/.*)?'
left=$(root_changes | grep -Ev " /($kept)\$")
[ -z "$left" ] || fail "left after the purge: $left"
in_root getent passwd varnek >/dev/null || fail "the purge took the user varnek, which stays"
step "deluser varnek" any deluser varnek
in_root getent passwd varnek >/dev/null && fail "deluser varnek left the user"

[ $failed -eq 0 ] && echo "the guide's commands: install, run, upgrade from $(dpkg-deb -f "$root/tmp/previous/"*.deb Version), remove, purge, deluser: quiet, nothing left"
exit $failed
