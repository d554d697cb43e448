#!/usr/bin/env bash
# Runs test/yama/*.test.js in a virtual machine on Debian's own kernel, whose
# Yama module restricts ptrace: the tests run there as an unprivileged user,
# once with kernel.yama.ptrace_scope at 1 and once at 2, against emulators
# that user started in another session, one of them in a bubblewrap sandbox
# (test/yama/README.md says more).
# The machine boots that kernel in qemu without KVM, from a small busybox
# initramfs; it sees this machine's root read-only over 9p, under a tmpfs
# overlay, so it runs this tree's build and this machine's node and
# dolphin-emu. Exits non-zero when a test fails or the run times out. The
# machine's console is kept in build/yama/console.log.
# Usage: tools/test-yama.sh [SCOPE...]   (default: 1 2)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

# The newest installed amd64 kernel, or the version QUELLOR_YAMA_KERNEL names
# (such as 6.1.0-59-amd64).
kernel_version="${QUELLOR_YAMA_KERNEL:-}"
if [[ -z "$kernel_version" ]]; then
  kernel_version="$(find /boot -maxdepth 1 -name 'vmlinuz-*-amd64' -printf '%f\n' 2>/dev/null | sed 's/^vmlinuz-//' |
    sort -V | tail -n 1)"
  [[ -n "$kernel_version" ]] || kernel_version=none
fi
kernel="/boot/vmlinuz-$kernel_version"
modules="/lib/modules/$kernel_version"
# The whole run, boot to power-off: about a minute under TCG on two cores.
timeout_s="${QUELLOR_YAMA_TIMEOUT:-600}"
scopes=("$@")
((${#scopes[@]})) || scopes=(1 2)

need() {
  [[ -e "$1" ]] && return
  echo "test-yama: $1 is missing: apt-get install -y --no-install-recommends $2" >&2
  exit 1
}
# The machine mounts fresh file systems on these, and this tree over them
# (a clone in /tmp is common), but nothing else of theirs is seen there.
case "$root" in
  /run/* | /dev/* | /proc/* | /sys/*)
    echo "test-yama: the machine can't see $root: run it from a tree outside /run, /dev, /proc and /sys" >&2
    exit 1 ;;
esac
need "$kernel" linux-image-amd64
need "$modules/modules.dep" linux-image-amd64
# Debian installs its kernels readable by root alone.
[[ -r "$kernel" ]] || { echo "test-yama: can't read $kernel: run this as root" >&2; exit 1; }
need /usr/bin/cpio cpio
need /usr/bin/qemu-system-x86_64 qemu-system-x86
need /bin/busybox busybox-static
need /usr/games/dolphin-emu-nogui dolphin-emu
need /usr/bin/bwrap bubblewrap
# The machine runs this node, the one the add-ons are built for.
node="$(command -v node)" || { echo "test-yama: no node on PATH" >&2; exit 1; }
node="$(readlink -f "$node")"

# The add-ons, and the probe the tests run beside them.
build_log="$(node scripts/build.js 2>&1)" || { echo "$build_log" >&2; exit 1; }
mkdir -p build/yama
gcc -O2 -Wall -Wextra -Werror -o build/yama/probe test/yama/probe.c

work="$(mktemp -d /tmp/quellor-yama.XXXXXX)"
trap 'rm -rf "$work"' EXIT
initramfs="$work/initramfs"
results="$work/results"
mkdir -p "$initramfs"/{bin,lib/modules,proc,sys,dev,host,upper,newroot} "$results"
cp /bin/busybox "$initramfs/bin/busybox"
cp test/yama/init.sh "$initramfs/init"
chmod +x "$initramfs/init"

# The modules for virtio, 9p and overlayfs, each after those it needs, as
# modules.dep lists them.
declare -A loaded=()
order=()
add_module() {
  local module="$1" line dependency
  [[ -n "${loaded[$module]:-}" ]] && return
  loaded[$module]=1
  line="$(grep -E "^([^:]*/)?$module\\.ko(\\.[a-z]+)?:" "$modules/modules.dep")" \
    || { echo "test-yama: no module $module in $modules" >&2; exit 1; }
  for dependency in ${line#*:}; do
    dependency="${dependency##*/}"
    add_module "${dependency%%.ko*}"
  done
  local file="${line%%:*}"
  case "$file" in
    *.ko) cp "$modules/$file" "$initramfs/lib/modules/" ;;
    *.ko.xz) xz -dc "$modules/$file" >"$initramfs/lib/modules/$module.ko" ;;
    *.ko.zst) zstd -qdc "$modules/$file" >"$initramfs/lib/modules/$module.ko" ;;
    *) echo "test-yama: can't load $file" >&2; exit 1 ;;
  esac
  order+=("$module.ko")
}
for module in virtio_pci 9pnet_virtio 9p overlay; do add_module "$module"; done
printf '%s\n' "${order[@]}" >"$initramfs/modules"
# What the machine runs, once its root is up (test/yama/run.sh).
printf 'QUELLOR_ROOT=%q\nQUELLOR_NODE=%q\nQUELLOR_YAMA_SCOPES=%q\n' "$root" "$node" "${scopes[*]}" \
  >"$initramfs/settings"
(cd "$initramfs" && find . | cpio --quiet -o -H newc | gzip -1) >"$work/initramfs.gz"

echo "test-yama: booting $kernel_version (scopes ${scopes[*]}), at most $timeout_s s"
start=$SECONDS
status=0
timeout --foreground -k 10 "$timeout_s" qemu-system-x86_64 \
  -accel tcg -cpu max -smp 2 -m 2048 -nographic -no-reboot -nodefaults -serial stdio \
  -kernel "$kernel" -initrd "$work/initramfs.gz" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 oops=panic" \
  -device virtio-rng-pci \
  -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
  -fsdev local,id=tree,path="$root",security_model=none,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=tree,mount_tag=tree \
  -fsdev local,id=results,path="$results",security_model=none \
  -device virtio-9p-pci,fsdev=results,mount_tag=results \
  </dev/null | tee build/yama/console.log || status=$?
echo "test-yama: the machine ran $((SECONDS - start)) s"
if ((status == 124 || status == 137)); then
  echo "test-yama: timed out after $timeout_s s" >&2
  exit 1
fi
if [[ ! -s "$results/status" ]]; then
  echo "test-yama: the machine gave no result (qemu exited with $status)" >&2
  exit 1
fi
result="$(cat "$results/status")"
echo "test-yama: the tests in the machine ended with status $result"
[[ "$result" == 0 ]]
