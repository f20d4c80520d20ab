#!/bin/bash
# The package installed for real with apt-get, then purged again. It changes this machine
# (a system user, /etc/varnek, /var/lib/varnek, /var/log/varnek), so it runs only when
# VARNEK_TEST_DEB_INSTALL=1 and as root. Where systemd is not the init process, the unit
# cannot be started: the gateway is then started by hand the way the unit starts it.
# Usage: check_deb_install.sh <build folder> <source folder>
set -u
build=$1
skip() { echo "SKIP: $*"; exit 77; }
failed=0
fail() { echo "FAIL: $*"; failed=1; }

[ "${VARNEK_TEST_DEB_INSTALL:-}" = 1 ] ||
    skip "installs the package into this machine; set VARNEK_TEST_DEB_INSTALL=1 to run it"
[ "$(id -u)" = 0 ] || skip "apt-get install needs root"
for tool in apt-get cpack dpkg-deb runuser; do
    command -v $tool >/dev/null || skip "$tool is not installed"
done
dpkg -s varnek >/dev/null 2>&1 && skip "a varnek package is installed already; it is left alone"

out=$(mktemp -d /tmp/varnek-install-XXXXXX)
user_existed=0
getent passwd varnek >/dev/null && user_existed=1
run_existed=0
[ -e /run/varnek ] && run_existed=1
gateway=
cleanup() {
    [ -n "$gateway" ] && kill "$gateway" 2>/dev/null && wait "$gateway" 2>/dev/null
    apt-get purge -y varnek >"$out/purge.log" 2>&1 || { cat "$out/purge.log"; echo "FAIL: purge"; }
    [ -e /var/lib/varnek ] && echo "FAIL: /var/lib/varnek left after purge"
    [ $run_existed = 0 ] && rm -rf /run/varnek
    if [ $user_existed = 0 ] && getent passwd varnek >/dev/null; then
        deluser --system varnek >/dev/null 2>&1
        getent group varnek >/dev/null && delgroup --system varnek >/dev/null 2>&1
    fi
    rm -rf "$out"
}
trap cleanup EXIT

(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) ||
    { cat "$out/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb=$(ls "$out"/varnek_*.deb)
# The administrator's command: apt-get install ./varnek_*.deb
(cd "$out" && apt-get install -y "./$(basename "$deb")" >"$out/install.log" 2>&1) ||
    { cat "$out/install.log"; echo "FAIL: apt-get install"; exit 1; }

getent passwd varnek >/dev/null || fail "no user varnek"
[ "$(getent passwd varnek | cut -d: -f3)" -lt 1000 ] || fail "varnek is no system user"
owner() { stat -c '%U:%G %a' "$1" 2>/dev/null; }
for folder in /var/lib/varnek /var/lib/varnek/drives/D/COMM /var/lib/varnek/download; do
    [ "$(owner $folder)" = "varnek:varnek 750" ] || fail "$folder is '$(owner $folder)'"
done
[ "$(owner /var/log/varnek)" = "varnek:adm 2750" ] || fail "/var/log/varnek is '$(owner /var/log/varnek)'"
[ -f /etc/varnek/varnek.ini ] || fail "no /etc/varnek/varnek.ini"
if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify /usr/lib/systemd/system/varnek.service 2>&1 | grep -F varnek.service &&
        fail "systemd-analyze verify of the installed unit"
fi

# Other programs of this machine may hold the shipped port 6664: the test's gateway takes a free
# one below 30000 (the setting's range).
for _ in $(seq 50); do
    port=$((20000 + RANDOM % 10000))
    (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null || break
done
sed -i -E "s/^SRVPORT[[:space:]]*=.*/SRVPORT    = $port/" /etc/varnek/varnek.ini

ctl() { runuser -u varnek -- env VARNEK_RUNTIME_DIR=/run/varnek /usr/bin/varnekctl "$@"; }
# Polls the status for at most 30 s.
running() {
    for _ in $(seq 300); do
        ctl status >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}
if [ -d /run/systemd/system ]; then
    systemctl start varnek.service || fail "systemctl start varnek"
    running || fail "varnekctl status does not see the gateway started by its unit"
    systemctl stop varnek.service || fail "systemctl stop varnek"
else
    echo "SKIPPED PART: systemd is not the init process here ($(ps -o comm= -p 1)); the unit is" \
         "not started. The gateway is started by hand as the unit would start it."
    install -d -o varnek -g varnek -m 0700 /run/varnek
    (cd /var/lib/varnek && umask 0027 &&
        exec runuser -u varnek -- env VARNEK_RUNTIME_DIR=/run/varnek \
            VARNEK_DRIVES=/var/lib/varnek/drives VARNEK_DOWNLOAD_DIR=/var/lib/varnek/download \
            /usr/sbin/varnek /etc/varnek/varnek.ini) &
    gateway=$!
    if running; then
        [ "$(owner /var/log/varnek/varnek.log)" = "varnek:adm 640" ] ||
            fail "the service log is '$(owner /var/log/varnek/varnek.log)'"
        ctl stop --wait 30 >/dev/null || fail "varnekctl stop"
        wait "$gateway"
        gateway=
    else
        fail "varnekctl status does not see the installed gateway"
        cat /var/log/varnek/varnek.log 2>/dev/null
    fi
fi
[ $failed -eq 0 ] && echo "installed with apt-get, ran as user varnek, seen by varnekctl"
exit $failed
