#!/usr/bin/env bash
# Shows that the suite does not depend on the quarantine directories of the
# machine it runs on. In a mount namespace of its own, in a root of its own
# (a tmpfs with the machine's /usr, the build and source trees and a copy of
# /etc; nothing it does reaches the machine), it quarantines files as root
# through the demo daemon until the volume's top quarantine
# (/.vorlo.quarantine), root's home quarantine and that of a real account
# hold entries, then runs the built tests there. TW_HERMETIC=0 runs them
# without tw-hermetic, to show what they would see otherwise.
#
#   tools/hermetic-check.sh [BUILD_DIR] [CTEST ARG]...
#
# Needs root. Exits with ctest's status.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
shift || true
source=$(pwd)
[ "$(id -u)" = 0 ] || { echo "hermetic-check: needs root" >&2; exit 2; }

if [ -z "${TW_HERMETIC_INSIDE:-}" ]; then
  exec unshare -m --propagation private env TW_HERMETIC_INSIDE=1 bash "$0" "$build" "$@"
fi

# The new root: one volume, as a machine's root file system is, holding the
# quarantine directories to plant.
root=$(mktemp -d /mnt/tw-hermetic.XXXXXX)
mount -t tmpfs -o mode=0755 tmpfs "$root"
mkdir -p "$root"/{tmp,root,home,srv,var/tmp,run,mnt}
chmod 1777 "$root/tmp" "$root/var/tmp"
chmod 0700 "$root/root"
cp -a /etc "$root/etc"
for link in bin sbin lib lib32 lib64; do
  [ -L "/$link" ] && cp -a "/$link" "$root/$link"
done
for dir in /usr /proc /sys /dev "$source" "$build"; do
  mkdir -p "$root$dir"
  mount --rbind "$dir" "$root$dir"
done

exec chroot "$root" env -C "$source" bash -s "$build" "$@" <<'INSIDE'
set -euo pipefail
build=$1
shift
signature="TW-STANDIN-SE-TEST-""SIGNATURE/7c41"
work=$(mktemp -d /tmp/tw-plant.XXXXXX)
"$build/tw-standin-se" --socket "$work/se.sock" --delay-ms 0 >"$work/se.log" 2>&1 &
se=$!
for _ in $(seq 100); do [ -e "$work/se.sock" ] && break; sleep 0.1; done
"$build/tw-demo-hubd" --se "$work/se.sock" --quiet-stats --ready-file "$work/ready" >"$work/hubd.log" 2>&1 &
hubd=$!
for _ in $(seq 200); do [ -e "$work/ready" ] && break; sleep 0.1; done
socket=$(cat "$work/ready")

# Files whose walk ends at the volume's top, at root's home and at a real
# account's home.
useradd -m plant
mkdir -p /srv/plant
home=$(getent passwd plant | cut -d: -f6)
for i in 1 2 3; do
  printf 'top %s %s\n' "$i" "$signature" >"/srv/plant/top$i.bin"
  printf 'root %s %s\n' "$i" "$signature" >"/root/plant$i.bin"
  printf 'user %s %s\n' "$i" "$signature" >"$home/plant$i.bin"
  chown plant: "$home/plant$i.bin"
done
"$build/tw-cli" --socket "$socket" scan /srv/plant /root "$home" >/dev/null || true
"$build/tw-cli" --socket "$socket" threats list | awk -F'\t' 'NR > 1 && $2 ~ /plant/ { print $1 }' |
  while read -r id; do "$build/tw-cli" --socket "$socket" threat op "$id" quarantine >/dev/null; done
kill -TERM "$hubd" && wait "$hubd" || true
kill -TERM "$se" && wait "$se" || true
for q in /.vorlo.quarantine /root/.vorlo.quarantine "$home/.vorlo.quarantine"; do
  count=$(find "$q" -maxdepth 1 -name '*.i2' 2>/dev/null | wc -l)
  echo "hermetic-check: $q holds $count entries"
  [ "$count" -gt 0 ] || { echo "hermetic-check: planting $q failed (see $work)" >&2; exit 2; }
done

cd "$build"
# The layering check reads only the source tree (and may need an interpreter
# from root's real home, which this root does not have).
exec ctest --timeout 300 -E '^layering_check$' "$@"
INSIDE
