#!/usr/bin/env bash
# Makes, once, the Debian 11 (bullseye) sysroot that the Linux prebuilts are
# built against, so that they need no newer glibc and libstdc++ than each
# Node.js line's official binaries do: its C library, kernel headers, GCC
# 10's libstdc++ and libgcc, fetched with apt-get download through an apt
# configuration of its own (its own sources, state and cache under build/;
# the system's sources and package state are untouched), unpacked with
# dpkg-deb -x, its absolute symlinks made relative so that they point inside
# it. Prints the sysroot's folder; a second run only prints it.
# When the packages can't be fetched, it says why and exits 1.
# Usage: tools/sysroot.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# The packages that hold what a build links against and includes.
packages=(libc6 libc6-dev linux-libc-dev
  libstdc++6 libstdc++-10-dev libgcc-s1 libgcc-10-dev)
work="$PWD/build/sysroot"
sysroot="$work/bullseye"
# The package list is part of the cache's name: another list makes it anew.
stamp="$sysroot/.packages"
if [[ -f "$stamp" && "$(cat "$stamp")" == "${packages[*]}" ]]; then
  echo "$sysroot"
  exit 0
fi

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[[ -f "$keyring" ]] || { echo "sysroot: no $keyring (apt-get install debian-archive-keyring)" >&2; exit 1; }
mkdir -p "$work/apt/lists/partial" "$work/apt/archives/partial" "$work/debs"
echo "deb [signed-by=$keyring] http://deb.debian.org/debian bullseye main" >"$work/apt/sources.list"
: >"$work/apt/status"
# The downloads run as this user: apt's own sandbox user can't reach a
# checkout in a private folder (mktemp -d's), and says so as a warning.
apt=(-o "Dir::Etc::SourceList=$work/apt/sources.list" -o Dir::Etc::SourceParts=-
  -o "Dir::State=$work/apt" -o "Dir::State::Lists=$work/apt/lists" -o "Dir::State::status=$work/apt/status"
  -o "Dir::Cache=$work/apt" -o "Dir::Cache::Archives=$work/apt/archives"
  -o Dir::Etc::Preferences=/dev/null -o Dir::Etc::PreferencesParts=-
  -o APT::Architecture=amd64 -o APT::Architectures=amd64 -o Acquire::Languages=none -q
  -o "APT::Sandbox::User=$(id -un)")
if ! log="$(apt-get "${apt[@]}" update 2>&1)" || grep -q '^[WE]:' <<<"$log"; then
  echo "sysroot: cannot fetch Debian 11's package lists from deb.debian.org:" >&2
  grep -E '^[WE]:' <<<"$log" >&2 || echo "$log" >&2
  exit 1
fi
rm -f "$work/debs"/*.deb
if ! log="$(cd "$work/debs" && apt-get "${apt[@]}" download "${packages[@]}" 2>&1)"; then
  echo "sysroot: cannot fetch Debian 11's packages (${packages[*]}):" >&2
  echo "$log" >&2
  exit 1
fi

rm -rf "$sysroot"
mkdir -p "$sysroot"
for deb in "$work/debs"/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
# Debian 11 has no merged /usr: its libc.so script names /lib/... and its
# libraries' links point at /lib/...; inside the sysroot they resolve there.
while IFS= read -r -d '' link; do
  target="$(readlink "$link")"
  [[ "$target" == /* ]] || continue
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot$target")" "$link"
done < <(find "$sysroot" -type l -print0)
echo "${packages[*]}" >"$stamp"
echo "$sysroot"
