#!/bin/bash
# The Debian package installed by dpkg in a throw-away root (throwaway_root.sh): a first install
# prints no warning and makes the user and the folders with their owners; install, upgrade,
# remove and purge ask systemd for a reload, a try-restart, a stop; the package's
# varnekctl reads its /etc/varnek/varnek.ini when no file is named; then the gateway's user, as
# a compromised gateway would, swaps a folder of /var/lib/varnek for a link to a folder of
# root's, and neither an upgrade's postinst nor systemd-tmpfiles at a boot nor a purge hands the
# link's target over, changes it, or puts anything into it. The examples FEHL and GRUND land in
# the download folder; the logrotate rule reads with the account varnek. A remove stops a
# gateway started without systemd, in order, or, when it does not end, refuses and keeps the
# package; and it takes the gateway and the counters' timer out of the boot. Root's varnekctl
# shows nothing of a parameter file the gateway's user planted; a purge removes the counters'
# varnek.prom from Debian's collector folder, but nothing through a link the collector's
# account put in its place.
# Usage: check_deb_root.sh <build folder> <source folder>
set -u
build=$1
. "$(dirname "$0")/throwaway_root.sh"
throwaway_root_enter "$@"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

throwaway_root_package "$build"

# dpkg -i as an administrator runs it; its whole output, which must hold no warning.
install_package() {
    in_root dpkg -i "/$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i: $1"; }
}
owner() { in_root stat -c '%U:%G %a' "$1" 2>&1; }

# The root looks like a host that systemd runs, with a systemctl that writes down what it is
# asked to do: install, upgrade, remove and purge each tell systemd what they should. A host
# has no policy-rc.d that forbids every start and stop (a container image may).
rm -f "$root/usr/sbin/policy-rc.d"
mkdir -p "$root/run/systemd/system" "$root/usr/local/sbin"
printf '#!/bin/sh\necho "$*" >>/run/systemctl-calls\n' >"$root/usr/local/sbin/systemctl"
chmod 0755 "$root/usr/local/sbin/systemctl"
asked() {
    local calls
    calls=$(cat "$root/run/systemctl-calls" 2>/dev/null | paste -sd ';')
    rm -f "$root/run/systemctl-calls"
    [ "$calls" = "$2" ] || fail "$1 asked systemd for '$calls', expected '$2'"
}

install_package "first install"
grep -Ei 'warn|error' "$scratch/dpkg.log" && fail "the first install is not quiet"
asked "the first install" "--system daemon-reload"
# The examples FEHL and GRUND where the parameter file says they are, the gateway's user's.
for f in FEHL GRUND; do
    [ "$(owner /var/lib/varnek/download/$f)" = "varnek:varnek 640" ] &&
        cmp -s "$root/var/lib/varnek/download/$f" "$root/usr/share/varnek/download/$f" ||
        fail "no example $f in /var/lib/varnek/download: '$(owner /var/lib/varnek/download/$f)'"
done
# An upgrade does not bring back what the administrator removed.
in_root rm /var/lib/varnek/download/GRUND
install_package "upgrade"
asked "an upgrade" "--system daemon-reload;try-restart varnek.service"
[ -e "$root/var/lib/varnek/download/GRUND" ] && fail "the upgrade put GRUND back"
# The service log's rotation as logrotate reads it, with the account the package made.
if in_root sh -c 'command -v logrotate' >/dev/null; then
    in_root logrotate -d -s /tmp/logrotate.state /etc/logrotate.d/varnek >"$scratch/logrotate.log" 2>&1 ||
        { cat "$scratch/logrotate.log"; fail "logrotate -d /etc/logrotate.d/varnek"; }
else
    echo "logrotate is not installed: the rule was not read with the account varnek"
fi
for expected in "/var/lib/varnek varnek:varnek 750" "/var/lib/varnek/drives/D/COMM varnek:varnek 750" \
                "/var/lib/varnek/download varnek:varnek 750" "/var/log/varnek varnek:adm 2750" \
                "/run/varnek varnek:varnek 700"; do
    read -r folder want <<<"$expected"
    [ "$(owner "$folder")" = "$want" ] || fail "$folder is '$(owner "$folder")', expected '$want'"
done

# Without a file named, the package's varnekctl reads the package's parameter file and says so,
# also when the gateway's account has put the gateway's default parameter file in its drives
# folder, naming a file of root's alone: root's varnekctl shows nothing of that file.
in_root sh -c 'echo "010.000.000.099BDE-Terminal   2612121305010010x80002X0" >/root/varnek-secret.dat &&
               chmod 0600 /root/varnek-secret.dat'
as_varnek "printf 'KEYINI\\r\\n[VARNEK]\\r\\nTERMDAT = /root/varnek-secret.dat\\r\\n' >/var/lib/varnek/drives/D/COMM/MIRLAN.INI"
out=$(in_root varnekctl check 2>&1)
grep -qxF "varnekctl: reading the package's /etc/varnek/varnek.ini" <<<"$out" &&
    grep -qx '/etc/varnek/varnek.ini: good' <<<"$out" ||
    fail "varnekctl check does not read /etc/varnek/varnek.ini: $out"
out=$(in_root varnekctl terminals 2>&1)
grep -q '010\.000\.000\.099' <<<"$out" && fail "root's varnekctl terminals showed root's file: $out"
out=$(in_root varnekctl terminals --ini 'D:\COMM\MIRLAN.INI' 2>&1) && fail "root read the gateway's account's parameter file"
grep -q '/var/lib/varnek belongs to varnek' <<<"$out" || fail "no refusal naming varnek: $out"
grep -q '010\.000\.000\.099' <<<"$out" && fail "root's varnekctl terminals --ini showed root's file: $out"
in_root rm -f /var/lib/varnek/drives/D/COMM/MIRLAN.INI /root/varnek-secret.dat
# The terminal file TERMDAT names lies in the gateway's account's folder: root names it and its
# owner; the gateway's account reads it.
out=$(in_root varnekctl terminals 2>&1)
grep -q "reading the package's /etc/varnek/varnek.ini" <<<"$out" &&
    grep -q '/var/lib/varnek/drives/D/COMM/TERMINAL.DAT: not read: /var/lib/varnek belongs to varnek' <<<"$out" ||
    fail "varnekctl terminals does not take TERMDAT from /etc/varnek/varnek.ini: $out"

# Each case: the folder of /var/lib/varnek that the gateway's user replaces by a link, and the
# folder of root's it points to.
cases=("drives /etc"
       "drives/D /usr/lib"
       "drives/D/COMM /root"
       "download /var/lib/dpkg")
as_varnek() { in_root setpriv --reuid=varnek --regid=varnek --clear-groups -- sh -c "$1"; }
for case in "${cases[@]}"; do
    read -r planted target <<<"$case"
    link=/var/lib/varnek/$planted
    as_varnek "rm -rf '$link' && ln -s '$target' '$link'" || { fail "$planted: cannot plant"; continue; }
    before=$(owner "$target"; in_root ls -A "$target")
    install_package "upgrade over $link -> $target"
    in_root systemd-tmpfiles --create varnek.conf >/dev/null 2>&1
    after=$(owner "$target"; in_root ls -A "$target")
    [ "$after" = "$before" ] ||
        fail "$link -> $target: the target changed: $(diff <(echo "$before") <(echo "$after") | head -5)"
    [ -L "$root$link" ] || fail "$link: the planted link was replaced (as root?)"
    as_varnek "rm -f '$link' && mkdir -p /var/lib/varnek/drives/D/COMM /var/lib/varnek/download"
done

rm -f "$root/run/systemctl-calls"

# A gateway started by the operator's guide's recipe for a host without systemd, word for word,
# in a network of its own (nothing of it reaches this machine's network). Each step execs the
# next: $gateway is the gateway's own process.
start_gateway() {
    (exec chroot "$root" env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        unshare --net -- sh -c '
        install -d -o varnek -g varnek -m 0700 /run/varnek
        cd /var/lib/varnek && umask 0027 &&
        exec setpriv --reuid=varnek --regid=varnek --init-groups -- \
            env VARNEK_RUNTIME_DIR=/run/varnek VARNEK_DRIVES=/var/lib/varnek/drives \
                VARNEK_DOWNLOAD_DIR=/var/lib/varnek/download \
            /usr/sbin/varnek /etc/varnek/varnek.ini') >"$scratch/gateway.log" 2>&1 &
    gateway=$!
    # Started, not only its mutex taken: a gateway frozen before it has made its stop event
    # could never be asked to stop.
    for _ in $(seq 300); do
        in_root setpriv --reuid=varnek --regid=varnek --init-groups -- \
            env VARNEK_RUNTIME_DIR=/run/varnek varnekctl status 2>/dev/null |
            grep -q '^started: *yes' && return 0
        sleep 0.1
    done
    fail "the gateway started without systemd does not run: $(cat "$root/var/log/varnek/varnek.log" 2>/dev/null)"
    return 1
}
# The gateway's end, waited for at most $1 s (a stop takes 18 s with the shipped values): one
# that outlives it is shown (its state, its log) and ended, so the test fails with the reason
# instead of running into ctest's time-out. Returns the gateway's exit status.
await_gateway() {
    local bound=$1 state
    for _ in $(seq $((bound * 10))); do
        state=$(ps -o stat= -p "$gateway" 2>/dev/null | cut -c1)
        [ -z "$state" ] || [ "$state" = Z ] && break
        sleep 0.1
    done
    if [ -n "$state" ] && [ "$state" != Z ]; then
        echo "FAIL: the gateway (pid $gateway, state $state) still runs $bound s after its stop"
        echo "--- its output"; cat "$scratch/gateway.log"
        echo "--- its log"; tail -20 "$root/var/log/varnek/varnek.log" 2>/dev/null
        kill -CONT "$gateway"; kill -KILL "$gateway"
    fi
    wait "$gateway"
}
gateway=
trap '[ -n "$gateway" ] && kill -CONT "$gateway" 2>/dev/null; [ -n "$gateway" ] && kill "$gateway" 2>/dev/null' EXIT

# One that does not end (stopped by a signal) keeps the package: prerm waits 60 s, then refuses.
if start_gateway; then
    kill -STOP "$gateway"
    in_root dpkg --remove varnek >"$scratch/remove.log" 2>&1 &&
        fail "the package was removed under a gateway that did not end"
    grep -q 'the gateway still runs after 60 s, so the package stays' "$scratch/remove.log" ||
        fail "no word why the remove was refused: $(cat "$scratch/remove.log")"
    # dpkg keeps the wish to remove it ("deinstall"), and the package installed.
    [ "$(in_root dpkg-query -W -f '${Status}' varnek)" = "deinstall ok installed" ] ||
        fail "the refused remove left the package '$(in_root dpkg-query -W -f '${Status}' varnek)'"
    [ -x "$root/usr/sbin/varnek" ] && [ -x "$root/usr/bin/varnekctl" ] || fail "the refused remove took files"
    # Let go, it ends on the stop request it was given.
    kill -CONT "$gateway"
    await_gateway 60 || fail "the gateway ended with status $? after the refused remove"
    gateway=
fi
rm -f "$root/run/systemctl-calls"

# The administrator had enabled the gateway and the counters' timer (systemctl enable makes
# these links); a gateway started without systemd runs. The remove stops it in order, as its
# user, and takes both units out of the boot.
mkdir -p "$root/etc/systemd/system/multi-user.target.wants" "$root/etc/systemd/system/timers.target.wants"
ln -sfn /usr/lib/systemd/system/varnek.service "$root/etc/systemd/system/multi-user.target.wants/varnek.service"
ln -sfn /usr/lib/systemd/system/varnek-metrics.timer "$root/etc/systemd/system/timers.target.wants/varnek-metrics.timer"
if start_gateway; then
    in_root dpkg --remove varnek >"$scratch/remove.log" 2>&1 || { cat "$scratch/remove.log"; fail "remove"; }
    grep -q 'stopping the gateway that runs without systemd' "$scratch/remove.log" ||
        fail "the remove did not say that it stops the gateway: $(cat "$scratch/remove.log")"
    await_gateway 60 || fail "the gateway ended with status $? at the remove, not 0 (a requested stop)"
    gateway=
fi
asked "a remove" "stop varnek-metrics.timer varnek-metrics.service varnek.service;daemon-reload;--system daemon-reload"
for link in multi-user.target.wants/varnek.service timers.target.wants/varnek-metrics.timer; do
    [ -L "$root/etc/systemd/system/$link" ] && fail "the remove left $link enabled"
done

# A purge removes the links, not what they point to; and the counters' last file in Debian's
# collector folder (the collector's account owns the folder above it).
as_varnek "rm -rf /var/lib/varnek/download && ln -s /etc /var/lib/varnek/download"
in_root rm -rf /var/lib/prometheus
in_root install -d -o 65534 -g 65534 -m 0755 /var/lib/prometheus
in_root install -d -o root -g root -m 0755 /var/lib/prometheus/node-exporter
echo 'varnek_up 1' >"$root/var/lib/prometheus/node-exporter/varnek.prom"
cp "$root/var/lib/dpkg/info/varnek.postrm" "$scratch/postrm"
in_root dpkg --purge varnek >"$scratch/purge.log" 2>&1 || { cat "$scratch/purge.log"; fail "purge"; }
[ -e "$root/var/lib/prometheus/node-exporter/varnek.prom" ] && fail "the purge left varnek.prom"
asked "a purge" "--system daemon-reload"
[ -f "$root/etc/passwd" ] && [ -f "$root/etc/hostname" ] ||
    fail "the purge went through the link into /etc"
[ -e "$root/var/lib/varnek" ] && fail "/var/lib/varnek left after the purge"
# The collector's account swaps its folder for a link to a folder of root's: the purge removes
# nothing there.
mkdir -p "$root/etc/varnek-victim" && echo 'root only' >"$root/etc/varnek-victim/varnek.prom"
in_root sh -c 'rm -rf /var/lib/prometheus/node-exporter && ln -s /etc/varnek-victim /var/lib/prometheus/node-exporter'
cp "$scratch/postrm" "$root/tmp/varnek.postrm"
in_root sh /tmp/varnek.postrm purge >"$scratch/purge2.log" 2>&1 || { cat "$scratch/purge2.log"; fail "postrm purge again"; }
[ -f "$root/etc/varnek-victim/varnek.prom" ] || fail "the purge removed varnek.prom through the collector's link"

[ $failed -eq 0 ] && echo "scripts: a quiet install, systemd told of each step, ${#cases[@]} planted links followed by nobody"
exit $failed
