#!/usr/bin/env bash
# The dependency fetch's choices without a network: which source version it
# takes from a package listing, and the one line it stops with when the
# pinned upstream version is gone or the user cannot fetch yet. apt, id and
# the machine's apt sources are played by shell functions.
#   fetch_deps_test.sh SCRIPT
set -uo pipefail
script=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Never the real cache: every case names its own.
export MIVO_DEPS_DIR=$scratch/unused
# shellcheck source=/dev/null
source "$script"
set +e

status=0
fail() { echo "FAIL: $*"; status=1; }

# "Package: P" and "Version: V" stanzas, as `apt-cache showsrc` prints them.
listing() {
  local p=$1 v
  shift
  for v in "$@"; do printf 'Package: %s\nBinary: lib%s-dev\nVersion: %s\n\n' "$p" "$p" "$v"; done
}

fake_showsrc=""
apt-cache() {
  [ "$1" = showsrc ] || return 100
  printf '%s' "$fake_showsrc"
}

# ---------------------------------------------------------------------------
# The version taken: the newest revision of the pinned upstream version, of
# the package asked for only.
#   name | listing | package upstream | expected version
while IFS='|' read -r name text package upstream want; do
  fake_showsrc=$(printf '%b' "$text")
  got=$(pick_version "$package" "$upstream")
  [ "$got" = "$want" ] || fail "pick_version, $name: got '$got', want '$want'"
done <<'EOF'
newest revision by version order|Package: lwip\nVersion: 2.2.1+dfsg1-3\n\nPackage: lwip\nVersion: 2.2.1+dfsg1-10\n\nPackage: lwip\nVersion: 2.2.1+dfsg1-5\n|lwip|2.2.1+dfsg1|2.2.1+dfsg1-10
another package's stanza ignored|Package: lwip-contrib\nVersion: 2.2.1+dfsg1-9\n\nPackage: lwip\nVersion: 2.2.1+dfsg1-2\n|lwip|2.2.1+dfsg1|2.2.1+dfsg1-2
a longer upstream version is another one|Package: lwip\nVersion: 2.2.10+dfsg1-1\n\nPackage: lwip\nVersion: 2.2.1+dfsg1.1-1\n|lwip|2.2.1+dfsg1|
upstream moved on|Package: mbedtls\nVersion: 3.6.7-1\n|mbedtls|3.6.6|
no such source package||mbedtls|3.6.6|
EOF

# ---------------------------------------------------------------------------
# Whole runs into an empty cache that stop before any download: the one line
# on standard error, and nothing else.
entry_text="Types: deb-src (test entry)"
apt_entry_text() { printf '%s' "$entry_text"; }
apt_entry=$scratch/entry.sources
apt-get() {
  echo "apt-get $*" >>"$scratch/apt-get.calls"
  return 0
}
chown() { :; }
uid=0
id() {
  if [ "${1:-}" = -u ]; then echo "$uid"; else command id "$@"; fi
}

lwip_needed="fetch_deps: lwip 2.2.1+dfsg1-* is needed (its upstream tarball is pinned by sum) but trixie has only lwip"
root_advice="have 'make setup-system' run as root in this checkout, then run 'make setup' again as yourself"
#   name | uid | entry on the machine (current/none) | lwip versions listed | expected line
while IFS='|' read -r name run_uid entry versions want; do
  cache=$scratch/cache-${name// /_}
  rm -f "$apt_entry" "$scratch/apt-get.calls"
  [ "$entry" = current ] && printf '%s\n' "$entry_text" >"$apt_entry"
  # shellcheck disable=SC2086
  fake_showsrc=$(listing lwip $versions)
  uid=$run_uid
  err=$( (set -e; fetch) 2>&1 >/dev/null)
  code=$?
  [ $code -eq 1 ] || fail "fetch, $name: exit $code, want 1"
  [ "$err" = "$want" ] || fail "fetch, $name: stderr
  got:  $err
  want: $want"
  [ ! -e "$cache/stamp" ] || fail "fetch, $name: wrote a stamp"
  if [ "$run_uid" != 0 ] && [ -e "$apt_entry" ] && [ "$entry" = none ]; then
    fail "fetch, $name: a user's run wrote the apt entry"
  fi
done <<EOF
root, the suite has newer versions only|0|current|2.2.2+dfsg1-1 2.3.0-1|$lwip_needed 2.2.2+dfsg1-1, 2.3.0-1
root, the suite has none|0|none||fetch_deps: lwip 2.2.1+dfsg1-* is needed but trixie (main, updates or security) has no lwip source package
user, no source entry|1000|none|2.2.1+dfsg1-3|fetch_deps: the dependency sources are missing from $scratch/cache-user,_no_source_entry and fetching them needs the trixie source entry $scratch/entry.sources, which only root can add: $root_advice
user, lists older than the entry|1000|current||fetch_deps: the package lists know no lwip source package of trixie yet: $root_advice (it updates them)
user, the suite has newer versions only|1000|current|2.3.0-1|$lwip_needed 2.3.0-1
EOF

# A user's run never calls apt-get update (it needs root); root's run does
# when the listing lacks the version.
uid=1000 cache=$scratch/cache-noupdate fake_showsrc=$(listing lwip 2.3.0-1)
printf '%s\n' "$entry_text" >"$apt_entry"
rm -f "$scratch/apt-get.calls"
(set -e; fetch) >/dev/null 2>&1
grep -q "update" "$scratch/apt-get.calls" 2>/dev/null && fail "a user's fetch ran apt-get update"
uid=0 cache=$scratch/cache-update
(set -e; fetch) >/dev/null 2>&1
grep -q "update" "$scratch/apt-get.calls" 2>/dev/null || fail "root's fetch did not update the lists before giving up"

[ $status -eq 0 ] && echo "fetch_deps: all cases as expected"
exit $status
