#!/usr/bin/env bash
# Installs the build tools this tree needs (as root, with apt-get) and fetches
# the dependency sources. Safe to run again: it does nothing when all is there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

packages=(cmake ninja-build g++ clang patch libclang-rt-14-dev libgtest-dev libgmock-dev dpkg-dev xz-utils bzip2 git python3 tmux openssl python3-cryptography iputils-ping iproute2)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages ${missing[*]} and not root" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ -x "$here/fetch_deps.sh" ]; then
  "$here/fetch_deps.sh"
fi

# The Matter controller of the device-level tests: its packages by the
# lockfile, installed again only when the lockfile changes.
controller="$here/../tools/matter_controller"
if [ -f "$controller/package-lock.json" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "setup: npm missing and not root" >&2
      exit 1
    fi
    echo "setup: installing nodejs npm"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nodejs npm >/dev/null
  fi
  stamp="$controller/node_modules/.k37-lock.sha256"
  want=$(sha256sum "$controller/package-lock.json" | cut -d' ' -f1)
  if [ "$(cat "$stamp" 2>/dev/null || true)" != "$want" ]; then
    echo "setup: installing the Matter controller's packages"
    (cd "$controller" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error >/dev/null)
    echo "$want" > "$stamp"
  fi
fi
