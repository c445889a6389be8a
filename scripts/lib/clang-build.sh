# shellcheck shell=bash
# The clang 16 tree, shared by scripts/test (its clang lane) and scripts/test-sanitize, so that
# one build serves both. Source it from the repository root, then:
#
#   clang_configure DIR SANITIZER
#     configures DIR with -Werror and clang's thread-safety analysis of every target (GCC ignores
#     the lock annotations of src/base/mutex.h), and SANITIZER: address (ASan + UBSan), thread
#     (TSan) or empty. Except with thread, the libFuzzer targets too (they bring their own ASan).
#     -O1 and line tables only: a faster build, and reports still name files and lines; the
#     tests' own code at -O0, which compiles three times faster under the sanitizers.
clang_configure() {
  local dir=$1 sanitizer=$2 fuzz=ON
  if [ "$sanitizer" = thread ]; then fuzz=OFF; fi
  CC=clang-16 CXX=clang++-16 cmake -S "$(pwd)" -B "$dir" -G Ninja -DSTELVAR_WERROR=ON \
    -DSTELVAR_SANITIZE="$sanitizer" -DSTELVAR_FUZZ="$fuzz" -DSTELVAR_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g1 -Wthread-safety" \
    -DSTELVAR_TEST_CXXFLAGS=-O0 >/dev/null
}
