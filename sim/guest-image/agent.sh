#!/bin/sh
# The guest agent, run as /init of the guest image: it does what a VM job's application does.
# It reads the init data from the floppy, keeps the host informed through files in the shared
# folder (mounted only around each file operation, so that the VM can be saved in between),
# burns CPU for WORK seconds counting its steps, serves a small web page and, when done, writes
# the completion file and powers off.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
while read -r m; do insmod "/lib/modules/$m.ko" 2>/dev/null; done </lib/modules/order

log() { echo "agent: $*"; }
log "booted"

# Settings, from guest.conf in the shared folder when the job puts one there (KEY=VALUE lines;
# only the keys below are taken, and numbers must be numbers).
WORK=60 PORT=80 TEMP_EXIT_AT=0 TRICKLE_AT=0
PROGRESS=progress TRICKLE=trickle_progress DONE=job_done TEMP_EXIT=job_temporary_exit
FLOPPY_COPY=floppy_init_data.xml

share_on() {
  i=0
  until mount -t 9p -o trans=virtio,version=9p2000.L,cache=none shared /shared 2>/dev/null; do
    i=$((i + 1))
    [ $i -ge 50 ] && { log "cannot mount the shared folder"; return 1; }
    sleep 0.2
  done
}
share_off() { umount /shared 2>/dev/null; }
is_num() { case "$1" in ''|*[!0-9]*) return 1 ;; esac; }
is_name() { case "$1" in ''|*/*|.|..) return 1 ;; esac; }

if share_on; then
  if [ -f /shared/guest.conf ]; then
    while IFS='=' read -r k v; do
      case "$k" in
        WORK|PORT|TEMP_EXIT_AT|TRICKLE_AT) is_num "$v" && eval "$k=\$v" ;;
        PROGRESS|TRICKLE|DONE|TEMP_EXIT|FLOPPY_COPY) is_name "$v" && eval "$k=\$v" ;;
      esac
    done </shared/guest.conf
  fi
  share_off
fi
[ "$TRICKLE_AT" -gt 0 ] || TRICKLE_AT=$((WORK / 2))
log "settings: work ${WORK}s, web port $PORT"

# Network: the NAT network's fixed addresses.
ip link set lo up
ip link set eth0 up 2>/dev/null && ip addr add 10.0.2.15/24 dev eth0 && ip route add default via 10.0.2.2
echo "<html><body>kelvane guest agent</body></html>" >/www/index.html
httpd -p "$PORT" -h /www && log "web page on port $PORT"

# Init data: wait for the host's flag on the floppy (byte 28670), then take its region.
floppy_flag() {
  blockdev --flushbufs /dev/fd0 2>/dev/null
  dd if=/dev/fd0 bs=1 skip=28670 count=1 2>/dev/null | od -An -tu1 | tr -d ' \n'
}
if [ -b /dev/fd0 ]; then
  log "waiting for the floppy"
  until [ "$(floppy_flag)" = 1 ]; do sleep 0.5; done
  dd if=/dev/fd0 bs=14335 count=1 2>/dev/null | tr -d '\000' >/tmp/init_data
  log "floppy: received $(wc -c </tmp/init_data) bytes"
  share_on && cp /tmp/init_data "/shared/$FLOPPY_COPY" && share_off
else
  log "no floppy drive"
fi

put() {  # put NAME TEXT: writes a file into the shared folder
  share_on || return
  printf '%b' "$2" >"/shared/$1.tmp" && mv "/shared/$1.tmp" "/shared/$1"
  share_off
}

# The work: one step per second of guest time, burning CPU; the step counter lives in memory,
# so a VM restored from a snapshot goes on from the step it was saved at.
step=0
while [ $step -lt "$WORK" ]; do
  read -r up _ </proc/uptime
  t=${up%%.*}
  while [ "${up%%.*}" = "$t" ]; do read -r up _ </proc/uptime; done
  step=$((step + 1))
  log "step $step/$WORK"
  put "$PROGRESS" "$(awk -v s=$step -v w="$WORK" 'BEGIN { printf "%.4f", s / w }')\n"
  [ $step -eq "$TRICKLE_AT" ] && put "$TRICKLE" "<step>$step</step><work>$WORK</work>\n" && log "trickle sent"
  if [ $step -eq "$TEMP_EXIT_AT" ]; then
    put "$TEMP_EXIT" "1\n0\nagent asks for a pause at step $step\n"
    log "temporary exit asked"
  fi
done

put "$DONE" "0\n0\nThe guest agent finished $WORK steps.\n"
log "done"
sleep 5
poweroff -f
