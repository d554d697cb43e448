'use strict';
// Loads the native add-on, or says why it can't and how to fix it.
const fs = require('node:fs');
const path = require('node:path');
const { isMainThread } = require('node:worker_threads');

const addonPath = path.join(__dirname, 'build', 'Release', 'quellor.node');

const ELF_MACHINES = { 3: 'ia32', 40: 'arm', 62: 'x64', 183: 'arm64' };
const PE_MACHINES = { 0x14c: 'ia32', 0x8664: 'x64', 0xaa64: 'arm64' };

// The platform and architecture a shared library was built for, read from
// its header, or null when the header is not one of a shared library.
// The system's loaders misname some of these (a Linux build for another
// architecture is "No such file or directory").
function builtFor(file) {
  let header;
  try {
    const bytes = Buffer.alloc(4096);
    const fd = fs.openSync(file, 'r');
    try {
      header = bytes.subarray(0, fs.readSync(fd, bytes, 0, bytes.length, 0));
    } finally {
      fs.closeSync(fd);
    }
  } catch {
    return null;
  }
  if (header.length >= 20 && header.readUInt32BE(0) === 0x7f454c46) {
    const machine = header[5] === 1 ? header.readUInt16LE(18) : header.readUInt16BE(18);
    return `linux-${ELF_MACHINES[machine] ?? `machine ${machine}`}`;
  }
  if (header.length >= 64 && header.toString('latin1', 0, 2) === 'MZ') {
    const pe = header.readUInt32LE(0x3c);
    if (pe + 6 > header.length || header.readUInt32BE(pe) !== 0x50450000) return 'win32';
    const machine = header.readUInt16LE(pe + 4);
    return `win32-${PE_MACHINES[machine] ?? `machine 0x${machine.toString(16)}`}`;
  }
  if (header.length >= 4 && [0xfeedfacf, 0xcffaedfe, 0xcafebabe, 0xfeedface, 0xcefaedfe].includes(header.readUInt32BE(0))) {
    return 'darwin';
  }
  return null;
}

const here = `${process.platform}-${process.arch}`;
const runtime = process.versions.electron ? `Electron ${process.versions.electron}` : `Node.js ${process.version}`;
const rebuild = process.versions.electron
  ? 'rebuild it for this Electron: `npx @electron/rebuild`'
  : `run \`npm rebuild quellor\` with the Node.js that loads it (this is ${process.version}); `
    + 'for Electron, rebuild for its ABI with `npx @electron/rebuild`';

// Why the load failed and what fixes it, from the file itself and the
// system's message.
function diagnose(message) {
  const system = message.replace(/\.$/, '');
  if (!fs.statSync(addonPath, { throwIfNoEntry: false })?.isFile()) {
    if (!['linux-x64', 'win32-x64'].includes(here)) {
      return [`it is not built, and quellor runs on x64 Linux and Windows only (this is ${here})`, null];
    }
    return ['it is not built',
      'build it with `npm rebuild quellor` (an install with --ignore-scripts skips the build; '
      + 'it needs a C++ compiler, make and Python: see the README)'];
  }
  const platform = builtFor(addonPath);
  if (platform && platform !== here) {
    return [`it was built for another platform or architecture (${platform}), and this is ${here}`,
      `build it on this machine: ${rebuild}`];
  }
  if (/wrong ELF class|not a valid Win32 application|mach-o/i.test(message)) {
    return [`it was built for another platform or architecture (${system}), and this is ${here}`,
      `build it on this machine: ${rebuild}`];
  }
  const abi = /NODE_MODULE_VERSION (\d+)\.\s+This version of Node\.js requires\s+NODE_MODULE_VERSION (\d+)/.exec(message);
  if (abi) {
    return [`it was built for Node ABI ${abi[1]}, and this runtime (${runtime}) is ABI ${abi[2]}`, rebuild];
  }
  const glibc = /version `GLIBC_([\d.]+)' not found/.exec(message);
  if (glibc) {
    const found = process.report?.getReport().header.glibcVersionRuntime;
    return [`it needs the C library glibc ${glibc[1]} or later, and this system has ${found ? `glibc ${found}` : 'an older one'}`,
      'build it on this system with `npm rebuild quellor` (the Linux build needs glibc 2.32 or later)'];
  }
  const version = /version `([^']+)' not found/.exec(message);
  if (version) {
    return [`it was built on a system with newer libraries: it needs ${version[1]}, which this system lacks`,
      'build it on this system with `npm rebuild quellor`'];
  }
  const library = /^([^:]+): cannot open shared object file/.exec(message);
  if ((library && library[1] !== addonPath) || /The specified module could not be found/.test(message)) {
    return [`a library it needs is missing (${library ? library[1] : system})`,
      'install that library, or build the add-on on this system with `npm rebuild quellor`'];
  }
  const symbol = /undefined symbol: (\S+)/.exec(message);
  if (symbol || /The specified procedure could not be found/.test(message)) {
    return [`it was built for another runtime than ${runtime}: a symbol it needs${symbol ? `, ${symbol[1]},` : ''} is not there`,
      rebuild];
  }
  if (/did not self-register/.test(message)) {
    if (!isMainThread) {
      return ['another thread of this process loaded it first, and this build registers once per process '
        + '(it is not context-aware: a build of an older quellor)',
      'rebuild it with `npm rebuild quellor`: this version registers in every thread that loads it'];
    }
    return ['the file registered no Node.js add-on when it was loaded (it is not a build of this add-on)',
      `replace it: ${rebuild}`];
  }
  if (/file too short|invalid ELF header|only ET_DYN and ET_EXEC/.test(message)) {
    return [`it is not a loadable add-on, damaged or left incomplete (${system})`, `build it again: ${rebuild}`];
  }
  return [`it could not be loaded (${system})`, rebuild];
}

function loadError(cause) {
  const [why, fix] = diagnose(cause.message);
  return new Error(`quellor: cannot load ${addonPath}: ${why}.${fix ? ` Fix: ${fix}.` : ''}`, { cause });
}

try {
  module.exports = require(addonPath);
} catch (error) {
  throw loadError(error);
}
