#!/usr/bin/env bash
# Builds a small bootable Linux disk image for a VM job, from Debian packages alone: the kernel
# unpacked from its package, busybox, syslinux on a FAT file system, converted to VDI. The guest
# boots into /init (init.sh beside this script), which brings it up and runs the job's agent.
# The image is cached: it is rebuilt only when its inputs change.
#
#   sim/guest-image/build.sh [OUTDIR] [--agent FILE] [--file SRC[:DEST]]... [--package NAME]...
#
#   OUTDIR          where vm_image.vdi is made (default build/guest-image)
#   --agent FILE    the job's program, run as root once the guest is up; the guest powers off
#                   when it ends (default: examples/guest-agent/agent.sh, the example agent)
#   --file SRC[:DEST]
#                   a file or folder of yours copied into the guest, at DEST (an absolute path
#                   in the guest; default /job/NAME, NAME being SRC's own name)
#   --package NAME  a Debian package unpacked into the guest with the packages it depends on
#                   (unpacked only: their install scripts do not run)
#
# The guest runs in memory (the disk holds only the boot loader, the kernel and the initramfs),
# so what the agent keeps goes into the shared folder, and the job's memory_size_mb must hold
# the image's files. The last line printed is the image's path.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
out="" agent=$top/examples/guest-agent/agent.sh
files=() packages=()
usage() { sed -n '7,/^#$/p' "$0" | sed '$d' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --agent) [ $# -ge 2 ] || usage; agent=$2; shift ;;
    --file) [ $# -ge 2 ] || usage; files+=("$2"); shift ;;
    --package) [ $# -ge 2 ] || usage; packages+=("$2"); shift ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; usage ;;
    *) [ -z "$out" ] || usage; out=$1 ;;
  esac
  shift
done
out=${out:-$top/build/guest-image}
[ -f "$agent" ] || { echo "no agent program at $agent" >&2; exit 2; }
agent=$(cd "$(dirname "$agent")" && pwd)/$(basename "$agent")
# Each --file as SRC and DEST, checked before anything is built.
srcs=() dests=()
for f in "${files[@]}"; do
  src=${f%%:*} dest=
  [ "$src" != "$f" ] && dest=${f#*:}
  [ -e "$src" ] || { echo "--file $f: no $src" >&2; exit 2; }
  src=$(cd "$(dirname "$src")" && pwd)/$(basename "$src")
  dest=${dest:-/job/$(basename "$src")}
  case "$dest" in
    /*) ;;
    *) echo "--file $f: the guest path must be absolute" >&2; exit 2 ;;
  esac
  case "/$dest/" in
    */../*|*/./*) echo "--file $f: the guest path may not hold . or .." >&2; exit 2 ;;
  esac
  [ "$dest" != /init ] && [ "$dest" != /job/agent ] ||
    { echo "--file $f: $dest is the image's own (use --agent for the agent)" >&2; exit 2; }
  srcs+=("$src") dests+=("$dest")
done
for p in "${packages[@]}"; do
  [[ "$p" =~ ^[a-z0-9][a-z0-9.+-]*$ ]] || { echo "--package $p: not a Debian package name" >&2; exit 2; }
done
mkdir -p "$out"
out=$(cd "$out" && pwd)

# Packages the build and the engine need; installed when missing (as root).
need=()
for p in qemu-system-x86 qemu-utils busybox-static syslinux syslinux-common mtools dosfstools cpio xz-utils curl; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "missing packages: ${need[*]} (run as root to install them)" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

kpkg=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1)
[ -n "$kpkg" ] || { echo "no kernel package found behind linux-image-amd64" >&2; exit 1; }
kver=$(apt-cache policy "$kpkg" | sed -n 's/^ *Candidate: //p')

# The author's packages and everything they depend on (for a virtual package, what provides
# it), without recommendations.
extra=()
if [ ${#packages[@]} -gt 0 ]; then
  for p in "${packages[@]}"; do
    apt-cache show "$p" >/dev/null 2>&1 || { echo "--package $p: no such package (apt-get update?)" >&2; exit 2; }
  done
  mapfile -t extra < <(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances "${packages[@]}" 2>/dev/null |
    sed -n 's/^\([a-z0-9][a-z0-9.+-]*\)$/\1/p' | sort -u)
fi
extra_versions=$(for p in "${extra[@]}"; do echo "$p $(apt-cache policy "$p" | sed -n 's/^ *Candidate: //p')"; done)

stamp=$( {
  echo "$kpkg $kver"
  dpkg-query -W busybox-static syslinux
  cat "$here/build.sh" "$here/init.sh" "$agent"
  for i in "${!srcs[@]}"; do
    echo "${dests[$i]}"
    (cd "$(dirname "${srcs[$i]}")" && tar -c --sort=name --mtime=@0 --owner=0 --group=0 "$(basename "${srcs[$i]}")")
  done
  echo "$extra_versions"
} | sha256sum | cut -c1-32)
if [ -f "$out/vm_image.vdi" ] && [ "$(cat "$out/stamp" 2>/dev/null)" = "$stamp" ]; then
  echo "$out/vm_image.vdi (cached)"
  exit 0
fi

work=$(mktemp -d "$out/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$out/cache"
# fetch PACKAGE: the package's .deb in the cache (downloaded once).
fetch() {
  local deb
  deb=$(ls "$out/cache/${1}_"*.deb 2>/dev/null | head -n 1 || true)
  if [ -z "$deb" ]; then
    (cd "$out/cache" && apt-get download "$1" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true) >&2
    deb=$(ls "$out/cache/${1}_"*.deb 2>/dev/null | head -n 1 || true)
  fi
  [ -n "$deb" ] || { echo "could not download the package $1" >&2; exit 1; }
  echo "$deb"
}
deb=$(fetch "$kpkg")
dpkg-deb -x "$deb" "$work/k"
kimg=$(ls "$work/k/boot/vmlinuz-"* | head -n 1)
moddir=$(ls -d "$work/k/lib/modules/"* | head -n 1)

# The initramfs: busybox, the modules in load order, /init, the agent and the author's files.
root=$work/root
mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,shared,www,etc,job,lib/modules}
cp /bin/busybox "$root/bin/busybox"
for l in $("$root/bin/busybox" --list); do [ "$l" = busybox ] || ln -sf busybox "$root/bin/$l"; done
# The first list is needed under QEMU; the second is VirtualBox's (the in-kernel Guest
# Additions drivers for the shared folder), taken when the kernel has them.
add_module() {  # add_module NAME REQUIRED
  local f
  f=$(find "$moddir" -name "$1.ko" -o -name "$1.ko.xz" | head -n 1)
  if [ -z "$f" ]; then
    [ "$2" = 0 ] && return 0
    echo "module $1 not in $kpkg" >&2
    exit 1
  fi
  case "$f" in
    *.xz) xz -dc "$f" >"$root/lib/modules/$1.ko" ;;
    *) cp "$f" "$root/lib/modules/$1.ko" ;;
  esac
  echo "$1" >>"$root/lib/modules/order"
}
for m in e1000 virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci netfs fscache 9pnet 9pnet_virtio 9p floppy; do
  add_module "$m" 1
done
for m in vboxguest vboxsf; do add_module "$m" 0; done
for p in "${extra[@]}"; do dpkg-deb -x "$(fetch "$p")" "$root"; done
install -m 0755 "$here/init.sh" "$root/init"
install -m 0755 "$agent" "$root/job/agent"
for i in "${!srcs[@]}"; do
  mkdir -p "$root$(dirname "${dests[$i]}")"
  cp -a "${srcs[$i]}" "$root${dests[$i]}"
done
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

# The disk: FAT16 over the whole image, syslinux as its boot loader, large enough for the
# kernel and the initramfs.
need_mb=$(( ( $(stat -c %s "$kimg") + $(stat -c %s "$work/initrd.gz") ) / 1048576 + 16 ))
size_mb=$(( need_mb < 64 ? 64 : need_mb ))
raw=$work/disk.raw
truncate -s "${size_mb}M" "$raw"
mkfs.fat -F 16 -n KELVANE "$raw" >/dev/null
printf 'DEFAULT linux\nLABEL linux\n  KERNEL vmlinuz\n  APPEND initrd=initrd.gz console=ttyS0 panic=-1 quiet loglevel=3\n' >"$work/syslinux.cfg"
mcopy -i "$raw" "$kimg" ::vmlinuz
mcopy -i "$raw" "$work/initrd.gz" ::initrd.gz
mcopy -i "$raw" "$work/syslinux.cfg" ::syslinux.cfg
syslinux --install "$raw"
qemu-img convert -O vdi "$raw" "$work/vm_image.vdi"
mv "$work/vm_image.vdi" "$out/vm_image.vdi"
echo "$stamp" >"$out/stamp"
echo "$out/vm_image.vdi"
