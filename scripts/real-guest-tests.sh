#!/usr/bin/env bash
# Runs the real-guest group: a Linux guest booted by QEMU behind the VirtualBox simulator, driven
# by the kelvane binary under the client simulator. Installs what it needs (as root), builds the
# normal build in build/ and the guest image (cached in build/guest-image).
#   scripts/real-guest-tests.sh [ctest arguments, e.g. -R fresh]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh real-guest
cmake -S . -B build -G Ninja >/dev/null
cmake --build build
# Each scenario keeps one core busy with the guest: two at a time suits a small machine.
jobs=$(( $(nproc) < 4 ? 2 : 3 ))
ctest --test-dir build --output-on-failure -L real-guest -j "$jobs" "$@"
