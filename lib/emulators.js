'use strict';
// The running emulator processes, matched as the add-on matches them: the
// executable path contains "Dolphin.exe", or on Linux its last component
// starts with "dolphin-emu" (the native build).
const fs = require('node:fs');
const path = require('node:path');

function isEmulatorPath(executable) {
  return executable.includes('Dolphin.exe') || path.basename(executable).startsWith('dolphin-emu');
}

// [{ pid, path }] in /proc's order, for the processes whose path this user
// can read.
function runningEmulators() {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const executable = fs.readlinkSync(`/proc/${name}/exe`);
      if (isEmulatorPath(executable)) found.push({ pid: Number(name), path: executable });
    } catch {
      // gone, a kernel thread, or not ours to read
    }
  }
  return found;
}

module.exports = { isEmulatorPath, runningEmulators };
