#!/usr/bin/env bash
# Boots the simulated device and hands this terminal to its shell over the
# link, as the main processor would: the device runs in the background (its
# log in the run directory), the peer synchronises and opens a terminal.
# When the device process ends first, the end of its log (a crash report)
# and its exit status are shown.
set -euo pipefail
build=${1:-build}
run_dir=${RUN_DIR:-run}
mkdir -p "$run_dir"
rm -f "$run_dir/link.sock" "$run_dir/pins.sock"

"$build/targets/k37/src/k37_device" --run-dir "$run_dir" > "$run_dir/device.log" 2>&1 &
device=$!
trap 'kill "$device" 2>/dev/null || true; wait "$device" 2>/dev/null || true' EXIT

device_ended() {
  local status=0
  wait "$device" || status=$?
  trap - EXIT
  echo
  echo "--- the device process ended (exit status $status); the end of $run_dir/device.log:"
  tail -n 25 "$run_dir/device.log"
  echo
  exit 1
}

for _ in $(seq 200); do
  [ -S "$run_dir/link.sock" ] && [ -S "$run_dir/pins.sock" ] && break
  kill -0 "$device" 2>/dev/null || device_ended
  sleep 0.05
done
echo "Device log: $run_dir/device.log; buttons and switch: $run_dir/pins.sock"
status=0
"$build/tools/peer/k37_peer" --run-dir "$run_dir" shell || status=$?
# The peer leaves when the device's sockets close: show why.
for _ in $(seq 20); do
  kill -0 "$device" 2>/dev/null || device_ended
  [ "$status" -eq 0 ] && break
  sleep 0.05
done
exit "$status"
