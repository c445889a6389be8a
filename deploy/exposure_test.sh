#!/usr/bin/env bash
# The unit's overall exposure as systemd-analyze rates it offline, against a ceiling.
#   exposure_test.sh UNIT_FILE CEILING
set -euo pipefail
unit=$1
ceiling=$2

out=$(systemd-analyze security --offline=yes "$unit" 2>&1) || true
line=$(grep -F 'Overall exposure level' <<<"$out" || true)
if [ -z "$line" ]; then
  echo "systemd-analyze gave no overall exposure for $unit:"
  echo "$out"
  exit 1
fi
score=$(sed -E 's/.*: ([0-9]+\.[0-9]+) .*/\1/' <<<"$line")
# The settings that still cost something.
grep '✗' <<<"$out" || true
echo "$line"
if ! awk -v s="$score" -v c="$ceiling" 'BEGIN { exit !(s <= c) }'; then
  echo "exposure $score is above $ceiling"
  exit 1
fi
