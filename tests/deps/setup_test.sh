#!/usr/bin/env bash
# The set-up's choices without touching the machine: the clang runtime
# package for the clang that is (or would be) installed, and what a user
# without root is told when packages are missing. clang, apt-cache, dpkg and
# id are played by shell functions or scratch programs.
#   setup_test.sh SCRIPT
set -uo pipefail
script=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# shellcheck source=/dev/null
source "$script"
set +e

status=0
fail() { echo "FAIL: $*"; status=1; }

# A PATH without clang: only the tools the functions use.
mkdir -p "$scratch/bin"
for tool in sed head; do ln -s "$(command -v "$tool")" "$scratch/bin/$tool"; done

fake_depends=""
apt-cache() {
  [ "$1" = depends ] || return 100
  printf '%b' "$fake_depends"
}

# `clang --version` as it reads where clang is installed, or "-" for no
# clang and `apt-cache depends clang` instead.
#   name | clang --version | apt-cache depends clang | expected package
while IFS='|' read -r name version depends want; do
  fake_depends=$depends
  if [ "$version" = - ]; then
    got=$(unset -f clang; PATH=$scratch/bin clang_runtime_package 2>/dev/null)
  else
    clang() { printf '%b\n' "$version"; }
    got=$(clang_runtime_package 2>/dev/null)
    unset -f clang
  fi
  [ "$got" = "$want" ] || fail "$name: got '$got', want '$want'"
done <<'EOF'
Debian 12|Debian clang version 14.0.6\nTarget: x86_64-pc-linux-gnu\nThread model: posix||libclang-rt-14-dev
Debian 13|Debian clang version 19.1.7 (3+b1)\nTarget: x86_64-pc-linux-gnu||libclang-rt-19-dev
Ubuntu|Ubuntu clang version 18.1.3 (1ubuntu1)\nTarget: x86_64-pc-linux-gnu||libclang-rt-18-dev
upstream build|clang version 20.1.0 (https://github.com/llvm/llvm-project 24a30daaa559)\nInstalledDir: /opt/llvm/bin||libclang-rt-20-dev
not installed yet|-|clang\n  Depends: clang-19\n  Depends: llvm-defaults\n|libclang-rt-19-dev
not installed, not known|-||
EOF

# Unknown clang: one line and a failure, not a package named "libclang-rt--dev".
err=$( (unset -f clang; fake_depends=""; PATH=$scratch/bin clang_runtime_package) 2>&1 >/dev/null)
[ $? -ne 0 ] || fail "an unknown clang was not refused"
[ "$err" = "setup: cannot tell which clang is (to be) installed" ] || fail "unknown clang: '$err'"

# A user without root and missing packages: told the root step and to run
# `make setup` again as themselves; nothing is installed.
id() {
  if [ "${1:-}" = -u ]; then echo 1000; else command id "$@"; fi
}
dpkg() { [ "$1" = -s ] && [ "$2" != tmux ] && [ "$2" != libclang-rt-14-dev ]; }
clang() { echo "Debian clang version 14.0.6"; }
apt-get() { echo "apt-get $*" >>"$scratch/apt-get.calls"; }
err=$( (set -e; main) 2>&1 >/dev/null)
code=$?
want="setup: missing packages tmux libclang-rt-14-dev; installing them needs root: have 'make setup-system' run as root in this checkout, then run 'make setup' again as yourself"
[ $code -eq 1 ] || fail "user with missing packages: exit $code, want 1"
[ "$err" = "$want" ] || fail "user with missing packages:
  got:  $err
  want: $want"
[ ! -e "$scratch/apt-get.calls" ] || fail "a user's set-up ran apt-get"
# Without clang yet: clang is named, and its runtime is left to the root
# step, which knows the version once clang is in.
dpkg() { [ "$1" = -s ] && [ "$2" != clang ]; }
err=$( (unset -f clang; PATH=$scratch/bin; set -e; main) 2>&1 >/dev/null)
want="setup: missing packages clang; installing them needs root: have 'make setup-system' run as root in this checkout, then run 'make setup' again as yourself"
[ "$err" = "$want" ] || fail "user without clang:
  got:  $err
  want: $want"
err=$( (set -e; main --system) 2>&1 >/dev/null)
[ $? -eq 1 ] && [ "$err" = "setup: --system installs packages and needs root" ] ||
  fail "a user's --system: '$err'"

# The Node.js the controller declares (package.json's "engines"), against a
# `node` played by a scratch program on PATH ("-": none; no engines).
#   node --version | engines.node | check_node.sh's line | status
mkdir -p "$scratch/node/bin" "$scratch/pkg" "$scratch/tools"
for tool in dirname head; do ln -s "$(command -v "$tool")" "$scratch/tools/$tool"; done
ln -s "$(python3 -c 'import sys; print(sys.executable)')" "$scratch/tools/python3"
while IFS='|' read -r version range want code; do
  if [ "$version" = - ]; then rm -f "$scratch/node/bin/node"; else
    printf '#!/bin/sh\necho "%s"\n' "$version" >"$scratch/node/bin/node"
    chmod +x "$scratch/node/bin/node"
  fi
  if [ "$range" = - ]; then echo '{"name": "c"}' >"$scratch/pkg/package.json"; else
    printf '{"name": "c", "engines": {"node": "%s"}}\n' "$range" >"$scratch/pkg/package.json"
  fi
  want=${want//PKG/$scratch/pkg/package.json}
  want=${want//NODE/$scratch/node/bin/node}
  got=$(PATH=$scratch/node/bin:$scratch/tools "$BASH" "$here/check_node.sh" "$scratch/pkg")
  result=$?
  [ "$got" = "$want" ] && [ $result -eq "$code" ] || fail "node $version against '$range':
  got:  $got (status $result)
  want: $want (status $code)"
done <<'CASES'
v18.20.4|>=20.19|the Matter controller needs Node.js >=20.19 (PKG), found v18.20.4 (NODE)|1
v20.18.3|>=20.19|the Matter controller needs Node.js >=20.19 (PKG), found v20.18.3 (NODE)|1
v20.19.0|>=20.19||0
v20.20.2|>=20.19||0
v22.1.0|>=20.19||0
v20.19.0|>=20.19.1|the Matter controller needs Node.js >=20.19.1 (PKG), found v20.19.0 (NODE)|1
v9.0.0|>= 10|the Matter controller needs Node.js >= 10 (PKG), found v9.0.0 (NODE)|1
v18.20.4|-||0
-|>=20.19|the Matter controller needs Node.js >=20.19 (PKG), found no node on PATH|1
garbage|>=20.19|the Matter controller needs Node.js >=20.19 (PKG), found NODE, which gives no version ("garbage")|1
CASES
# A range it cannot read is named, not taken as met.
printf '{"engines": {"node": "^20.19 || >=22"}}\n' >"$scratch/pkg/package.json"
printf '#!/bin/sh\necho v22.1.0\n' >"$scratch/node/bin/node"
got=$(PATH=$scratch/node/bin:$scratch/tools "$BASH" "$here/check_node.sh" "$scratch/pkg")
[ $? -eq 1 ] && [ "$got" = "cannot check Node.js against \"^20.19 || >=22\" ($scratch/pkg/package.json): only \">=X.Y.Z\" is understood" ] ||
  fail "an unread range: '$got'"

# The set-up with its packages all there stops on a node older than the
# controller declares, before it fetches or installs anything; with one new
# enough it goes on. The controller is a scratch copy of ours, the fetch and
# npm are scratch programs.
mkdir -p "$scratch/scripts" "$scratch/controller"
ln -s "$here/check_node.sh" "$scratch/scripts/check_node.sh"
printf '#!/bin/sh\necho fetch >>"%s/calls"\n' "$scratch" >"$scratch/scripts/fetch_deps.sh"
printf '#!/bin/sh\necho npm "$@" >>"%s/calls"\nmkdir -p node_modules\n' "$scratch" >"$scratch/node/bin/npm"
chmod +x "$scratch/scripts/fetch_deps.sh" "$scratch/node/bin/npm"
cp "$controller/package.json" "$controller/package-lock.json" "$scratch/controller/"
dpkg() { [ "$1" = -s ]; }
for version in v18.20.4 v20.19.0; do
  printf '#!/bin/sh\necho %s\n' "$version" >"$scratch/node/bin/node"
  rm -rf "$scratch/calls" "$scratch/controller/node_modules"
  err=$( (here=$scratch/scripts controller=$scratch/controller PATH=$scratch/node/bin:$PATH; set -e; main) 2>&1 >/dev/null)
  code=$?
  calls=$(cat "$scratch/calls" 2>/dev/null)
  if [ $version = v18.20.4 ]; then
    want="setup: the Matter controller needs Node.js >=20.19 ($scratch/controller/package.json), found v18.20.4 ($scratch/node/bin/node)"
    [ $code -eq 1 ] && [ "$err" = "$want" ] && [ -z "$calls" ] || fail "set-up with node $version:
  got:  $err (exit $code; ran: ${calls//$'\n'/, })
  want: $want (exit 1; ran nothing)"
  else
    [ $code -eq 0 ] && [ -z "$err" ] && [ "$calls" = "fetch
npm ci --no-audit --no-fund --ignore-scripts --loglevel=error" ] ||
      fail "set-up with node $version: exit $code, '$err', ran: ${calls//$'\n'/, }"
  fi
done

# Root's step on its own says what it finds and does, one line a step, and
# adds the source entry.
printf '#!/bin/sh\necho fetch "$@" >>"%s/calls"\n' "$scratch" >"$scratch/scripts/fetch_deps.sh"
rm -f "$scratch/calls"
out=$( (id() { echo 0; }; here=$scratch/scripts controller=$scratch/controller PATH=$scratch/node/bin:$PATH; set -e; main --system) 2>&1)
code=$?
want="setup: the ${#packages[@]} apt packages the build and the tests need are installed
setup: libclang-rt-14-dev, the runtime of clang 14 that the fuzz build needs, is installed
setup: Node.js v20.19.0 is one the Matter controller runs on
setup: the part that needs root is done: now 'make setup' (or any make target) as the user who builds"
[ $code -eq 0 ] && [ "$out" = "$want" ] && [ "$(cat "$scratch/calls")" = "fetch --source-entry" ] || fail "root's --system:
  got:  $out (exit $code; ran: $(cat "$scratch/calls" 2>/dev/null))
  want: $want (exit 0; ran: fetch --source-entry)"

[ $status -eq 0 ] && echo "setup: all cases as expected"
exit $status
