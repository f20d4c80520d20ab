#!/bin/bash
# The installer under Wine, in a fresh Wine prefix of its own: an older build installed silently,
# the service started and used by a terminal, the installer of this build over it (upgrade), a
# stop through the service control manager, a start that fails, and the uninstall.
# Usage: check_msi.sh <build folder> <source folder>
# Exits 77 (skipped) when the installer or a tool to build the older one is missing.
set -u
build=$1
source=$2
skip() { echo "SKIP: $*"; exit 77; }
failed=0
fail() { echo "FAIL: $*"; failed=1; }

msi=$(ls "$build"/varnek-*-x64.msi 2>/dev/null | head -1)
[ -n "$msi" ] || skip "no installer in $build (cmake --build --preset windows --target msi)"
for tool in wine wineserver wixl msibuild; do
    command -v $tool >/dev/null || skip "$tool is not installed"
done

work=$(mktemp -d /tmp/varnek-msi-XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
cleanup() {
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# Bounded waits: every step ends by itself.
wait_for() {  # seconds, command...
    local bound=$(($1 * 10)); shift
    for _ in $(seq "$bound"); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
win() { wine "$@" </dev/null 2>/dev/null | tr -d '\r'; }
state() { win sc query VARNEK | sed -n 's/^ *STATE *: [0-9]* *\([A-Z_]*\).*/\1/p'; }
is_state() { [ "$(state)" = "$1" ]; }
exit_codes() {  # "win32 service-specific", from sc query
    win sc query VARNEK | awk '/WIN32_EXIT_CODE/ {w=$3} /SERVICE_EXIT_CODE/ {s=$3} END {print w, s}'
}

# The prefix, with D: a folder of the test's own.
wine wineboot -i >/dev/null 2>&1 </dev/null
wineserver -w
drive_d=$work/drive-d
mkdir -p "$drive_d/COMM"
ln -sfn "$drive_d" "$WINEPREFIX/dosdevices/d:"
wineserver -p >/dev/null 2>&1 </dev/null
program_dir="$WINEPREFIX/drive_c/Program Files/VARNEK"
comm=$drive_d/COMM

# A free port for the gateway: the example's 6664 may be taken on a shared machine.
port=
for _ in $(seq 50); do
    candidate=$((20000 + RANDOM % 9000))
    (exec 3<>/dev/tcp/127.0.0.1/$candidate) 2>/dev/null || { port=$candidate; break; }
done
[ -n "$port" ] || skip "no free port found"

# The parameter file exists before the installation: the installer must leave it as it is.
sed -e "s/^SRVPORT *= *[0-9]*/SRVPORT    = $port/" -e "s/^TERMCHECK *= *TRUE/TERMCHECK  = FALSE/" \
    "$source/examples/varnek-windows.ini" >"$comm/MIRLAN.INI"
cp "$comm/MIRLAN.INI" "$work/MIRLAN.INI.before"

# An older build of the same product, to upgrade from.
older=$work/varnek-older.msi
sh "$source/packaging/windows/build-msi.sh" "$build/msi" "$older" 0.0.1 ||
    { fail "the older installer cannot be built"; exit 1; }

echo "--- install (older build)"
win msiexec /i "Z:$older" /qn >/dev/null || fail "msiexec /i of the older build"
[ -f "$program_dir/varnek.exe" ] || fail "varnek.exe not in Program Files\\VARNEK"
for f in varnekctl.exe bdeterm.exe bookingsim.exe README.md docs/operators-guide.md; do
    [ -f "$program_dir/$f" ] || fail "$f not installed"
done
cmp -s "$comm/MIRLAN.INI" "$work/MIRLAN.INI.before" || fail "the existing parameter file was changed"
[ -d "$comm/DOWNLOAD" ] || fail "D:\\COMM\\DOWNLOAD not created"
# Wine's sc has no qc: the service's settings are read where the manager keeps them.
service_key='HKLM\SYSTEM\CurrentControlSet\Services\VARNEK'
setting() { win reg query "$service_key" /v "$1" | awk -v n="$1" '$1 == n {$1 = ""; $2 = ""; sub(/^ +/, ""); print}'; }
[ "$(setting Start)" = 0x2 ] || fail "the service does not start automatically: Start $(setting Start)"
case $(setting ImagePath) in
    *'varnek.exe'*' D:\COMM\MIRLAN.INI') ;;
    *) fail "the service's command line does not end in the parameter file: $(setting ImagePath)" ;;
esac
win reg query 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\VARNEK' /v EventMessageFile |
    grep -q 'varnek.exe' || fail "the Event Log source VARNEK is not registered"

echo "--- start, log-on"
win sc start VARNEK >/dev/null
wait_for 20 is_state RUNNING || fail "not RUNNING after sc start (state: $(state))"
wait_for 20 bash -c "(exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null" || fail "nothing listens on $port"
reply=$(win "C:\\Program Files\\VARNEK\\bdeterm.exe" send --to "127.0.0.1:$port" --type logon --data AB)
case $reply in *type=0x85*) ;; *) fail "log-on not acknowledged: $reply" ;; esac
grep -q "127.000.000.001" "$comm/MSGIN.LOG" 2>/dev/null || fail "the log-on is not in MSGIN.LOG"
grep -q "^127.000.000.001" "$comm/TERMINAL.DAT" 2>/dev/null || fail "the terminal is not registered"

echo "--- upgrade over the running service"
cp "$comm/TERMINAL.DAT" "$work/TERMINAL.DAT.before"
journal_lines=$(wc -l <"$comm/MSGIN.LOG")
win msiexec /i "Z:$msi" /qn >/dev/null || fail "msiexec /i of this build over the older one"
cmp -s "$comm/MIRLAN.INI" "$work/MIRLAN.INI.before" || fail "the upgrade changed the parameter file"
cmp -s "$comm/TERMINAL.DAT" "$work/TERMINAL.DAT.before" || fail "the upgrade changed TERMINAL.DAT"
[ "$(wc -l <"$comm/MSGIN.LOG")" -ge "$journal_lines" ] || fail "the upgrade lost journal lines"
case $(setting ImagePath) in
    *' D:\COMM\MIRLAN.INI') ;;
    *) fail "the upgrade lost the service's command line: $(setting ImagePath)" ;;
esac
wait_for 20 is_state RUNNING || fail "not RUNNING again after the upgrade (state: $(state))"

echo "--- stop"
# The gateway's own stop: the log-on served just before is journaled whole, and the exit code
# is the gateway's 0 (a process the manager had to end would show 1067).
wait_for 20 bash -c "(exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null" || fail "nothing listens after the upgrade"
win "C:\\Program Files\\VARNEK\\bdeterm.exe" send --to "127.0.0.1:$port" --from 127.0.0.7 \
    --type logon --data CD >/dev/null
win sc stop VARNEK >/dev/null
wait_for 30 is_state STOPPED || fail "not STOPPED after sc stop (state: $(state))"
[ "$(exit_codes)" = "0 0" ] || fail "a requested stop ends with exit codes $(exit_codes), not 0 0"
grep -q "^127.000.000.007" "$comm/TERMINAL.DAT" || fail "the last log-on before the stop is not registered"
[ "$(grep -c "127.000.000.007" "$comm/MSGIN.LOG")" = 1 ] || fail "the last log-on is not journaled once"

echo "--- a start that fails"
mv "$comm/MIRLAN.INI" "$work/MIRLAN.INI.away"
win sc start VARNEK >/dev/null
wait_for 20 is_state STOPPED || fail "a failed start is not STOPPED (state: $(state))"
[ "$(exit_codes)" = "1066 2" ] ||
    fail "a missing parameter file shows exit codes $(exit_codes), not 1066 (service-specific) 2"
mv "$work/MIRLAN.INI.away" "$comm/MIRLAN.INI"

echo "--- uninstall"
win msiexec /x "Z:$msi" /qn >/dev/null || fail "msiexec /x"
# (Wine's sc prints nothing for a service that does not exist.)
[ -z "$(state)" ] || fail "the service is still there after the uninstall: $(state)"
wine reg query "$service_key" >/dev/null 2>&1 </dev/null && fail "the service's key is left after the uninstall"
[ -e "$program_dir/varnek.exe" ] && fail "varnek.exe is left after the uninstall"
for f in MIRLAN.INI TERMINAL.DAT MSGIN.LOG VARNEK.LOG; do
    [ -f "$comm/$f" ] || fail "the uninstall removed D:\\COMM\\$f"
done

[ $failed = 0 ] && echo "the installer installs, runs, upgrades, stops and uninstalls"
exit $failed
