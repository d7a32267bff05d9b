#!/usr/bin/env bash
# The set-up of this tree. Safe to run again: it does nothing when all is there.
#   setup.sh           everything: the system part below when run as root, then
#                      the dependency sources into the cache of whoever runs it
#                      (MIVO_DEPS_DIR, by default ~/.cache/k37-deps) and the
#                      Matter controller's packages into the tree
#   setup.sh --system  (root) only the system part: the build tools (apt-get)
#                      and the apt source entry the dependency fetch reads
# A user without root has `setup.sh --system` run once as root (`make
# setup-system`, which says what it does) and then runs `make setup` as
# themselves, so the fetched files are theirs.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

root_step="have 'make setup-system' run as root in this checkout, then run 'make setup' again as yourself"
is_root() { [ "$(id -u)" -eq 0 ]; }

packages=(cmake ninja-build g++ clang patch libgtest-dev libgmock-dev dpkg-dev xz-utils bzip2 git python3 tmux openssl python3-cryptography iputils-ping iproute2)
controller="$here/../tools/matter_controller"

missing_of() {
  local p
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || echo "$p"
  done
}

# What the root step does, said as it goes: it is run on its own, once.
say() { [ "$mode" != system ] || echo "setup: $*"; }

apt_install() {
  echo "setup: installing $*"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}

# The major version of the clang that `clang` runs, or of the one the
# `clang` package would install; "" when neither is known.
clang_major() {
  local v
  if command -v clang >/dev/null 2>&1; then
    v=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
  else
    v=$(apt-cache depends clang 2>/dev/null | sed -n 's/.*Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1)
  fi
  echo "$v"
}

# The fuzz build's runtime (libFuzzer, the sanitizers) for that clang.
clang_runtime_package() {
  local major
  major=$(clang_major)
  [ -n "$major" ] || { echo "setup: cannot tell which clang is (to be) installed" >&2; exit 1; }
  echo "libclang-rt-$major-dev"
}

main() {
  local mode=all
  case "${1:-}" in
    "") ;;
    --system) mode=system ;;
    *) echo "usage: setup.sh [--system]" >&2; exit 2 ;;
  esac

  # The Matter controller of the device-level tests runs on Node.
  if [ -f "$controller/package-lock.json" ] && ! command -v npm >/dev/null 2>&1; then
    packages+=(nodejs npm)
  fi

  local missing runtime
  mapfile -t missing < <(missing_of "${packages[@]}")
  if is_root; then
    if [ ${#missing[@]} -gt 0 ]; then
      apt_install "${missing[@]}"
    else
      say "the ${#packages[@]} apt packages the build and the tests need are installed"
    fi
    # Known once clang is there.
    runtime=$(clang_runtime_package) || exit 1
    if [ -n "$(missing_of "$runtime")" ]; then
      apt_install "$runtime" ||
        { echo "setup: cannot install $runtime, the runtime of clang $(clang_major) that the fuzz build needs" >&2; exit 1; }
    else
      say "$runtime, the runtime of clang $(clang_major) that the fuzz build needs, is installed"
    fi
    # What a user's own fetch needs (a root fetch adds it itself).
    [ "$mode" = all ] || "$here/fetch_deps.sh" --source-entry
  else
    [ "$mode" = all ] || { echo "setup: --system installs packages and needs root" >&2; exit 1; }
    # Without clang yet, the root step installs its runtime with it.
    if command -v clang >/dev/null 2>&1; then
      runtime=$(clang_runtime_package) || exit 1
      missing+=($(missing_of "$runtime"))
    fi
    if [ ${#missing[@]} -gt 0 ]; then
      echo "setup: missing packages ${missing[*]}; installing them needs root: $root_step" >&2
      exit 1
    fi
  fi
  # The controller runs on the Node.js its package declares; an older one
  # (Debian 12's nodejs is 18) stops the set-up here, saying so.
  if [ -f "$controller/package-lock.json" ]; then
    local node_problem
    node_problem=$("$here/check_node.sh" "$controller") || { echo "setup: $node_problem" >&2; exit 1; }
    say "Node.js $(node --version) is one the Matter controller runs on"
  fi
  if [ "$mode" = system ]; then
    say "the part that needs root is done: now 'make setup' (or any make target) as the user who builds"
    exit 0
  fi

  "$here/fetch_deps.sh"

  # The controller's packages by the lockfile, installed again only when the
  # lockfile changes.
  if [ -f "$controller/package-lock.json" ]; then
    stamp="$controller/node_modules/.k37-lock.sha256"
    want=$(sha256sum "$controller/package-lock.json" | cut -d' ' -f1)
    if [ "$(cat "$stamp" 2>/dev/null || true)" != "$want" ]; then
      echo "setup: installing the Matter controller's packages"
      (cd "$controller" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error >/dev/null)
      echo "$want" > "$stamp"
    fi
  fi
}

# Sourced (by its test), it only defines the functions.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi
