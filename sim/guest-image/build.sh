#!/usr/bin/env bash
# Builds a small bootable Linux disk image for the QEMU engine of the VirtualBox simulator, from
# Debian packages alone: the kernel unpacked from its package, busybox, syslinux on a FAT file
# system, converted to VDI. The image is cached: it is rebuilt only when its inputs change.
#
#   sim/guest-image/build.sh [OUTDIR]      (default build/guest-image) -> OUTDIR/vm_image.vdi
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../../build/guest-image}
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
stamp=$( { echo "$kpkg $kver"; dpkg-query -W busybox-static syslinux; cat "$here/build.sh" "$here/agent.sh"; } | sha256sum | cut -c1-32)
if [ -f "$out/vm_image.vdi" ] && [ "$(cat "$out/stamp" 2>/dev/null)" = "$stamp" ]; then
  echo "$out/vm_image.vdi (cached)"
  exit 0
fi

work=$(mktemp -d "$out/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$out/cache"
deb=$(ls "$out/cache/${kpkg}_"*.deb 2>/dev/null | head -n 1 || true)
if [ -z "$deb" ]; then
  (cd "$out/cache" && apt-get download "$kpkg" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  deb=$(ls "$out/cache/${kpkg}_"*.deb | head -n 1)
fi
dpkg-deb -x "$deb" "$work/k"
kimg=$(ls "$work/k/boot/vmlinuz-"* | head -n 1)
moddir=$(ls -d "$work/k/lib/modules/"* | head -n 1)

# The initramfs: busybox, the modules in load order, the agent as /init.
root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,tmp,shared,www,lib/modules}
cp /bin/busybox "$root/bin/busybox"
for l in $("$root/bin/busybox" --list); do [ "$l" = busybox ] || ln -sf busybox "$root/bin/$l"; done
for m in e1000 virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci netfs fscache 9pnet 9pnet_virtio 9p floppy; do
  f=$(find "$moddir" -name "$m.ko" -o -name "$m.ko.xz" | head -n 1)
  [ -n "$f" ] || { echo "module $m not in $kpkg" >&2; exit 1; }
  case "$f" in
    *.xz) xz -dc "$f" >"$root/lib/modules/$m.ko" ;;
    *) cp "$f" "$root/lib/modules/$m.ko" ;;
  esac
  echo "$m" >>"$root/lib/modules/order"
done
install -m 0755 "$here/agent.sh" "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

# The disk: FAT16 over the whole image, syslinux as its boot loader.
raw=$work/disk.raw
truncate -s 64M "$raw"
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
