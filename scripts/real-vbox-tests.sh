#!/usr/bin/env bash
# Sets up the real VBoxManage (a chroot with Debian's VirtualBox; VMs cannot start there) and runs
# the conformance group against it, one test at a time.
#   scripts/real-vbox-tests.sh [ctest args]
# In CI (CI=true) a real tool that cannot be set up is a failure; elsewhere the group is skipped.
set -uo pipefail
# One VirtualBox service serves every user of the real tool, and some tests break it on purpose:
# hold the shared lock for the whole run, unless the caller already holds it for us.
lock=/tmp/kelvane-realvbox.lock
if [ -z "${KELVANE_REALVBOX_LOCKED:-}" ]; then
  held=""
  for fd in /proc/$$/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "$lock" ] && held=1
  done
  if [ -z "$held" ]; then
    export KELVANE_REALVBOX_LOCKED=1
    exec flock "$lock" "$0" "$@"
  fi
fi
top=$(cd "$(dirname "$0")/.." && pwd)
# The tools live in shared/tools/real-vbox beside the main clone: look beside this checkout and
# its parent folders (a worktree sits below the main clone's parent), then beside the clone this
# one was made from.
tools_beside() {
  local d=$1
  while [ "$d" != / ]; do
    d=$(dirname "$d")
    [ -x "$d/shared/tools/real-vbox/setup" ] && { echo "$d/shared/tools/real-vbox"; return 0; }
  done
  return 1
}
find_tools() {
  local origin
  tools_beside "$top" && return 0
  origin=$(git -C "$top" config --get remote.origin.url 2>/dev/null || true)
  [ -n "$origin" ] && [ -d "$origin" ] && tools_beside "$(cd "$origin" && pwd)/x"
}
if [ -n "${KELVANE_REAL_VBOX_TOOLS:-}" ]; then
  tools=$KELVANE_REAL_VBOX_TOOLS
elif ! tools=$(find_tools); then
  tools=""
  echo "real VBoxManage tools not found: no shared/tools/real-vbox beside $top, its parent" \
    "folders or the clone it came from (set KELVANE_REAL_VBOX_TOOLS to their folder)" >&2
fi
[ -n "$tools" ] && echo "real VBoxManage tools: $tools"
ok=0
if [ -n "$tools" ] && [ -x "$tools/setup" ] && [ "$(id -u)" = 0 ]; then
  if "$tools/setup"; then ok=1; fi
fi
if [ "$ok" != 1 ]; then
  if [ "${CI:-}" = true ]; then
    echo "real VBoxManage could not be set up from $tools: the conformance group cannot run" >&2
    exit 1
  fi
  if [ -n "$tools" ] && [ "$(id -u)" != 0 ]; then
    echo "the real VBoxManage is set up as root: conformance group skipped"
  else
    echo "real VBoxManage not available: conformance group skipped"
  fi
  exit 0
fi
export KELVANE_REAL_VBOXMANAGE="$tools/VBoxManage"
set -e
"$top/scripts/install-deps.sh" test
cmake -S "$top" -B "$top/build" -G Ninja >/dev/null
cmake --build "$top/build"
# The real tool is occasionally unreliable with disks attached by path with a new UUID, so a
# failed test gets one more try on a fresh home.
ctest --test-dir "$top/build" --output-on-failure -L real-vbox --repeat until-pass:2 "$@"
