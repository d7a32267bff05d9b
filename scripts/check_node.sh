#!/usr/bin/env bash
# Whether the `node` on PATH is one the Matter controller runs on, as its
# package.json's "engines" declares (a lower bound, ">=X[.Y[.Z]]"): silent
# with status 0 when it is; otherwise one line saying what is needed and what
# was found, status 1. The set-up stops on that line, the device-level Matter
# tests skip with it.
#   check_node.sh [CONTROLLER_DIR]   (default tools/matter_controller)
set -uo pipefail
dir=${1:-$(dirname "${BASH_SOURCE[0]}")/../tools/matter_controller}
dir=$(cd "$dir" 2>/dev/null && pwd) || { echo "no Matter controller directory ${1:-}"; exit 1; }
package=$dir/package.json

range=$(python3 -c '
import json, sys
engines = json.load(open(sys.argv[1])).get("engines", {})
print(engines.get("node", "") if isinstance(engines, dict) else "")
' "$package" 2>/dev/null) || { echo "cannot read $package"; exit 1; }
[ -n "$range" ] || exit 0

if [[ ! $range =~ ^\>=\ *v?([0-9]+)(\.([0-9]+))?(\.([0-9]+))?$ ]]; then
  echo "cannot check Node.js against \"$range\" ($package): only \">=X.Y.Z\" is understood"
  exit 1
fi
want=("${BASH_REMATCH[1]}" "${BASH_REMATCH[3]:-0}" "${BASH_REMATCH[5]:-0}")
need="the Matter controller needs Node.js $range ($package)"

node=$(command -v node) || { echo "$need, found no node on PATH"; exit 1; }
version=$(node --version 2>/dev/null | head -n 1)
if [[ ! $version =~ ^v([0-9]+)\.([0-9]+)\.([0-9]+) ]]; then
  echo "$need, found $node, which gives no version (\"$version\")"
  exit 1
fi
for i in 0 1 2; do
  have=$((10#${BASH_REMATCH[i + 1]})) bound=$((10#${want[i]}))
  [ "$have" -gt "$bound" ] && exit 0
  [ "$have" -lt "$bound" ] && { echo "$need, found $version ($node)"; exit 1; }
done
exit 0
