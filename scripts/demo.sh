#!/usr/bin/env bash
# Runs a VM job end to end: kelvane as the job of the client simulator, on the VirtualBox simulator
# (or, with --real, on the VirtualBox whose VBoxManage is on PATH), with a live progress line and
# a last line that says how the job ended.
#
#   scripts/demo.sh [--real] [--job DIR] [--slot DIR] [--scale N] [--result NAME] [--timeout S]
#                   [--keep] [--kelvane PATH] [--guest linux] [--build DIR]
#
#   --real         drive the VBoxManage found on PATH instead of the simulator (clock scale 1)
#   --job DIR      job files copied into the slot (default examples/sample-job); a job whose
#                  vm_image.vdi is a real disk image runs in QEMU behind the simulator, at clock
#                  scale 1 unless --scale says otherwise
#   --slot DIR     slot directory to lay out (default: a new folder under /tmp)
#   --scale N      clock scale (default 25 with a guest script: the job's ~17 minutes take ~40 s)
#   --result N     result name (it names the VM)
#   --timeout S    kill the job after S client seconds (default 3600)
#   --keep         keep the temporary folder even when the run is interrupted or killed
#   --kelvane P    the kelvane program to run (default: the one built in build/)
#   --guest G      script (default: the simulator's guest script) or linux: the job on a real
#                  Linux guest that QEMU boots behind the simulator, from the image
#                  sim/guest-image/build.sh makes (clock scale 1: the guest runs in real time)
#   --build DIR    take kelvane and the simulators as built in DIR, building nothing
#
# Ctrl-C, a hang-up or the time-out stops the job and removes its VM and the temporary folder. A
# job that ended keeps its folder for reading (the summary says where it is and how to remove it;
# rm -rf /tmp/kelvane-demo.* removes them all).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
real=0 job="$top/examples/sample-job" slot="" scale="" result="kelvane_demo_result_0"
timeout=3600 keep=0 kelvane="" guest=script build=""
while [ $# -gt 0 ]; do
  case "$1" in
    --real) real=1 ;;
    --job) job=$(cd "$2" && pwd); shift ;;
    --slot) slot=$2; shift ;;
    --scale) scale=$2; shift ;;
    --result) result=$2; shift ;;
    --timeout) timeout=$2; shift ;;
    --keep) keep=1 ;;
    --kelvane) kelvane=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift ;;
    --guest) guest=$2; shift ;;
    --build) build=$(cd "$2" && pwd); shift ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1' "$0"; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

# The simulator's guest scripts are text that only the simulator can boot.
is_simulator_disk() { [ -f "$1" ] && head -c 21 "$1" 2>/dev/null | grep -q '^#kelvane-guest-script'; }

if [ "$real" = 1 ]; then
  if is_simulator_disk "$job/vm_image.vdi"; then
    cat >&2 <<EOF
The job in $job cannot run on a real VirtualBox: its disk vm_image.vdi is a guest
script for the VirtualBox simulator, not a disk image.
To try a real guest, make a job directory holding a bootable disk image as vm_image.vdi and a
vbox_job.xml for it (docs/job-authors.md describes both), then run:
    scripts/demo.sh --real --job DIR
Without --real the sample job runs on the simulator.
EOF
    exit 2
  fi
  command -v VBoxManage >/dev/null || { echo "no VBoxManage on PATH (install VirtualBox, or drop --real)" >&2; exit 1; }
fi

if [ -z "$build" ]; then
  build=$top/build
  "$top/scripts/install-deps.sh" build
  cmake -S "$top" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target kelvane velor-client-sim sim_vboxmanage >/dev/null
fi
[ -n "$kelvane" ] || kelvane="$build/driver/program/kelvane"

# A job of its own with a real disk (or boot ISO) runs in QEMU, in real time like any real guest.
if [ "$guest" = script ] && [ "$real" = 0 ]; then
  for d in "$job/vm_image.vdi" "$job/vm_isocontext.iso"; do
    if [ -f "$d" ] && ! is_simulator_disk "$d"; then
      guest="real disk image $(basename "$d") (QEMU)"
      scale=${scale:-1}
      command -v qemu-system-x86_64 >/dev/null ||
        echo "warning: no QEMU here, so the VM cannot start (scripts/install-deps.sh real-guest installs it)" >&2
      break
    fi
  done
fi

work=$(mktemp -d /tmp/kelvane-demo.XXXXXX)
case "$guest" in
  script|"real disk"*) ;;
  linux)
    [ "$real" = 0 ] || { echo "--guest linux runs on the simulator, not with --real" >&2; exit 2; }
    "$top/scripts/install-deps.sh" real-guest
    image=$("$top/sim/guest-image/build.sh" "$build/guest-image" | tail -n 1)
    image=${image% (cached)}
    # The job's files, with the real disk image in place of the guest script.
    mkdir -p "$work/job"
    for f in "$job"/*; do [ -f "$f" ] && [ "$(basename "$f")" != vm_image.vdi ] && cp "$f" "$work/job/"; done
    cp "$image" "$work/job/vm_image.vdi"
    job=$work/job
    scale=${scale:-1}
    ;;
  *) echo "unknown guest: $guest (script or linux)" >&2; exit 2 ;;
esac
[ -n "$slot" ] || slot="$work/slot"
mkdir -p "$slot"
slot=$(cd "$slot" && pwd)
if [ "$real" = 1 ]; then
  scale=${scale:-1}
else
  scale=${scale:-25}
  export PATH="$build/sim/vboxmanage/bin:$PATH"
  # Beside the slot, so that a rerun with --slot finds a VM a temporary exit left registered.
  export VBOX_USER_HOME="$slot.vbox-home"
fi
export KELVANE_TIME_SCALE=$scale
export KELVANE_TIME_ORIGIN=$(date +%s)

copies=()
for f in "$job"/*; do [ -f "$f" ] && copies+=(--copy "$f"); done
vm="velor_$(printf %s "$result" | md5sum | cut -c1-16)"

# Stops whatever is still running and removes the VM, so an interrupted or killed run leaves
# nothing behind; a temporary exit keeps its VM for the restart.
client=""
vm_registered() { VBoxManage -q showvminfo "$vm" --machinereadable >/dev/null 2>&1; }
remove_vm() {
  vm_registered || return 0
  VBoxManage -q controlvm "$vm" poweroff >/dev/null 2>&1 || true
  VBoxManage -q unregistervm "$vm" --delete >/dev/null 2>&1 || true
  if vm_registered; then echo "could not remove the VM $vm: see VBoxManage list vms" >&2; fi
}
clean_up() {
  trap - INT TERM EXIT
  if [ -n "$client" ] && kill -0 "$client" 2>/dev/null; then
    kill -INT "$client" 2>/dev/null || true
    wait "$client" 2>/dev/null || true
  fi
  remove_vm
  if [ "$keep" = 1 ]; then
    left="VM removed, kept $work"
  else
    rm -rf "$work"
    left="VM and temporary folder removed"
    case "$slot" in "$work"/*) ;; *) left+=" (slot $slot kept)" ;; esac
  fi
}
left=""
stopped() {  # stopped SIGNAL-NUMBER WHAT
  echo
  clean_up
  echo "Result: killed: $2; $left."
  exit $((128 + $1))
}
trap 'stopped 2 interrupted' INT
trap 'stopped 15 terminated' TERM
trap 'stopped 1 "hung up (the terminal went away)"' HUP
trap 'clean_up; echo "demo stopped by an error; $left." >&2' EXIT

echo "kelvane demo: job $job"
echo "  slot $slot, VBoxManage $(command -v VBoxManage), clock scale $scale, VM $vm, guest $guest"

# A restart in the same slot appends to kelvane's log: this run's part starts here.
log_from=$(stat -c %s "$slot/stderr.txt" 2>/dev/null || echo 0)

"$build/sim/client/velor-client-sim" --slot "$slot" "${copies[@]}" \
  --result-name "$result" --checkpoint-period 60 --upload-status 0 --verbose \
  --format text --output "$work/summary.txt" --timeout "$timeout" \
  -- "$kelvane" 2>"$work/client.log" &
client=$!

field() { sed -n "s/.*<$1>\([^<]*\)<\/$1>.*/\1/p" <<<"$2"; }
tty=0; [ -t 1 ] && tty=1
last_state="" ticks=0
while kill -0 $client 2>/dev/null; do
  status=$(grep -a $'recv\t[0-9.]*\tapp_status' "$work/client.log" 2>/dev/null | tail -n 1 || true)
  t=$(cut -f2 <<<"$status")
  cpu=$(field current_cpu_time "$status")
  frac=$(field fraction_done "$status")
  state=$(VBoxManage -q showvminfo "$vm" --machinereadable 2>/dev/null | sed -n 's/^VMState="\(.*\)"/\1/p' || true)
  line=$(printf '  VM %-10s elapsed %6.0fs  cpu %7.2fs  done %5.1f%%' "${state:-none}" "${t:-0}" "${cpu:-0}" \
    "$(awk -v f="${frac:-0}" 'BEGIN { printf "%.1f", f * 100 }')")
  # On a terminal one line is rewritten; in a log a line every 15 s or when the VM changes.
  if [ "$tty" = 1 ]; then
    printf '\r%s   ' "$line"
  elif [ "${state:-none}" != "$last_state" ] || [ $((ticks % 30)) = 0 ]; then
    echo "$line"
  fi
  last_state=${state:-none} ticks=$((ticks + 1))
  sleep 0.5
done
wait $client && rc=0 || rc=$?
client=""
[ "$tty" = 1 ] && echo
echo
cat "$work/summary.txt" 2>/dev/null || true
echo
# This run's part of kelvane's log (all of it when kelvane started a new log).
log=$work/this-run.log
if [ -f "$slot/stderr.txt" ]; then
  size=$(stat -c %s "$slot/stderr.txt")
  [ "$size" -ge "$log_from" ] || log_from=0
  tail -c +$((log_from + 1)) "$slot/stderr.txt" >"$log"
else
  : >"$log"
fi
echo "checkpoints taken in this run: $(grep -c 'Checkpoint completed.' "$log" || true)"
[ -f "$slot/vbox_checkpoint.xml" ] && sed 's/^/  /' "$slot/vbox_checkpoint.xml"

# Names of the statuses kelvane finishes with (docs/job-authors.md has the same table). The
# finish marker holds the full number; the exit status is only its low 8 bits.
status_name() {
  local s=$1
  case "$s" in
    0) echo "success" ;;
    1) echo "guest_failure: the guest's completion file reported a failure" ;;
    193) echo "crashed: kelvane itself crashed (see its log)" ;;
    194)
      if grep -q 'VM Premature Shutdown Detected.' "$log" 2>/dev/null; then
        echo "premature_shutdown: the VM stopped before the job was done"
      else
        echo "aborted: the client aborted the job"
      fi ;;
    197) echo "duration_exceeded: the checkpoint was already past job_duration" ;;
    205) echo "guest_out_of_memory: the guest ran out of memory" ;;
    -108)
      if grep -q 'can.t open job file' "$log" 2>/dev/null; then
        echo "job_file_unreadable: vbox_job.xml could not be opened"
      else
        echo "job_file_unreadable: also the end of a --register_only run"
      fi ;;
    -112)
      # The finish message is the job file's first error, as kelvane --check-job prints it.
      local why
      why=$(sed -n 2p "$slot/velor_finish_called" 2>/dev/null)
      echo "job_file_malformed: ${why:-vbox_job.xml has errors (kelvane --check-job lists them)}" ;;
    -148) echo "unrecoverable: VirtualBox cannot run this VM on this host" ;;
    -182) echo "vm_process_not_seen: the VM's log named no process after its start" ;;
    -1001) echo "vm_start_failed: a VBoxManage command failed without a result code (see the log)" ;;
    -1002) echo "vm_start_failed: a VBoxManage command did not end in time" ;;
    -*)
      if [ "$s" -lt -1000000 ]; then
        printf 'vm_start_failed: VirtualBox result code 0x%08X' $((s & 0xFFFFFFFF))
      else
        echo "vm_start_failed: kelvane error $s"
      fi ;;
    *) echo "premature_shutdown: the VM's own exit code" ;;
  esac
}

# What the guest reported, from kelvane's log.
guest_report() {
  local msg trickles uploads done_names parts=()
  [ -f "$log" ] || return 0
  msg=$(sed -n 's/.*VM \(Completion\|Temporary Exit\) Message: //p' "$log" | tail -n 1)
  msg=${msg%.}
  [ -n "$msg" ] && parts+=("the guest said \"$msg\"")
  trickles=$(grep -c 'Reporting a trickle. (' "$log" || true)
  [ "$trickles" -gt 0 ] && parts+=("$trickles trickle-up(s) ($(sed -n 's/.*Reporting a trickle. (\(.*\))$/\1/p' "$log" | sort -u | paste -sd, -))")
  uploads=$(sed -n 's/.*Reporting an intermediate file. (\(.*\))$/\1/p' "$log" | sort -u | paste -sd, -)
  done_names=$(sed -n 's/.*Intermediate file uploaded. (\(.*\))$/\1/p' "$log" | sort -u | paste -sd, -)
  [ -n "$uploads" ] && parts+=("upload(s) requested: $uploads${done_names:+, uploaded: $done_names}")
  [ ${#parts[@]} -gt 0 ] || { echo "; the guest reported nothing"; return 0; }
  local p out=""
  for p in "${parts[@]}"; do out+="; $p"; done
  echo "$out"
}

# Why a job that was still running at the time-out had not ended, from its job file.
job_value() { sed -n "s:.*<$1>[[:space:]]*\([^<]*[^<[:space:]]\)[[:space:]]*</$1>.*:\1:p" "$slot/vbox_job.xml" 2>/dev/null | tail -n 1; }
nothing_ended() {
  local done_file duration
  done_file=$(job_value completion_trigger_file)
  duration=$(job_value job_duration)
  if [ -n "$done_file" ]; then
    if grep -q 'enable_shared_directory' "$slot/vbox_job.xml" 2>/dev/null; then
      printf 'the guest never wrote its completion file shared/%s' "$done_file"
    else
      printf 'the completion file %s can never appear: the job has no enable_shared_directory' "$done_file"
    fi
  else
    printf 'the job names no completion_trigger_file, so only the guest powering off ends it'
  fi
  if [ -n "$duration" ] && awk -v d="$duration" 'BEGIN { exit !(d > 0) }'; then
    printf ', and its job_duration of %ss was not reached' "$duration"
  fi
}

end="killed"
if [ -f "$slot/velor_finish_called" ]; then
  s=$(head -n 1 "$slot/velor_finish_called")
  end="finished"
  outcome="finished with status $s ($(status_name "$s"))$(guest_report)"
elif [ -f "$slot/velor_temporary_exit" ]; then
  delay=$(sed -n 1p "$slot/velor_temporary_exit")
  reason=$(sed -n 2p "$slot/velor_temporary_exit")
  end="temporary"
  if [ -n "$reason" ]; then
    outcome="temporary exit: the client restarts the job in ${delay}s, showing \"$reason\"$(guest_report)"
  else
    outcome="temporary exit: the client restarts the job in ${delay}s (no reason given)$(guest_report)"
  fi
elif [ "$rc" = 124 ]; then
  outcome="killed after the ${timeout}s time-out: $(nothing_ended)$(guest_report)"
elif [ "$rc" = 130 ]; then
  outcome="killed: interrupted"
elif [ "$rc" = 193 ] || [ "$rc" = 197 ]; then
  end="finished"
  outcome="ended with status $rc and no marker ($(status_name "$rc"))$(guest_report)"
elif [ "$rc" -gt 128 ]; then
  outcome="killed by signal $((rc - 128))$(guest_report)"
else
  outcome="ended with status $rc and no marker$(guest_report)"
fi

trap - INT TERM EXIT
if [ "$end" = temporary ] && vm_registered; then
  echo "the VM $vm stays registered for the restart (rerun with --slot $slot to continue," \
    "or remove it with: VBoxManage unregistervm $vm --delete)"
elif [ "$end" = killed ]; then
  clean_up
  outcome+="; $left"
else
  remove_vm
fi
[ -f "$slot/stderr.txt" ] && echo "kelvane's log: $slot/stderr.txt"
if [ -d "$work" ]; then
  case "$slot" in
    "$work"/*) echo "the demo folder stays for reading; remove it with: rm -rf $work" ;;
    *) echo "the demo folder stays for reading; remove it with: rm -rf $work $slot$([ "$real" = 1 ] || echo " $slot.vbox-home")" ;;
  esac
fi
echo "Result: $outcome."
exit $rc
