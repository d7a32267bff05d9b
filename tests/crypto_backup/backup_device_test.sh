#!/usr/bin/env bash
# `k37_peer backup` against a running device, as the main processor uses it:
# an image built by the independent record tool is restored (wipe, then
# write), backed up, wiped and restored again; every back-up is identical
# and the tool parses it back.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
work=$(mktemp -d)
. "$(dirname "$0")/../support/device_script.sh"
py=/usr/bin/python3
tool="$py $src/tools/keystore/k37_keystore.py"

$tool build "$work/image.bin" \
  main:0:1:0:000102030405060708090a0b0c0d0e0f \
  main:8:2:1:$(printf '%064x' 7) \
  main:11:3:0:$(head -c 300 /dev/zero | tr '\0' '\101' | od -An -v -tx1 | tr -d ' \n') \
  user:13:1:0:$(printf 'ab%.0s' $(seq 996))
$tool parse "$work/image.bin" > "$work/image.txt" || fail "the tool cannot read its own image"
[ "$(wc -l < "$work/image.txt")" -eq 4 ] || fail "records in the built image"

peer backup wipe || fail "wipe"
peer backup write "$work/image.bin" || fail "restore"
peer backup read "$work/first.bin" || fail "first back-up"
cmp "$work/image.bin" "$work/first.bin" || fail "the back-up differs from the restored image"
cmp "$work/image.bin" "$run/nwp_common_flash.bin" || fail "the NWP flash differs from the restored image"
$tool parse "$work/first.bin" > "$work/first.txt" || fail "the back-up does not parse"
cmp "$work/image.txt" "$work/first.txt" || fail "records differ"

peer backup wipe || fail "second wipe"
peer backup read "$work/wiped.bin" || fail "back-up of the wiped store"
[ "$(od -An -tx1 -v "$work/wiped.bin" | tr -s ' \n' '\n' | grep -v '^$' | sort -u)" = "ff" ] \
  || fail "the wiped store is not erased"
peer backup write "$work/first.bin" || fail "second restore"
peer backup read "$work/second.bin" || fail "second back-up"
cmp "$work/first.bin" "$work/second.bin" || fail "back-up, wipe, restore, back-up changed the image"

# Only commands the server defines were sent, and every hold was given back.
if grep -q "Unknown command" "$work/device.log"; then fail "the peer sent a command the server does not define"; fi
inits=$(grep -c "NWP Init command received" "$work/device.log" || true)
deinits=$(grep -c "NWP Deinit command received" "$work/device.log" || true)
[ "$inits" -eq "$deinits" ] || fail "$inits holds taken, $deinits given back"

# A destination that cannot be written is found before the store is read.
reads=$(grep -c "Get command received" "$work/device.log" || true)
rc=0
peer backup read "$work/nodir/x.bin" 2> "$work/nodir.txt" || rc=$?
[ $rc -eq 1 ] || fail "a back-up into a missing directory: exit status $rc"
grep -qxF "k37_peer: cannot write $work/nodir/x.bin: No such file or directory" "$work/nodir.txt" \
  || { cat "$work/nodir.txt"; fail "a back-up into a missing directory: refused for another reason"; }
[ "$(grep -c "Get command received" "$work/device.log" || true)" -eq "$reads" ] || fail "the store was read for nothing"

# A back-up replaces the previous one whole, mode 0600 whatever it had;
# one that cannot be written whole (a full disk, here a file-size limit)
# leaves the previous one as it was, and nothing beside it.
cp "$work/wiped.bin" "$work/kept.bin"
chmod 0644 "$work/kept.bin"
peer backup read "$work/kept.bin" || fail "a back-up over the previous one"
cmp "$work/first.bin" "$work/kept.bin" || fail "the previous back-up was not replaced"
[ "$(stat -c %a "$work/kept.bin")" = 600 ] || fail "a replaced back-up has mode $(stat -c %a "$work/kept.bin")"
cp "$work/wiped.bin" "$work/kept.bin"
: > "$work/full.txt"
before=$(ls -A "$work")
rc=0
(trap '' XFSZ; ulimit -f 10; peer backup read "$work/kept.bin") 2> "$work/full.txt" || rc=$?
[ $rc -eq 1 ] || fail "a back-up that does not fit: exit status $rc"
grep -qxF "k37_peer: backup read: cannot write $work/kept.bin: File too large" "$work/full.txt" \
  || { cat "$work/full.txt"; fail "a back-up that does not fit: refused for another reason"; }
cmp "$work/wiped.bin" "$work/kept.bin" || fail "a failed back-up destroyed the previous one"
[ "$(ls -A "$work")" = "$before" ] || fail "a failed back-up left $(ls -A "$work" | tr '\n' ' ')"

# Refusals end non-zero, saying why.
head -c 100 /dev/zero > "$work/short.bin"
rc=0
peer backup write "$work/short.bin" 2> "$work/short.txt" || rc=$?
[ $rc -eq 1 ] || fail "a short image: exit status $rc"
grep -qxF "k37_peer: $work/short.bin is 100 bytes, an image is 20480" "$work/short.txt" \
  || { cat "$work/short.txt"; fail "a short image: refused for another reason"; }
set +e
peer backup 2>/dev/null
[ $? -eq 2 ] || fail "usage"
set -e
echo "backup round trip: ok"
