#!/usr/bin/env bash
# `make run`'s Wi-Fi wired side as its first line tells it: a TAP it chooses
# is up, on the host for root, and for a user without root in a user and
# network namespace of its own that the README's nsenter line reaches;
# where that cannot be, the line names what is missing. Root plays the user
# (uid 65534, a /dev/net/tun of the mode each case needs in a mount
# namespace of its own; a failing `unshare` on PATH).
#   run_wired_side.sh BUILD SRC
set -uo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
skip=77

if [ "${K37_TEST_NO_NAMESPACES:-}" = 1 ]; then
  echo "skipped: needs network namespaces with a TAP (K37_TEST_NO_NAMESPACES=1 says there are none)"; exit $skip
fi
if [ ! -r /dev/net/tun ] || [ ! -w /dev/net/tun ] || ! unshare -rn true 2>/dev/null; then
  echo "skipped: needs a usable /dev/net/tun and network namespaces (unshare -rn)"; exit $skip
fi

scratch=$(mktemp -d)
chmod 755 "$scratch"
trap 'rm -rf "$scratch"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

# Runs `make run`'s script as `prefix` gives (who, and where), its terminal
# held open until the first line shows; then `probe` runs as the same user
# beside it, its output kept in DIR/probe. DIR/out is what `make run` showed.
#   session DIR "ENV..." PROBE PREFIX...
session() {
  local dir=$1 env=$2 probe=$3
  shift 3
  local script="
    for _ in \$(seq 1200); do
      grep -qs '^Wi-Fi wired side' '$dir/out' && break
      sleep 0.1
    done
    cd '$dir' && $probe > '$dir/probe' 2>&1"
  timeout 300 "$@" bash -c "cd '$src' && { bash -c \"\$1\" | env RUN_DIR='$dir/run' $env bash scripts/run.sh '$build' > '$dir/out' 2>&1; }" \
    _ "$script"
}

first_line() { head -n 1 "$1/out"; }
is_up() { grep -Eq '<([A-Z_]+,)*UP(,[A-Z_]+)*>' "$1/probe"; }

# A TAP on the host's side, as root has it (root of a network namespace of
# its own here): chosen by make run, or by WIFI_WIRED.
#   name | WIFI_WIRED | TAP | first line
while IFS='|' read -r name wired tap want; do
  dir=$scratch/$name
  mkdir "$dir"
  session "$dir" "${wired:+WIFI_WIRED=$wired}" "ip -o link show $tap" unshare -rn --
  [ "$(first_line "$dir")" = "$want" ] || fail "$name: the first line is not '$want':
$(cat "$dir/out")"
  is_up "$dir" || fail "$name: $tap is not up: $(cat "$dir/probe")"
done <<'CASES'
root|| tap0|Wi-Fi wired side: tap:tap0 (root with /dev/net/tun: the host reaches the station on tap0; tap0 is up)
WIFI_WIRED=tap:NAME|tap:k37wired|k37wired|Wi-Fi wired side: tap:k37wired (chosen by WIFI_WIRED; k37wired is up)
CASES

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: playing a user without root needs root (the host-side TAPs passed)"; exit $skip
fi
if ! setpriv --reuid=65534 --regid=65534 --clear-groups -- unshare -rn true 2>/dev/null; then
  echo "skipped: a user without root cannot make a user namespace here (the host-side TAPs passed)"; exit $skip
fi

# A user without root: uid 65534 with a /dev/net/tun of MODE (owned by
# root), `unshare` failing or not.
#   name | tun mode | unshare | first line
mkdir "$scratch/no-unshare"
printf '#!/bin/sh\nexit 1\n' > "$scratch/no-unshare/unshare"
chmod 755 "$scratch/no-unshare/unshare"
while IFS='|' read -r name mode unshare want; do
  dir=$scratch/$name
  mkdir "$dir" "$dir.dev"
  chown 65534:65534 "$dir"
  path=$PATH
  [ "$unshare" = fails ] && path=$scratch/no-unshare:$PATH
  # The README's line, run by the user, reaches the namespace.
  probe='nsenter -t "$(cat run/device.lock)" -U -n --preserve-credentials -- ip -o link show tap0'
  session "$dir" "PATH=$path" "$probe" unshare -m --propagation private -- bash -c '
    mount -t tmpfs -o mode=755 k37-tun "$1" && mknod -m "$2" "$1/tun" c 10 200 && mount --bind "$1/tun" /dev/net/tun &&
      exec setpriv --reuid=65534 --regid=65534 --clear-groups -- "${@:3}"' _ "$dir.dev" "$mode"
  [ "$(first_line "$dir")" = "$want" ] || fail "$name: the first line is not '$want':
$(cat "$dir/out")"
  if [ "${want#Wi-Fi wired side: tap:}" != "$want" ]; then
    is_up "$dir" || fail "$name: tap0 is not up in the namespace: $(cat "$dir/probe")"
    hint='Programs reach the station from there: nsenter -t "$(cat '"$dir"'/run/device.lock)" -U -n --preserve-credentials -- PROGRAM'
    [ "$(sed -n 2p "$dir/out")" = "$hint" ] || fail "$name: the second line is not '$hint':
$(cat "$dir/out")"
  fi
done <<'CASES'
user|666|works|Wi-Fi wired side: tap:tap0 (not root: in a user and network namespace of make run's own, with /dev/net/tun; tap0 is up)
user-no-tun|600|works|Wi-Fi wired side: none (not root, and no usable /dev/net/tun for a TAP in a user and network namespace)
user-no-unshare|666|fails|Wi-Fi wired side: none (not root, and no user and network namespace of its own: `unshare -rn true` fails)
user-neither|600|fails|Wi-Fi wired side: none (not root, no usable /dev/net/tun, and no user and network namespace of its own: `unshare -rn true` fails)
CASES

[ $status -eq 0 ] && echo "make run's wired side: all cases as expected"
exit $status
