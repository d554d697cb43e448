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

// Whether the search would take what the emulator holds as guest memory:
// the three functions' search (firstOnly) takes only an exact 32 MiB view,
// quellor/tracker's whatever the memory size override gives.
const holdsGame = (emulator, firstOnly) => emulator.guestMemory || (!firstOnly && emulator.emulatorObject);

// Of the emulator the search stopped at.
function searchedReason(emulator, firstOnly) {
  const { pid } = emulator;
  if (firstOnly && !emulator.guestMemory && emulator.emulatorObject) {
    return `the emulator (PID ${pid}) uses a memory size override (MEM1 is not 32 MiB), which require('quellor') `
      + "can't read: quellor/tracker reads it";
  }
  return gameReason(pid, holdsGame(emulator, firstOnly));
}

// Why the add-on's search found no emulator, as sentences for its user: on
// Linux the reasons that hold, checked as the add-on searches; elsewhere,
// where a script can't tell, each one there could be. firstOnly: the search
// stops at the first emulator it can read, as the three functions' does,
// and knows the emulator by its name alone; quellor/tracker's goes on to the
// first that holds guest memory, and also takes a process that holds the
// emulator's memory object under another name.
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
    } else if (firstOnly && emulator.knownBy === 'memory-object') {
      reasons.push(`the emulator (PID ${pid}) runs under another name (${emulator.path}), and require('quellor') `
        + 'knows it by its name (Dolphin.exe, dolphin-emu): quellor/tracker reads it');
    } else if (searched === undefined || !firstOnly) {
      searched = emulator;
      reasons.push(searchedReason(emulator, firstOnly));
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

// By the name rule, and on Linux by the emulator's memory object too.
const notAnEmulator = (pid) => `the process with PID ${pid} is not an emulator (Dolphin.exe, dolphin-emu)`
  + (process.platform === 'linux' ? ' and holds no emulator memory object (/dev/shm/dolphin-emu.N)' : '');

// Why a process that the add-on could not open can't be read, told apart as
// /proc shows it: none with that PID; one with no program (a kernel thread,
// a zombie); another user's; else the kernel's ptrace rules.
function whyNotOpened(pid) {
  let uid;
  try {
    uid = fs.statSync(`/proc/${pid}`).uid;
  } catch {
    return `no process with PID ${pid} is running`;
  }
  try {
    fs.readlinkSync(`/proc/${pid}/exe`);
  } catch (error) {
    if (error.code === 'ENOENT') return notAnEmulator(pid);
  }
  if (uid !== process.getuid() && process.getuid() !== 0) {
    return `the process with PID ${pid} runs as another user (UID ${uid}): run this as that user`;
  }
  return `the kernel's ptrace rules forbid reading the process with PID ${pid}: ${ptraceAdvice()}`;
}

// Why attaching to this PID failed, in the words of quellor info.
function whyNotThisProcess(outcome, pid) {
  const linux = process.platform === 'linux';
  if (outcome === 'not-opened') {
    if (linux) return whyNotOpened(pid);
    return `no process with PID ${pid} can be read: it is not running, or runs as another user `
      + "(run this as that user), or the kernel's ptrace rules forbid reading it";
  }
  if (outcome === 'no-emulator') return notAnEmulator(pid);
  if (outcome === 'gone') return `the emulator (PID ${pid}) exited while it was being attached`;
  const emulator = linux ? emulatorProcesses().find((entry) => entry.pid === pid) : undefined;
  return gameReason(pid, emulator !== undefined && holdsGame(emulator, false));
}

// A failed attach's status, { attached: false, pid, reason, code }, whose
// reason workOut gives when it is first read: checking it walks every
// process, so a session that waits works it out only for a script that
// listens. It becomes an own data property then, or when set.
function failedStatus(pid, code, workOut) {
  const status = { attached: false, pid, reason: undefined, code };
  const settle = (reason) => {
    Object.defineProperty(status, 'reason', { value: reason, writable: true, enumerable: true, configurable: true });
    return reason;
  };
  Object.defineProperty(status, 'reason', {
    get: () => settle(workOut()), set: settle, enumerable: true, configurable: true,
  });
  // console.log and util.inspect show the reason, worked out then, rather
  // than the accessor that defers it.
  Object.defineProperty(status, Symbol.for('nodejs.util.inspect.custom'), {
    value: (depth, options, inspect) => inspect({ ...status }, options),
    configurable: true,
  });
  return status;
}

module.exports = { failedStatus, whyNotAttached, whyNotThisProcess };
