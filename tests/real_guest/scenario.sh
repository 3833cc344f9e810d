#!/usr/bin/env bash
# One scenario of the real-guest group: kelvane under the client simulator, driving the
# VirtualBox simulator whose QEMU engine boots the guest image built by sim/guest-image/build.sh.
#   scenario.sh BUILD_DIR IMAGE NAME
# NAME: fresh, suspend, checkpoint-kill, temporary-exit, network.
set -uo pipefail
build=$1 image=$2 name=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$build/real-guest/work-$name
rm -rf "$work"
mkdir -p "$work/slot"
slot=$work/slot
export PATH="$build/sim/vboxmanage/bin:$PATH" VBOX_USER_HOME=$work/vbox-home
export KELVANE_TIME_SCALE=1
unset KELVANE_VBOXSIM_FAULTS
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
note() { echo "--- $*"; }
# The guest's settings go into "shared" through the job's copy list.
cp "$image" "$slot/vm_image.vdi"
cp "$here/job/vbox_job.xml" "$slot/"
client_timeout=150

client_pid=
start_client() {  # start_client RUN_TAG [client options...]
  local tag=$1
  shift
  "$build/sim/client/velor-client-sim" --slot "$slot" --result-name "rg_$name" --checkpoint-period 5 \
    --format text --output "$work/summary-$tag.txt" --timeout "$client_timeout" --verbose "$@" \
    -- "$build/driver/program/kelvane" 2>"$work/client-$tag.log" &
  client_pid=$!
}
wait_client() {  # wait_client -> exit status
  local rc=0
  wait "$client_pid" || rc=$?
  client_pid=
  return $rc
}
cleanup() {
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null
  # VM processes end with their machine folder; QEMU goes with its VM process.
  for d in "$slot"/velor_*; do [ -d "$d/Logs" ] && cp -r "$d/Logs" "$work/vm-logs"; done 2>/dev/null
  rm -rf "$slot/velor_"* 2>/dev/null
}
trap cleanup EXIT
# Waits up to $2 seconds for the extended regex $1 in kelvane's log.
wait_log() {
  local end=$(( $(date +%s) + $2 ))
  while ! grep -aEq "$1" "$slot/stderr.txt" 2>/dev/null; do
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep 0.5
  done
}
# Waits up to $2 seconds for the fixed text $1 in the simulator's call record.
wait_call() {
  local end=$(( $(date +%s) + $2 ))
  while ! grep -qF "$1" "$VBOX_USER_HOME/sim-calls.log" 2>/dev/null; do
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep 0.3
  done
}
vm() { VBoxManage -q showvminfo "velor_$(printf %s "rg_$name" | md5sum | cut -c1-16)" --machinereadable 2>/dev/null; }
vm_state() { vm | sed -n 's/^VMState="\(.*\)"/\1/p'; }
wait_state() {  # wait_state STATE SECONDS
  local end=$(( $(date +%s) + $2 ))
  until [ "$(vm_state)" = "$1" ]; do
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep 0.3
  done
}
vm_log() { cat "$slot"/velor_*/Logs/VBox.log 2>/dev/null; }
# Waits up to $2 seconds for the extended regex $1 in the current VM log (a new one at each start).
wait_vm_log() {
  local end=$(( $(date +%s) + $2 ))
  until vm_log | grep -aEq "$1"; do
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep 0.3
  done
}
last_step() { vm_log | sed -n 's/.*Guest Log: agent: step \([0-9]*\)\/.*/\1/p' | tail -n 1; }
# The boot identities on the guest's step lines in the current VM log, one per line, in order.
step_boots() { vm_log | sed -n 's/.*Guest Log: agent: step [0-9]*\/[0-9]* boot \([0-9a-f-]*\).*/\1/p' | uniq; }
# Counts of the snapshots kelvane began and the checkpoints it completed, as "BEGUN COMPLETED".
checkpoint_counts() {
  echo "$(grep -ac "Creating new snapshot for VM." "$slot/stderr.txt" 2>/dev/null) $(grep -ac "Checkpoint completed." "$slot/stderr.txt" 2>/dev/null)"
}
# SIGKILLs kelvane (pid $1) between a completed checkpoint and the next snapshot, never inside
# one: kelvane is stopped, and killed only if every snapshot it began (logged before the VM is
# paused) has completed; else it goes on and this is tried again. Fails after $2 seconds.
kill_between_checkpoints() {
  local pid=$1 end=$(( $(date +%s) + $2 )) c
  while :; do
    kill -STOP "$pid" 2>/dev/null || return 1
    c=$(checkpoint_counts)
    if [ "${c% *}" = "${c#* }" ] && [ "${c#* }" -gt 0 ]; then
      kill -KILL "$pid"
      return 0
    fi
    kill -CONT "$pid"
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep 0.1
  done
}
# Waits up to $2 seconds until the guest's last logged step is at least $1.
wait_step() {
  local end=$(( $(date +%s) + $2 )) s
  until s=$(last_step); [ -n "$s" ] && [ "$s" -ge "$1" ]; do
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep 0.3
  done
}
# Waits up to $2 seconds for the extended regex $1 in the client's log of run $3.
wait_client_log() {
  local end=$(( $(date +%s) + $2 ))
  while ! grep -aEq "$1" "$work/client-$3.log" 2>/dev/null; do
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep 0.3
  done
}
# The last pause, resume or snapshot call kelvane made (a checkpoint pauses, takes, resumes).
last_control() {
  grep -aoE '"(pause|resume|take)"' "$VBOX_USER_HOME/sim-calls.log" 2>/dev/null | tail -n 1 | tr -d '"'
}
qemu_pid() {
  local vmp
  vmp=$(vm_log | sed -n 's/.*Process ID: \([0-9]*\).*/\1/p' | tail -n 1)
  [ -n "$vmp" ] && pgrep -P "$vmp" qemu-system 2>/dev/null | head -n 1
}
qemu_cpu() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null; }  # clock ticks
web_port() { vm | sed -n 's/^Forwarding([0-9]*)="[^,]*,tcp,[^,]*,\([0-9]*\),[^,]*,80"$/\1/p' | head -n 1; }
fetch() { curl -s -m "${2:-3}" "http://127.0.0.1:$1/"; }
# The guest's network comes up a moment after its web server has started.
fetch_soon() {
  local i
  for i in 1 2 3 4 5 6 7 8; do fetch "$1" 3 && return 0; sleep 1; done
  return 1
}
expect_finished() {  # expect_finished RUN_TAG STATUS
  local rc=$2
  [ "$rc" = 0 ] || fail "client exit status $rc (want 0)"
  grep -q "velor_finish_called" "$work/summary-$1.txt" || fail "no velor_finish in the summary"
  grep -aq "VM Completion File Detected." "$slot/stderr.txt" || fail "no completion detected"
}

case "$name" in
fresh)
  printf 'WORK=20\nTRICKLE_AT=5\n' >"$slot/guest.conf"
  start_client run1 --copy "$slot/guest.conf"
  wait_log "Guest Log: agent: web page" 60 || fail "the guest did not start its web server"
  port=$(web_port)
  if [ -z "$port" ]; then fail "no port forward for the guest's port 80"; else
    page=$(fetch_soon "$port") || true
    grep -q "kelvane guest agent" <<<"$page" || fail "web page through host port $port: '$page'"
  fi
  wait_client; rc=$?
  expect_finished run1 $rc
  cmp -s "$slot/init_data.xml" "$slot/shared/floppy_init_data.xml" || fail "the guest's copy of the floppy differs from init_data.xml"
  [ -s "$slot/shared/floppy_init_data.xml" ] || fail "the guest read nothing from the floppy"
  grep -q "<variety>trickle_progress</variety>" "$work/summary-run1.txt" || fail "no trickle reached the client"
  grep -q "<step>5</step>" "$work/summary-run1.txt" || fail "the trickle's text did not reach the client"
  grep -aq "app_status.*<fraction_done>[0-9.e+-]*</fraction_done>" "$work/client-run1.log" || fail "no status reports"
  grep -aEq "<fraction_done>(9\.[0-9]*e-01|1\.0*e\+00)</fraction_done>" "$work/client-run1.log" || fail "progress never came near 1"
  ;;
suspend)
  printf 'WORK=30\n' >"$slot/guest.conf"
  # 20 s of client time suspended leaves the 5 s measured below room on a loaded machine.
  start_client run1 --copy "$slot/guest.conf" --timeline "25:suspend,45:resume"
  wait_client_log 'sent.*<suspend/>' 90 run1 || fail "the client never suspended the job"
  # A checkpoint pauses the VM for a moment too: the suspension is a pause no resume follows.
  end=$(( $(date +%s) + 30 ))
  until [ "$(last_control)" = pause ] && [ "$(vm_state)" = paused ]; do
    [ "$(date +%s)" -ge "$end" ] && break
    sleep 0.3
  done
  [ "$(last_control)" = pause ] && [ "$(vm_state)" = paused ] || fail "kelvane never suspended the VM"
  pid=$(qemu_pid)
  a=$(qemu_cpu "$pid"); s1=$(last_step)
  # Nothing may happen while suspended: that takes a stretch of time to show.
  sleep 5
  b=$(qemu_cpu "$pid"); s2=$(last_step)
  note "QEMU $pid: $a -> $b ticks while suspended, steps $s1 -> $s2"
  if grep -aq 'sent.*<resume/>' "$work/client-run1.log" || [ "$(vm_state)" != paused ]; then
    fail "the job was resumed before the 5 s suspended were measured"
  fi
  [ -n "$a" ] && [ -n "$b" ] && [ $((b - a)) -le 25 ] || fail "QEMU's CPU time grew while suspended ($a -> $b ticks)"
  [ "$s1" = "$s2" ] || fail "the guest went on while suspended (step $s1 -> $s2)"
  wait_state running 60 || fail "kelvane never resumed the VM"
  wait_step $((s2 + 1)) 30 || fail "the guest did not continue after the resume (step $s2 -> $(last_step))"
  wait_client; rc=$?
  expect_finished run1 $rc
  ;;
checkpoint-kill)
  # The first checkpoint waits for a random offset of up to 600 s of job time: kelvane's clock
  # runs 20 times faster here (the guest keeps real time), with checkpoints 100 s of job time apart.
  export KELVANE_TIME_SCALE=20
  client_timeout=3000
  sed 's|<minimum_checkpoint_interval>5<|<minimum_checkpoint_interval>100<|' "$here/job/vbox_job.xml" >"$slot/vbox_job.xml"
  printf 'WORK=60\n' >"$slot/guest.conf"
  start_client run1 --copy "$slot/guest.conf"
  # The step read last before the first snapshot began: every snapshot holds a later one.
  at=0
  end=$(( $(date +%s) + 90 ))
  until s=$(last_step); grep -aq "Creating new snapshot for VM." "$slot/stderr.txt" 2>/dev/null; do
    [ -n "$s" ] && at=$s
    [ "$(date +%s)" -ge "$end" ] && break
    sleep 0.3
  done
  wait_log "Checkpoint completed." 90 || fail "no checkpoint"
  wait_step $((at + 2)) 30 || fail "the guest did not go on after the checkpoint"
  boot1=$(step_boots | tail -n 1)
  kelvane=$(pgrep -f "$build/driver/program/kelvane" -P "$client_pid" | head -n 1)
  kill_between_checkpoints "$kelvane" 60 || fail "kelvane could not be killed between two checkpoints"
  killed_at=$(last_step)
  note "first checkpoint after step $at; kelvane killed at step $killed_at ($(checkpoint_counts | cut -d' ' -f2) checkpoints), guest boot $boot1"
  wait_client
  # The VM outlives kelvane: the guest gets a few steps past the last checkpoint.
  wait_step $((killed_at + 4)) 30 || fail "the guest stopped with kelvane"
  before=$(last_step)
  note "step $before at the restart"
  mv "$slot/stderr.txt" "$work/stderr-run1.txt"
  # The second run's init data differs: the restored guest must read it from the floppy.
  start_client run2 --user-name rg_second_run
  wait_vm_log "to 'RESTORING'" 60 || fail "the VM was not restored"
  wait_vm_log "Guest Log: agent: step" 30 || fail "the guest did not go on after the restart"
  first=$(vm_log | sed -n 's/.*Guest Log: agent: step \([0-9]*\)\/.*/\1/p' | head -n 1)
  boots2=$(step_boots | tr '\n' ' ')
  note "after the restart the guest's first step is $first, boot $boots2"
  # A first checkpoint taken while the guest was still booting lets the restored guest finish
  # that same boot (and say so); only a new boot identity means it booted again.
  [ -n "$boot1" ] && [ "$boots2" = "$boot1 " ] ||
    fail "the guest booted again instead of going on from the snapshot (boot $boot1 before, $boots2 after)"
  [ -n "$first" ] && [ "$first" -gt "$at" ] && [ "$first" -le $((before - 2)) ] ||
    fail "first step $first after the restart (first checkpoint near $at, step $before at the restart)"
  wait_client; rc=$?
  expect_finished run2 $rc
  ;;
temporary-exit)
  printf 'WORK=25\nTEMP_EXIT_AT=8\n' >"$slot/guest.conf"
  start_client run1 --copy "$slot/guest.conf"
  wait_client; rc=$?
  grep -aq "VM Temporary Exit File Detected." "$slot/stderr.txt" || fail "no temporary exit detected"
  grep -q "velor_temporary_exit" "$work/summary-run1.txt" || fail "no temporary exit marker"
  state=$(vm | sed -n 's/^VMState="\(.*\)"/\1/p')
  [ "$state" = saved ] || fail "VM state '$state' after the temporary exit (want saved)"
  saved=$(last_step)
  mv "$slot/stderr.txt" "$work/stderr-run1.txt"
  # The second run's init data differs: the restored guest must read it from the floppy.
  start_client run2 --user-name rg_second_run
  wait_vm_log "to 'RESTORING'" 60 || fail "the VM was not restored"
  wait_vm_log "Guest Log: agent: step" 30 || fail "the guest did not go on after the restart"
  first=$(vm_log | sed -n 's/.*Guest Log: agent: step \([0-9]*\)\/.*/\1/p' | head -n 1)
  note "saved at step $saved, first step after the restore $first"
  vm_log | grep -q "agent: booted" && fail "the guest booted again instead of being restored"
  [ -n "$first" ] && [ "$first" -gt 8 ] && [ "$first" -le $((saved + 1)) ] || fail "first step $first after the restore (saved at $saved)"
  wait_client; rc=$?
  expect_finished run2 $rc
  grep -q rg_second_run "$slot/init_data.xml" || fail "the second run's init data does not name its user"
  cmp -s "$slot/init_data.xml" "$slot/shared/floppy_init_data.xml" ||
    fail "the restored guest kept the first run's init data from the floppy"
  ;;
network)
  printf 'WORK=35\n' >"$slot/guest.conf"
  start_client run1 --copy "$slot/guest.conf" --timeline "22:suspend_network,32:resume_network"
  wait_log "Guest Log: agent: web page" 60 || fail "the guest did not start its web server"
  port=$(web_port)
  fetch_soon "$port" | grep -q "kelvane guest agent" || fail "no web page before the suspension"
  wait_call '"setlinkstate1","off"' 30 || fail "kelvane never cut the link"
  sleep 1
  if fetch "$port" 3 >/dev/null; then fail "the guest still answered with its link cut"; fi
  end=$(( $(date +%s) + 30 ))
  until sed -n '/"setlinkstate1","off"/,$p' "$VBOX_USER_HOME/sim-calls.log" | grep -qF '"setlinkstate1","on"' ||
    [ "$(date +%s)" -ge "$end" ]; do sleep 0.3; done
  sleep 1
  fetch_soon "$port" | grep -q "kelvane guest agent" || fail "no web page after the resume"
  wait_client; rc=$?
  expect_finished run1 $rc
  ;;
*) echo "unknown scenario $name" >&2; exit 2 ;;
esac

if [ "$fails" -gt 0 ]; then
  echo "scenario $name: $fails failure(s); kelvane's log follows"
  tail -n 60 "$slot/stderr.txt"
  exit 1
fi
echo "scenario $name: passed"
rm -rf "$work"
