#!/usr/bin/env bash
# The operator guide's first-installation block, run as the guide prints it: extracted from
# docs/operations.md, its <...> filled in with this run's values (a placeholder the test does not
# know fails it), run by bash -e as root in a mount namespace of its own, in which temporary
# folders stand in for /etc/opt and /root and copies of the account files name the system user
# stelvar, so the host keeps no trace. Fresh ZooKeeper and Kafka servers of its own give it an
# empty tree and no topic; the test MariaDB gives it a dropped database.
#
# The tools that would change the host or that it lacks are shell functions for the run:
#   apt install DEB        unpacks DEB and runs its postinst on the namespace's /etc/opt
#   editor FILE            sets ZK_URI in FILE, as the operator does
#   kafka-topics.sh ...    creates the topic (stelvar-devseed, on the plaintext listener) and,
#                          as producers would, sends one record right away
#   systemctl              daemon-reload: nothing; enable --now stelvar: the packaged service as
#                          its unit runs it (user stelvar, /etc/opt/ambrel/vesk, the environment
#                          file), in the background
#   journalctl -u stelvar  the service's output so far
# Then: the record sent before the first start is stored (the block moved the position to the
# oldest record kept), a record sent now is stored, and the service stops on SIGTERM with 0.
#   guide_install_test.sh SOURCE BUILD DEB
set -euo pipefail
export LC_ALL=C

source=$1
build=$2
deb=$(realpath "$3")
for v in STELVAR_TEST_CERTS STELVAR_TEST_MYSQL_ADDR STELVAR_TEST_MYSQL_USER \
  STELVAR_TEST_MYSQL_PASSWORD STELVAR_TEST_MYSQL_SOCKET; do
  [ -n "${!v:-}" ] || {
    echo "FAIL: $v is not set (start the test servers, see the README's Test servers)"
    exit 1
  }
done
devseed=$build/tests/integration/stelvar-devseed
[ -x "$devseed" ] || {
  echo "FAIL: $devseed is not built"
  exit 1
}

work=$(mktemp -d /tmp/stelvar-guide-test.XXXXXX)
# The service's user goes through it to the programs, the key folder and its working folder.
chmod 0755 "$work"
servers=()
cleanup() {
  local s
  for s in "${servers[@]}"; do "$source/scripts/services/$s" stop "$work/$s" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT

for s in zookeeper kafka; do
  "$source/scripts/services/$s" start "$work/$s" >"$work/$s.env" 2>"$work/$s.log" || {
    cat "$work/$s.log"
    echo "FAIL: starting $s"
    exit 1
  }
  servers+=("$s")
done
zk_tls=$(sed -n 's/^export STELVAR_TEST_ZK_TLS=//p' "$work/zookeeper.env")
zk_password=$(sed -n 's/^export STELVAR_TEST_ZK_DIGEST_PASSWORD=//p' "$work/zookeeper.env")
kafka_ssl=$(sed -n 's/^export STELVAR_TEST_KAFKA_SSL=//p' "$work/kafka.env")
kafka_plain=$(sed -n 's/^export STELVAR_TEST_KAFKA_PLAIN=//p' "$work/kafka.env")
sql() { mariadb --no-defaults --socket="$STELVAR_TEST_MYSQL_SOCKET" -uroot -N "$@"; }
sql -e "DROP DATABASE IF EXISTS VESKReporting"

# The block, between the line that introduces it and the end of its code fence.
block=$(sed -n '/^First installation on a host/,/^```$/p' "$source/docs/operations.md" |
  sed -n '/^```sh$/,/^```$/p' | sed '1d;$d')
[ -n "$block" ] || {
  echo "FAIL: no first-installation block in docs/operations.md"
  exit 1
}
(umask 077 && printf '%s' "$zk_password" >"$work/zk-password")
deb_name=$(basename "$deb")
version=${deb_name#stelvar_}
version=${version%-*}
declare -A fill=(
  ["<version>"]=$version
  ["<ca bundle>"]=$STELVAR_TEST_CERTS/ca.pem
  ["<host cert>"]=$STELVAR_TEST_CERTS/client.pem
  ["<host key>"]=$STELVAR_TEST_CERTS/client.key
  ["<password file>"]=$work/zk-password
  ["<broker1:9093,broker2:9093>"]=$kafka_ssl
  ["<database host:3306>"]=$STELVAR_TEST_MYSQL_ADDR
  ["<database user>"]=$STELVAR_TEST_MYSQL_USER
  ["<broker1:9093>"]=$kafka_plain
  ["<admin client properties>"]=/dev/null
  ["<replicas>"]=1
  ["<oldest>"]=0
)
for p in "${!fill[@]}"; do block=${block//"$p"/"${fill[$p]}"}; done
if left=$(grep -o '<[a-z0-9 :,.]*>' <<<"$block"); then
  echo "FAIL: the block has placeholders this test does not fill: $left"
  exit 1
fi
printf '%s\n' "$block" >"$work/block.sh"

# The system user stelvar, in copies of the account files (an id no account of the host has).
id=64990
while getent passwd "$id" >/dev/null || getent group "$id" >/dev/null; do id=$((id + 1)); done
mkdir -p "$work/accounts" "$work/etc-opt" "$work/root" "$work/pkg" "$work/debs"
cp /etc/passwd /etc/group "$work/accounts/"
echo "stelvar:x:$id:$id:stelvar:/nonexistent:/usr/sbin/nologin" >>"$work/accounts/passwd"
echo "stelvar:x:$id:" >>"$work/accounts/group"
(umask 077 && cp /etc/shadow "$work/accounts/shadow" && echo 'stelvar:!:19000::::::' >>"$work/accounts/shadow")
cp "$deb" "$work/debs/"
(umask 077 && printf '%s' "$STELVAR_TEST_MYSQL_PASSWORD" >"$work/db-password")

cat >"$work/tools.sh" <<'TOOLS'
apt() {
  [ "$1" = install ] && [ -f "$2" ] || { echo "apt stub: wants 'install ./FILE.deb'" >&2; return 1; }
  dpkg-deb -x "$2" "$GUIDE_WORK/pkg"
  dpkg-deb -e "$2" "$GUIDE_WORK/pkg/DEBIAN"
  mkdir -p "$GUIDE_WORK/pkg/etc/opt"
  mount --bind /etc/opt "$GUIDE_WORK/pkg/etc/opt"
  STELVAR_PKG_TEST_ROOT="$GUIDE_WORK/pkg" sh "$GUIDE_WORK/pkg/DEBIAN/postinst" configure
  PATH="$GUIDE_WORK/pkg/usr/bin:$PATH"
}
editor() { sed -i "s|^ZK_URI=.*|ZK_URI=$GUIDE_ZK_URI|" "$1"; }
kafka-topics.sh() {
  "$GUIDE_DEVSEED" topic "$GUIDE_KAFKA_PLAIN" ReportingEvents stelvar-guide-test-producers
  echo '{"chunkid":"c-before","objectid":"o-1","targetname":"east","bucketname":"b1","timestamp":"t-1"}' |
    kcat -P -b "$GUIDE_KAFKA_PLAIN" -t ReportingEvents -p 0
}
systemctl() {
  case "$*" in
    daemon-reload) ;;
    "enable --now stelvar")
      # Made here, not by the background job's redirection, which may come after journalctl.
      : >"$GUIDE_WORK/service.log"
      (set +x && cd /etc/opt/ambrel/vesk && exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin sh -c \
        'set -a && . ./stelvar.env && set +a && exec runuser -u stelvar -- "$0"' \
        "$GUIDE_WORK/pkg/usr/bin/stelvar") >>"$GUIDE_WORK/service.log" 2>&1 &
      echo $! >"$GUIDE_WORK/service.pid"
      ;;
    *) echo "systemctl stub: $*?" >&2; return 1 ;;
  esac
}
journalctl() { cat "$GUIDE_WORK/service.log"; }
TOOLS

cat >"$work/epilogue.sh" <<'EPILOGUE'
set +x
sql() { mariadb --no-defaults --socket="$STELVAR_TEST_MYSQL_SOCKET" -uroot -N "$@"; }
await_row() {
  local i
  for i in $(seq 1 600); do
    [ "$(sql -e "SELECT COUNT(*) FROM VESKReporting.chunkEventTable WHERE chunkid = '$1'" 2>/dev/null)" = 1 ] && return 0
    kill -0 "$(cat "$GUIDE_WORK/service.pid")" 2>/dev/null || break
    sleep 0.1
  done
  echo "FAIL: $1 was not stored"
  return 1
}
status=0
await_row c-before || status=1
echo '{"chunkid":"c-after","objectid":"o-1","targetname":"east","bucketname":"b1","timestamp":"t-2"}' |
  kcat -P -b "$GUIDE_KAFKA_PLAIN" -t ReportingEvents -p 0
await_row c-after || status=1
# SIGTERM to the service itself, as systemd stops it (runuser, its parent here, would end it
# with SIGKILL after its own SIGTERM); runuser then exits with the service's status.
pid=$(cat "$GUIDE_WORK/service.pid")
kill -TERM "$(pgrep -P "$pid")"
code=0
wait "$pid" || code=$?
[ "$code" = 0 ] || { echo "FAIL: the service exited $code after SIGTERM"; status=1; }
exit "$status"
EPILOGUE

status=0
GUIDE_WORK=$work GUIDE_ZK_URI=$zk_tls GUIDE_KAFKA_PLAIN=$kafka_plain GUIDE_DEVSEED=$devseed \
  unshare --mount --propagation private bash -c '
    set -e
    mount --bind "$GUIDE_WORK/etc-opt" /etc/opt
    mount --bind "$GUIDE_WORK/root" /root
    for f in passwd group shadow; do mount --bind "$GUIDE_WORK/accounts/$f" "/etc/$f"; done
    . "$GUIDE_WORK/tools.sh"
    cd "$GUIDE_WORK/debs"
    set -x
    . "$GUIDE_WORK/block.sh"
    . "$GUIDE_WORK/epilogue.sh"
  ' <"$work/db-password" >"$work/run.log" 2>&1 || status=$?

# The run's log holds no secret of the test servers.
for secret in "$zk_password" "$STELVAR_TEST_MYSQL_PASSWORD"; do
  if grep -qF "$secret" "$work/run.log" "$work/service.log" 2>/dev/null; then
    echo "FAIL: a password is in the run's output"
    status=1
  fi
done
# What the guide says the block shows: check's lines, the records kept before the first start.
for want in "topic        ok" "records 0 to 0 kept" "partition 0 is now 0"; do
  grep -qF "$want" "$work/run.log" || {
    echo "FAIL: the run does not show '$want'"
    status=1
  }
done
if [ "$status" != 0 ]; then
  cat "$work/run.log"
  echo "--- the service's output"
  cat "$work/service.log" 2>/dev/null || true
  echo "FAIL: the guide's first installation"
  exit 1
fi
echo "guide: the first installation runs as printed and stores records"
