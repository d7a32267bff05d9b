#!/usr/bin/env bash
# The README's source table names every room of platform/ and tools/ in its
# row, as `name`.
set -euo pipefail
src=$1
status=0
for area in platform tools; do
  row=$(grep -E "^\| \`$area/\` \|" "$src/README.md" || true)
  [ -n "$row" ] || { echo "README.md: no row for $area/"; status=1; continue; }
  for dir in "$src/$area"/*/; do
    name=$(basename "$dir")
    [ "$name" = node_modules ] && continue
    grep -qF "\`$name\`" <<< "$row" || { echo "README.md: $area/$name is not in the source table"; status=1; }
  done
done
exit "$status"
