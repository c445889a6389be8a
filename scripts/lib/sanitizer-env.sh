# shellcheck shell=bash
# Exports the run-time options of a sanitizer build, for scripts/test and scripts/test-sanitize.
# Source it from the repository root, then call sanitizer_env address|thread.
#
# librdkafka and MariaDB Connector/C are not built with the sanitizer; the files under
# scripts/sanitizers/ suppress reports that lie wholly inside those libraries, nothing else.
sanitizer_env() {
  local supp sym=""
  supp="$(pwd)/scripts/sanitizers"
  # The builds are clang 16's, whose run-time names a report's frames with clang 16's symbolizer
  # (llvm-16, from scripts/setup-deps): Debian's default one, clang 14's, fails with it, and a
  # report without function names matches no suppression.
  if [ -x /usr/lib/llvm-16/bin/llvm-symbolizer ]; then
    sym=":external_symbolizer_path=/usr/lib/llvm-16/bin/llvm-symbolizer"
  fi
  if [ "$1" = address ]; then
    # Full unwinding on malloc, so that allocations made inside libraries built without frame
    # pointers (libcrypto, Connector/C) still show our frames and can be matched by lsan.supp.
    export ASAN_OPTIONS="halt_on_error=1:print_stacktrace=1:detect_leaks=1:fast_unwind_on_malloc=0$sym"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp$sym"
    export LSAN_OPTIONS="print_suppressions=0:suppressions=$supp/lsan.supp"
  else
    export TSAN_OPTIONS="second_deadlock_stack=1:halt_on_error=1:suppressions=$supp/tsan.supp$sym"
  fi
}
