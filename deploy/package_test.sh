#!/usr/bin/env bash
# Packs what the build folder holds, as scripts/package does after its build, and checks the
# packages (check-package.sh: lintian, stripped binaries and their symbols, hardening, control
# fields, the documents, the packaged service's command line). Then the first installation
# (init, the key steps, check, start, records stored) runs with the binaries unpacked from the
# package against the test servers, once as ctl_test drives it and once as the operator guide
# prints it (guide_install_test.sh). Then cpack in a freshly configured folder, where nothing is built,
# must fail and say to build first.
#   package_test.sh SOURCE BUILD
set -euo pipefail
export LC_ALL=C

source=$1
build=$2
work=$(mktemp -d /tmp/stelvar-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack in $build"
  exit 1
fi
bash "$source/deploy/check-package.sh" "$work/out" || failures=$((failures + 1))

main_deb=$(find "$work/out" -maxdepth 1 -name 'stelvar_*.deb' | head -n1)
dpkg-deb -x "$main_deb" "$work/installed"
if ! STELVAR_TEST_BIN_DIR="$work/installed/usr/bin" "$build/tests/integration/ctl_test" \
  --gtest_filter='CtlTest.FirstInstall*' >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAIL: the first installation with the package's binaries"
  failures=$((failures + 1))
elif ! grep -q '^\[  PASSED  \] 1 test' "$work/install.log"; then
  cat "$work/install.log"
  echo "FAIL: the first-installation test did not run"
  failures=$((failures + 1))
fi

# The guide's first-installation block, as the guide prints it.
bash "$source/deploy/guide_install_test.sh" "$source" "$build" "$main_deb" || failures=$((failures + 1))

cmake -S "$source" -B "$work/fresh" -G Ninja -DSTELVAR_BENCH=OFF >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log"
  echo "FAIL: configuring a fresh folder"
  exit 1
}
status=0
(cd "$work/fresh" && cpack -G DEB) >"$work/fresh.log" 2>&1 || status=$?
if [ "$status" = 0 ]; then
  echo "FAIL: cpack in a folder without a build succeeded"
  failures=$((failures + 1))
# CMake wraps the message's lines: compare it with the blanks and line feeds folded.
elif ! tr -s ' \n' '  ' <"$work/fresh.log" |
  grep -qF "stelvar is not built in $work/fresh: run 'cmake --build $work/fresh' before"; then
  cat "$work/fresh.log"
  echo "FAIL: cpack without a build does not say to build first"
  failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "package: all checks pass"
