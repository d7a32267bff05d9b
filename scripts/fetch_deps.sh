#!/usr/bin/env bash
# Fetches the lwIP and Mbed TLS sources from Debian's source packages (suite
# trixie, component main), checks the upstream tarballs against pinned sums
# and unpacks them into the dependency cache. Quick and silent when the cache
# is already complete. Fetching needs root: it adds a sources-only apt entry.
set -euo pipefail

cache=${MIVO_DEPS_DIR:-$HOME/.cache/k37-deps}
suite=trixie
apt_entry=/etc/apt/sources.list.d/k37-deps-src.sources

# package  upstream version (Debian's, before the revision)  tarball  sha256  unpacked dir
deps=(
  "lwip     2.2.1+dfsg1 lwip_2.2.1+dfsg1.orig.tar.xz    83729c274c499d3348e9fbbe043a3113f3fa8953e7efddc7c21c7fcbb1f2b7b1 lwip-2.2.1"
  "mbedtls  3.6.6       mbedtls_3.6.6.orig.tar.bz2      8fb65fae8dcae5840f793c0a334860a411f884cc537ea290ce1c52bb64ca007a mbedtls-3.6.6"
)

die() { echo "fetch_deps: $*" >&2; exit 1; }
log() { echo "fetch_deps: $*"; }

stamp_text() {
  local d
  for d in "${deps[@]}"; do
    set -- $d
    echo "$3 $4 $5"
  done
}

cache_complete() {
  [ -f "$cache/stamp" ] && [ "$(cat "$cache/stamp")" = "$(stamp_text)" ] || return 1
  local d
  for d in "${deps[@]}"; do
    set -- $d
    [ -d "$cache/$5" ] || return 1
  done
}

cache_complete && exit 0

mkdir -p "$cache/dist"
exec 9>"$cache/.lock"
flock 9
# Another run may have completed the cache while this one waited.
cache_complete && exit 0
rm -f "$cache/stamp"

sum_ok() { [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$2" ]; }

# ---------------------------------------------------------------------------
# The sources-only entry: the mirrors come from the machine's own apt
# configuration, so nothing here names a host.

# Prints "kind uri keyring" for each Debian archive the machine's apt sources
# use: kind "archive" for the main archive, "security" for the security one.
apt_archives() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$apt_entry" ] || continue
    awk '
      function flush() {
        if (uri != "" && suites != "") {
          kind = (suites ~ /-security/) ? "security" : "archive"
          print kind, uri, (key == "" ? "-" : key)
        }
        uri = ""; suites = ""; key = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]*#/ { next }
      tolower($1) == "uris:" { uri = $2 }
      tolower($1) == "suites:" { $1 = ""; suites = $0 }
      tolower($1) == "signed-by:" && $2 ~ /^\// { key = $2 }
      END { flush() }
    ' "$f"
  done
  local lists=()
  [ -f /etc/apt/sources.list ] && lists+=(/etc/apt/sources.list)
  for f in /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && lists+=("$f")
  done
  [ ${#lists[@]} -gt 0 ] || return 0
  awk '
    /^[ \t]*deb(-src)?[ \t]/ {
      key = "-"; i = 2
      if ($2 ~ /^\[/) {
        for (; i <= NF; i++) {
          if ($i ~ /signed-by=/) { key = $i; sub(/.*signed-by=/, "", key); sub(/\].*/, "", key) }
          if ($i ~ /\]$/) { i++; break }
        }
      }
      uri = $i; s = $(i + 1)
      print ((s ~ /-security/) ? "security" : "archive"), uri, key
    }
  ' "${lists[@]}"
}

write_apt_entry() {
  local archive="" archive_key="" security="" security_key="" kind uri key
  while read -r kind uri key; do
    case "$uri" in */debian|*/debian/) ;; */debian-security|*/debian-security/) ;; *) continue ;; esac
    if [ "$kind" = archive ] && [ -z "$archive" ]; then archive=${uri%/}; archive_key=$key; fi
    if [ "$kind" = security ] && [ -z "$security" ]; then security=${uri%/}; security_key=$key; fi
  done < <(apt_archives)
  [ -n "$archive" ] || die "no Debian archive found in the apt sources of this machine"

  local default_key=/usr/share/keyrings/debian-archive-keyring.gpg
  [ "$archive_key" != - ] || archive_key=$default_key
  [ "$security_key" != - ] || security_key=$default_key

  local text
  text="# Source packages of the k37 dependencies (written by scripts/fetch_deps.sh).
# Sources only: no binary package of $suite becomes installable.
Types: deb-src
URIs: $archive
Suites: $suite $suite-updates
Components: main
Signed-By: $archive_key
"
  if [ -n "$security" ]; then
    text+="
Types: deb-src
URIs: $security
Suites: $suite-security
Components: main
Signed-By: $security_key
"
  fi
  if [ ! -f "$apt_entry" ] || [ "$(cat "$apt_entry")" != "${text%$'\n'}" ]; then
    printf '%s' "$text" >"$apt_entry"
    return 0
  fi
  return 1
}

# The newest source version of a package whose upstream part is the pinned one.
pick_version() {
  local package=$1 upstream=$2 best="" v
  while read -r v; do
    case "$v" in "$upstream"-*) ;; *) continue ;; esac
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done < <(apt-cache showsrc "$package" 2>/dev/null | awk -v p="$package" '
      $1 == "Package:" { cur = $2 }
      $1 == "Version:" && cur == p { print $2 }')
  echo "$best"
}

need_download=()
for d in "${deps[@]}"; do
  set -- $d
  sum_ok "$cache/dist/$3" "$4" || need_download+=("$d")
done

if [ ${#need_download[@]} -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || die "the dependency sources are missing from $cache; run 'make setup' as root"
  command -v apt-get >/dev/null || die "apt-get is needed to fetch the dependency sources"

  updated=0
  if write_apt_entry; then
    log "added the $suite source entry $apt_entry"
    apt-get update -qq || die "apt-get update failed"
    updated=1
  fi

  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # apt downloads as its own user when it can write the directory.
  if id _apt >/dev/null 2>&1; then chown _apt "$work"; fi

  for d in "${need_download[@]}"; do
    set -- $d
    package=$1 upstream=$2 tarball=$3 sum=$4
    version=$(pick_version "$package" "$upstream")
    if [ -z "$version" ] && [ $updated -eq 0 ]; then
      apt-get update -qq || die "apt-get update failed"
      updated=1
      version=$(pick_version "$package" "$upstream")
    fi
    [ -n "$version" ] || die "no source package $package $upstream-* in $suite (main, updates or security)"
    log "downloading source package $package $version"
    (cd "$work" && apt-get source -qq --download-only "$package=$version" >/dev/null) ||
      die "apt-get source $package=$version failed"
    [ -f "$work/$tarball" ] || die "source package $package $version has no $tarball"
    if ! sum_ok "$work/$tarball" "$sum"; then
      die "CHECKSUM MISMATCH for $tarball: expected $sum, got $(sha256sum "$work/$tarball" | cut -d' ' -f1)"
    fi
    mv "$work/$tarball" "$cache/dist/$tarball"
  done
fi

# ---------------------------------------------------------------------------
# Unpack (the upstream tarballs only: Debian's patches are not applied).
for d in "${deps[@]}"; do
  set -- $d
  tarball=$3 sum=$4 dir=$5
  sum_ok "$cache/dist/$tarball" "$sum" || die "CHECKSUM MISMATCH for $cache/dist/$tarball"
  rm -rf "${cache:?}/$dir" "$cache/$dir.tmp"
  mkdir -p "$cache/$dir.tmp"
  tar -xf "$cache/dist/$tarball" -C "$cache/$dir.tmp" --strip-components=1 --no-same-owner
  mv "$cache/$dir.tmp" "$cache/$dir"
  log "unpacked $tarball into $cache/$dir"
done
stamp_text >"$cache/stamp"
