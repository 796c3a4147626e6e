#!/usr/bin/env bash
# The README's two commands as a newcomer runs them: in a brand-new minimal
# Debian 12 (debootstrap), on a clean clone of this checkout's HEAD, as root
# under chroot. By hand only, as root (it downloads about 1 GB):
#   tests/fresh_machine.sh [DIR [MIRROR]]   (default /tmp/fresh_machine, deb.debian.org)
# DIR is made anew; it is left behind for a look and removed by the next run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-/tmp/fresh_machine}
mirror=${2:-http://deb.debian.org/debian}

[ "$(id -u)" -eq 0 ] || { echo "fresh_machine.sh: run as root (debootstrap and chroot)" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "fresh_machine.sh: needs debootstrap (apt-get install debootstrap)" >&2; exit 1; }

unmount() {
    umount -R "$dir/dev" 2>/dev/null || true
    umount "$dir/proc" 2>/dev/null || true
}
# A bound /dev left from an earlier run would be emptied by rm -rf.
unmount
rm -rf "$dir"
trap unmount EXIT

# seconds LABEL COMMAND...: runs it and says how long it took.
seconds() {
    local label=$1 start=$SECONDS
    shift
    "$@"
    echo "== $label: $((SECONDS - start)) s"
}

echo "== debootstrap --variant=minbase bookworm $dir $mirror"
quiet_debootstrap() {
    debootstrap --variant=minbase bookworm "$dir" "$mirror" >"$dir.debootstrap.log" 2>&1 ||
        { tail -20 "$dir.debootstrap.log" >&2; return 1; }
}
seconds debootstrap quiet_debootstrap
git clone --quiet "$root" "$dir/root/heightmap"
cp /etc/resolv.conf "$dir/etc/resolv.conf"
mount --bind /proc "$dir/proc"
# Recursive, for /dev/shm and /dev/pts, which Chromium needs.
mount --rbind /dev "$dir/dev"

# Behind a TLS-inspecting proxy, npm needs the host's extra certificates.
extra_ca=()
if [ -n "${NODE_EXTRA_CA_CERTS:-}" ] && [ -f "$NODE_EXTRA_CA_CERTS" ]; then
    cp "$NODE_EXTRA_CA_CERTS" "$dir/root/host-ca.crt"
    extra_ca=(NODE_EXTRA_CA_CERTS=/root/host-ca.crt)
fi

in_chroot() {
    env -i HOME=/root TERM=dumb LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        "${extra_ca[@]}" chroot "$dir" bash -c "cd /root/heightmap && $1"
}
seconds "scripts/setup.sh example" in_chroot "scripts/setup.sh example"
seconds "scripts/setup.sh test" in_chroot "scripts/setup.sh test"
