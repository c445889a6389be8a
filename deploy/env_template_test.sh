#!/usr/bin/env bash
# The environment template names every variable of the guide's "Environment variables" table
# (set or commented out), and no variable the table does not have.
#   env_template_test.sh TEMPLATE GUIDE
set -euo pipefail
export LC_ALL=C

template=$1
guide=$2
# The names in the table's first column ("| `NAME` |" or "| `A`, `B` |"), between the section's
# heading and the next one.
documented=$(sed -n '/^## Environment variables$/,/^## /p' "$guide" | grep '^| `' |
  cut -d'|' -f2 | grep -o '`[A-Z_][A-Z0-9_]*`' | tr -d '`' | sort -u)
# Lines "NAME=..." or "# NAME=...".
templated=$(sed -n 's/^\(# \)\{0,1\}\([A-Z_][A-Z0-9_]*\)=.*/\2/p' "$template" | sort -u)
if [ -z "$documented" ]; then
  echo "FAIL: no variable found in the guide's Environment variables table"
  exit 1
fi
missing=$(comm -23 <(echo "$documented") <(echo "$templated"))
extra=$(comm -13 <(echo "$documented") <(echo "$templated"))
status=0
if [ -n "$missing" ]; then
  echo "FAIL: the template lacks:" $missing
  status=1
fi
if [ -n "$extra" ]; then
  echo "FAIL: the template names what the guide's table does not:" $extra
  status=1
fi
[ "$status" != 0 ] || echo "env template: the guide's $(echo "$documented" | wc -l) variables, no other"
exit "$status"
