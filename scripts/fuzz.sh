#!/usr/bin/env bash
# Bounded libFuzzer runs, one per target of tests/fuzz_targets.list, JOBS of
# them at a time (each run is one process); their reports in the list's order.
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

run() {
    local name=$1 path=$2 seconds=$3 rc=0
    mkdir -p "$build/corpus_$name"
    "$build/$path" -max_total_time="$seconds" -seed=1 -print_final_stats=1 \
        "$build/corpus_$name" > "$build/$name.log" 2>&1 || rc=$?
    echo "$rc" > "$build/$name.status"
}

pids=()
for row in "${rows[@]}"; do
    read -r name path seconds <<< "$row"
    rm -f "$build/$name.status"
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    run "$name" "$path" "$seconds" &
    pids+=($!)
done
wait "${pids[@]}" || true

failed=0
for row in "${rows[@]}"; do
    read -r name _ seconds <<< "$row"
    echo "== $name ($seconds s)"
    tail -n 12 "$build/$name.log"
    rc=$(cat "$build/$name.status" 2>/dev/null || echo 1)
    if [ "$rc" -ne 0 ]; then
        echo "make fuzz: $name exited with status $rc (its log: $build/$name.log)" >&2
        failed=1
    fi
done
exit "$failed"
