#!/usr/bin/env bash
# The command line of the service binary: --version and --help print on standard output and exit
# 0, any other argument is a usage error (a usage line on standard error, exit 2), and none of
# them starts the service (it would log, take time and reach for the configuration tree).
#   cli_test.sh STELVAR VERSION
set -euo pipefail
export LC_ALL=C

binary=$1
version=$2
work=$(mktemp -d /tmp/stelvar-cli.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
usage="usage: stelvar [--version | --help]"

# case ; arguments (blank-separated, none when empty) ; status ; first line of standard output ;
# standard error
cases=(
  "version;--version;0;stelvar $version;"
  "help;--help;0;$usage;"
  "short help;-h;0;$usage;"
  "unknown option;--verbose;2;;$usage"
  "a word;start;2;;$usage"
  "version twice;--version --version;2;;$usage"
  "version and more;--version x;2;;$usage"
  "empty argument;'';2;;$usage"
)

for row in "${cases[@]}"; do
  IFS=';' read -r case args want_status want_out want_err <<<"$row"
  eval "argv=($args)"
  status=0
  # No configuration tree: were the service to start, it would say so on standard output.
  env -u ZK_URI timeout 10 "$binary" "${argv[@]}" >"$work/out" 2>"$work/err" || status=$?
  fail() {
    echo "FAIL [$case]: $*"
    failures=$((failures + 1))
  }
  [ "$status" = "$want_status" ] || fail "exit status $status, wants $want_status"
  got_out=$(head -n 1 "$work/out")
  [ "$got_out" = "$want_out" ] || fail "standard output begins '$got_out', wants '$want_out'"
  [ "$(cat "$work/err")" = "$want_err" ] || fail "standard error '$(cat "$work/err")', wants '$want_err'"
  if grep -q 'level=' "$work/out" "$work/err"; then fail "the service started and logged"; fi
done

# The help names both options.
"$binary" --help >"$work/out"
for option in --version --help; do
  grep -q -- "^  $option " "$work/out" || {
    echo "FAIL [help]: does not describe $option"
    failures=$((failures + 1))
  }
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "command line: all cases pass"
