'use strict';
// The running emulator processes, matched as the add-on matches them: the
// executable path contains "Dolphin.exe", or its last component starts with
// "dolphin-emu" (the native build). On Linux, quellor/tracker and the
// command also take a process under another name (a wrapper's
// .dolphin-emu-wrapped, a bundle's AppRun.wrapped) that holds the
// emulator's guest memory object, /dev/shm/dolphin-emu.N.
const fs = require('node:fs');
const { GUEST_SIZE } = require('./memory');

// The search's rule (emulator_discovery.cc), checked against the same table
// (test/data/emulator-paths.txt). The last component is what follows the
// last '/', as there: path.basename would drop a trailing slash.
function isEmulatorPath(executable) {
  return executable.includes('Dolphin.exe')
    || executable.slice(executable.lastIndexOf('/') + 1).startsWith('dolphin-emu');
}

// In the kernel's order, by PID, as the add-on lists them (readdirSync sorts
// names as text).
const processIds = () => fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).map(Number)
  .sort((a, b) => a - b);

// Whether a maps text (of /proc/PID/maps) holds the guest memory as the
// add-on's region search finds it: a shared mapping of exactly the guest
// memory's size from offset 0 of its object.
function mapsHoldGuestMemory(text) {
  return text.split('\n').some((line) => {
    const [range, permissions, offset] = line.split(' ');
    const [start, end] = (range ?? '').split('-').map((bound) => Number.parseInt(bound, 16));
    return end - start === GUEST_SIZE && permissions?.[3] === 's' && Number.parseInt(offset, 16) === 0;
  });
}

// Whether a maps text holds a writable shared mapping of the emulator's
// guest memory object, as the add-on's search tells it: a file's mapping
// (its inode not 0) whose path's last component starts with "dolphin-emu."
// (the emulator's is "/dev/shm/dolphin-emu.N (deleted)"). It holds one only
// while a game runs, whatever size its memory size override gives MEM1. A
// reader that maps the object (quellor/tracker does) maps it read-only, so
// it is not taken for the emulator. Only a text that names it is split.
const EMULATOR_OBJECT_PREFIX = 'dolphin-emu.';

function mapsHoldEmulatorObject(text) {
  return text.includes(EMULATOR_OBJECT_PREFIX) && text.split('\n').some((line) => {
    const fields = line.split(/ +/);
    const objectPath = fields.slice(5).join(' ');
    return /^.w.s$/.test(fields[1] ?? '') && fields[4] !== '0'
      && objectPath.slice(objectPath.lastIndexOf('/') + 1).startsWith(EMULATOR_OBJECT_PREFIX);
  });
}

// The process's maps text, or '' where it can't be read (gone, another
// user's).
function mapsOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/maps`, 'latin1');
  } catch {
    return '';
  }
}

// Opening its memory meets the same kernel check (ptrace attach access) as
// the add-on's system call reads; listing its descriptors the one (ptrace
// read access, which Yama leaves alone) that the add-on's mapping of its
// guest memory object meets.
function memoryReadable(pid) {
  for (const [open, close] of [[() => fs.openSync(`/proc/${pid}/mem`, 'r'), fs.closeSync],
    [() => fs.opendirSync(`/proc/${pid}/fd`), (dir) => dir.closeSync()]]) {
    try {
      close(open());
      return true;
    } catch {
      // refused: try the other way
    }
  }
  return false;
}

const refused = (error) => error.code === 'EACCES' || error.code === 'EPERM';

// Each process that is, or may be, the emulator, in /proc's order (the
// order the add-on searches in): { pid, path, hidden, knownBy }, knownBy
// 'name' (the name rule) or 'memory-object' (another name, holding the
// emulator's object). A process whose executable path the kernel hides from
// this user is listed by the program name it gives itself, with hidden set.
function emulatorCandidates() {
  const found = [];
  for (const pid of processIds()) {
    try {
      const executable = fs.readlinkSync(`/proc/${pid}/exe`);
      if (isEmulatorPath(executable)) found.push({ pid, path: executable, hidden: false, knownBy: 'name' });
      else if (mapsHoldEmulatorObject(mapsOf(pid))) {
        found.push({ pid, path: executable, hidden: false, knownBy: 'memory-object' });
      }
    } catch (error) {
      // gone, a kernel thread, or not ours to read
      if (!refused(error)) continue;
      try {
        const program = fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0')[0];
        if (isEmulatorPath(program)) found.push({ pid, path: program, hidden: true, knownBy: 'name' });
      } catch {
        // gone
      }
    }
  }
  return found;
}

// The emulators whose executable path this user can read, in /proc's order.
function runningEmulators() {
  return emulatorCandidates().filter((emulator) => !emulator.hidden);
}

// What a search would meet in each process that is, or may be, the
// emulator: { pid, uid, path, hidden, knownBy, memoryReadable, guestMemory,
// emulatorObject }, with nothing more known of a hidden one. guestMemory:
// it holds the exact 32 MiB view the three functions of require('quellor')
// read; emulatorObject: it holds the emulator's object, which
// quellor/tracker reads whatever the memory size override.
function emulatorProcesses() {
  const found = [];
  for (const entry of emulatorCandidates()) {
    try {
      entry.uid = fs.statSync(`/proc/${entry.pid}`).uid;
    } catch {
      continue;
    }
    entry.memoryReadable = !entry.hidden && memoryReadable(entry.pid);
    const maps = entry.memoryReadable ? mapsOf(entry.pid) : '';
    entry.guestMemory = mapsHoldGuestMemory(maps);
    entry.emulatorObject = mapsHoldEmulatorObject(maps);
    found.push(entry);
  }
  return found;
}

module.exports = {
  emulatorCandidates, emulatorProcesses, isEmulatorPath, mapsHoldEmulatorObject, mapsHoldGuestMemory, processIds,
  runningEmulators,
};
