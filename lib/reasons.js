'use strict';
// Why an attach found no emulator to read, as sentences for its user: the
// command's info and the tracker's failed attach give the same reasons.
const fs = require('node:fs');
const { emulatorProcesses } = require('./emulators');

// Of an emulator that the search could read: holding guest memory now, its
// game started after the search looked.
const gameReason = (pid, guestMemory) => (guestMemory
  ? `the emulator (PID ${pid}) holds guest memory now: its game has just started, try again`
  : `the emulator (PID ${pid}) holds no guest memory: no game is started`);

// Why the add-on's search found no emulator, as sentences for its user: on
// Linux the reasons that hold, checked as the add-on searches; elsewhere,
// where a script can't tell, each one there could be. firstOnly: the search
// stops at the first emulator it can read, as the three functions' does;
// quellor/tracker's goes on to the first that holds guest memory.
function whyNotAttached({ firstOnly = true } = {}) {
  if (process.platform !== 'linux') {
    return ['perhaps no emulator (Dolphin.exe) is running',
      'perhaps it runs as another user or elevated: run this as the same user, or as administrator',
      'perhaps no game is started, so it holds no guest memory yet'];
  }
  const emulators = emulatorProcesses();
  if (emulators.length === 0) return ['no emulator (Dolphin.exe, dolphin-emu) is running'];
  const reasons = [];
  let searched;
  for (const emulator of emulators) {
    const { pid } = emulator;
    if (emulator.hidden && emulator.uid !== process.getuid()) {
      reasons.push(`the emulator (PID ${pid}) runs as another user (UID ${emulator.uid}): run this as that user`);
    } else if (!emulator.memoryReadable) {
      reasons.push(`the kernel's ptrace rules forbid reading the emulator (PID ${pid}): ${ptraceAdvice()}`);
    } else if (searched === undefined || !firstOnly) {
      searched = emulator;
      reasons.push(gameReason(pid, emulator.guestMemory));
    } else if (emulator.guestMemory && !searched.guestMemory) {
      reasons.push(`another emulator (PID ${pid}) has a game started, but the search stops at the first `
        + `(PID ${searched.pid}): close that one`);
    }
  }
  return reasons;
}

// How to let this user's node read the emulator's memory.
function ptraceAdvice() {
  const capability = 'give node CAP_SYS_PTRACE (`sudo setcap cap_sys_ptrace=eip "$(readlink -f "$(which node)")"`)';
  try {
    const scope = Number(fs.readFileSync('/proc/sys/kernel/yama/ptrace_scope', 'utf8'));
    if (scope > 0) return `kernel.yama.ptrace_scope is ${scope}: \`sudo sysctl kernel.yama.ptrace_scope=0\`, or ${capability}`;
  } catch {
    // no Yama
  }
  return capability;
}

// Why attaching to this PID failed, in the words of quellor info.
function whyNotThisProcess(outcome, pid) {
  if (outcome === 'not-opened') {
    return `no process with PID ${pid} can be read: it is not running, or runs as another user `
      + "(run this as that user), or the kernel's ptrace rules forbid reading it";
  }
  if (outcome === 'no-emulator') return `the process with PID ${pid} is not an emulator (Dolphin.exe, dolphin-emu)`;
  if (outcome === 'gone') return `the emulator (PID ${pid}) exited while it was being attached`;
  const emulator = process.platform === 'linux' ? emulatorProcesses().find((entry) => entry.pid === pid) : undefined;
  return gameReason(pid, emulator?.guestMemory);
}

module.exports = { whyNotAttached, whyNotThisProcess };
