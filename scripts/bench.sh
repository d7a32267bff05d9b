#!/usr/bin/env bash
# Runs every benchmark of the build (BUILD/tests/bench/bench_*) and fails,
# naming it, when one crashes, exits non-zero, reports a figure as "failed"
# or prints no figure ("name: value unit"). A benchmark that cannot run on
# this machine exits with 77 (as the tests do) and is reported as skipped.
#   scripts/bench.sh BUILD [LIMIT_SECONDS]
set -uo pipefail

build=${1:?usage: scripts/bench.sh BUILD [LIMIT_SECONDS]}
limit=${2:-1800}
skip_code=77

shopt -s nullglob
benches=()
for b in "$build"/tests/bench/bench_*; do
  [ -f "$b" ] && [ -x "$b" ] && benches+=("$b")
done
if [ ${#benches[@]} -eq 0 ]; then
  echo "make bench: no benchmark in $build/tests/bench" >&2
  exit 1
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
failed=()
skipped=()
for b in "${benches[@]}"; do
  name=$(basename "$b")
  echo "== $name"
  timeout --kill-after=10 "$limit" "$b" 2>&1 | tee "$out"
  status=${PIPESTATUS[0]}
  why=""
  if [ "$status" -eq "$skip_code" ]; then
    skipped+=("$name")
    continue
  elif [ "$status" -eq 124 ]; then
    why="did not finish within ${limit} s"
  elif [ "$status" -gt 128 ]; then
    why="was killed by signal $((status - 128))"
  elif [ "$status" -ne 0 ]; then
    why="exited with status $status"
  elif grep -Eq '^[A-Za-z0-9_]+: failed$' "$out"; then
    why="reported $(grep -E '^[A-Za-z0-9_]+: failed$' "$out" | cut -d: -f1 | paste -sd, -) as failed"
  elif ! grep -Eq '^[A-Za-z0-9_]+: [-+]?[0-9][0-9.eE+-]* [^ ]' "$out"; then
    why="printed no figure (name: value unit)"
  fi
  if [ -n "$why" ]; then
    echo "make bench: $name $why" >&2
    failed+=("$name ($why)")
  fi
done

if [ ${#skipped[@]} -gt 0 ]; then
  echo "make bench: skipped (cannot run here): ${skipped[*]}"
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "make bench: FAILED: $(printf '%s; ' "${failed[@]}" | sed 's/; $//')" >&2
  exit 1
fi
echo "make bench: ${#benches[@]} benchmarks, $(( ${#benches[@]} - ${#skipped[@]} )) ran, ${#skipped[@]} skipped"
