#!/usr/bin/env bash
# The shared test main's exit status and skip lines for each mix of passed,
# skipped and failed tests: CTest reads "skipped" from the status, so a
# failure must never come out as a skip, nor a skip as a pass.
#   gtest_main_test.sh PROBE SKIP_CODE
set -uo pipefail
probe=$1
skip=$2
status=0

#   filter | expected status | expected skip lines (\n between), "" for none
while IFS='|' read -r filter want lines; do
  out=$("$probe" --gtest_filter="$filter" 2>&1)
  got=$?
  [ "$got" = "$want" ] || { echo "FAIL: $filter: status $got, want $want"; status=1; }
  have=$(grep '^\[ SKIP     \] ' <<<"$out" || true)
  [ "$have" = "$(printf '%b' "$lines")" ] ||
    { echo "FAIL: $filter: skip lines"; echo "  got:  $have"; echo "  want: $(printf '%b' "$lines")"; status=1; }
done <<TABLE
Probe.Passes|0|
Probe.Skips|$skip|[ SKIP     ] Probe.Skips: needs a thing this machine lacks
Probe.Passes:Probe.Skips:Probe.SkipsAfterChecks|$skip|[ SKIP     ] Probe.Skips: needs a thing this machine lacks\n[ SKIP     ] Probe.SkipsAfterChecks: needs another thing
Probe.Skips:Probe.Fails|1|
Probe.Fails|1|
Probe.FailsThenSkips|1|
None.Matches|0|
TABLE
[ $status -eq 0 ] && echo "gtest main: all cases as expected"
exit $status
