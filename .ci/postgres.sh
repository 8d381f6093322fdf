# A throwaway PostgreSQL server for the PostgreSQL store's tests and
# benchmarks: initdb in a temporary folder as the postgres user, listening
# only on a socket in that folder and on 127.0.0.1 at a free port, with a
# login role whose password is drawn afresh every time and checked with
# SCRAM over TCP (so a wrong password really fails).
#
# Sourced by .ci/run: start_postgres starts the server, exports its
# connection string as CONTEXT_GOVERNOR_TEST_POSTGRES and stops it when the
# shell exits, on failure too. Run on its own (bash .ci/postgres.sh), it
# prints that export line and keeps the server until interrupted.

start_postgres() {
  ensure_packages postgresql libpq-dev

  local bin
  bin=$(printf '%s\n' /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  if [ ! -x "$bin/initdb" ] || [ ! -x "$bin/pg_ctl" ]; then
    echo "postgres: no initdb or pg_ctl under /usr/lib/postgresql/*/bin" >&2
    return 1
  fi

  CONTEXT_GOVERNOR_POSTGRES_DIR=$(mktemp -d /tmp/context-governor-postgres.XXXXXX)
  CONTEXT_GOVERNOR_POSTGRES_BIN=$bin
  local dir=$CONTEXT_GOVERNOR_POSTGRES_DIR
  # Stops the server even when what follows fails; an EXIT trap set before
  # this one still runs after it.
  local previous=""
  eval "set -- $(trap -p EXIT)"
  if [ $# -ge 3 ]; then previous=$3; fi
  trap -- "stop_postgres${previous:+; $previous}" EXIT

  chown postgres: "$dir"
  chmod 700 "$dir"

  # Hex digits only, so the password needs no quoting anywhere.
  local password
  password=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')

  # Local socket: the postgres OS user as the superuser (peer), for setup
  # only. TCP on 127.0.0.1: passwords, checked with SCRAM.
  runuser -u postgres -- "$bin/initdb" -D "$dir/data" -U postgres \
    --auth-local=peer --auth-host=scram-sha-256 --no-sync >"$dir/initdb.log" 2>&1 || {
    cat "$dir/initdb.log" >&2
    return 1
  }

  # A port in use makes the server fail to start; then another is tried.
  local port attempt started=no
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    port=$((20000 + RANDOM % 40000))
    cat >"$dir/data/postgresql.auto.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir'
fsync = off
CONF
    chown postgres: "$dir/data/postgresql.auto.conf"
    if runuser -u postgres -- "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      start >/dev/null; then
      started=yes
      break
    fi
  done
  if [ "$started" != yes ]; then
    echo "postgres: the server did not start on any port tried" >&2
    cat "$dir/server.log" >&2 || true
    return 1
  fi

  # The test role owns its database, so it may create schemas there, and is
  # no superuser. The password goes through a psql variable, never a
  # command line.
  runuser -u postgres -- "$bin/psql" -X -q -v ON_ERROR_STOP=1 -v password="$password" \
    -h "$dir" -p "$port" -d postgres >/dev/null <<'SQL'
CREATE ROLE context_governor_test LOGIN PASSWORD :'password';
CREATE DATABASE context_governor_test OWNER context_governor_test;
SQL

  export CONTEXT_GOVERNOR_TEST_POSTGRES="host=127.0.0.1 port=$port dbname=context_governor_test user=context_governor_test password=$password connect_timeout=10"
  echo "postgres: throwaway server on 127.0.0.1:$port, data in $dir/data"
}

stop_postgres() {
  local dir=${CONTEXT_GOVERNOR_POSTGRES_DIR:-}
  [ -n "$dir" ] || return 0
  if [ -f "$dir/data/postmaster.pid" ]; then
    runuser -u postgres -- "$CONTEXT_GOVERNOR_POSTGRES_BIN/pg_ctl" -D "$dir/data" -m fast -w \
      stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
  CONTEXT_GOVERNOR_POSTGRES_DIR=""
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  cd "$(dirname "$0")/.."
  source .ci/packages.sh
  start_postgres
  printf 'export CONTEXT_GOVERNOR_TEST_POSTGRES=%q\n' "$CONTEXT_GOVERNOR_TEST_POSTGRES"
  trap 'kill $! 2>/dev/null; exit 0' INT TERM
  while :; do sleep 3600 & wait $!; done
fi
