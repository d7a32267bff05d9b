#!/usr/bin/env bash
# `make run` builds what it runs, not every test: the build step before the
# run script names its programs; `make test` still builds everything.
set -euo pipefail
src=$1
build=/nonexistent-k37-build
steps() { make -s -n -C "$src" "$1" BUILD="$build" JOBS=1; }

run_build=$(steps run | grep -F -- "--build $build" || true)
[ -n "$run_build" ] || { echo "make run builds nothing:"; steps run; exit 1; }
for target in k37_device k37_peer; do
  if ! grep -Eq -- "--target( [a-z0-9_]+)* $target( |$)" <<< "$run_build"; then
    echo "make run does not build only what it runs ($target): $run_build"; exit 1
  fi
done
test_build=$(steps test | grep -F -- "--build $build")
if grep -q -- "--target" <<< "$test_build"; then
  echo "make test does not build everything: $test_build"; exit 1
fi
echo "make run builds: ${run_build#*--target }"
