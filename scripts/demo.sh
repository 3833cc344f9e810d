#!/usr/bin/env bash
# Runs a VM job end to end: kelvane as the job of the client simulator, on the VirtualBox simulator
# (or, with --real, on the VirtualBox whose VBoxManage is on PATH), with a live progress line.
#
#   scripts/demo.sh [--real] [--job DIR] [--slot DIR] [--scale N] [--result NAME]
#
#   --real       drive the VBoxManage found on PATH instead of the simulator (clock scale 1)
#   --job DIR    job files copied into the slot (default examples/sample-job)
#   --slot DIR   slot directory to lay out (default: a new folder under /tmp)
#   --scale N    clock scale (default 25 on the simulator: the job's ~17 minutes take ~40 s)
#   --result N   result name (it names the VM)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
real=0 job="$top/examples/sample-job" slot="" scale="" result="kelvane_demo_result_0"
while [ $# -gt 0 ]; do
  case "$1" in
    --real) real=1 ;;
    --job) job=$(cd "$2" && pwd); shift ;;
    --slot) slot=$2; shift ;;
    --scale) scale=$2; shift ;;
    --result) result=$2; shift ;;
    -h|--help) sed -n 2,12p "$0"; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

"$top/scripts/install-deps.sh" build
cmake -S "$top" -B "$top/build" -G Ninja >/dev/null
cmake --build "$top/build" --target kelvane velor-client-sim sim_vboxmanage >/dev/null

work=$(mktemp -d /tmp/kelvane-demo.XXXXXX)
[ -n "$slot" ] || slot="$work/slot"
mkdir -p "$slot"
slot=$(cd "$slot" && pwd)
if [ "$real" = 1 ]; then
  scale=${scale:-1}
  command -v VBoxManage >/dev/null || { echo "no VBoxManage on PATH" >&2; exit 1; }
else
  scale=${scale:-25}
  export PATH="$top/build/sim/vboxmanage/bin:$PATH"
  export VBOX_USER_HOME="$work/vbox-home"
fi
export KELVANE_TIME_SCALE=$scale
export KELVANE_TIME_ORIGIN=$(date +%s)

copies=()
for f in "$job"/*; do [ -f "$f" ] && copies+=(--copy "$f"); done
vm="velor_$(printf %s "$result" | md5sum | cut -c1-16)"

echo "kelvane demo: job $job"
echo "  slot $slot, VBoxManage $(command -v VBoxManage), clock scale $scale, VM $vm"

"$top/build/sim/client/velor-client-sim" --slot "$slot" "${copies[@]}" \
  --result-name "$result" --checkpoint-period 60 --upload-status 0 --verbose \
  --format text --output "$work/summary.txt" --timeout 3600 \
  -- "$top/build/driver/program/kelvane" 2>"$work/client.log" &
client=$!
trap 'kill $client 2>/dev/null || true' INT TERM

field() { sed -n "s/.*<$1>\([^<]*\)<\/$1>.*/\1/p" <<<"$2"; }
while kill -0 $client 2>/dev/null; do
  status=$(grep -a $'recv\t[0-9.]*\tapp_status' "$work/client.log" 2>/dev/null | tail -n 1 || true)
  t=$(cut -f2 <<<"$status")
  cpu=$(field current_cpu_time "$status")
  frac=$(field fraction_done "$status")
  state=$(VBoxManage -q showvminfo "$vm" --machinereadable 2>/dev/null | sed -n 's/^VMState="\(.*\)"/\1/p' || true)
  printf '\r  VM %-10s elapsed %6.0fs  cpu %7.2fs  done %5.1f%%   ' "${state:-none}" "${t:-0}" "${cpu:-0}" \
    "$(awk -v f="${frac:-0}" 'BEGIN { printf "%.1f", f * 100 }')"
  sleep 0.5
done
wait $client && rc=0 || rc=$?
echo
echo
cat "$work/summary.txt" 2>/dev/null || true
echo
echo "checkpoints taken: $(grep -c 'Checkpoint completed.' "$slot/stderr.txt" 2>/dev/null || echo 0)"
[ -f "$slot/vbox_checkpoint.xml" ] && sed 's/^/  /' "$slot/vbox_checkpoint.xml"
echo "kelvane's log: $slot/stderr.txt"
echo "client simulator exit status: $rc"
exit $rc
