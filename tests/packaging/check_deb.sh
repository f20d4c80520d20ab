#!/bin/bash
# The Debian package made by `cpack -G DEB` from the build: the binaries, the unit, the
# logrotate rule, the parameter file as a conffile, the maintainer scripts that make the system
# user and the folders. Usage: check_deb.sh <build folder> <source folder>
set -u
build=$1
source=$2
failed=0
fail() { echo "FAIL: $*"; failed=1; }

for tool in cpack dpkg-deb; do
    command -v $tool >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
out=$(mktemp -d /tmp/varnek-deb-XXXXXX)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) ||
    { cat "$out/cpack.log"; echo "FAIL: cpack"; exit 1; }
debs=("$out"/varnek_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: no single varnek_*.deb"; exit 1; }
deb=${debs[0]}

[ "$(dpkg-deb -f "$deb" Package)" = varnek ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'adduser' <<<"$depends" || fail "Depends lacks adduser: $depends"
grep -q 'libc6' <<<"$depends" || fail "Depends lacks libc6: $depends"
grep -q 'logrotate' <<<"$(dpkg-deb -f "$deb" Recommends)" || fail "logrotate is not recommended"

# Every file with its mode and owner as dpkg will lay it out.
listing=$(dpkg-deb -c "$deb")
has() {
    grep -Eq "^$1 root/root .* \./${2#/}\$" <<<"$listing" || fail "missing or wrong: $1 $2"
}
has '-rwxr-xr-x' /usr/sbin/varnek
has '-rwxr-xr-x' /usr/bin/varnekctl
has '-rwxr-xr-x' /usr/bin/bdeterm
has '-rwxr-xr-x' /usr/bin/bookingsim
has '-rw-r--r--' /usr/lib/systemd/system/varnek.service
has '-rw-r--r--' /usr/lib/sysusers.d/varnek.conf
has '-rw-r--r--' /usr/lib/tmpfiles.d/varnek.conf
has '-rw-r--r--' /etc/varnek/varnek.ini
has '-rw-r--r--' /etc/logrotate.d/varnek
has '-rw-r--r--' /usr/share/doc/varnek/operators-guide.md
has '-rw-r--r--' /usr/share/doc/varnek/copyright
has '-rw-r--r--' /usr/share/doc/varnek/changelog.gz
has '-rw-r--r--' /usr/share/man/man8/varnek.8.gz
has '-rw-r--r--' /usr/share/man/man1/varnekctl.1.gz
has '-rw-r--r--' /usr/share/man/man1/bdeterm.1.gz
has '-rw-r--r--' /usr/share/man/man1/bookingsim.1.gz
has '-rw-r--r--' /usr/share/varnek/download/FEHL
has '-rw-r--r--' /usr/share/varnek/download/GRUND
has '-rw-r--r--' /usr/lib/systemd/system/varnek-metrics.service
has '-rw-r--r--' /usr/lib/systemd/system/varnek-metrics.timer
# dpkg, as root, puts nothing into the gateway's own folders.
grep -q '\./var/lib/varnek' <<<"$listing" && fail "the package holds files under /var/lib/varnek"
# Every page the guide points to, beside it.
for page in $(grep -o 'docs/[a-z-]*\.md' "$source/docs/operators-guide.md" | sort -u); do
    has '-rw-r--r--' "/usr/share/doc/varnek/${page#docs/}"
done
grep -q 'varnek_faulty' <<<"$listing" && fail "the fault-injecting gateway is in the package"
grep -Eq '\./usr/local/|_test$' <<<"$listing" && fail "files under /usr/local or tests packaged"

control=$out/control
dpkg-deb -e "$deb" "$control"
grep -qx '/etc/varnek/varnek.ini' "$control/conffiles" || fail "varnek.ini is no conffile"
grep -qx '/etc/logrotate.d/varnek' "$control/conffiles" || fail "the logrotate rule is no conffile"
for script in postinst prerm postrm; do
    [ -x "$control/$script" ] || { fail "$script missing or not executable"; continue; }
    interpreter=$(head -n1 "$control/$script")
    ${interpreter#\#!} -n "$control/$script" || fail "$script does not parse"
done
grep -q 'adduser --system --group --home /var/lib/varnek' "$control/postinst" ||
    fail "postinst makes no system user"
for folder in /var/lib/varnek/drives/D/COMM /var/lib/varnek/download; do
    grep -q "$folder" "$control/postinst" || fail "postinst does not make $folder"
done
grep -q 'install -d -o varnek -g adm -m 2750 /var/log/varnek' "$control/postinst" ||
    fail "postinst does not make /var/log/varnek"

root=$out/root
dpkg-deb -x "$deb" "$root"
unit=$root/usr/lib/systemd/system/varnek.service
grep -qx 'ExecStart=/usr/sbin/varnek /etc/varnek/varnek.ini' "$unit" ||
    fail "the unit does not start /usr/sbin/varnek with /etc/varnek/varnek.ini"
grep -qx 'User=varnek' "$unit" || fail "the unit runs as root"
ini=$root/etc/varnek/varnek.ini
head -c 6 "$ini" | grep -qx 'KEYINI' || fail "varnek.ini does not start with KEYINI"
for line in 'LOGDATEI   = /var/log/varnek/varnek.log' 'MSGINDAT   = /var/log/varnek/msgin.log' \
            'MSGOUTDAT  = /var/log/varnek/msgout.log' 'TERMDAT    = D:\COMM\TERMINAL.DAT'; do
    grep -qxF "$line" "$ini" || fail "varnek.ini lacks: $line"
done
# The gateway turns the journals over weekly itself; a rule here would do it a second time.
! grep -v '^#' "$root/etc/logrotate.d/varnek" | grep -q 'msgin.log\|msgout.log' ||
    fail "a logrotate rule for the journals, which the gateway turns over itself"
grep -q '^/var/log/varnek/varnek.log {' "$root/etc/logrotate.d/varnek" ||
    fail "no logrotate rule for the service log"
# The rule's syntax, read by logrotate where it is installed. Its `su varnek adm` needs the
# account varnek, which this machine need not have: the copy read here names the caller's own
# account instead (check_deb_root.sh reads the rule as it stands, where the package made the
# account). The outcome does not depend on what else the machine has.
grep -qx '    su varnek adm' "$root/etc/logrotate.d/varnek" || fail "the logrotate rule does not rotate as varnek:adm"
if command -v logrotate >/dev/null; then
    sed "s/^    su varnek adm\$/    su $(id -un) $(id -gn)/" "$root/etc/logrotate.d/varnek" >"$out/logrotate.conf"
    logrotate -d -s "$out/logrotate.state" "$out/logrotate.conf" >"$out/logrotate.log" 2>&1 ||
        { cat "$out/logrotate.log"; fail "logrotate -d"; }
else
    echo "logrotate is not installed: the rule's syntax was not read"
fi
cmp -s "$root/usr/share/varnek/download/FEHL" "$source/examples/download/FEHL" &&
    cmp -s "$root/usr/share/varnek/download/GRUND" "$source/examples/download/GRUND" ||
    fail "the packaged FEHL or GRUND differs from examples/download"
grep -q 'cp /usr/share/varnek/download/' "$control/postinst" ||
    fail "postinst does not put FEHL and GRUND into the download folder"

# Debian's policy as lintian reads it: no error and no warning. Where a tag must stay, its
# reason is written in an override shipped with the package.
if command -v lintian >/dev/null; then
    # lintian runs as a user of its own where it can: it advises against root.
    lintian_user=
    [ "$(id -u)" = 0 ] && id -u nobody >/dev/null 2>&1 && lintian_user=nobody
    cp "$deb" "$out/lintian.deb" && chmod 0755 "$out" && chmod 0644 "$out/lintian.deb"
    if [ -n "$lintian_user" ]; then
        tags=$(cd / && setpriv --reuid=nobody --regid=nogroup --clear-groups -- env HOME=/tmp \
                   lintian --no-cfg "$out/lintian.deb" 2>&1)
    else
        tags=$(lintian --no-cfg "$out/lintian.deb" 2>&1)
    fi
    status=$?
    problems=$(grep -E '^[EW]: ' <<<"$tags")
    [ $status -eq 0 ] && [ -z "$problems" ] || fail "lintian (status $status): $tags"
else
    echo "lintian is not installed: the package was not checked against Debian's policy"
fi
readelf -dW "$root/usr/sbin/varnek" | grep -Eq '\(FLAGS_1\).*NOW|\(FLAGS\).*BIND_NOW' ||
    fail "the packaged gateway lost its hardening"

[ $failed -eq 0 ] && echo "package: $(basename "$deb") holds binaries, unit, rule, conffiles, scripts"
exit $failed
