#!/bin/busybox sh
# The test machine's first process (tools/test-yama.sh packs it into the
# initramfs): loads the modules for virtio and 9p, mounts the host's root
# read-only under a tmpfs overlay, moves it over / and runs
# test/yama/run.sh there as root,
# writes its exit status to the results share and powers off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

fail() {
  echo "yama init: $*"
  poweroff -f
}

. /settings
while read -r module; do
  insmod "/lib/modules/$module" || fail "insmod $module failed"
done </modules

mkdir -p /results
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,ro,cache=loose hostroot /host \
  || fail "the host's root did not mount"
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 results /results \
  || fail "the results share did not mount"
mount -t tmpfs -o mode=755 tmpfs /upper
mkdir -p /upper/upper /upper/work
mount -t overlay -o lowerdir=/host,upperdir=/upper/upper,workdir=/upper/work overlay /newroot \
  || fail "the overlay did not mount"
for place in proc sys dev tmp run results; do mkdir -p "/newroot/$place"; done
mount -t proc proc /newroot/proc
mount -t sysfs sysfs /newroot/sys
mount -t devtmpfs devtmpfs /newroot/dev
mkdir -p /newroot/dev/shm /newroot/dev/pts
mount -t tmpfs -o mode=1777 tmpfs /newroot/dev/shm
mount -t devpts devpts /newroot/dev/pts
mount -t tmpfs -o mode=1777 tmpfs /newroot/tmp
mount -t tmpfs -o mode=755 tmpfs /newroot/run
mount -o bind /results /newroot/results
# This tree again, on its own overlay, in case it lies under /tmp, which the
# machine has just mounted afresh.
mkdir -p /tree /upper/tree /upper/tree-work "/newroot$QUELLOR_ROOT"
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,ro,cache=loose tree /tree \
  || fail "the tree did not mount"
mount -t overlay -o lowerdir=/tree,upperdir=/upper/tree,workdir=/upper/tree-work overlay "/newroot$QUELLOR_ROOT" \
  || fail "the tree's overlay did not mount"

# The new root goes over /, as switch_root puts it, not under it: the
# kernel refuses user namespaces (and so the tests' sandbox) to a chrooted
# process. This shell still sees the initramfs, and its /results.
cd /newroot
mount --move . / || fail "the new root did not move over /"
QUELLOR_NODE="$QUELLOR_NODE" chroot . /bin/bash "$QUELLOR_ROOT/test/yama/run.sh" $QUELLOR_YAMA_SCOPES
echo $? >/results/status
sync
poweroff -f
