#!/bin/bash
# The Debian package installed by dpkg in a throw-away root (throwaway_root.sh): a first install
# prints no warning and makes the user and the folders with their owners; install, upgrade,
# remove and purge ask systemd for a reload, a try-restart, a stop; the package's
# varnekctl reads its /etc/varnek/varnek.ini when no file is named; then the gateway's user, as
# a compromised gateway would, swaps a folder of /var/lib/varnek for a link to a folder of
# root's, and neither an upgrade's postinst nor systemd-tmpfiles at a boot nor a purge hands the
# link's target over, changes it, or puts anything into it.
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
# asked to do: install, upgrade, remove and purge each tell systemd what they should.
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
asked "the first install" "daemon-reload"
install_package "upgrade"
asked "an upgrade" "daemon-reload;try-restart varnek.service"
for expected in "/var/lib/varnek varnek:varnek 750" "/var/lib/varnek/drives/D/COMM varnek:varnek 750" \
                "/var/lib/varnek/download varnek:varnek 750" "/var/log/varnek varnek:adm 2750" \
                "/run/varnek varnek:varnek 700"; do
    read -r folder want <<<"$expected"
    [ "$(owner "$folder")" = "$want" ] || fail "$folder is '$(owner "$folder")', expected '$want'"
done

# Without a file named, the package's varnekctl reads the package's parameter file and says so.
out=$(in_root varnekctl check 2>&1)
grep -qxF "varnekctl: there is no D:\\COMM\\MIRLAN.INI (/var/lib/varnek/drives/D/COMM/MIRLAN.INI): reading the package's /etc/varnek/varnek.ini" <<<"$out" &&
    grep -qx '/etc/varnek/varnek.ini: good' <<<"$out" ||
    fail "varnekctl check does not read /etc/varnek/varnek.ini: $out"
out=$(in_root varnekctl terminals 2>&1)
grep -q "reading the package's /etc/varnek/varnek.ini" <<<"$out" &&
    grep -q '/var/lib/varnek/drives/D/COMM/TERMINAL.DAT' <<<"$out" ||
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
in_root dpkg --remove varnek >"$scratch/remove.log" 2>&1 || { cat "$scratch/remove.log"; fail "remove"; }
asked "a remove" "disable --now varnek.service;daemon-reload"

# A purge removes the links, not what they point to.
as_varnek "rm -rf /var/lib/varnek/download && ln -s /etc /var/lib/varnek/download"
in_root dpkg --purge varnek >"$scratch/purge.log" 2>&1 || { cat "$scratch/purge.log"; fail "purge"; }
asked "a purge" "daemon-reload"
[ -f "$root/etc/passwd" ] && [ -f "$root/etc/hostname" ] ||
    fail "the purge went through the link into /etc"
[ -e "$root/var/lib/varnek" ] && fail "/var/lib/varnek left after the purge"

[ $failed -eq 0 ] && echo "scripts: a quiet install, systemd told of each step, ${#cases[@]} planted links followed by nobody"
exit $failed
