#!/usr/bin/env bash
# Builds kelvane and runs the whole test suite.
#   scripts/test.sh                 normal build in build/
#   scripts/test.sh asan            ASan+UBSan build in build-asan/
#   scripts/test.sh tsan            TSan build in build-tsan/
# Extra arguments after the mode go to ctest (for example -L runtime).
set -euo pipefail
cd "$(dirname "$0")/.."
"$PWD/scripts/install-deps.sh" test
mode=${1:-normal}
[ $# -gt 0 ] && shift
case "$mode" in
  normal) dir=build; flags=() ;;
  asan) dir=build-asan; flags=(-DKELVANE_SANITIZE=ON) ;;
  tsan) dir=build-tsan; flags=(-DKELVANE_TSAN=ON) ;;
  *) echo "unknown mode: $mode (normal, asan, tsan)" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" -LE "real-vbox|real-guest" "$@"
