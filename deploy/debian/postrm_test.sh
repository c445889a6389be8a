#!/usr/bin/env bash
# postrm against a temporary root, with systemctl replaced by a stub that records its calls; then
# postinst and postrm together: a purge takes back what the install made.
#   postrm_test.sh POSTRM POSTINST
set -euo pipefail
export LC_ALL=C

postrm=$(realpath "$1")
postinst=$(realpath "$2")
work=$(mktemp -d /tmp/stelvar-postrm.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL [$case]: $*"
  failures=$((failures + 1))
}

mkdir -p "$work/bin"
for tool in systemctl getent addgroup adduser chown; do
  printf '#!/bin/sh\necho "%s $*" >>"$STUB_DIR/calls"\n' "$tool" >"$work/bin/$tool"
done
chmod 0755 "$work/bin"/*

# "path type mode" of every entry under a root (links as links), then the contents.
snapshot() {
  (cd "$1" && find . -printf '%p %y %m\n' | sort)
  (cd "$1" && find . -type f -print0 | sort -z | xargs -0r cat)
}

# A host as an operator leaves it. What: env (the environment file), keys (certs/ and .creds/
# with files), link (stelvar.env a link to a file elsewhere).
populate() {
  local r=$1 v="$1/etc/opt/ambrel/vesk"
  mkdir -p "$v"
  for part in $2; do
    case "$part" in
      env) echo "ZK_URI=zk.example:2281" >"$v/stelvar.env" && chmod 0600 "$v/stelvar.env" ;;
      keys)
        mkdir -p "$v/certs/rootCAs" "$v/.creds"
        for f in certs/rootCAs/SSCert.pem certs/serverkey.pem certs/eprivatekey.pem \
          .creds/zk-digest-password; do
          echo "content of $f" >"$v/$f"
          chmod 0640 "$v/$f"
        done
        ;;
      link)
        mkdir -p "$r/elsewhere"
        echo "not ours" >"$r/elsewhere/env"
        ln -s "$r/elsewhere/env" "$v/stelvar.env"
        ;;
    esac
  done
}

run() {
  STUB_DIR="$work/$dir" STELVAR_PKG_TEST_ROOT="$work/$dir/root" PATH="$work/bin:$PATH" \
    sh "$1" "$2" >"$work/$dir/out" 2>&1
}

# case | what is there | argument | wanted exit status | what is left under etc/opt (find's
# paths, sorted, joined by blanks; "same": nothing changed)
cases=(
  "purge with keys|env keys|purge|0|./ambrel ./ambrel/vesk ./ambrel/vesk/.creds ./ambrel/vesk/.creds/zk-digest-password ./ambrel/vesk/certs ./ambrel/vesk/certs/eprivatekey.pem ./ambrel/vesk/certs/rootCAs ./ambrel/vesk/certs/rootCAs/SSCert.pem ./ambrel/vesk/certs/serverkey.pem"
  "purge without keys|env|purge|0|"
  "purge, env already gone|keys|purge|0|same"
  "purge, env a link|link|purge|0|same"
  "remove|env keys|remove|0|same"
  "upgrade|env keys|upgrade|0|same"
  "unknown argument|env keys|triggered|1|same"
)
for row in "${cases[@]}"; do
  IFS='|' read -r case what arg want left <<<"$row"
  dir=${case//[ ,]/-}
  mkdir -p "$work/$dir/root"
  populate "$work/$dir/root" "$what"
  before=$(snapshot "$work/$dir/root")
  status=0
  run "$postrm" "$arg" || status=$?
  [ "$status" = "$want" ] || fail "exit status $status, wants $want: $(cat "$work/$dir/out")"
  [ ! -s "$work/$dir/calls" ] || fail "called $(cat "$work/$dir/calls") under a test root"
  if [ "$left" = same ]; then
    [ "$(snapshot "$work/$dir/root")" = "$before" ] || fail "files changed"
    continue
  fi
  [ -d "$work/$dir/root/etc/opt" ] || fail "removed /etc/opt itself"
  got=$(cd "$work/$dir/root/etc/opt" && find . -mindepth 1 | sort | tr '\n' ' ' | sed 's/ $//')
  [ "$got" = "$left" ] || fail "left '$got', wants '$left'"
  if [ -n "$left" ]; then
    for f in certs/rootCAs/SSCert.pem certs/serverkey.pem certs/eprivatekey.pem \
      .creds/zk-digest-password; do
      [ "$(cat "$work/$dir/root/etc/opt/ambrel/vesk/$f")" = "content of $f" ] ||
        fail "$f changed"
    done
  fi
done

# Install, then purge: the environment file the install made and its folders go, nothing else.
case="install then purge"
dir=round-trip
mkdir -p "$work/$dir/root/usr/share/stelvar" "$work/$dir/root/etc/opt"
printf 'ZK_URI=\n' >"$work/$dir/root/usr/share/stelvar/stelvar.env.example"
before=$(snapshot "$work/$dir/root")
run "$postinst" configure || fail "postinst: $(cat "$work/$dir/out")"
[ -f "$work/$dir/root/etc/opt/ambrel/vesk/stelvar.env" ] || fail "postinst made no environment file"
run "$postrm" remove || fail "postrm remove: $(cat "$work/$dir/out")"
[ -f "$work/$dir/root/etc/opt/ambrel/vesk/stelvar.env" ] || fail "remove took the environment file"
run "$postrm" purge || fail "postrm purge: $(cat "$work/$dir/out")"
[ "$(snapshot "$work/$dir/root")" = "$before" ] || fail "the purge left: $(cd "$work/$dir/root" && find etc)"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "postrm: all cases pass"
