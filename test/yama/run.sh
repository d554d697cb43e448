#!/bin/bash
# In the test machine, as root (test/yama/init.sh runs it), with the host's
# node in QUELLOR_NODE: for each Yama scope given, sets it, starts the
# spawner as the unprivileged user in a session of its own, and runs
# test/yama/*.test.js as that same user, in another. Exits non-zero when any
# run fails.
set -u
cd "$(dirname "$0")/../.."
user=quellor
uid=4242
echo "$user:x:$uid:$uid::/tmp/$user:/bin/bash" >>/etc/passwd
echo "$user:x:$uid:" >>/etc/group
mkdir -p "/tmp/$user"
chown "$uid:$uid" "/tmp/$user"
# The tree and node may lie in folders only root may enter, such as /root:
# in the machine (its overlay alone), the user may pass through them.
let_through() {
  local folder="$1"
  while [[ "$folder" != / ]]; do
    (( 0$(stat -c %a "$folder") & 1 )) || chmod o+x "$folder"
    folder="$(dirname "$folder")"
  done
}
let_through "$PWD"
let_through "$(dirname "$QUELLOR_NODE")"
as_user=(setpriv --reuid="$uid" --regid="$uid" --clear-groups --inh-caps=-all
  env -i PATH="$(dirname "$QUELLOR_NODE"):/usr/local/bin:/usr/bin:/bin:/usr/games" HOME="/tmp/$user"
  USER="$user" LANG=C.UTF-8)

mount -t securityfs securityfs /sys/kernel/security 2>/dev/null
echo "yama: $(uname -r), security modules $(cat /sys/kernel/security/lsm)," \
  "$("${as_user[@]}" sh -c 'echo "$(command -v node)" "$(node --version)"')"
failed=0
for scope in "$@"; do
  echo "$scope" >/proc/sys/kernel/yama/ptrace_scope || { failed=1; continue; }
  socket="/tmp/$user/spawner-$scope.sock"
  setsid "${as_user[@]}" node test/yama/spawner.js "$socket" &
  spawner=$!
  echo "yama: ptrace_scope $(cat /proc/sys/kernel/yama/ptrace_scope)"
  setsid --wait "${as_user[@]}" QUELLOR_YAMA_SPAWNER="$socket" QUELLOR_YAMA_SCOPE="$scope" \
    node --test --test-concurrency=1 --test-reporter=spec test/yama/*.test.js || failed=1
  kill "$spawner" 2>/dev/null
  wait "$spawner" 2>/dev/null
done
exit "$failed"
