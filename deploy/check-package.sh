#!/usr/bin/env bash
# Checks a built stelvar package and its debug-symbol package: lintian finds no error or warning
# that deploy/lintian-overrides does not explain; the binaries are stripped and their symbols are
# in the -dbgsym package; the control fields and the documentation files are there; the packaged
# service answers --version (with the package's version), --help and a bad argument.
#   check-package.sh FOLDER    (the folder holding stelvar_*.deb and stelvar-dbgsym_*.ddeb/.deb)
set -euo pipefail
export LC_ALL=C

folder=$1
shopt -s nullglob
debs=("$folder"/stelvar_*.deb)
dbgsyms=("$folder"/stelvar-dbgsym_*.deb "$folder"/stelvar-dbgsym_*.ddeb)
if [ ${#debs[@]} -ne 1 ] || [ ${#dbgsyms[@]} -ne 1 ]; then
  echo "check-package: wants one stelvar and one stelvar-dbgsym package in $folder, found:" \
    "${debs[*]:-none} / ${dbgsyms[*]:-none}"
  exit 1
fi
deb=${debs[0]}
dbgsym=${dbgsyms[0]}
work=$(mktemp -d /tmp/stelvar-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# lintian: informational tags (I:, P:) are fine, the hardening ones aside (below); errors and
# warnings must be overridden.
lintian --display-info --fail-on none --tag-display-limit 0 "$deb" "$dbgsym" >"$work/lintian" 2>&1 ||
  fail "lintian did not run: $(cat "$work/lintian")"
if grep -E '^[EW]: ' "$work/lintian"; then
  fail "lintian reports the errors or warnings above"
fi

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
version=$(field Version)
upstream=${version%-*}
depends=$(field Depends)
# librdkafka is linked statically: the libraries it is built against take its place.
for want in adduser libc6 libodbc2 libmariadb3 libssl3 libzstd1 liblz4-1 libsasl2-2 zlib1g; do
  grep -Eq "(^|, )$want( |,|$)" <<<"$depends" || fail "Depends lacks $want: $depends"
done
if grep -Eq "(^|, )librdkafka" <<<"$depends"; then fail "Depends names librdkafka: $depends"; fi
[ "$(field Recommends)" = tdsodbc ] || fail "Recommends is '$(field Recommends)', wants tdsodbc"
[ "$(field Suggests)" = unixodbc ] || fail "Suggests is '$(field Suggests)', wants unixodbc"

# Files.
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -x "$dbgsym" "$work/dbg"
for f in usr/share/doc/stelvar/copyright usr/share/doc/stelvar/changelog.Debian.gz \
  usr/share/man/man8/stelvar.8.gz usr/share/man/man8/stelvarctl.8.gz usr/share/stelvar/stelvar.env.example \
  usr/lib/systemd/system/stelvar.service usr/bin/stelvar usr/share/doc/stelvar/operations.md; do
  [ -f "$work/root/$f" ] || fail "$f is missing"
done
# Every document the guide links to (relative links, anchors aside) is shipped beside it.
doc=$work/root/usr/share/doc/stelvar
for target in $(grep -o '](\([^)#:]*\)[)#]' "$doc"/*.md "$doc"/tools/*.md 2>/dev/null |
  sed 's|^\(.*\)/[^/]*:](\([^)#]*\).$|\1/\2|' | sort -u); do
  [ -e "$target" ] || fail "a shipped document links to ${target#"$work/root/"}, which is not shipped"
done
# postrm, so that dpkg keeps a removed package until it is purged.
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx './postrm' || fail "no postrm in the package"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$work/root/usr/share/doc/stelvar/copyright" || fail "the copyright file is not machine-readable"
zcat "$work/root/usr/share/doc/stelvar/changelog.Debian.gz" | head -n 1 |
  grep -q "^stelvar ($version) " || fail "the changelog's newest entry is not $version"
[ -z "$(find "$work/root/etc" -mindepth 1 2>/dev/null)" ] ||
  fail "ships files under /etc: $(cd "$work/root" && find etc -type f)"

# Every binary stripped, with its symbols in the dbgsym package under its build id.
for bin in "$work/root"/usr/bin/*; do
  name=${bin#"$work/root/"}
  file "$bin" | grep -q ', stripped' || fail "$name is not stripped"
  id=$(readelf -n "$bin" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
  [ -n "$id" ] || {
    fail "$name has no build id"
    continue
  }
  [ -f "$work/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] ||
    fail "the debug symbols of $name (build id $id) are not in $(basename "$dbgsym")"
done

# Built with Debian's hardening flags: full RELRO with immediate binding, the stack protector,
# fortified libc calls. lintian says the same (hardening-* tags, informational).
for bin in "$work/root"/usr/bin/*; do
  name=${bin#"$work/root/"}
  readelf -lW "$bin" | grep -q GNU_RELRO || fail "$name has no RELRO segment"
  readelf -dW "$bin" | grep -Eq 'BIND_NOW|FLAGS_1.* NOW' || fail "$name does not bind at once (-z now)"
  syms=$(readelf --dyn-syms -W "$bin")
  grep -q '__stack_chk_fail' <<<"$syms" || fail "$name has no stack protector"
  grep -Eq '__[a-z_]+_chk@' <<<"$syms" || fail "$name calls no fortified libc function"
done
if grep -E '^[IW]: .*hardening-' "$work/lintian"; then
  fail "lintian finds the binaries not hardened (above)"
fi

# The packaged service's command line.
stelvar="$work/root/usr/bin/stelvar"
got=$("$stelvar" --version) || fail "--version exits $?"
[ "$got" = "stelvar $upstream" ] || fail "--version prints '$got', wants 'stelvar $upstream'"
"$stelvar" --help | grep -q '^usage: stelvar ' || fail "--help prints no usage line"
status=0
timeout 10 "$stelvar" --no-such-option >/dev/null 2>"$work/err" || status=$?
[ "$status" = 2 ] || fail "a bad argument exits $status, wants 2"
grep -q '^usage: stelvar ' "$work/err" || fail "a bad argument prints no usage line on stderr"

echo "check-package: $(basename "$deb") $(du -k "$deb" | cut -f1) KiB," \
  "$(basename "$dbgsym") $(du -k "$dbgsym" | cut -f1) KiB"
if [ "$failures" -ne 0 ]; then
  cat "$work/lintian"
  echo "$failures failure(s)"
  exit 1
fi
