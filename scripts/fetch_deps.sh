#!/usr/bin/env bash
# Fetches the lwIP and Mbed TLS sources from Debian's source packages (suite
# trixie, component main), checks the upstream tarballs against pinned sums
# and unpacks them into the dependency cache (MIVO_DEPS_DIR, by default
# ~/.cache/k37-deps) of whoever runs it. Quick and silent when the cache is
# already complete.
#   fetch_deps.sh                 fill the cache
#   fetch_deps.sh --source-entry  (root) add the sources-only apt entry the
#                                 fetch reads and update the package lists
# Only the entry needs root: with it in place any user fetches into their
# own cache.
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

# What a user without root is told to have run once.
root_step="have 'make setup-system' run as root in this checkout, then run 'make setup' again as yourself"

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

# The entry's text for this machine's Debian mirrors.
apt_entry_text() {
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
  printf '%s' "$text"
}

# Whether the entry on the machine is the one this script writes.
apt_entry_current() {
  local text
  text=$(apt_entry_text) || exit 1
  [ -f "$apt_entry" ] && [ "$(cat "$apt_entry")" = "$text" ]
}

# Writes the entry (root); succeeds when it changed.
write_apt_entry() {
  local text
  text=$(apt_entry_text) || exit 1
  if [ ! -f "$apt_entry" ] || [ "$(cat "$apt_entry")" != "$text" ]; then
    printf '%s\n' "$text" >"$apt_entry"
    return 0
  fi
  return 1
}

# Every source version of a package the package lists know, one a line.
source_versions() {
  apt-cache showsrc "$1" 2>/dev/null | awk -v p="$1" '
      $1 == "Package:" { cur = $2 }
      $1 == "Version:" && cur == p { print $2 }' | sort -u
}

# The newest source version of a package whose upstream part is the pinned one.
pick_version() {
  local package=$1 upstream=$2 best="" v
  while read -r v; do
    case "$v" in "$upstream"-*) ;; *) continue ;; esac
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done < <(source_versions "$package")
  echo "$best"
}

# One line: the version needed and those the suite has.
missing_version_message() {
  local package=$1 upstream=$2 found
  found=$(source_versions "$package" | paste -sd, - | sed 's/,/, /g')
  if [ -n "$found" ]; then
    echo "$package $upstream-* is needed (its upstream tarball is pinned by sum) but $suite has only $package $found"
  else
    echo "$package $upstream-* is needed but $suite (main, updates or security) has no $package source package"
  fi
}

# The entry and fresh package lists (root).
source_entry() {
  [ "$(id -u)" -eq 0 ] || die "adding the $suite source entry $apt_entry needs root"
  command -v apt-get >/dev/null || die "apt-get is needed to fetch the dependency sources"
  local d fresh=1
  if write_apt_entry; then
    log "added the $suite source entry $apt_entry"
    fresh=0
  else
    log "the $suite source entry $apt_entry is in place"
  fi
  for d in "${deps[@]}"; do
    set -- $d
    [ -n "$(pick_version "$1" "$2")" ] || fresh=0
  done
  if [ $fresh -eq 0 ]; then
    log "updating the package lists"
    apt-get update -qq || die "apt-get update failed"
  fi
  local version
  for d in "${deps[@]}"; do
    set -- $d
    version=$(pick_version "$1" "$2")
    [ -n "$version" ] || die "$(missing_version_message "$1" "$2")"
    log "the fetch will read the source package $1 $version"
  done
}

# Fills the cache: downloads what is missing or damaged, then unpacks.
fetch() {
  cache_complete && return 0

  mkdir -p "$cache/dist"
  exec 9>"$cache/.lock"
  flock 9
  # Another run may have completed the cache while this one waited.
  cache_complete && return 0
  rm -f "$cache/stamp"

  need_download=()
  for d in "${deps[@]}"; do
    set -- $d
    sum_ok "$cache/dist/$3" "$4" || need_download+=("$d")
  done

  if [ ${#need_download[@]} -gt 0 ]; then
    command -v apt-get >/dev/null || die "apt-get is needed to fetch the dependency sources"
    root=0
    [ "$(id -u)" -ne 0 ] || root=1

    updated=0
    if [ $root -eq 1 ]; then
      if write_apt_entry; then
        log "added the $suite source entry $apt_entry"
        apt-get update -qq || die "apt-get update failed"
        updated=1
      fi
    elif ! apt_entry_current; then
      die "the dependency sources are missing from $cache and fetching them needs the $suite source entry $apt_entry, which only root can add: $root_step"
    fi

    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # apt downloads as its own user when it can write the directory.
    if [ $root -eq 1 ] && id _apt >/dev/null 2>&1; then chown _apt "$work"; fi

    for d in "${need_download[@]}"; do
      set -- $d
      package=$1 upstream=$2 tarball=$3 sum=$4
      version=$(pick_version "$package" "$upstream")
      if [ -z "$version" ] && [ $updated -eq 0 ] && [ $root -eq 1 ]; then
        apt-get update -qq || die "apt-get update failed"
        updated=1
        version=$(pick_version "$package" "$upstream")
      fi
      if [ -z "$version" ] && [ $root -eq 0 ] && [ -z "$(source_versions "$package")" ]; then
        die "the package lists know no $package source package of $suite yet: $root_step (it updates them)"
      fi
      [ -n "$version" ] || die "$(missing_version_message "$package" "$upstream")"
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
}

# Sourced (by its test), it only defines the functions.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1:-}" in
    "") fetch ;;
    --source-entry) source_entry ;;
    *) echo "usage: fetch_deps.sh [--source-entry]" >&2; exit 2 ;;
  esac
fi
