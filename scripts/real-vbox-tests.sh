#!/usr/bin/env bash
# Sets up the real VBoxManage (a chroot with Debian's VirtualBox; VMs cannot start there) and runs
# the conformance group against it, one test at a time.
#   scripts/real-vbox-tests.sh [ctest args]
# In CI (CI=true) a real tool that cannot be set up is a failure; elsewhere the group is skipped.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tools="${KELVANE_REAL_VBOX_TOOLS:-$top/../shared/tools/real-vbox}"
ok=0
if [ -x "$tools/setup" ] && [ "$(id -u)" = 0 ]; then
  if "$tools/setup"; then ok=1; fi
fi
if [ "$ok" != 1 ]; then
  if [ "${CI:-}" = true ]; then
    echo "real VBoxManage could not be set up from $tools: the conformance group cannot run" >&2
    exit 1
  fi
  echo "real VBoxManage not available (needs root and $tools/setup): conformance group skipped"
  exit 0
fi
export KELVANE_REAL_VBOXMANAGE="$tools/VBoxManage"
set -e
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja >/dev/null
cmake --build "$top/build"
# The real tool is occasionally unreliable with disks attached by path with a new UUID, so a
# failed test gets one more try on a fresh home.
ctest --test-dir "$top/build" --output-on-failure -L real-vbox --repeat until-pass:2 "$@"
