# shellcheck shell=bash
# The test servers, for scripts that run the test suite (scripts/test, scripts/test-sanitize).
# Source it from the repository root with `set -euo pipefail` in force, then:
#
#   test_servers_start [SET...]
#                        makes the run folder ($run) and fresh certificates (exports
#                        STELVAR_TEST_CERTS), and starts ZooKeeper, MariaDB, Kafka and the T-SQL
#                        server in the background on free loopback ports: the main set, and one
#                        more set of its own for each SET named (for a suite that kills and
#                        restarts its servers, so that it can run beside the others). An EXIT
#                        trap stops them all and removes $run again, an INT/TERM trap exits 130.
#                        With STELVAR_TEST_MSSQL=HOST,PORT set, the SQL Server tests use that
#                        server (with STELVAR_TEST_MSSQL_USER/_PASSWORD as given) and none is
#                        started.
#   test_servers_ready   waits for the starts and exports the variables that tell the tests where
#                        each server of the main set listens; exits 1 with the server's start log
#                        when one failed (of any set)
#   test_servers_env SET the file to source (in a subshell) for the variables of set SET instead
#
# Between the two the caller builds, so the servers start while the build runs. Each set's
# variables include STELVAR_TEST_KAFKA_STATE, so that a suite that restarts Kafka finds its own.

test_servers_cleanup() {
  local s
  for s in "${started[@]}"; do
    scripts/services/"${s##*/}" stop "$run/$s" >/dev/null 2>&1 || true
  done
  rm -rf "$run"
}

# The folder of a set's state folders and start logs: $run for the main set.
test_servers_dir() {
  if [ -z "${1:-}" ]; then echo "$run"; else echo "$run/sets/$1"; fi
}

test_servers_start() {
  run=$(mktemp -d /tmp/stelvar-test.XXXXXX)
  # The T-SQL server runs as its own user (as root: postgres), which must pass through.
  chmod 711 "$run"
  started=()
  server_sets=("" "$@")
  trap test_servers_cleanup EXIT
  trap 'exit 130' INT TERM

  bash scripts/certs "$run/certs" >/dev/null
  export STELVAR_TEST_CERTS="$run/certs"

  # Each start script prints the variables that tell the tests where its server listens.
  local s set dir
  local servers=(zookeeper mariadb kafka tds)
  if [ -n "${STELVAR_TEST_MSSQL:-}" ]; then
    servers=(zookeeper mariadb kafka)
    export STELVAR_TEST_MSSQL_ADDR=$STELVAR_TEST_MSSQL
  fi
  for set in "${server_sets[@]}"; do
    dir=$(test_servers_dir "$set")
    mkdir -p "$dir"
    chmod 711 "$dir"
    for s in "${servers[@]}"; do
      if [ -x "scripts/services/$s" ]; then
        # The status is written whatever it is (the caller's errexit would end the subshell
        # at a failed start, before it could say so).
        (rc=0
          scripts/services/"$s" start "$dir/$s" >"$dir/$s.env" 2>"$dir/$s.start.log" || rc=$?
          echo "$rc" >"$dir/$s.rc") &
        if [ -n "$set" ]; then started+=("sets/$set/$s"); else started+=("$s"); fi
      fi
    done
  done
}

test_servers_ready() {
  wait
  local s set dir
  for set in "${server_sets[@]}"; do
    dir=$(test_servers_dir "$set")
    : >"$dir/env"
    for s in zookeeper mariadb kafka tds; do
      [ -f "$dir/$s.rc" ] || continue
      if [ "$(cat "$dir/$s.rc")" != 0 ]; then
        echo "test: the $s server${set:+ of the set $set} did not start:" >&2
        cat "$dir/$s.start.log" >&2
        exit 1
      fi
      cat "$dir/$s.env" >>"$dir/env"
      # A server that could not be had here says why on stderr and prints nothing (tds without
      # its tarball); pass that line on, once.
      if [ -z "$set" ] && [ ! -s "$dir/$s.env" ] && [ -s "$dir/$s.start.log" ]; then
        cat "$dir/$s.start.log" >&2
      fi
    done
    if [ -f "$dir/kafka.rc" ]; then echo "export STELVAR_TEST_KAFKA_STATE=$dir/kafka" >>"$dir/env"; fi
  done
  # shellcheck disable=SC1091
  source "$run/env"
}

test_servers_env() {
  echo "$(test_servers_dir "$1")/env"
}
