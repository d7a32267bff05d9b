#!/usr/bin/env bash
# Boots the simulated device and hands this terminal to its shell over the
# link, as the main processor would: the device runs in the background (its
# log in the run directory), the peer synchronises and opens a terminal.
# When the device process ends first, the end of its log (a crash report)
# and its exit status are shown. A run directory another device uses is
# refused by that device, and nothing of the other's is touched.
set -euo pipefail
build=${1:-build}
run_dir=${RUN_DIR:-run}
tap=tap0
mkdir -p "$run_dir"

# The Wi-Fi segment's wired side: a TAP where one can be made, on the host
# for root, else in a user and network namespace of this script's own (the
# device runs there; programs reach it with nsenter), else none; WIFI_WIRED
# chooses it outright.
tun_usable() { [ -c /dev/net/tun ] && [ -r /dev/net/tun ] && [ -w /dev/net/tun ]; }
net_admin() {
  local cap
  cap=$(awk '/^CapEff:/ { print $2 }' /proc/self/status)
  (( 0x${cap:-0} >> 12 & 1 ))
}
own_namespace() { unshare -rn true 2>/dev/null; }
in_namespace=0
namespace_why="in a user and network namespace of make run's own, with /dev/net/tun"
choose_wired() {
  if [ -n "${WIFI_WIRED:-}" ]; then
    wired=$WIFI_WIRED why="chosen by WIFI_WIRED"
    if [ "${wired#tap:}" != "$wired" ] && ! net_admin && tun_usable && own_namespace; then
      in_namespace=1 why="$why; not root: $namespace_why"
    fi
  elif ! command -v ip >/dev/null; then
    wired=none why="no ip command to bring a TAP up"
  elif net_admin; then
    if ! tun_usable; then
      wired=none why="no usable /dev/net/tun"
    elif ip link show "$tap" >/dev/null 2>&1; then
      wired=none why="an interface $tap exists already"
    else
      wired=tap:$tap why="root with /dev/net/tun: the host reaches the station on $tap"
    fi
  else
    local no_tun="no usable /dev/net/tun" no_namespace="no user and network namespace of its own: \`unshare -rn true\` fails"
    if tun_usable && own_namespace; then
      wired=tap:$tap in_namespace=1 why="not root: $namespace_why"
    elif tun_usable; then
      wired=none why="not root, and $no_namespace"
    elif own_namespace; then
      wired=none why="not root, and $no_tun for a TAP in a user and network namespace"
    else
      wired=none why="not root, $no_tun, and $no_namespace"
    fi
  fi
}
choose_wired

# The log is written aside until the device holds the run directory: a
# refused device must not cut the log of the one that runs.
log=$run_dir/device.log
early_log=$(mktemp "$run_dir/device.log.XXXXXX")
namespace=()
[ $in_namespace -eq 0 ] || namespace=(unshare -rn --)
"${namespace[@]}" "$build/targets/k37/src/k37_device" --run-dir "$run_dir" --wifi-wired "$wired" > "$early_log" 2>&1 &
device=$!
trap 'kill "$device" 2>/dev/null || true; wait "$device" 2>/dev/null || true; [ -z "$early_log" ] || rm -f "$early_log"' EXIT

# The log under its own name, once the run directory is this device's;
# never through a link, never over a directory.
take_log() {
  if ! mv -fT -- "$early_log" "$log"; then
    echo "$log cannot be replaced: the device's log is $early_log"
    log=$early_log
  fi
  early_log=
}

holds_run_dir() {
  [ "$(cat "$run_dir/device.lock" 2>/dev/null)" = "$device" ]
}

device_ended() {
  local status=0
  wait "$device" || status=$?
  trap - EXIT
  if [ -n "$early_log" ] && ! holds_run_dir; then
    # Refused before it held the run directory: what it wrote says why.
    cat "$early_log" >&2
    rm -f "$early_log"
    exit 1
  fi
  [ -z "$early_log" ] || take_log
  echo
  echo "--- the device process ended (exit status $status); the end of $log:"
  tail -n 25 "$log"
  echo
  exit 1
}

# The device holds the run directory once its pid is in device.lock; it has
# removed the sockets an ended device left, so these are its own.
for _ in $(seq 1200); do
  kill -0 "$device" 2>/dev/null || device_ended
  holds_run_dir && [ -S "$run_dir/link.sock" ] && [ -S "$run_dir/pins.sock" ] && break
  sleep 0.05
done
take_log
# A program in the device's namespace; the device is its first process.
enter="nsenter -t \"\$(cat $run_dir/device.lock)\" -U -n --preserve-credentials --"
in_wired_side() {
  if [ $in_namespace -eq 1 ]; then
    nsenter -t "$device" -U -n --preserve-credentials -- "$@"
  else
    "$@"
  fi
}
if [ "${wired#tap:}" != "$wired" ]; then
  [ $in_namespace -eq 0 ] || in_wired_side ip link set lo up || true
  if up_error=$(in_wired_side ip link set "${wired#tap:}" up 2>&1); then
    why="$why; ${wired#tap:} is up"
  else
    why="$why; could not bring ${wired#tap:} up, so the host does not reach the station: ${up_error//$'\n'/ }"
  fi
fi
echo "Wi-Fi wired side: $wired ($why)"
[ $in_namespace -eq 0 ] || echo "Programs reach the station from there: $enter PROGRAM"
echo "Device log: $log; buttons and switch: $run_dir/pins.sock"
status=0
"$build/tools/peer/k37_peer" --run-dir "$run_dir" shell || status=$?
# The peer leaves when the device's sockets close: show why.
for _ in $(seq 20); do
  kill -0 "$device" 2>/dev/null || device_ended
  [ "$status" -eq 0 ] && break
  sleep 0.05
done
exit "$status"
