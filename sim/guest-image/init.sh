#!/bin/sh
# /init of the guest image: brings the small Linux up (file systems, the kernel modules it was
# built with, the network of the NAT both VirtualBox and QEMU give a guest), then runs the job's
# agent, /job/agent, and powers the guest off when the agent ends.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts /tmp /shared
mount -t devpts devpts /dev/pts 2>/dev/null
# Modules a hypervisor's devices need; one that does not fit the devices (vboxguest under
# QEMU) just fails to load.
while read -r m; do insmod "/lib/modules/$m.ko" 2>/dev/null; done </lib/modules/order

# The NAT network's fixed addresses: guest 10.0.2.15, gateway and DNS 10.0.2.2/10.0.2.3.
ip link set lo up
if ip link set eth0 up 2>/dev/null; then
  ip addr add 10.0.2.15/24 dev eth0 && ip route add default via 10.0.2.2
  [ -f /etc/resolv.conf ] || echo "nameserver 10.0.2.3" >/etc/resolv.conf
fi

if [ -x /job/agent ]; then
  /job/agent
  echo "init: the agent ended with status $?"
else
  echo "init: no /job/agent in this image"
fi
sync
poweroff -f
