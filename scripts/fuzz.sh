#!/usr/bin/env bash
# Bounded libFuzzer runs, one per target of tests/fuzz_targets.list.
# Usage: fuzz.sh BUILD_DIR JOBS
set -euo pipefail
build=$1
jobs=$2
list=$(dirname "$0")/../tests/fuzz_targets.list
mapfile -t rows < <(grep -v -E '^[[:space:]]*(#|$)' "$list")
targets=()
for row in "${rows[@]}"; do
    read -r name _ <<< "$row"
    targets+=("$name")
done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
for row in "${rows[@]}"; do
    read -r name path seconds <<< "$row"
    mkdir -p "$build/corpus_$name"
    echo "== $name ($seconds s)"
    rc=0
    "$build/$path" -max_total_time="$seconds" -seed=1 -print_final_stats=1 \
        "$build/corpus_$name" > "$build/$name.log" 2>&1 || rc=$?
    tail -n 12 "$build/$name.log"
    [ "$rc" -eq 0 ] || exit "$rc"
done
