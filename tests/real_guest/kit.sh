#!/usr/bin/env bash
# The guest kit with an author's own agent, files and a Debian package: the image boots under
# QEMU, runs the agent, which finds the files and the package's program (and what it links
# with), and the guest powers off when the agent ends.
#   kit.sh BUILD_DIR
set -uo pipefail
build=$1
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$build/real-guest/work-kit
rm -rf "$work"
mkdir -p "$work/src/tools"
echo "a file of the author's" >"$work/src/input.txt"
echo "a folder of the author's" >"$work/src/tools/readme"
cat >"$work/src/agent.sh" <<'AGENT'
#!/bin/sh
echo "kit: file: $(cat /job/input.txt)"
echo "kit: folder: $(cat /opt/tools/readme)"
echo "kit: package: $(echo '{"a": 41}' | jq '.a + 1')"
exit 3
AGENT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
image=$("$top/sim/guest-image/build.sh" "$work/image" --agent "$work/src/agent.sh" \
  --file "$work/src/input.txt" --file "$work/src/tools:/opt/tools" --package jq | tail -n 1)
[ -f "$image" ] || { echo "FAIL: no image ($image)"; exit 1; }
timeout 180 qemu-system-x86_64 -accel tcg -m 256 -nographic -no-reboot \
  -drive "file=$image,format=vdi,if=ide,snapshot=on" -serial "file:$work/console.txt" \
  -monitor none -display none >/dev/null 2>&1
rc=$?
[ "$rc" = 0 ] || fail "QEMU ended with $rc (124: the guest did not power off)"
for line in "kit: file: a file of the author's" "kit: folder: a folder of the author's" \
  "kit: package: 42" "init: the agent ended with status 3"; do
  grep -aqF "$line" "$work/console.txt" || fail "no '$line' on the console"
done
# Bad arguments are refused before anything is built.
for args in "--file $work/src/none" "--file $work/src/input.txt:relative" "--file $work/src/input.txt:/init" \
  "--package no;such" "--agent $work/src/none"; do
  # shellcheck disable=SC2086
  if "$top/sim/guest-image/build.sh" "$work/bad" $args >/dev/null 2>&1; then fail "build.sh took $args"; fi
done
[ -e "$work/bad/vm_image.vdi" ] && fail "a refused build made an image"
if [ "$fails" -gt 0 ]; then
  tail -n 30 "$work/console.txt"
  exit 1
fi
echo "kit: passed"
rm -rf "$work"
