# shellcheck shell=bash
# The test servers, for scripts that run the test suite (scripts/test, scripts/test-sanitize).
# Source it from the repository root with `set -euo pipefail` in force, then:
#
#   test_servers_start   makes the run folder ($run) and fresh certificates (exports
#                        STELVAR_TEST_CERTS), and starts ZooKeeper, MariaDB, Kafka and the T-SQL
#                        server in the background on free loopback ports; an EXIT trap stops them
#                        and removes $run again, an INT/TERM trap exits 130. With
#                        STELVAR_TEST_MSSQL=HOST,PORT set, the SQL Server tests use that server
#                        (with STELVAR_TEST_MSSQL_USER/_PASSWORD as given) and none is started.
#   test_servers_ready   waits for the starts and exports the variables that tell the tests where
#                        each server listens; exits 1 with the server's start log when one failed
#
# Between the two the caller builds, so the servers start while the build runs.

test_servers_cleanup() {
  local s
  for s in "${started[@]}"; do
    scripts/services/"$s" stop "$run/$s" >/dev/null 2>&1 || true
  done
  rm -rf "$run"
}

test_servers_start() {
  run=$(mktemp -d /tmp/stelvar-test.XXXXXX)
  # The T-SQL server runs as its own user (as root: postgres), which must pass through.
  chmod 711 "$run"
  started=()
  trap test_servers_cleanup EXIT
  trap 'exit 130' INT TERM

  bash scripts/certs "$run/certs" >/dev/null
  export STELVAR_TEST_CERTS="$run/certs"

  # Each start script prints the variables that tell the tests where its server listens.
  local s
  local servers=(zookeeper mariadb kafka tds)
  if [ -n "${STELVAR_TEST_MSSQL:-}" ]; then
    servers=(zookeeper mariadb kafka)
    export STELVAR_TEST_MSSQL_ADDR=$STELVAR_TEST_MSSQL
  fi
  for s in "${servers[@]}"; do
    if [ -x "scripts/services/$s" ]; then
      (scripts/services/"$s" start "$run/$s" >"$run/$s.env" 2>"$run/$s.start.log"; echo $? >"$run/$s.rc") &
      started+=("$s")
    fi
  done
}

test_servers_ready() {
  wait
  local s
  for s in "${started[@]}"; do
    if [ "$(cat "$run/$s.rc")" != 0 ]; then
      echo "test: the $s server did not start:" >&2
      cat "$run/$s.start.log" >&2
      exit 1
    fi
    # shellcheck disable=SC1090
    source "$run/$s.env"
    # A server that could not be had here says why on stderr and prints nothing (tds without
    # its tarball); pass that line on.
    if [ ! -s "$run/$s.env" ] && [ -s "$run/$s.start.log" ]; then cat "$run/$s.start.log" >&2; fi
  done
}
