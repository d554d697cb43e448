#!/usr/bin/env bash
# Loads and reads through each tested line's Linux prebuilt in an older
# userland: a Debian 11 chroot (glibc 2.31; debootstrap --variant=minbase,
# made once in build/oldlinux/bullseye), where each line's official node
# (tools/fetch-node.sh) runs tools/oldlinux-reads.js against the packed
# package with its prebuilts (npm run prebuilds makes them). The stand-in
# (build/Release/Dolphin.exe, built by npm run build) is linked against this
# machine's glibc, so it runs outside the chroot, in the same PID namespace:
# the script runs in a PID and mount namespace of its own, whose /proc the
# chroot is given. Needs root (chroot, mounts) and debootstrap.
# Usage: tools/test-oldlinux.sh
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "test-oldlinux: $*" >&2
  exit 1
}
[[ $EUID -eq 0 ]] || fail "needs root, for the chroot and its mounts"
shopt -s nullglob
prebuilts=(prebuilds/linux-x64/*.glibc.node)
((${#prebuilts[@]})) || fail "no Linux prebuilts: npm run prebuilds makes them"
[[ -x build/Release/Dolphin.exe ]] || fail "no stand-in: npm run build makes it"

# Node.js 26's official node needs libatomic, which minbase lacks. The list
# is part of the cache's name: another list makes the userland anew.
include=libatomic1
userland="$PWD/build/oldlinux/bullseye"
if [[ "$(cat "$userland/.made" 2>/dev/null)" != "$include" ]]; then
  debootstrap="$(PATH="$PATH:/usr/sbin:/sbin" command -v debootstrap)" || fail "no debootstrap (apt-get install debootstrap)"
  rm -rf "$userland"
  mkdir -p "$userland"
  "$debootstrap" --variant=minbase --include="$include" bullseye "$userland" http://deb.debian.org/debian \
    >"$userland.log" 2>&1 || fail "debootstrap could not make the Debian 11 userland: $(tail -3 "$userland.log")"
  echo "$include" >"$userland/.made"
fi

if [[ -z "${QUELLOR_OLDLINUX_NAMESPACE:-}" ]]; then
  # Each line's node, fetched outside the namespace, into the folder the
  # chroot sees them in.
  mapfile -t lines < <(grep -v '^#' tools/node-lines)
  nodes=()
  for line in "${lines[@]}"; do nodes+=("$(tools/fetch-node.sh linux "$line")"); done
  QUELLOR_OLDLINUX_NAMESPACE=1 exec unshare --pid --mount --fork --mount-proc "$0" "${nodes[@]}"
fi

# The packed package, installed as a project's dependency would be.
project="$userland/opt/project"
rm -rf "$project"
mkdir -p "$project/node_modules/quellor"
tarball="$(npm pack --silent --ignore-scripts --pack-destination "$project")"
tar -xzf "$project/$tarball" -C "$project/node_modules/quellor" --strip-components=1
cp -r node_modules/node-gyp-build "$project/node_modules/"
cp tools/oldlinux-reads.js "$project/"

mount -t proc proc "$userland/proc"
mount --bind /dev "$userland/dev"

coproc STANDIN { exec build/Release/Dolphin.exe; }
read -r ready <&"${STANDIN[0]}"
[[ "$ready" =~ ^ready\ pid=([0-9]+)$ ]] || fail "the stand-in said: $ready"
pid="${BASH_REMATCH[1]}"

# The namespace's mounts go with it.
for node in "$@"; do
  seen="/opt/$(basename "$(dirname "$node")")"
  mkdir -p "$userland$seen"
  mount --bind -o ro "$node" "$userland$seen"
  chroot "$userland" /usr/bin/env -i PATH=/usr/bin:/bin /bin/sh -c "cd /opt/project && $seen/bin/node oldlinux-reads.js $pid"
done
