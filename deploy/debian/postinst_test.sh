#!/usr/bin/env bash
# postinst against a temporary root, with getent, addgroup, adduser, chown and systemctl replaced
# by stubs that record their calls (and, for the account tools, what exists).
#   postinst_test.sh POSTINST
set -euo pipefail
export LC_ALL=C

postinst=$(realpath "$1")
work=$(mktemp -d /tmp/stelvar-postinst.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL [$case]: $*"
  failures=$((failures + 1))
}

# The stubs keep the accounts that exist as files in $work/accounts and append every call to
# $work/calls.
mkdir -p "$work/bin"
cat >"$work/bin/getent" <<'STUB'
#!/bin/sh
echo "getent $*" >>"$STUB_DIR/calls"
[ -e "$STUB_DIR/accounts/$1-$2" ]
STUB
cat >"$work/bin/addgroup" <<'STUB'
#!/bin/sh
echo "addgroup $*" >>"$STUB_DIR/calls"
for last; do :; done
touch "$STUB_DIR/accounts/group-$last"
STUB
cat >"$work/bin/adduser" <<'STUB'
#!/bin/sh
echo "adduser $*" >>"$STUB_DIR/calls"
for last; do :; done
touch "$STUB_DIR/accounts/passwd-$last"
STUB
for tool in chown systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"$STUB_DIR/calls"\n' "$tool" >"$work/bin/$tool"
done
chmod 0755 "$work/bin"/*

# A host's key folder as an operator leaves it: modes as the install steps used to give them,
# a stray world-readable key, a link to a file elsewhere.
populate() {
  local v="$1/etc/opt/ambrel/vesk"
  mkdir -p "$v/certs/rootCAs" "$v/.creds" "$1/elsewhere"
  chmod 0755 "$v/certs" "$v/certs/rootCAs"
  chmod 0700 "$v/.creds"
  for f in certs/rootCAs/SSCert.pem:0644 certs/servercert.pem:0644 certs/serverkey.pem:0604 \
    certs/eprivatekey.pem:0600 .creds/zk-digest-password:0600 .creds/.encVESKKey:0600 \
    stelvar.env:0600; do
    echo "content of ${f%%:*}" >"$v/${f%%:*}"
    chmod "${f##*:}" "$v/${f%%:*}"
  done
  echo "not ours" >"$1/elsewhere/other.pem"
  chmod 0644 "$1/elsewhere/other.pem"
  ln -s "$1/elsewhere/other.pem" "$v/certs/linked.pem"
}

# Every file's content, in a stable order.
contents() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0r cat); }
# "path type mode" of every entry under a root (links as links), then the contents.
snapshot() { (cd "$1" && find . -printf '%p %y %m\n' | sort) && contents "$1"; }

run() {
  STUB_DIR="$work/$dir" STELVAR_PKG_TEST_ROOT="$work/$dir/root" PATH="$work/bin:$PATH" \
    sh "$postinst" "$@" >"$work/$dir/out" 2>&1
}

expect_mode() {
  local got
  got=$(stat -c %a "$work/$dir/root/$1")
  [ "$got" = "$2" ] || fail "$1 has mode $got, wants $2"
}

calls() { grep -E "^($1) " "$work/$dir/calls" 2>/dev/null || true; }

# case | accounts that exist before | key folder populated | argument | wanted exit status
cases=(
  "fresh host|||yes|configure|0"
  "group only|group-stelvar||yes|configure|0"
  "user and group|group-stelvar|passwd-stelvar|yes|configure|0"
  "no key folder|||no|configure|0"
  "aborted upgrade|||yes|abort-upgrade|0"
  "unknown argument|||yes|triggered|1"
)

for row in "${cases[@]}"; do
  IFS='|' read -r case group user keys arg want <<<"$row"
  dir=${case// /-}
  mkdir -p "$work/$dir/accounts" "$work/$dir/root"
  for a in $group $user; do touch "$work/$dir/accounts/$a"; done
  if [ "$keys" = yes ]; then populate "$work/$dir/root"; fi
  before=$(snapshot "$work/$dir/root")
  before_contents=$(contents "$work/$dir/root")

  status=0
  run "$arg" || status=$?
  [ "$status" = "$want" ] || fail "exit status $status, wants $want: $(cat "$work/$dir/out")"
  [ -z "$(calls systemctl)" ] || fail "systemctl called under a test root"

  if [ "$arg" != configure ]; then
    [ -z "$(calls 'addgroup|adduser|chown')" ] || fail "changed something: $(cat "$work/$dir/calls")"
    [ "$(snapshot "$work/$dir/root")" = "$before" ] || fail "files changed"
    continue
  fi

  # The accounts: made when missing, left alone when present.
  want_addgroup=""
  [ -n "$group" ] || want_addgroup="addgroup --system --quiet stelvar"
  want_adduser=""
  [ -n "$user" ] || want_adduser="adduser --system --quiet --ingroup stelvar --no-create-home --home /nonexistent --shell /usr/sbin/nologin --gecos stelvar reporting event collector stelvar"
  [ "$(calls addgroup)" = "$want_addgroup" ] || fail "addgroup calls: '$(calls addgroup)'"
  [ "$(calls adduser)" = "$want_adduser" ] || fail "adduser calls: '$(calls adduser)'"

  if [ "$keys" = no ]; then
    [ -z "$(calls chown)" ] || fail "chown without a key folder: $(calls chown)"
    [ -z "$(find "$work/$dir/root" -mindepth 1)" ] || fail "created files"
    continue
  fi

  for d in certs certs/rootCAs .creds; do expect_mode "etc/opt/ambrel/vesk/$d" 750; done
  for f in certs/rootCAs/SSCert.pem certs/servercert.pem certs/serverkey.pem \
    certs/eprivatekey.pem .creds/zk-digest-password .creds/.encVESKKey; do
    expect_mode "etc/opt/ambrel/vesk/$f" 640
  done
  expect_mode etc/opt/ambrel/vesk/stelvar.env 600
  expect_mode elsewhere/other.pem 644
  expect_mode etc/opt/ambrel/vesk 755
  # chown gives exactly the folders and files above to root:stelvar, nothing else.
  chowned=$(calls chown | tr ' ' '\n' | grep -v -e '^chown$' -e '^root:stelvar$' |
    sed "s|^$work/$dir/root/etc/opt/ambrel/vesk/||" | sort | tr '\n' ' ')
  wanted=".creds .creds/.encVESKKey .creds/zk-digest-password certs certs/eprivatekey.pem certs/rootCAs certs/rootCAs/SSCert.pem certs/servercert.pem certs/serverkey.pem "
  [ "$chowned" = "$wanted" ] || fail "chowned '$chowned', wants '$wanted'"
  [ -z "$(calls chown | grep -v '^chown root:stelvar ')" ] || fail "chown to another owner"
  others=$(find "$work/$dir/root/etc/opt/ambrel/vesk" -mindepth 1 ! -type l -perm /o=rwx)
  [ -z "$others" ] || fail "left open to others: $others"
  [ "$(contents "$work/$dir/root")" = "$before_contents" ] || fail "a file's content changed"

  # A second run changes nothing and makes no account.
  after=$(snapshot "$work/$dir/root")
  : >"$work/$dir/calls"
  run configure || fail "second run: $(cat "$work/$dir/out")"
  [ "$(snapshot "$work/$dir/root")" = "$after" ] || fail "second run changed files"
  [ -z "$(calls 'addgroup|adduser')" ] || fail "second run made accounts: $(calls 'addgroup|adduser')"
done

# The environment file: made from the template when missing, the operator's left as it is.
# case | template installed | what is at stelvar.env before (none, file MODE, link, vesk folder
# missing) | wanted mode afterwards (empty: no file) | wanted content
env_cases=(
  "env missing|yes|none|600|template"
  "env and folder missing|yes|no-folder|600|template"
  "env present|yes|file 644|644|operator"
  "env a link|yes|link||"
  "template missing|no|none||"
)
for row in "${env_cases[@]}"; do
  IFS='|' read -r case with_template before want_mode want_content <<<"$row"
  dir=${case// /-}
  mkdir -p "$work/$dir/accounts" "$work/$dir/root"
  r="$work/$dir/root"
  v="$r/etc/opt/ambrel/vesk"
  if [ "$with_template" = yes ]; then
    mkdir -p "$r/usr/share/stelvar"
    printf 'ZK_URI=\nUUID=\n' >"$r/usr/share/stelvar/stelvar.env.example"
    chmod 0644 "$r/usr/share/stelvar/stelvar.env.example"
  fi
  case "$before" in
    none) mkdir -p "$v" ;;
    no-folder) ;;
    file*)
      mkdir -p "$v"
      echo "ZK_URI=zk.example:2281" >"$v/stelvar.env"
      chmod "${before#file }" "$v/stelvar.env"
      ;;
    link)
      mkdir -p "$v" "$r/elsewhere"
      echo "not ours" >"$r/elsewhere/env"
      ln -s "$r/elsewhere/env" "$v/stelvar.env"
      ;;
  esac

  run configure || fail "exit status $?: $(cat "$work/$dir/out")"
  env_file="$v/stelvar.env"
  if [ -z "$want_mode" ]; then
    if [ "$before" = link ]; then
      [ -L "$env_file" ] && [ "$(cat "$r/elsewhere/env")" = "not ours" ] || fail "the link was changed"
    else
      [ ! -e "$env_file" ] || fail "made an environment file without a template"
      grep -q 'create .*stelvar.env yourself' "$work/$dir/out" || fail "no word about the missing file"
    fi
  else
    expect_mode etc/opt/ambrel/vesk/stelvar.env "$want_mode"
    case "$want_content" in
      template)
        cmp -s "$env_file" "$r/usr/share/stelvar/stelvar.env.example" || fail "content is not the template's"
        grep -q "next: fill it in, .*stelvarctl check" "$work/$dir/out" || fail "no word about the next step"
        ;;
      operator)
        [ "$(cat "$env_file")" = "ZK_URI=zk.example:2281" ] || fail "the operator's file was changed"
        [ ! -s "$work/$dir/out" ] || fail "said something about a file it did not make: $(cat "$work/$dir/out")"
        ;;
    esac
  fi
  [ "$before" != no-folder ] || for d in etc/opt etc/opt/ambrel etc/opt/ambrel/vesk; do
    expect_mode "$d" 755
  done
  [ -z "$(find "$v" -name '*.new' 2>/dev/null)" ] || fail "left a temporary file"
  [ -z "$(calls chown)" ] || fail "chown without key folders: $(calls chown)"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "postinst: all cases pass"
