#!/bin/bash
# No step that a maintainer script runs as the gateway's account reaches the administrator's
# terminal. In a throw-away root (throwaway_root.sh), install, upgrade and remove run by dpkg on a
# pseudo-terminal, as an administrator's apt runs them, the upgrade and the remove with a gateway
# running as varnek. Each program such a step runs (mkdir, cp, varnekctl) has a wrapper in front
# of it in /usr/local/bin, the first place of root's search path, that lets step_probe.pl look at
# the step and act as a process of varnek's would: the step has no controlling terminal and no
# descriptor of one, its session is led by varnek, not by the administrator's shell, and no
# command pushed into a terminal (TIOCSTI) reaches the terminal's input, which root's shell
# would read once dpkg ends.
# Usage: check_deb_terminal.sh <build folder> <source folder>
set -u
build=$1
source=$2
. "$(dirname "$0")/throwaway_root.sh"
for tool in script perl; do
    command -v $tool >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
throwaway_root_enter "$@"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

throwaway_root_package "$build"

cp "$source/tests/packaging/step_probe.pl" "$root/usr/local/lib/varnek-step-probe.pl"
for real in /usr/bin/mkdir /usr/bin/cp /usr/bin/varnekctl; do
    program=${real##*/}
    cat >"$root/usr/local/bin/$program" <<WRAPPER
#!/bin/sh
if [ -n "\${VARNEK_STEP_PROBE:-}" ] && [ "\$(id -un)" = varnek ]; then
    perl /usr/local/lib/varnek-step-probe.pl $program 3>&1 4>&2 >>/tmp/varnek-steps 2>&1
fi
exec $real "\$@"
WRAPPER
    chmod 0755 "$root/usr/local/bin/$program"
done
: >"$root/tmp/varnek-steps"
chmod 0666 "$root/tmp/varnek-steps"

# dpkg on a pseudo-terminal of its own (script), in a session that the terminal leads, the probe
# asked for in the environment that the scripts hand down. Afterwards, on the same terminal, how
# many bytes wait in its input for the next program that reads it: root's shell, after apt.
# $1 names the phase; the steps' lines it recorded are in $scratch/steps.
as_administrator() {
    local phase=$1
    shift
    : >"$root/tmp/varnek-steps"
    script -qec "chroot '$root' env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        VARNEK_STEP_PROBE=1 $* ; echo dpkg-status=\$?;
        perl -e 'ioctl(STDIN, 0x541B, my \$n = pack(\"i\", 0)) or die \"FIONREAD: \$!\";
                 printf \"waiting=%d\\n\", unpack(\"i\", \$n)'" /dev/null \
        </dev/null >"$scratch/$phase.log" 2>&1
    grep -q 'dpkg-status=0' "$scratch/$phase.log" || { cat "$scratch/$phase.log"; fail "$phase: dpkg failed"; }
    grep -q 'waiting=0' "$scratch/$phase.log" ||
        fail "$phase: a step as varnek put input into root's terminal: $(grep -a 'waiting=' "$scratch/$phase.log")"
    cp "$root/tmp/varnek-steps" "$scratch/steps"
    local line
    while read -r line; do
        [ "$line" = "${line#step=}" ] && { fail "$phase: the probe said: $line"; continue; }
        grep -q ' tty_nr=0 leader=varnek terminals=none pushed=none$' <<<"$line" ||
            fail "$phase: a step as varnek reaches root's terminal or session: $line"
    done <"$scratch/steps"
}
# The probe looked at each step named (step=<program>, at least as often as listed).
probed() {
    local phase=$1 program
    shift
    for program in "$@"; do
        [ "$(grep -c "^step=$program " "$scratch/steps")" -ge "$(printf '%s\n' "$@" | grep -cx "$program")" ] ||
            fail "$phase: no step as varnek ran $program: $(cat "$scratch/steps")"
    done
}

# A gateway as varnek, started without systemd as the operator's guide does it, in a network
# and a session of its own, with nothing of this test's terminal.
start_gateway() {
    setsid chroot "$root" env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        unshare --net -- sh -c '
        install -d -o varnek -g varnek -m 0700 /run/varnek
        cd /var/lib/varnek && umask 0027 &&
        exec setpriv --reuid=varnek --regid=varnek --init-groups -- \
            env VARNEK_RUNTIME_DIR=/run/varnek VARNEK_DRIVES=/var/lib/varnek/drives \
                VARNEK_DOWNLOAD_DIR=/var/lib/varnek/download \
            /usr/sbin/varnek /etc/varnek/varnek.ini' </dev/null >"$scratch/gateway.log" 2>&1 &
    gateway=$!
    for _ in $(seq 300); do
        in_root setpriv --reuid=varnek --regid=varnek --init-groups -- \
            env VARNEK_RUNTIME_DIR=/run/varnek varnekctl status 2>/dev/null |
            grep -q '^started: *yes' && return 0
        sleep 0.1
    done
    fail "the gateway does not run: $(cat "$root/var/log/varnek/varnek.log" 2>/dev/null)"
    return 1
}
gateway=
trap '[ -n "$gateway" ] && kill "$gateway" 2>/dev/null' EXIT

as_administrator install dpkg -i "/$deb"
probed install mkdir cp
start_gateway
as_administrator upgrade dpkg -i "/$deb"
probed upgrade mkdir
as_administrator remove dpkg --remove varnek
probed remove varnekctl varnekctl
[ -n "$gateway" ] && { wait "$gateway" || fail "the gateway ended with status $? at the remove"; }
gateway=

[ $failed -eq 0 ] && echo "install, upgrade, remove on a terminal: every step as varnek in a session of its own, no terminal, nothing pushed"
exit $failed
