#!/usr/bin/env bash
# `make run` as a person uses it: the device's shell in a real terminal
# (tmux, 100 columns), typed into and read back from the screen.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
server=k37-e2e-$$
run_dir=$(mktemp -d)
trap 'tmux -L "$server" kill-server 2>/dev/null || true; rm -rf "$run_dir"' EXIT

tmux -L "$server" new-session -d -s shell -x 100 -y 40 \
  "cd '$src' && RUN_DIR='$run_dir' bash scripts/run.sh '$build'; sleep 30"

screen() { tmux -L "$server" capture-pane -p -t shell -S -200; }
keys() { tmux -L "$server" send-keys -t shell "$@"; }
# Waits until the screen shows `text` `count` times (default once).
wait_for() {
  local text=$1 count=${2:-1}
  for _ in $(seq 200); do
    [ "$(screen | grep -c -F -- "$text" || true)" -ge "$count" ] && return 0
    sleep 0.1
  done
  echo "timed out waiting for: $text (x$count)"; screen; exit 1
}

wait_for '917>:'
keys 'help' Enter
wait_for 'uptime'
wait_for 'free_blocks'
# Tab completes a unique prefix.
keys 'upt' Tab
wait_for '917>: uptime'
keys Enter
wait_for 'Uptime: '
# Up brings the last line back.
keys Up
wait_for '917>: uptime' 2
keys Enter
wait_for 'Uptime: ' 2
# Ctrl+C leaves a command that runs until interrupted.
keys 'top' Enter
wait_for 'Threads: '
keys C-c
keys 'echo done-marker' Enter
wait_for 'done-marker' 2
# Leave the session cleanly.
keys C-]
wait_for '[disconnected]'
echo "tmux shell session passed"
