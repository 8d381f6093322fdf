#!/usr/bin/env bash
# scripts/setup against a fake system: dpkg-query answers from a list of
# installed packages, and apt-get, sudo and npm only write down how they were
# called, so every case shows exactly what setup would install and how,
# without touching the machine. Usage: setup_test.sh <source folder>
set -uo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A checkout with its own package list: parts a and b, and a CI-only part.
repo=$work/repo
mkdir -p "$repo/scripts" "$work/bin"
cp "$source_dir/scripts/setup" "$repo/scripts/setup"
cat >"$repo/scripts/packages" <<'LIST'
# comment lines and blank lines are ignored

a      liba-dev shared
b      libb-dev shared
node   nodejs
ci-x   ci-tool
LIST

log=$work/log
cat >"$work/bin/dpkg-query" <<'FAKE'
#!/bin/sh
status=0
for package; do
  case $package in -*) continue ;; esac
  case " $FAKE_INSTALLED " in
    *" $package "*) echo "$package install ok installed" ;;
    *) echo "dpkg-query: no packages found matching $package" >&2; status=1 ;;
  esac
done
exit $status
FAKE
cat >"$work/bin/apt-get" <<'FAKE'
#!/bin/sh
echo "apt-get $*" >>"$FAKE_LOG"
exit "${FAKE_APT_STATUS:-0}"
FAKE
cat >"$work/bin/sudo" <<'FAKE'
#!/bin/sh
if [ "$1" = -n ] && [ "$2" = true ]; then [ "$FAKE_SUDO" = yes ]; exit; fi
[ "$FAKE_SUDO" = yes ] || exit 1
echo "sudo:" >>"$FAKE_LOG"
exec "$@"
FAKE
cat >"$work/bin/id" <<'FAKE'
#!/bin/sh
echo "$FAKE_UID"
FAKE
cat >"$work/bin/npm" <<'FAKE'
#!/bin/sh
echo "npm $* (in $(basename "$PWD"))" >>"$FAKE_LOG"
FAKE
chmod +x "$work/bin/"* "$repo/scripts/setup"

failures=0
# check <name> <expected status> <expected output> <expected log> -- <env>... -- <args>...
check() {
  local name=$1 want_status=$2 want_out=$3 want_log=$4
  shift 5
  local env=()
  while [ "$1" != -- ]; do env+=("$1"); shift; done
  shift
  : >"$log"
  local out status
  out=$(env -u CI FAKE_LOG="$log" FAKE_UID=0 FAKE_SUDO=no FAKE_INSTALLED="" \
    "${env[@]}" PATH="$work/bin:$PATH" "$repo/scripts/setup" "$@" 2>&1)
  status=$?
  local got_log
  got_log=$(cat "$log")
  if [ "$status" != "$want_status" ] || [ "$out" != "$want_out" ] || [ "$got_log" != "$want_log" ]; then
    failures=$((failures + 1))
    printf 'FAIL %s\n--- status: %s, expected %s\n--- output:\n%s\n--- expected:\n%s\n--- calls:\n%s\n--- expected:\n%s\n' \
      "$name" "$status" "$want_status" "$out" "$want_out" "$got_log" "$want_log"
  else
    echo "ok   $name"
  fi
}

all="FAKE_INSTALLED=liba-dev libb-dev shared nodejs ci-tool"
apt_update="apt-get -o DPkg::Lock::Timeout=600 update -q"
apt_install="apt-get -o DPkg::Lock::Timeout=600 install -y -q"

check "nothing missing: no call at all" 0 "" "" -- "$all" --
check "root installs exactly what is missing, in the list's order" 0 \
"setup: installing: shared libb-dev
setup: installed: shared libb-dev" \
"$apt_update
$apt_install shared libb-dev" -- "FAKE_INSTALLED=liba-dev nodejs" --
check "a user installs through sudo" 0 \
"setup: installing: libb-dev
setup: installed: libb-dev" \
"sudo:
$apt_update
sudo:
$apt_install libb-dev" -- "FAKE_INSTALLED=liba-dev shared nodejs" FAKE_UID=1000 FAKE_SUDO=yes --
no_rights="setup: missing: liba-dev shared
setup: not root and no sudo, so nothing is installed; to install them:
setup:   sudo apt-get install -y liba-dev shared"
check "without rights it names the missing and goes on" 0 \
"$no_rights
setup: going on: the build leaves out the parts that need what is missing" "" \
  -- "FAKE_INSTALLED=libb-dev nodejs" FAKE_UID=1000 --
check "--require fails instead" 1 \
"$no_rights
setup: failed: every part is required here" "" \
  -- "FAKE_INSTALLED=libb-dev nodejs" FAKE_UID=1000 -- --require
check "CI=true requires every part" 1 \
"$no_rights
setup: failed: every part is required here" "" \
  -- "FAKE_INSTALLED=libb-dev nodejs" FAKE_UID=1000 CI=true --
check "--dry-run only says" 0 "setup: would install: liba-dev shared" "" \
  -- "FAKE_INSTALLED=libb-dev nodejs" -- --dry-run
check "a failed apt-get is reported and the build goes on" 0 \
"setup: installing: liba-dev
setup: apt-get could not install: liba-dev
setup: going on: the build leaves out the parts that need what is missing" \
"$apt_update" -- "FAKE_INSTALLED=libb-dev shared nodejs" FAKE_APT_STATUS=100 --
check "named parts only, each package once" 0 \
"setup: installing: libb-dev shared
setup: installed: libb-dev shared" \
"$apt_update
$apt_install libb-dev shared" -- FAKE_INSTALLED= -- b
check "the CI-only parts only when named" 0 "" "" \
  -- "FAKE_INSTALLED=liba-dev libb-dev shared nodejs" --
check "a CI-only part when named" 0 "setup: would install: ci-tool" "" \
  -- "$all" FAKE_INSTALLED= -- --dry-run ci-x
check "an unknown part" 2 "setup: no part named c in scripts/packages (parts: a b node ci-x)" "" \
  -- -- a c
check "an unknown option" 2 "setup: unknown option --force (see scripts/setup --help)" "" \
  -- -- --force

# node/'s npm packages: fetched (without running their scripts) when
# node_modules is missing or older than the package files.
mkdir -p "$repo/node"
echo '{}' >"$repo/node/package.json"
check "npm install without a lock file" 0 \
"setup: installing node/'s npm packages: npm install --ignore-scripts --no-audit --no-fund" \
"npm install --ignore-scripts --no-audit --no-fund (in node)" -- "$all" --
echo '{}' >"$repo/node/package-lock.json"
check "npm ci with one" 0 \
"setup: installing node/'s npm packages: npm ci --ignore-scripts --no-audit --no-fund" \
"npm ci --ignore-scripts --no-audit --no-fund (in node)" -- "$all" --
check "npm only when the node part is asked for" 0 "" "" -- "$all" -- a
mkdir -p "$repo/node/node_modules"
touch -d '1 minute ago' "$repo/node/package.json" "$repo/node/package-lock.json"
touch "$repo/node/node_modules/.package-lock.json"
check "nothing when node_modules is up to date" 0 "" "" -- "$all" --
touch -d '1 minute' "$repo/node/package-lock.json"
check "again when the lock file changed" 0 \
"setup: would run in node/: npm ci --ignore-scripts --no-audit --no-fund" "" -- "$all" -- --dry-run

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
