# A throw-away root for the package's tests: this machine's own root file system seen through an
# overlay whose upper layer is a tmpfs, in a mount namespace of the test's own. Inside it dpkg,
# adduser and the maintainer scripts run for real (chroot), and every change they make lands in
# the upper layer, which vanishes with the namespace: this machine is not touched. The upper
# layer is also the exact list of what an install left behind.
#
# Sourced by a test script that calls `throwaway_root_enter "$@"` first: the script starts
# itself once more inside a new mount namespace (it exits 77, skipped, where it may not make
# one), and in there throwaway_root_enter makes the root and sets
#   $root   the root's folder (run a command in it with in_root)
#   $upper  the overlay's upper layer: everything written in the root
#   $scratch  a folder for the test's own files, outside the root
# and throwaway_root_package makes the package into it.
# Nothing needs cleaning up: the mounts end with the namespace, the tmpfs with its mount.

throwaway_root_enter() {
    if [ -z "${VARNEK_THROWAWAY_ROOT:-}" ]; then
        [ "$(id -u)" = 0 ] || { echo "SKIP: a throw-away root needs root (mount, chroot)"; exit 77; }
        local tool
        for tool in unshare cpack dpkg-deb; do
            command -v $tool >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
        done
        local place
        place=$(mktemp -d /tmp/varnek-root-XXXXXX)
        # The marker names the folder; the script cannot be run inside a namespace by itself.
        VARNEK_THROWAWAY_ROOT=$place unshare --mount --propagation private -- "$BASH" "$0" "$@"
        local status=$?
        rmdir "$place" 2>/dev/null
        exit $status
    fi
    local place=$VARNEK_THROWAWAY_ROOT
    if ! mount -t tmpfs -o size=512m,mode=0700 varnek-root "$place" 2>/dev/null; then
        echo "SKIP: mounting is not allowed here (no tmpfs in a mount namespace of our own)"
        exit 77
    fi
    mkdir "$place/upper" "$place/work" "$place/root" "$place/scratch"
    scratch=$place/scratch
    if ! mount -t overlay varnek-root -o "lowerdir=/,upperdir=$place/upper,workdir=$place/work" \
            "$place/root" 2>/dev/null; then
        echo "SKIP: no overlay file system here"
        exit 77
    fi
    root=$place/root
    upper=$place/upper
    # The overlay shows the root file system alone, not what is mounted on it.
    if [ ! -x "$root/usr/bin/dpkg" ] || [ ! -f "$root/etc/passwd" ]; then
        echo "SKIP: /usr or /etc is a file system of its own here; the throw-away root lacks it"
        exit 77
    fi
    mount -t proc proc "$root/proc"
    mount --bind /dev "$root/dev"
    # /run and /tmp start empty, as on a host after its boot: what this machine's own programs
    # (or other tests run as root) left there is not the root's business.
    mount -t tmpfs -o mode=0755 varnek-run "$root/run"
    mount -t tmpfs -o mode=1777 varnek-tmp "$root/tmp"
    # Start from nothing of ours, whatever this machine holds (a package installed for real).
    if [ -e "$root/var/lib/dpkg/info/varnek.list" ] || chroot "$root" getent passwd varnek >/dev/null; then
        echo "SKIP: this machine has a varnek package or user; the throw-away root would inherit it"
        exit 77
    fi
}

# Makes the package from the build folder $1 (cpack) in the root's /tmp; $deb is its path in
# the root. Ends the test on failure.
throwaway_root_package() {
    (cd "$1" && cpack -G DEB -B "$root/tmp/varnek-deb" >"$scratch/cpack.log" 2>&1) ||
        { cat "$scratch/cpack.log"; echo "FAIL: cpack"; exit 1; }
    deb=$(cd "$root" && ls tmp/varnek-deb/varnek_*.deb)
}

# The command with the search path of an administrator's root shell, whatever the test's is.
in_root() {
    chroot "$root" env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# What the root holds now that this machine does not, one line per path: type, mode, owner,
# path. A folder the overlay only copied up (for a change inside it) is left out unless its
# mode or owner changed; a removed file shows as a character device (the overlay's whiteout).
root_changes() {
    local type mode owner path
    (cd "$upper" && find . -mindepth 1 -printf '%y %m %u:%g %P\n') |
        while read -r type mode owner path; do
            if [ "$type" = d ] && [ -d "/$path" ] &&
               [ "$(stat -c '%a %U:%G' "/$path")" = "$mode $owner" ]; then
                continue
            fi
            echo "$type $mode $owner /$path"
        done | sort
}
