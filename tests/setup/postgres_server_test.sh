#!/usr/bin/env bash
# scripts/postgres-server against a server's user that fights back, and a
# password that must stay off every command line. The server programs are
# wrappers around the real ones that write down every argument they get, and
# initdb's wrapper, running as the server's user, swaps the configuration
# file the script writes next for a link to a root-only file. Run as root,
# the script must neither write through that link nor hand the file over;
# and the role's password must appear in no argument and in no process's
# command line sampled while the script runs.
# Usage: postgres_server_test.sh <source folder> <PostgreSQL bindir>
set -uo pipefail
source_dir=$1
real_bindir=${2:-}

skip() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: $* (CI=true: this test must run)" >&2
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}
[ -n "$real_bindir" ] && [ -x "$real_bindir/initdb" ] || skip "no PostgreSQL server programs"
# Only root runs the server as another user, which is where links matter.
[ "$(id -u)" -eq 0 ] || skip "not run as root"

work=$(mktemp -d)
dir=$work/state
sampler=
cleanup() {
  [ -z "$sampler" ] || kill "$sampler" 2>/dev/null
  bash "$source_dir/scripts/postgres-server" stop "$dir" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {
  if eval "$2"; then
    echo "ok: $1"
  else
    echo "FAIL: $1" >&2
    failures=$((failures + 1))
  fi
}

# Wrappers the server's user can run, and a log it can append to.
bindir=$work/bin
mkdir -p "$bindir"
chmod 755 "$work" "$bindir"
args_log=$bindir/args.log
: >"$args_log"
chmod 666 "$args_log"
for program in initdb pg_ctl psql; do
  cat >"$bindir/$program" <<WRAP
#!/bin/sh
printf '%s\n' "$program \$*" >>'$args_log'
exec '$real_bindir/$program' "\$@"
WRAP
done
# initdb's wrapper, as the server's user, swaps postgresql.auto.conf for a
# link to the target once the real initdb has made the folder.
target=$work/root-only
cat >"$bindir/initdb" <<WRAP
#!/bin/sh
printf '%s\n' "initdb \$*" >>'$args_log'
'$real_bindir/initdb' "\$@" || exit
data=
while [ \$# -gt 0 ]; do
  [ "\$1" = -D ] && data=\$2
  shift
done
rm -f "\$data/postgresql.auto.conf"
ln -s '$target' "\$data/postgresql.auto.conf"
WRAP
chmod 755 "$bindir"/initdb "$bindir"/pg_ctl "$bindir"/psql

printf 'root only\n' >"$target"
chmod 600 "$target"

# Every command line on the machine, sampled while the script runs.
cmdlines=$work/cmdlines
(
  while :; do
    cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\0' ' ' >>"$cmdlines"
    echo >>"$cmdlines"
  done
) &
sampler=$!

bash "$source_dir/scripts/postgres-server" start "$dir" "$bindir" >"$work/out" 2>&1
status=$?
kill "$sampler" 2>/dev/null
wait "$sampler" 2>/dev/null
sampler=
cat "$work/out"

check "the server starts" '[ "$status" -eq 0 ] && [ -f "$dir/conninfo" ]'
check "the target keeps its contents" '[ "$(cat "$target")" = "root only" ]'
check "the target keeps its owner and mode" \
  '[ "$(stat -c "%U:%G %a" "$target")" = "root:root 600" ]'
check "the configuration took the link's place" \
  '[ ! -L "$(cat "$dir/server-dir" 2>/dev/null || echo "$dir/server")/data/postgresql.auto.conf" ]'
check "psql was run" 'grep -q "^psql " "$args_log"'
check "the command lines were sampled" '[ -s "$cmdlines" ]'

password=$(cut -d: -f5 "$dir/pgpass" 2>/dev/null)
check "the password is in the passfile" '[ ${#password} -ge 32 ]'
if [ ${#password} -ge 32 ]; then
  check "no server program got the password as an argument" '! grep -qF "$password" "$args_log"'
  check "no sampled command line holds the password" '! grep -qF "$password" "$cmdlines"'
  # The role really has it: a login through the passfile works.
  check "the role logs in with the password" \
    '"$real_bindir/psql" -X -A -t -c "select current_user" "$(cat "$dir/conninfo")" | grep -qx context_governor_test'
fi

[ "$failures" -eq 0 ] || {
  echo "$failures check(s) failed" >&2
  exit 1
}
echo "all checks passed"
