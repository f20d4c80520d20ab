#!/bin/bash
# The counters' writer attacked by the collector's account, as root runs it from the package's
# unit, in a throw-away root (throwaway_root.sh). Debian's layout: /var/lib/prometheus belongs to
# the account prometheus, its node-exporter folder to root. The account
#   (a) plants links to root's files for the names the writer might use,
#   (b) swaps node-exporter for a folder of its own, or for a link to a folder of root's,
#   (c) swaps the writer's temporary names for its own while the writer runs, again and again;
# and the administrator who gives the collector its own folder (--textfile-owner) faces (a) and
# (c) there. No file outside /var/lib/prometheus changes in any way (the throw-away root's upper
# layer lists every file touched), and varnek.prom appears only in a folder the writer accepted.
# Usage: check_metrics_root.sh <build folder> <source folder> <textfile_racer>
set -u
build=$1
racer_binary=$3
. "$(dirname "$0")/throwaway_root.sh"
throwaway_root_enter "$@"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

throwaway_root_package "$build"
in_root dpkg -i "/$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; echo "FAIL: dpkg -i"; exit 1; }
if ! in_root getent passwd prometheus >/dev/null; then
    in_root adduser --system --group --home /var/lib/prometheus --no-create-home prometheus >/dev/null
fi
# Made afresh in the root's upper layer: the overlay renames no folder of its lower one.
in_root rm -rf /var/lib/prometheus
in_root install -d -o prometheus -g prometheus -m 0755 /var/lib/prometheus
in_root install -d -o root -g root -m 0755 /var/lib/prometheus/node-exporter
in_root install -d -o prometheus -g prometheus -m 0755 /var/lib/prometheus/own
as_prometheus() { in_root setpriv --reuid=prometheus --regid=prometheus --clear-groups -- sh -c "$1"; }

# The unit's own command, with its environment.
unit=$root/usr/lib/systemd/system/varnek-metrics.service
command=$(sed -n 's/^ExecStart=//p' "$unit")
writer() {
    local c=${command//\$\{VARNEK_TEXTFILE_DIR\}/$1}
    shift
    in_root env VARNEK_RUNTIME_DIR=/run/varnek $c "$@"
}
# Root's files the links point to: the password hashes and a file of root's alone.
in_root sh -c 'echo "root only" >/root/varnek-victim && chmod 0600 /root/varnek-victim'
victims="/etc/shadow /root/varnek-victim"
# Every file of the root outside the collector's folders, as it stands before the attacks.
outside() { root_changes | grep -v ' /var/lib/prometheus\(/\|$\)' | grep -v ' /tmp/varnek-race'; }
before=$(outside)
sums_before=$(cd "$root" && sha256sum etc/shadow root/varnek-victim; stat -c '%a %U' etc/shadow root/varnek-victim)

writer /var/lib/prometheus/node-exporter >"$scratch/w.log" 2>&1 || { cat "$scratch/w.log"; fail "the unit's command failed"; }
[ "$(in_root stat -c '%U %a' /var/lib/prometheus/node-exporter/varnek.prom 2>&1)" = "root 644" ] &&
    grep -qx 'varnek_up 0' "$root/var/lib/prometheus/node-exporter/varnek.prom" ||
    fail "no varnek.prom (root, 0644, varnek_up 0) in Debian's folder"

# Links for the names a writer might use: the final one, the old shell's varnek.prom.<pid> for
# the next pids, and a few fixed ones.
plant='next=$(cat /proc/sys/kernel/ns_last_pid)
ln -s /etc/shadow "$1/varnek.prom"
for p in $(seq $((next + 1)) $((next + 400))); do ln -s /root/varnek-victim "$1/varnek.prom.$p"; done
for n in tmp new 0 1; do ln -s /etc/shadow "$1/varnek.prom.$n"; done'

# (a) + (b): node-exporter swapped for the account's own folder, full of links.
as_prometheus "mv /var/lib/prometheus/node-exporter /var/lib/prometheus/node-exporter.debian &&
               mkdir -m 0755 /var/lib/prometheus/node-exporter &&
               set -- /var/lib/prometheus/node-exporter && $plant"
listing=$(in_root ls -l /var/lib/prometheus/node-exporter)
out=$(writer /var/lib/prometheus/node-exporter 2>&1) && fail "(b) the writer took the account's folder"
grep -q 'refused: it belongs to prometheus' <<<"$out" || fail "(b) no refusal naming prometheus: $out"
[ "$(in_root ls -l /var/lib/prometheus/node-exporter)" = "$listing" ] ||
    fail "(b) the writer changed the swapped folder"
# (b) node-exporter swapped for a link to a folder of root's.
as_prometheus "rm -rf /var/lib/prometheus/node-exporter && ln -s /etc /var/lib/prometheus/node-exporter"
out=$(writer /var/lib/prometheus/node-exporter 2>&1) && fail "(b) the writer went through a link"
grep -q 'is a symbolic link' <<<"$out" || fail "(b) no refusal of the link: $out"
[ -e "$root/etc/varnek.prom" ] && fail "(b) varnek.prom written into /etc"
as_prometheus "rm /var/lib/prometheus/node-exporter &&
               mv /var/lib/prometheus/node-exporter.debian /var/lib/prometheus/node-exporter"

# (a) in the collector's own folder, which the administrator names with --textfile-owner: the
# file is written there, every planted link stays a link to what it pointed to.
as_prometheus "set -- /var/lib/prometheus/own && $plant"
writer /var/lib/prometheus/own --textfile-owner prometheus >"$scratch/w.log" 2>&1 ||
    { cat "$scratch/w.log"; fail "(a) the writer failed in the collector's own folder"; }
[ "$(in_root stat -c '%F %U %a' /var/lib/prometheus/own/varnek.prom 2>&1)" = "regular file root 644" ] ||
    fail "(a) varnek.prom is no root 0644 file: $(in_root stat -c '%F %U %a' /var/lib/prometheus/own/varnek.prom 2>&1)"
links=$(in_root find /var/lib/prometheus/own -type l | wc -l)
[ "$links" -eq 404 ] || fail "(a) $links of the 404 planted temporary-name links left"

# (c) the writer's temporary names swapped while the writer runs: the account watches the
# folder and renames each varnek.prom.* away the moment it appears, putting its own folder with
# a link to /etc/shadow in it (or, for a file, the link itself) in its place, while the writer
# runs 100 times.
as_prometheus "rm -f /var/lib/prometheus/own/varnek.prom.*"
mkdir -p "$root/tmp/varnek-race"
chmod 0777 "$root/tmp/varnek-race"
cp "$racer_binary" "$root/tmp/varnek-race/racer" || { echo "FAIL: no racer $racer_binary"; exit 1; }
as_prometheus "exec /tmp/varnek-race/racer /var/lib/prometheus/own /etc/shadow /tmp/varnek-race/stop" \
    >"$scratch/swaps" &
racer=$!
written=0
replaced=0
for _ in $(seq 100); do
    if writer /var/lib/prometheus/own --textfile-owner prometheus >"$scratch/w.log" 2>&1; then
        written=$((written + 1))
    elif grep -q 'was replaced while it was written' "$scratch/w.log"; then
        replaced=$((replaced + 1))
        # Nothing was renamed: varnek.prom is still the file root wrote, never the planted link.
        kind=$(in_root stat -c '%F %U %a' /var/lib/prometheus/own/varnek.prom 2>&1)
        [ "$kind" = "regular file root 644" ] || fail "(c) after a replaced run varnek.prom is $kind"
    else
        cat "$scratch/w.log"
        fail "(c) the writer failed otherwise"
    fi
done
touch "$root/tmp/varnek-race/stop"
wait $racer
echo "(c) 100 runs under the racing account: $written written, $replaced found their file" \
     "replaced; the account swapped $(cat "$scratch/swaps") files"

after=$(outside)
[ "$after" = "$before" ] ||
    fail "files outside the collector's folders changed: $(diff <(echo "$before") <(echo "$after"))"
sums_after=$(cd "$root" && sha256sum etc/shadow root/varnek-victim; stat -c '%a %U' etc/shadow root/varnek-victim)
[ "$sums_after" = "$sums_before" ] || fail "a victim file changed: $sums_after"
# Every varnek.prom written in the root: in the folders the writer accepted (the first run's
# is in node-exporter.debian, where the account moved Debian's folder).
found=$(cd "$upper" && find . -name varnek.prom -not -type l |
        grep -v '^\./var/lib/prometheus/\(node-exporter\|node-exporter\.debian\|own\)/varnek\.prom$')
[ -z "$found" ] || fail "varnek.prom outside the accepted folders: $found"

[ $failed -eq 0 ] && echo "metrics writer: links, swapped folders and a racing account changed nothing outside the collector's folder"
exit $failed
