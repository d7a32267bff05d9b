# Sourced by the device-level shell tests: starts the device program in a
# fresh run directory and waits for its sockets. Needs `build` and `work`;
# gives `run`, `peer` and `fail`, and stops the device on exit.
device_pid=
cleanup() {
  if [ -n "$device_pid" ]; then kill "$device_pid" 2>/dev/null || true; wait "$device_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

run="$work/run"
"$build/targets/k37/src/k37_device" --run-dir "$run" > "$work/device.log" 2>&1 &
device_pid=$!
peer() { "$build/tools/peer/k37_peer" --run-dir "$run" "$@"; }
fail() { echo "FAIL: $*"; tail -n 40 "$work/device.log" | tr -d '\033'; exit 1; }

# The sockets appear once the device runs (generous for a loaded machine).
for _ in $(seq 600); do
  [ -S "$run/link.sock" ] && [ -S "$run/pins.sock" ] && break
  sleep 0.1
done
[ -S "$run/link.sock" ] || fail "the device did not start"
