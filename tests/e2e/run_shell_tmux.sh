#!/usr/bin/env bash
# `make run` as a person uses it: the device's shell in a real terminal
# (tmux, 100 columns), typed into and read back from the screen.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
server=k37-e2e-$$
run_dir=$(mktemp -d)
trap 'tmux -L "$server" kill-server 2>/dev/null || true; rm -rf "$run_dir"' EXIT

# No TAP: as root, make run would add one to the host's network.
tmux -L "$server" new-session -d -s shell -x 100 -y 40 \
  "cd '$src' && RUN_DIR='$run_dir' WIFI_WIRED=none bash scripts/run.sh '$build'; sleep 30"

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
# Layout: one table of "top" fits the 100 columns exactly, a row per line
# (a wider row would wrap onto the next screen line).
keys 'top 0' Enter
for _ in $(seq 200); do
  screen | sed -n '/%CPU$/,$p' | grep -q '^917>:' && break
  sleep 0.1
done
header='AppID             Name                 State       Prio  Stack start  Stack  Stack Min    Heap  %CPU'
# The last table on the screen, from its header to the prompt after it.
table=$(screen | awk -v h="$header" '$0 == h { buf = ""; on = 1 } on { buf = buf $0 "\n" } on && /^917>:/ { on = 0; last = buf } END { printf "%s", last }')
if [ "$(printf '%s\n' "$table" | head -n 1)" != "$header" ]; then
  echo "top header is not one 100-column line"; screen; exit 1
fi
rows=$(printf '%s\n' "$table" | sed '1d;$d' | grep -v '^$')
[ -n "$rows" ] || { echo "top printed no rows"; screen; exit 1; }
while IFS= read -r row; do
  if [ "${#row}" -ne 100 ] ||
     ! printf '%s' "$row" | grep -Eq '^[^ ]+ +[^ ]+ +(Running|Ready|Blocked|Suspended) +[0-9]+   0x[0-9a-f]{8} +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+\.[0-9]$'; then
    echo "top row is not 100 columns as laid out: '$row'"; screen; exit 1
  fi
done <<< "$rows"
# A completion in mid-line: what Enter runs is what the screen shows.
keys 'ecmark-1' Left Left Left Left Left Left Tab Space
wait_for '917>: echo mark-1'
keys Enter
wait_for 'mark-1' 2
if ! screen | grep -A1 -x -F '917>: echo mark-1' | tail -n 1 | grep -qx 'mark-1'; then
  echo "the line shown is not the line run"; screen; exit 1
fi
# Leave the session cleanly.
keys C-]
wait_for '[disconnected]'
echo "tmux shell session passed"
