#!/usr/bin/env bash
# The daemon's road end to end, against stand-in peers, from a built tree:
# the stand-in scan engine (and with --cloud the stand-in nimbusd), the daemon
# under the demo hubd, a sample tree with two test-signature files, then
# tw-cli: scan, list the threats, quarantine one, list the quarantine, restore
# it, and check the restored file has its bytes back. Then a generated tree of
# a few thousand files is scanned twice and the files per second of the cold
# and the warm scan are printed (a figure, not a test); the road checks that
# the engine had more than one request in flight and that the second scan was
# served from the result cache. The daemon is stopped with SIGTERM (status
# 107) and everything the road made is removed.
#
#   tools/demo-road.sh [--cloud] [BUILD_DIR]
#
# Exits 0 when every step did what it should; otherwise non-zero with a line
# naming the step. The logs of the peers and the daemon are kept on failure.
set -uo pipefail

cloud=0
build=build
for arg in "$@"; do
  case "$arg" in
    --cloud) cloud=1 ;;
    -*) echo "usage: $0 [--cloud] [BUILD_DIR]" >&2; exit 2 ;;
    *) build=$arg ;;
  esac
done
build=$(cd "$build" && pwd) || exit 2
for program in vorlo-tarnwick tw-demo-hubd tw-standin-se tw-standin-nimbusd tw-cli; do
  [ -x "$build/$program" ] || { echo "demo: $build/$program is not built" >&2; exit 2; }
done

work=$(mktemp -d /tmp/tw-demo.XXXXXX)
chmod 0755 "$work"
pids=()
hubd_pid=
keep=0

cleanup() {
  if [ -n "$hubd_pid" ] && kill -0 "$hubd_pid" 2>/dev/null; then
    kill -TERM "$hubd_pid" 2>/dev/null
    wait "$hubd_pid" 2>/dev/null
  fi
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [ "$keep" = 1 ]; then
    echo "demo: logs kept in $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  keep=1
  echo "demo: FAILED: $*" >&2
  exit 1
}

# Waits up to 20 s for a file to appear.
wait_for_file() {
  for _ in $(seq 200); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

step() {
  echo
  echo "== $*"
}

cli() {
  "$build/tw-cli" --socket "$socket" "$@"
}

step "stand-in peers"
"$build/tw-standin-se" --socket "$work/se.sock" --delay-ms 0 >"$work/se.log" 2>&1 &
se_pid=$!
pids+=($se_pid)
wait_for_file "$work/se.sock" || fail "the stand-in scan engine did not start (see $work/se.log)"
echo "scan engine at $work/se.sock"
hubd_args=(--se "$work/se.sock" --ready-file "$work/ready")
if [ "$cloud" = 1 ]; then
  "$build/tw-standin-nimbusd" --socket "$work/nb.sock" --default unknown --log "$work/nimbusd.log" \
    >"$work/nimbusd.out" 2>&1 &
  pids+=($!)
  wait_for_file "$work/nb.sock" || fail "the stand-in nimbusd did not start (see $work/nimbusd.out)"
  echo "nimbusd at $work/nb.sock"
  hubd_args+=(--nimbusd "$work/nb.sock")
fi

step "the daemon under the demo hubd"
"$build/tw-demo-hubd" --daemon "$build/vorlo-tarnwick" "${hubd_args[@]}" >"$work/hubd.log" 2>"$work/daemon.log" &
hubd_pid=$!
wait_for_file "$work/ready" || fail "the daemon made no client socket (see $work/hubd.log, $work/daemon.log)"
socket=$(cat "$work/ready")
echo "client socket $socket"

step "a sample tree with two test-signature files"
tree="$work/tree"
mkdir -p "$tree/docs" "$tree/bin" "$tree/mail"
# The tree's own quarantine directory keeps what is quarantined inside it.
mkdir -m 0700 "$tree/.vorlo.quarantine"
echo "meeting notes" >"$tree/docs/notes.txt"
echo "shopping list" >"$tree/docs/list.txt"
# The signature in two halves, so this script is no sample itself.
signature="TW-STANDIN-SE-TEST-""SIGNATURE/7c41"
printf 'binary head %s tail\n' "$signature" >"$tree/bin/tool.bin"
printf 'From: someone\n\n%s\n' "$signature" >"$tree/mail/letter.eml"
cp "$tree/bin/tool.bin" "$work/tool.bin.orig"
find "$tree" -path "$tree/.vorlo.quarantine" -prune -o -type f -print | sort

step "tw-cli scan -v $tree"
cli scan -v "$tree"
status=$?
[ "$status" = 1 ] || fail "scan: exit status $status, 1 (threats found) expected"
if [ "$cloud" = 1 ]; then
  [ -s "$work/nimbusd.log" ] || fail "scan: the daemon asked the stand-in nimbusd nothing"
  echo "the stand-in nimbusd was asked $(wc -l <"$work/nimbusd.log") times"
fi

step "tw-cli threats list"
cli threats list | tee "$work/threats.txt"
[ "${PIPESTATUS[0]}" = 0 ] || fail "threats list failed"
threat_id=$(awk -F'\t' -v p="$tree/bin/tool.bin" '$2 == p { print $1; exit }' "$work/threats.txt")
[ -n "$threat_id" ] || fail "threats list: no row for $tree/bin/tool.bin"
rows=$(awk 'NR > 1' "$work/threats.txt" | wc -l)
[ "$rows" = 2 ] || fail "threats list: $rows rows, 2 expected"

step "tw-cli threat op $threat_id quarantine"
cli threat op "$threat_id" quarantine || fail "threat op $threat_id quarantine failed"
[ ! -e "$tree/bin/tool.bin" ] || fail "quarantine: $tree/bin/tool.bin is still there"
[ -n "$(ls -A "$tree/.vorlo.quarantine")" ] || fail "quarantine: nothing in the tree's own quarantine directory"

step "tw-cli quarantine list"
cli quarantine list | tee "$work/quarantine.txt"
[ "${PIPESTATUS[0]}" = 0 ] || fail "quarantine list failed"
uuid=$(awk -F'\t' -v p="$tree/bin/tool.bin" '$2 == p { print $1; exit }' "$work/quarantine.txt")
[ -n "$uuid" ] || fail "quarantine list: no entry for $tree/bin/tool.bin"

step "tw-cli quarantine restore $uuid"
cli quarantine restore "$uuid" || fail "quarantine restore $uuid failed"
cmp -s "$work/tool.bin.orig" "$tree/bin/tool.bin" || fail "restore: $tree/bin/tool.bin does not have its bytes back"
echo "$tree/bin/tool.bin has its bytes back"

step "throughput: a generated tree scanned twice"
bulk="$work/bulk"
bulk_files=4000
for d in $(seq 0 39); do
  mkdir -p "$bulk/d$d"
  for f in $(seq 0 99); do
    echo "file $d/$f" >"$bulk/d$d/f$f.txt"
  done
done
# The cache trusts no result taken in the second its file last changed.
sleep 1.1
# Nanoseconds since the epoch.
now_ns() { date +%s%N; }
scan_rate() {
  local started ended
  started=$(now_ns)
  cli scan "$bulk" >"$work/bulk-$1.txt" || fail "throughput: the $1 scan failed (see $work/bulk-$1.txt)"
  ended=$(now_ns)
  grep -q "^scanned $bulk_files files: 0 threats, 0 not scanned" "$work/bulk-$1.txt" ||
    fail "throughput: the $1 scan did not scan $bulk_files files (see $work/bulk-$1.txt)"
  echo $((bulk_files * 1000000000 / (ended - started + 1)))
}
cold=$(scan_rate cold)
warm=$(scan_rate warm)
echo "demo: $bulk_files files scanned at $cold files/s cold, $warm files/s warm"
# Statistics arrive every second; the warm scan's hits show within a few.
cache_hits() {
  awk '/MY_STAT_NOTIFICATION/ { for (i = 1; i <= NF; i++) if ($i ~ /^cache_hits=/) { sub("cache_hits=", "", $i); n += $i } }
       END { print n + 0 }' "$work/hubd.log"
}
for _ in $(seq 50); do
  [ "$(cache_hits)" -ge "$bulk_files" ] && break
  sleep 0.1
done
[ "$(cache_hits)" -ge "$bulk_files" ] ||
  fail "throughput: the statistics show $(cache_hits) cache hits, the warm scan's $bulk_files expected (see $work/hubd.log)"

step "stop the daemon (SIGTERM)"
kill -TERM "$hubd_pid"
wait "$hubd_pid"
status=$?
hubd_pid=
grep -h "daemon exited with status" "$work/hubd.log"
[ "$status" = 0 ] && grep -q "daemon exited with status 107" "$work/hubd.log" ||
  fail "stop: the daemon did not end with status 107 (see $work/hubd.log, $work/daemon.log)"

# The engine's own count shows the configured requests in flight were used.
kill -TERM "$se_pid"
wait "$se_pid"
most=$(sed -n 's/.*"most_outstanding":\([0-9]*\).*/\1/p' "$work/se.log" | tail -n 1)
echo "the scan engine had at most ${most:-?} requests in flight"
[ -n "$most" ] && [ "$most" -gt 1 ] && [ "$most" -le 16 ] ||
  fail "stop: the engine had ${most:-no count of} requests in flight, 2 to 16 expected (see $work/se.log)"

echo
echo "demo: every step done"
