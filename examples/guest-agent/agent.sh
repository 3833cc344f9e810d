#!/bin/sh
# An example guest agent: the program inside the VM that does a job's work and talks to kelvane
# through the shared folder and the floppy. The same agent runs under VirtualBox (the shared
# folder through the Guest Additions' vboxsf) and under the QEMU engine of kelvane's VirtualBox
# simulator (the shared folder as a 9p export).
#
# It reads the init data from the floppy (again whenever kelvane raises the floppy's flag, as
# it does in every run: a guest resumed from a saved state or a snapshot gets the new run's data
# too), keeps the host informed through files in the shared folder, burns CPU for WORK seconds
# counting its steps, serves a small web page and, when done, writes the completion file.
#
# sim/guest-image/build.sh puts it into a bootable image (--agent for another program); in a VM
# of your own, start it as root at boot. It needs a POSIX shell, mount, dd, od, awk, blockdev,
# and for the floppy the floppy module.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin

log() { echo "agent: $*"; }
# The kernel's identity of this boot: a guest restored from a snapshot or a saved state keeps it,
# a guest that booted again has a new one, so the host can tell the two apart.
BOOT_ID=$(cat /proc/sys/kernel/random/boot_id 2>/dev/null || echo unknown)
log "booted (boot $BOOT_ID)"

# Settings, from guest.conf in the shared folder when the job puts one there (KEY=VALUE lines;
# only the keys below are taken, and numbers must be numbers).
WORK=60 PORT=80 TEMP_EXIT_AT=0 TRICKLE_AT=0
PROGRESS=progress TRICKLE=trickle_progress DONE=job_done TEMP_EXIT=job_temporary_exit
FLOPPY_COPY=floppy_init_data.xml
SHARED=/shared

# The shared folder is named "shared" under both hypervisors. It is mounted only around each
# file operation: QEMU cannot save or snapshot a guest while its 9p export is mounted (under
# VirtualBox keeping it mounted would do, but this way one agent fits both).
SHARE_FS=
share_mount() {  # share_mount FS
  case "$1" in
    vboxsf) mount -t vboxsf shared "$SHARED" 2>/dev/null ;;
    9p) mount -t 9p -o trans=virtio,version=9p2000.L,cache=none shared "$SHARED" 2>/dev/null ;;
  esac
}
share_on() {
  mkdir -p "$SHARED"
  i=0
  while :; do
    if [ -n "$SHARE_FS" ]; then
      share_mount "$SHARE_FS" && return 0
    else
      for fs in vboxsf 9p; do
        if share_mount $fs; then
          SHARE_FS=$fs
          log "shared folder: $fs"
          return 0
        fi
      done
    fi
    i=$((i + 1))
    [ $i -ge 50 ] && { log "cannot mount the shared folder"; return 1; }
    sleep 0.2
  done
}
share_off() { umount "$SHARED" 2>/dev/null; }
is_num() { case "$1" in ''|*[!0-9]*) return 1 ;; esac; }
is_name() { case "$1" in ''|*/*|.|..) return 1 ;; esac; }

if share_on; then
  if [ -f "$SHARED/guest.conf" ]; then
    while IFS='=' read -r k v; do
      case "$k" in
        WORK|PORT|TEMP_EXIT_AT|TRICKLE_AT) is_num "$v" && eval "$k=\$v" ;;
        PROGRESS|TRICKLE|DONE|TEMP_EXIT|FLOPPY_COPY) is_name "$v" && eval "$k=\$v" ;;
      esac
    done <"$SHARED/guest.conf"
  fi
  share_off
fi
[ "$TRICKLE_AT" -gt 0 ] || TRICKLE_AT=$((WORK / 2))
log "settings: work ${WORK}s, web port $PORT"

mkdir -p /www
echo "<html><body>kelvane guest agent</body></html>" >/www/index.html
httpd -p "$PORT" -h /www 2>/dev/null && log "web page on port $PORT"

put() {  # put NAME TEXT: writes a file into the shared folder, whole or not at all
  share_on || return
  printf '%b' "$2" >"$SHARED/$1.tmp" && mv "$SHARED/$1.tmp" "$SHARED/$1"
  share_off
}

# The floppy: the host's text at offset 0 (14335 bytes, cut at the first zero byte) and its
# flag at byte 28670, 1 when the host has written new text. The guest lowers the flag once it
# has read the text.
FD=/dev/fd0
flag() { dd if=$FD bs=1 skip=28670 count=1 2>/dev/null | od -An -tu1 | tr -d ' \n'; }
# The kernel's floppy driver keeps what it read: in a guest resumed from a saved state or a
# snapshot it goes on returning the floppy as it was at the save, through blockdev --flushbufs,
# direct I/O and FDFLUSH alike. Only a fresh driver reads the new image.
floppy_reload() {
  rmmod floppy 2>/dev/null || return 0
  modprobe floppy 2>/dev/null || insmod /lib/modules/floppy.ko 2>/dev/null
  i=0
  until [ -b $FD ] || [ $i -ge 50 ]; do sleep 0.1; i=$((i + 1)); done
}
floppy_take() {
  dd if=$FD bs=14335 count=1 2>/dev/null | tr -d '\000' >/tmp/init_data
  printf '\000' | dd of=$FD bs=1 seek=28670 count=1 conv=notrunc 2>/dev/null
  blockdev --flushbufs $FD 2>/dev/null
  sync
  log "floppy: received $(wc -c </tmp/init_data) bytes"
  share_on && cp /tmp/init_data "$SHARED/$FLOPPY_COPY" && share_off
}
# Called now and then: a new run's kelvane raises the flag again.
floppy_check() {
  [ -b $FD ] || return 0
  floppy_reload
  [ "$(flag)" = 1 ] && floppy_take
}
if [ -b $FD ]; then
  # kelvane writes the floppy once the VM runs: wait for it (a running guest needs only the
  # buffers flushed to see the host's writes).
  log "waiting for the floppy"
  until blockdev --flushbufs $FD 2>/dev/null; [ "$(flag)" = 1 ]; do sleep 0.5; done
  floppy_take
else
  log "no floppy drive"
fi

# The work: one step per second of guest time, burning CPU; the step counter lives in memory,
# so a VM restored from a snapshot goes on from the step it was saved at.
step=0
while [ $step -lt "$WORK" ]; do
  read -r up _ </proc/uptime
  t=${up%%.*}
  while [ "${up%%.*}" = "$t" ]; do read -r up _ </proc/uptime; done
  step=$((step + 1))
  log "step $step/$WORK boot $BOOT_ID"
  [ $((step % 5)) = 0 ] && floppy_check
  put "$PROGRESS" "$(awk -v s=$step -v w="$WORK" 'BEGIN { printf "%.4f", s / w }')\n"
  [ $step -eq "$TRICKLE_AT" ] && put "$TRICKLE" "<step>$step</step><work>$WORK</work>\n" && log "trickle sent"
  if [ $step -eq "$TEMP_EXIT_AT" ]; then
    put "$TEMP_EXIT" "1\n0\nagent asks for a pause at step $step\n"
    log "temporary exit asked"
  fi
done

put "$DONE" "0\n0\nThe guest agent finished $WORK steps.\n"
log "done"
# kelvane stops the VM once it has seen the completion file; this only bounds the wait.
sleep 5
