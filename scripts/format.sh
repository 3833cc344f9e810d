#!/usr/bin/env bash
# Formats the C and C++ sources the repository tracks with .clang-format.
#   scripts/format.sh          rewrites the files in place
#   scripts/format.sh --check  changes nothing; lists the files that differ and fails if any does
set -euo pipefail
cd "$(dirname "$0")/.."
"$PWD/scripts/install-deps.sh" format
mode=${1:-}
case "$mode" in
  ""|--check) ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac
mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h')
[ ${#files[@]} -gt 0 ] || exit 0
if [ -z "$mode" ]; then
  clang-format -i --style=file "${files[@]}"
  exit 0
fi
bad=0
for f in "${files[@]}"; do
  if ! clang-format --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "not formatted: $f"
    bad=1
  fi
done
[ "$bad" = 0 ] || echo "run scripts/format.sh to format them" >&2
exit "$bad"
