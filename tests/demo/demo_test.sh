#!/usr/bin/env bash
# What scripts/demo.sh says at the end of a run, on the simulator with programs already built.
#   demo_test.sh BUILD_DIR CASE      CASE: restart, timeout, hangup
set -uo pipefail
build=$1 case=$2
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-demo-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
has() { grep -qF -- "$2" "$1" || fail "no '$2' in $(basename "$1")"; }
lacks() { ! grep -qF -- "$2" "$1" || fail "'$2' in $(basename "$1")"; }
job() {  # job DIR JOB-ELEMENTS GUEST-ACTIONS...
  local dir=$1 elements=$2
  shift 2
  mkdir -p "$dir"
  printf '<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n%s</vbox_job>\n' \
    "$elements" >"$dir/vbox_job.xml"
  { echo '#kelvane-guest-script'; printf '%s\n' "$@"; } >"$dir/vm_image.vdi"
}
demo() { "$top/scripts/demo.sh" --build "$build" --scale 50 "$@"; }
# The demo's own folder of a finished run, named in its output.
folder() { sed -n 's|.*remove it with: rm -rf \([^ ]*\).*|\1|p' "$1" | head -n 1; }

shared='<enable_shared_directory/>
<completion_trigger_file>job_done</completion_trigger_file>
<temporary_exit_trigger_file>job_pause</temporary_exit_trigger_file>
'
case "$case" in
  restart)
    # The second run's Result quotes the second run's guest, not the first run's.
    job "$work/job" "$shared" 'sleep 2' 'write job_pause 0\n1\nfirst run pauses\n' 'sleep 20' \
      'write job_done 0\n0\nsecond run finished\n' 'idle'
    demo --job "$work/job" --slot "$work/slot" --result demo_restart >"$work/run1.txt" 2>&1
    has "$work/run1.txt" 'Result: temporary exit'
    has "$work/run1.txt" 'first run pauses'
    demo --job "$work/job" --slot "$work/slot" --result demo_restart >"$work/run2.txt" 2>&1
    has "$work/run2.txt" 'Result: finished with status 0 (success); the guest said "second run finished"'
    lacks "$work/run2.txt" 'first run pauses'
    for out in "$work/run1.txt" "$work/run2.txt"; do
      d=$(folder "$out")
      [ -n "$d" ] && [ -d "$d" ] || fail "$(basename "$out") names no demo folder to remove"
      rm -rf "$d" "$work/slot.vbox-home"
    done
    ;;
  timeout)
    # A job that nothing ends: the Result says what the job was waiting for.
    job "$work/job" "$shared" 'idle'
    demo --job "$work/job" --result demo_timeout --timeout 120 >"$work/out.txt" 2>&1
    has "$work/out.txt" 'Result: killed after the 120s time-out: the guest never wrote its completion file shared/job_done'
    has "$work/out.txt" 'VM and temporary folder removed'
    grep -qx 'checkpoints taken in this run: [0-9]*' "$work/out.txt" || fail "no count of checkpoints"
    grep -A1 '^checkpoints taken' "$work/out.txt" | sed -n 2p | grep -qx '0' && fail "a stray 0 after the checkpoint count"
    job "$work/job2" '<enable_shared_directory/>
<job_duration>100000</job_duration>
' 'idle'
    demo --job "$work/job2" --result demo_timeout2 --timeout 60 >"$work/out2.txt" 2>&1
    has "$work/out2.txt" 'names no completion_trigger_file, so only the guest powering off ends it, and its job_duration of 100000s was not reached'
    ;;
  hangup)
    # A hang-up stops the job like Ctrl-C; a real disk image runs at scale 1 and says so.
    job "$work/job" "$shared" 'idle'
    head -c 4096 /dev/zero >"$work/real-disk.vdi"
    mkdir -p "$work/job-real"
    cp "$work/job/vbox_job.xml" "$work/job-real/"
    cp "$work/real-disk.vdi" "$work/job-real/vm_image.vdi"
    for j in job job-real; do
      "$top/scripts/demo.sh" --build "$build" --job "$work/$j" --result "demo_hup_$j" >"$work/$j.txt" 2>&1 &
      pid=$!
      for _ in $(seq 1 200); do grep -q '^  slot ' "$work/$j.txt" && break; sleep 0.1; done
      sleep 1
      kill -HUP "$pid"
      wait "$pid"
      rc=$?
      [ "$rc" = 129 ] || fail "$j: the demo ended with $rc after a hang-up, not 129"
      has "$work/$j.txt" 'Result: killed: hung up'
      lacks "$work/$j.txt" 'demo stopped by an error'
    done
    has "$work/job.txt" 'clock scale 25'
    has "$work/job.txt" 'guest script'
    has "$work/job-real.txt" 'clock scale 1,'
    has "$work/job-real.txt" 'guest real disk image vm_image.vdi (QEMU)'
    ;;
  *) echo "unknown case $case"; exit 2 ;;
esac
if [ "$fails" -gt 0 ]; then
  for f in "$work"/*.txt; do echo "== $f"; cat "$f"; done
  exit 1
fi
echo "demo $case: ok"
