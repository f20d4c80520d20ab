#!/bin/bash
# The installer under Wine, in a fresh Wine prefix of its own: the order of its steps in the
# package; data folders refused (every spelling of a drive's root, names the system would read
# as another folder, a name outside the code page, a hard link to a file outside, a link on the
# way, another account's file), each installing nothing; an older build installed
# silently (quoted command line, manual start, the folder's list, nothing running, not even after
# the service manager starts again); the service started and used by a terminal; this build over
# it (an upgrade of a running service, turning on the automatic start); a stop; a newer build
# over the stopped service; a repair of the running one; a start that fails; the uninstall of a
# running service, which takes the metrics file with it; a new installation that fails and is
# rolled back; one into another data folder, whose parameter file varnekctl then reads without
# being told; and one into a German folder whose parents are missing, made for it (parameter
# file, download files, the service's environment), where the service runs and journals.
# Usage: check_msi.sh <build folder> <source folder> <msi_secinfo.exe>
# Exits 77 (skipped) when the installer or a tool to build the other ones is missing.
set -u
build=$1
source=$2
secinfo=$3
skip() { echo "SKIP: $*"; exit 77; }
failed=0
fail() { echo "FAIL: $*"; failed=1; }

msi=$(ls "$build"/varnek-*-x64.msi 2>/dev/null | head -1)
[ -n "$msi" ] || skip "no installer in $build (cmake --build --preset windows --target msi)"
for tool in wine wineserver wixl msibuild msiinfo python3; do
    command -v $tool >/dev/null || skip "$tool is not installed"
done

work=$(mktemp -d /tmp/varnek-msi-XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
# Wine started as the build's tests start it (cmake/VarnekWine.cmake says why).
wine() { "$build/wine/wine" "$@"; }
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
# msiexec with a verbose log of its own; the exit status is msiexec's.
install_log=$work/msiexec.log
msiexec() {
    rm -f "$install_log"
    wine msiexec "$@" /qn /l*v "Z:$install_log" </dev/null >/dev/null 2>&1
}

echo "--- the package's order of steps"
sequence() { msiinfo export "$msi" InstallExecuteSequence | tr -d '\r' | awk -F'\t' -v a="$1" '$1 == a {print $3}'; }
before() {  # step, later step, why
    local a b
    a=$(sequence "$1"); b=$(sequence "$2")
    [ -n "$a" ] && [ -n "$b" ] && [ "$a" -lt "$b" ] || fail "$1 ($a) is not before $2 ($b): $3"
}
before CheckDataFolder RemoveExistingProducts "a folder is refused before an older version goes"
before CheckDataFolder NoteService "a folder is refused before the service is stopped"
before TakeDataFolder CreateFolders "the data folder is taken before anything is made in it"
before TakeDataFolder InstallFiles "the data folder is taken before any file is installed"
before TakeDataFolder InstallServices "the data folder is taken before the service exists"
before NoteService InstallValidate "the service is stopped before files in use are looked for"
before NoteService RemoveExistingProducts "the service is stopped before an older version goes"
before ForgetService InstallServices "the rollback of a registration is scripted before it"
before InstallServices ConfigureService "the command line is written after the registration"
before ConfigureService StartServices "the command line is written before any start"
msiinfo export "$msi" CustomAction | tr -d '\r' |
    awk -F'\t' '$1 == "ForgetService" {exit !(int($2 / 256) % 2)} END {}' ||
    fail "ForgetService is not a rollback step"
msiinfo export "$msi" Property | tr -d '\r' | grep -q '^MsiHiddenProperties	.*SERVICEPASSWORD' ||
    fail "SERVICEPASSWORD is not among MsiHiddenProperties"

# The prefix, with D: a folder of the test's own.
wine wineboot -i >/dev/null 2>&1 </dev/null
wineserver -w
drive_d=$work/drive-d
mkdir -p "$drive_d/COMM"
ln -sfn "$drive_d" "$WINEPREFIX/dosdevices/d:"
wineserver -p >/dev/null 2>&1 </dev/null
program_dir="$WINEPREFIX/drive_c/Program Files/VARNEK"
comm=$drive_d/COMM
service_key='HKLM\SYSTEM\CurrentControlSet\Services\VARNEK'
# Wine's sc has no qc: the service's settings are read where the manager keeps them.
setting() { win reg query "$service_key" /v "$1" | awk -v n="$1" '$1 == n {$1 = ""; $2 = ""; sub(/^ +/, ""); print}'; }
quoted_command_line='"C:\Program Files\VARNEK\varnek.exe" D:\COMM\MIRLAN.INI'
listening() { (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; }

# A free port for the gateway: the example's 6664 may be taken on a shared machine.
port=
for _ in $(seq 50); do
    candidate=$((20000 + RANDOM % 9000))
    (exec 3<>/dev/tcp/127.0.0.1/$candidate) 2>/dev/null || { port=$candidate; break; }
done
[ -n "$port" ] || skip "no free port found"

# Older and newer builds of the same product, to upgrade from and to.
older=$work/varnek-older.msi
newer=$work/varnek-newer.msi
sh "$source/packaging/windows/build-msi.sh" "$build/msi" "$older" 0.0.1 &&
    sh "$source/packaging/windows/build-msi.sh" "$build/msi" "$newer" 99.0.0 ||
    { fail "the older and newer installers cannot be built"; exit 1; }

# The service's own virtual account, NT SERVICE\VARNEK, worked out here independently.
service_sid=$(python3 -c 'import hashlib, struct
d = hashlib.sha1("VARNEK".encode("utf-16-le")).digest()
print("S-1-5-80-" + "-".join(str(n) for n in struct.unpack("<5I", d)))')
# A stop event made by the service's account, and varnekctl's stop: what happened to the event.
stop_event_of_service_account() {
    local out=$work/planted.out
    rm -f "$out" "$work/done"
    wine "$secinfo" plant-event StopVarnekEvent "$service_sid" "Z:$work/done" </dev/null \
        >"$out" 2>/dev/null &
    local planter=$!
    wait_for 20 grep -q planted "$out" || fail "the stop event could not be planted"
    win "$build/bin/varnekctl.exe" stop >"$work/varnekctl.out" 2>&1
    touch "$work/done"
    wait $planter
    tail -1 "$out" | tr -d '\r'
}

echo "--- varnekctl and an object of the service's account, before there is a service"
[ "$(stop_event_of_service_account)" = left ] ||
    fail "varnekctl stop trusted an unknown account's event: $(cat "$work/varnekctl.out")"

echo "--- data folders that are not taken: nothing installed, the reason named"
# Wine has one account; a file of another Unix user is what it shows as another account's
# (ANONYMOUS LOGON, S-1-5-7). Only root can give a file away.
refused() {  # what the log must say, msiexec arguments...
    local expected=$1; shift
    msiexec /i "Z:$older" "$@" && fail "the installation was not refused ($*)"
    grep -aq "VARNEK cannot take the data folder .*$expected.*Nothing was changed" "$install_log" ||
        fail "the refusal ($*) does not say '$expected': $(grep -a 'VARNEK cannot' "$install_log")"
    [ -e "$program_dir/varnek.exe" ] && fail "a refused installation installed varnek.exe ($*)"
    [ -z "$(state)" ] || fail "a refused installation registered the service ($*): $(state)"
}
# Every spelling of a drive's root, and names the system resolves to another folder than the
# text shows: the root is recognised on the opened folder, whatever the text says.
for root in 'D:\' 'D:' 'D:\/' 'D:/' 'D:\.' 'D:\..' 'D:\COMM\..'; do
    refused "names a drive's root" "COMMDIR=$root"
done
refused 'is not a folder below a drive' 'COMMDIR=D:COMM'
# A name with a trailing blank or dot (made through \\?\) is another folder than its namesake.
# (The installer drops blanks at the end of the whole path itself.)
mkdir -p "$drive_d/COMM /DATA" "$drive_d/COMM./DATA"
refused 'ends with a dot or a blank' 'COMMDIR=D:\COMM \DATA\'
refused 'ends with a dot or a blank' 'COMMDIR=D:\COMM.\DATA\'
refused 'ends with a dot or a blank' 'COMMDIR=D:\COMM.\'
refused 'ends with a dot or a blank' 'COMMDIR=D:\COMM \'
[ -z "$(find "$drive_d/COMM /DATA" "$drive_d/COMM./DATA" -mindepth 1)" ] ||
    fail "a refused installation put something into a folder with a trailing blank or dot"
rm -r "$drive_d/COMM " "$drive_d/COMM."
# A name the system's code page cannot write: the gateway could never read it from its
# parameter file. Nothing is made for it.
refused "code page .* cannot write" 'COMMDIR=D:\Данные\'
[ -e "$drive_d/Данные" ] && fail "a refused installation made the folder its code page cannot name"
# A file with a second name outside the folder: its owner and list are not the folder's to give.
echo "not the gateway's" >"$work/outside.txt"
mkdir "$drive_d/HARD"
ln "$work/outside.txt" "$drive_d/HARD/LINKED.TXT"
before_outside=$(stat -c '%U %a %h %s' "$work/outside.txt")
refused 'LINKED.TXT has 2 names' 'COMMDIR=D:\HARD\'
[ "$(stat -c '%U %a %h %s' "$work/outside.txt")" = "$before_outside" ] &&
    [ "$(cat "$work/outside.txt")" = "not the gateway's" ] ||
    fail "a refused installation changed the file a hard link leads to"
rm -r "$drive_d/HARD"
# A link on the way to COMMDIR: the folder it leads to is not the data folder's to make.
mkdir "$work/elsewhere"
ln -s "$work/elsewhere" "$drive_d/LINKED"
refused 'LINKED is a link' 'COMMDIR=D:\LINKED\COMM\'
[ -z "$(ls -A "$work/elsewhere")" ] || fail "a refused installation made something behind a link"
rm "$drive_d/LINKED"
if [ "$(id -u)" = 0 ]; then
    printf '[VARNEK]\r\nLOGDATEI = C:\\windows\\system32\\drivers\\etc\\hosts\r\n' >"$comm/MIRLAN.INI"
    cp "$comm/MIRLAN.INI" "$work/planted"
    chown nobody "$comm/MIRLAN.INI"
    refused 'MIRLAN.INI belongs to .*S-1-5-7'
    cmp -s "$comm/MIRLAN.INI" "$work/planted" && [ "$(stat -c %U "$comm/MIRLAN.INI")" = nobody ] ||
        fail "a refused installation changed the planted file"
    rm "$comm/MIRLAN.INI"
else
    echo "(not root: no file of another account can be made; that case is not run)"
fi

# The parameter file exists before the installation: the installer must leave it as it is.
sed -e "s/^SRVPORT *= *[0-9]*/SRVPORT    = $port/" -e "s/^TERMCHECK *= *TRUE/TERMCHECK  = FALSE/" \
    "$source/examples/varnek-windows.ini" >"$comm/MIRLAN.INI"
cp "$comm/MIRLAN.INI" "$work/MIRLAN.INI.before"
# So does an administrator's FEHL; the missing GRUND is the example's.
mkdir -p "$comm/DOWNLOAD"
printf 'E99;vom Administrator\r\n' >"$comm/DOWNLOAD/FEHL"
cp "$comm/DOWNLOAD/FEHL" "$work/FEHL.before"

echo "--- install (older build)"
msiexec /i "Z:$older" SERVICEPASSWORD=Secret-4711 || fail "msiexec /i of the older build"
[ -f "$program_dir/varnek.exe" ] || fail "varnek.exe not in Program Files\\VARNEK"
for f in varnekctl.exe bdeterm.exe bookingsim.exe README.md docs/operators-guide.md; do
    [ -f "$program_dir/$f" ] || fail "$f not installed"
done
[ -e "$program_dir/varnek-setup.dll" ] && fail "the installer's own steps were installed"
cmp -s "$comm/MIRLAN.INI" "$work/MIRLAN.INI.before" || fail "the existing parameter file was changed"
[ -d "$comm/DOWNLOAD" ] || fail "D:\\COMM\\DOWNLOAD not created"
cmp -s "$comm/DOWNLOAD/FEHL" "$work/FEHL.before" || fail "the installation overwrote the administrator's FEHL"
cmp -s "$comm/DOWNLOAD/GRUND" "$source/examples/download/GRUND" || fail "the example GRUND is not installed"
[ "$(setting ImagePath)" = "$quoted_command_line" ] ||
    fail "the service's command line is not the quoted program and the parameter file: $(setting ImagePath)"
[ "$(setting Start)" = 0x3 ] || fail "a new service does not wait for a manual start: Start $(setting Start)"
[ "$(setting ObjectName)" = 'NT SERVICE\VARNEK' ] || fail "the service's account: $(setting ObjectName)"
win reg query 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\VARNEK' /v EventMessageFile |
    grep -q 'varnek.exe' || fail "the Event Log source VARNEK is not registered"
# The list the step sets, with the virtual account's SID worked out here independently. Wine keeps
# no access lists of files (it shows the Unix mode), so what the system reports is only logged.
grep -aq "data folder D:.COMM. and everything in it now belong to the Administrators.* set O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;$service_sid), the system reports" "$install_log" ||
    fail "the data folder's list is not the one expected: $(grep -a 'data folder' "$install_log")"
echo "(Wine reports for D:\\COMM: $(win "$secinfo" show 'D:\COMM'))"

echo "--- nothing runs on the example, not even after the service manager starts again"
is_state STOPPED || fail "the service is not STOPPED after the installation: $(state)"
wineserver -k; wineserver -w
wineserver -p >/dev/null 2>&1 </dev/null
win cmd /c exit
is_state STOPPED || fail "the service started with the service manager: $(state)"
listening && fail "something listens on $port without a start"

echo "--- varnekctl trusts the account the service is configured to run under"
[ "$(stop_event_of_service_account)" = reset ] ||
    fail "varnekctl stop refused the service account's event: $(cat "$work/varnekctl.out")"

echo "--- start, log-on"
win sc start VARNEK >/dev/null
wait_for 20 is_state RUNNING || fail "not RUNNING after sc start (state: $(state))"
wait_for 20 listening || fail "nothing listens on $port"
reply=$(win "C:\\Program Files\\VARNEK\\bdeterm.exe" send --to "127.0.0.1:$port" --type logon --data AB)
case $reply in *type=0x85*) ;; *) fail "log-on not acknowledged: $reply" ;; esac
grep -q "127.000.000.001" "$comm/MSGIN.LOG" 2>/dev/null || fail "the log-on is not in MSGIN.LOG"
grep -q "^127.000.000.001" "$comm/TERMINAL.DAT" 2>/dev/null || fail "the terminal is not registered"

echo "--- an upgrade refused for another account's file leaves the running version as it was"
if [ "$(id -u)" = 0 ]; then
    echo planted >"$comm/PLANTED.TXT"
    chown nobody "$comm/PLANTED.TXT"
    msiexec /i "Z:$msi" && fail "the upgrade took a folder with another account's file"
    grep -aq 'PLANTED.TXT belongs to .*S-1-5-7.*Nothing was changed' "$install_log" ||
        fail "the refused upgrade does not name the file and its owner: $(grep -a 'VARNEK cannot' "$install_log")"
    [ -f "$program_dir/varnek.exe" ] || fail "the refused upgrade removed the installed version"
    is_state RUNNING || fail "the refused upgrade left the service $(state)"
    rm "$comm/PLANTED.TXT"
fi

echo "--- upgrade over the running service, with the automatic start turned on"
cp "$comm/TERMINAL.DAT" "$work/TERMINAL.DAT.before"
journal_lines=$(wc -l <"$comm/MSGIN.LOG")
msiexec /i "Z:$msi" AUTOSTART=1 || fail "msiexec /i of this build over the older one"
cmp -s "$comm/MIRLAN.INI" "$work/MIRLAN.INI.before" || fail "the upgrade changed the parameter file"
cmp -s "$comm/TERMINAL.DAT" "$work/TERMINAL.DAT.before" || fail "the upgrade changed TERMINAL.DAT"
[ "$(wc -l <"$comm/MSGIN.LOG")" -ge "$journal_lines" ] || fail "the upgrade lost journal lines"
[ "$(setting ImagePath)" = "$quoted_command_line" ] ||
    fail "the upgrade's command line is not quoted once: $(setting ImagePath)"
[ "$(setting Start)" = 0x2 ] || fail "AUTOSTART=1 did not turn on the automatic start: Start $(setting Start)"
wait_for 20 is_state RUNNING || fail "not RUNNING again after the upgrade (state: $(state))"

echo "--- stop"
# The gateway's own stop: the log-on served just before is journaled whole, and the exit code
# is the gateway's 0 (a process the manager had to end would show 1067).
wait_for 20 listening || fail "nothing listens after the upgrade"
win "C:\\Program Files\\VARNEK\\bdeterm.exe" send --to "127.0.0.1:$port" --from 127.0.0.7 \
    --type logon --data CD >/dev/null
win sc stop VARNEK >/dev/null
wait_for 30 is_state STOPPED || fail "not STOPPED after sc stop (state: $(state))"
[ "$(exit_codes)" = "0 0" ] || fail "a requested stop ends with exit codes $(exit_codes), not 0 0"
grep -q "^127.000.000.007" "$comm/TERMINAL.DAT" || fail "the last log-on before the stop is not registered"
[ "$(grep -c "127.000.000.007" "$comm/MSGIN.LOG")" = 1 ] || fail "the last log-on is not journaled once"

echo "--- upgrade of the stopped service"
msiexec /i "Z:$newer" || fail "msiexec /i of the newer build over the stopped service"
is_state STOPPED || fail "the upgrade started a stopped service: $(state)"
listening && fail "something listens after the upgrade of a stopped service"
[ "$(setting Start)" = 0x2 ] || fail "the upgrade did not keep the automatic start: Start $(setting Start)"
[ "$(setting ImagePath)" = "$quoted_command_line" ] || fail "the command line after the upgrade: $(setting ImagePath)"

echo "--- repair of the running service"
win sc start VARNEK >/dev/null
wait_for 20 is_state RUNNING && wait_for 20 listening || fail "not running before the repair: $(state)"
ends=$(grep -c 'VARNEK beendet' "$comm/VARNEK.LOG")
msiexec /i "Z:$newer" || fail "msiexec /i of the installed build (a repair)"
is_state RUNNING || fail "the repair left the running service $(state)"
wait_for 20 listening || fail "nothing listens after the repair"
[ "$(grep -c 'VARNEK beendet' "$comm/VARNEK.LOG")" -le $((ends + 1)) ] ||
    fail "the repair stopped the gateway more than once"

echo "--- a start that fails"
win sc stop VARNEK >/dev/null
wait_for 30 is_state STOPPED || fail "not STOPPED before the failed start: $(state)"
mv "$comm/MIRLAN.INI" "$work/MIRLAN.INI.away"
win sc start VARNEK >/dev/null
wait_for 20 is_state STOPPED || fail "a failed start is not STOPPED (state: $(state))"
[ "$(exit_codes)" = "1066 2" ] ||
    fail "a missing parameter file shows exit codes $(exit_codes), not 1066 (service-specific) 2"
mv "$work/MIRLAN.INI.away" "$comm/MIRLAN.INI"

echo "--- uninstall of the running service"
win sc start VARNEK >/dev/null
wait_for 20 is_state RUNNING && wait_for 20 listening || fail "not running before the uninstall: $(state)"
ends=$(grep -c 'VARNEK beendet' "$comm/VARNEK.LOG")
# What the scheduled task VARNEK-Metrics wrote into the exporter's folder, beside another's file.
textfile_dir="$WINEPREFIX/drive_c/Program Files/windows_exporter/textfile_inputs"
mkdir -p "$textfile_dir"
printf 'varnek_up 1\n' >"$textfile_dir/varnek.prom"
printf 'other_up 1\n' >"$textfile_dir/other.prom"
msiexec /x "Z:$newer" || fail "msiexec /x"
[ -e "$textfile_dir/varnek.prom" ] && fail "the uninstall left varnek.prom: $(cat "$textfile_dir/varnek.prom")"
[ -f "$textfile_dir/other.prom" ] || fail "the uninstall removed another file of the exporter's folder"
# (Wine's sc prints nothing for a service that does not exist.)
[ -z "$(state)" ] || fail "the service is still there after the uninstall: $(state)"
wine reg query "$service_key" >/dev/null 2>&1 </dev/null && fail "the service's key is left after the uninstall"
[ -e "$program_dir/varnek.exe" ] && fail "varnek.exe is left after the uninstall"
listening && fail "the gateway still listens after the uninstall"
[ "$(grep -c 'VARNEK beendet! Grund: .* Exitstatus: 0' "$comm/VARNEK.LOG")" = $((ends + 1)) ] ||
    fail "the gateway was not stopped in order before the uninstall: $(tail -3 "$comm/VARNEK.LOG")"
for f in MIRLAN.INI TERMINAL.DAT MSGIN.LOG VARNEK.LOG; do
    [ -f "$comm/$f" ] || fail "the uninstall removed D:\\COMM\\$f"
done

echo "--- a new installation that fails after the service was registered"
# A parameter file named with a leading blank: the gateway would read the blank as part of the
# path, so the step that writes the command line refuses it, after the registration.
msiexec /i "Z:$msi" "PARAMFILE= D:\\COMM\\MIRLAN.INI" && fail "a command line the gateway cannot read was accepted"
grep -aq 'PARAMFILE .* begins or ends with a blank' "$install_log" ||
    fail "the refusal of the parameter file is not logged: $(grep -a PARAMFILE "$install_log" | tail -3)"
[ -z "$(state)" ] || fail "the failed installation left the service registered: $(state)"
[ -e "$program_dir/varnek.exe" ] && fail "the failed installation left varnek.exe"

echo "--- another data folder: made with its list; varnekctl reads the installed parameter file"
msiexec /i "Z:$msi" 'COMMDIR=D:\DATA\' || fail "msiexec /i with COMMDIR=D:\DATA"
[ -f "$drive_d/DATA/MIRLAN.INI" ] || fail "the example parameter file is not in the new D:\DATA"
[ "$(setting ImagePath)" = '"C:\Program Files\VARNEK\varnek.exe" D:\DATA\MIRLAN.INI' ] ||
    fail "the command line with COMMDIR=D:\DATA: $(setting ImagePath)"
for command in check terminals; do
    out=$(cd "$program_dir" && wine varnekctl.exe $command </dev/null 2>&1 | tr -d '\r')
    grep -aqF "installed gateway's D:\DATA\MIRLAN.INI (HKLM" <<<"$out" ||
        fail "varnekctl $command does not read and name the installed parameter file: $(head -3 <<<"$out")"
done
msiexec /x "Z:$msi" || fail "msiexec /x after the installation into D:\DATA"

echo "--- a German data folder, its parents missing: made, and the service journals there"
german_dir=$drive_d/Zeiterfassung/Übergabe
msiexec /i "Z:$msi" 'COMMDIR=D:\Zeiterfassung\Übergabe\' ||
    fail "msiexec /i with COMMDIR=D:\Zeiterfassung\Übergabe: $(grep -a 'VARNEK cannot' "$install_log")"
[ -f "$german_dir/MIRLAN.INI" ] && [ -d "$german_dir/DOWNLOAD" ] ||
    fail "the example parameter file or DOWNLOAD is not in the German folder: $(ls -R "$drive_d")"
LC_ALL=C grep -aq 'data folder D:.Zeiterfassung.*bergabe. and everything in it now belong' "$install_log" ||
    fail "the German folder was not taken: $(grep -a 'data folder' "$install_log")"
# The example parameter file made for this folder, in the system's code page (1252), and the
# example download files beside it; the fixed terminal file of the maintenance run named.
for key in LOGDATEI:VARNEK.LOG MSGINDAT:MSGIN.LOG MSGOUTDAT:MSGOUT.LOG TERMDAT:TERMINAL.DAT; do
    iconv -f cp1252 -t utf-8 "$german_dir/MIRLAN.INI" |
        grep -q "^${key%%:*} *= D:\\\\Zeiterfassung\\\\Übergabe\\\\${key#*:}"$'\r'"\$" ||
        fail "the installed parameter file's ${key%%:*} is not in the German folder: $(grep -a "^${key%%:*}" "$german_dir/MIRLAN.INI")"
done
grep -aq '^     C:\\Program Files\\VARNEK\\ *varnek.exe' "$german_dir/MIRLAN.INI" ||
    fail "the installed parameter file's header does not name C:\\Program Files\\VARNEK: $(sed -n 5p "$german_dir/MIRLAN.INI")"
for f in FEHL GRUND; do
    cmp -s "$german_dir/DOWNLOAD/$f" "$source/examples/download/$f" || fail "the example $f is not in DOWNLOAD"
done
win reg query "$service_key" /v Environment | LC_ALL=C grep -aq 'VARNEK_DOWNLOAD_DIR=D:\\Zeiterfassung\\.*bergabe\\DOWNLOAD' ||
    fail "the service's environment does not name the German DOWNLOAD: $(win reg query "$service_key" /v Environment)"
LC_ALL=C grep -aq 'COMMDIR is D:.Zeiterfassung.*bergabe, not D:.COMM: the maintenance run marks .* fixed file D:.COMM.TERMINAL.DAT' "$install_log" ||
    fail "the installer does not say what another COMMDIR means for the maintenance run's marks"
python3 - "$german_dir/MIRLAN.INI" "$port" <<'PY'
import re, sys
path, port = sys.argv[1], sys.argv[2]
text = open(path, encoding='cp1252', newline='').read()
text = re.sub(r'(?m)^SRVPORT *= *[0-9]+', 'SRVPORT    = ' + port, text)
text = re.sub(r'(?m)^TERMCHECK *= *TRUE', 'TERMCHECK  = FALSE', text)
open(path, 'w', encoding='cp1252', newline='').write(text)
PY
win sc start VARNEK >/dev/null
wait_for 20 is_state RUNNING && wait_for 20 listening ||
    fail "the service does not run from the German folder: $(state) $(tail -3 "$german_dir/VARNEK.LOG" 2>&1)"
reply=$(win "C:\\Program Files\\VARNEK\\bdeterm.exe" send --to "127.0.0.1:$port" --from 127.0.0.9 --type logon --data EF)
case $reply in *type=0x85*) ;; *) fail "log-on to the gateway of the German folder: $reply" ;; esac
grep -q "127.000.000.009" "$german_dir/MSGIN.LOG" 2>/dev/null ||
    fail "the log-on is not journaled in the German folder: $(ls "$german_dir")"
win sc stop VARNEK >/dev/null
wait_for 30 is_state STOPPED || fail "not STOPPED after sc stop in the German folder: $(state)"
# The maintenance run downloads the German folder's files, with the environment the installer
# wrote for the service. Wine's service manager gives every service one environment of its own,
# so the gateway runs here as a program with that environment, a bdeterm as the terminal.
# (reg prints in the console's code page, 850.)
download_dir=$(win reg query "$service_key" /v Environment | LC_ALL=C sed -n 's/.*VARNEK_DOWNLOAD_DIR=\([^ ]*\).*/\1/p' | iconv -f cp850 -t utf-8)
terminal_port=
for _ in $(seq 50); do
    candidate=$((30000 + RANDOM % 9000))
    [ "$candidate" != "$port" ] && ! (exec 3<>/dev/tcp/127.0.0.9/$candidate) 2>/dev/null &&
        { terminal_port=$candidate; break; }
done
mkdir -p "$work/store"
"$build/wine/wine" "$build/bin/bdeterm.exe" serve --listen "127.0.0.9:$terminal_port" --store "Z:$work/store" \
    </dev/null >/dev/null 2>&1 &
terminal=$!
terminal_listens() { (exec 3<>/dev/tcp/127.0.0.9/$terminal_port) 2>/dev/null; }
wait_for 20 terminal_listens || fail "bdeterm does not listen on 127.0.0.9:$terminal_port"
python3 - "$german_dir/MIRLAN.INI" <<'PY'
import re, sys
text = open(sys.argv[1], encoding='cp1252', newline='').read()
open(sys.argv[1], 'w', encoding='cp1252', newline='').write(re.sub(r'(?m)^TERMCHECK *= *FALSE', 'TERMCHECK  = TRUE', text))
PY
VARNEK_DOWNLOAD_DIR=$download_dir VARNEK_TERMINAL_PORT=$terminal_port \
    "$build/wine/wine" "$program_dir/varnek.exe" 'D:\Zeiterfassung\Übergabe\MIRLAN.INI' </dev/null >/dev/null 2>&1 &
gateway=$!
wait_for 30 sh -c "[ -f '$work/store/FEHL' ] && [ -f '$work/store/GRUND' ]" ||
    fail "the maintenance run did not download both files from $download_dir: $(ls "$work/store") $(tail -3 "$german_dir/VARNEK.LOG")"
for f in FEHL GRUND; do
    cmp -s "$work/store/$f" "$source/examples/download/$f" || fail "the terminal got another $f"
done
(cd "$program_dir" && wine varnekctl.exe stop </dev/null >/dev/null 2>&1)
gateway_gone() { ! kill -0 $gateway 2>/dev/null; }
wait_for 30 gateway_gone || { fail "the gateway did not stop"; kill $gateway; }
wait $gateway 2>/dev/null
kill $terminal 2>/dev/null; wait $terminal 2>/dev/null
grep -a 'Fehler' "$german_dir/VARNEK.LOG" | grep -a 'Download' &&
    fail "the maintenance run logged a download error in the German folder"
msiexec /x "Z:$msi" || fail "msiexec /x after the installation into the German folder"

[ $failed = 0 ] && echo "the installer installs, runs, upgrades, repairs, stops, uninstalls and rolls back"
exit $failed
