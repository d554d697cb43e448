'use strict';
// Loads one of the package's native add-ons: the one built here
// (build/Release/NAME.node) if it loads, else the prebuilt one for this
// platform, runtime, ABI and libc (prebuilds/PLATFORM-ARCH/), or says of
// each file tried why it can't be loaded and how to fix that.
const fs = require('node:fs');
const path = require('node:path');
const { isMainThread } = require('node:worker_threads');

const root = path.join(__dirname, '..');

const ELF_MACHINES = { 3: 'ia32', 40: 'arm', 62: 'x64', 183: 'arm64' };
const PE_MACHINES = { 0x14c: 'ia32', 0x8664: 'x64', 0xaa64: 'arm64' };

const PT_LOAD = 1;
// Where an ELF header's fields lie, for each class (32- and 64-bit), and
// the program header fields read here.
const ELF_LAYOUTS = {
  1: { wordBytes: 4, phoff: 28, shoff: 32, phentsize: 42, phnum: 44, shentsize: 46, shnum: 48, pOffset: 4, pFilesz: 16 },
  2: { wordBytes: 8, phoff: 32, shoff: 40, phentsize: 54, phnum: 56, shentsize: 58, shnum: 60, pOffset: 8, pFilesz: 32 },
};
const PE_SECTION_BYTES = 40;

function readUnsigned(bytes, at, byteLength, littleEndian) {
  if (byteLength === 8) return Number(littleEndian ? bytes.readBigUInt64LE(at) : bytes.readBigUInt64BE(at));
  return littleEndian ? bytes.readUIntLE(at, byteLength) : bytes.readUIntBE(at, byteLength);
}

// The bytes an ELF file's headers place in the file: its program headers,
// the segments loaded from it, and the section header table.
function elfNeededBytes(header, readAt, fileBytes) {
  const layout = ELF_LAYOUTS[header[4]];
  if (!layout || header.length < 64) return 0;
  const littleEndian = header[5] === 1;
  const field = (at, byteLength) => readUnsigned(header, at, byteLength, littleEndian);
  const phoff = field(layout.phoff, layout.wordBytes);
  const phentsize = field(layout.phentsize, 2);
  const tableEnd = phoff + phentsize * field(layout.phnum, 2);
  if (tableEnd > fileBytes) return tableEnd;
  let needed = tableEnd;
  const table = readAt(phoff, tableEnd - phoff);
  // Entries too small to hold what is read here are the system loader's to refuse.
  const entries = phentsize < layout.pFilesz + layout.wordBytes ? 0 : Math.floor(table.length / phentsize);
  for (let at = 0; at < entries * phentsize; at += phentsize) {
    if (readUnsigned(table, at, 4, littleEndian) === PT_LOAD) {
      needed = Math.max(needed, readUnsigned(table, at + layout.pOffset, layout.wordBytes, littleEndian)
        + readUnsigned(table, at + layout.pFilesz, layout.wordBytes, littleEndian));
    }
  }
  // A table that counts 0 sections holds at least its first entry, which
  // then gives the count (of 0xff00 or more).
  const shoff = field(layout.shoff, layout.wordBytes);
  if (shoff !== 0) needed = Math.max(needed, shoff + field(layout.shentsize, 2) * Math.max(field(layout.shnum, 2), 1));
  return needed;
}

// The bytes a PE file's headers place in the file: its section table and
// each section's raw data. coff holds the PE signature and file header.
function peNeededBytes(coffOffset, coff, readAt, fileBytes) {
  if (coff.length < 24) return coffOffset + 24;
  const sections = coff.readUInt16LE(6);
  const tableStart = coffOffset + 24 + coff.readUInt16LE(20);
  const tableEnd = tableStart + sections * PE_SECTION_BYTES;
  if (tableEnd > fileBytes) return tableEnd;
  const table = readAt(tableStart, tableEnd - tableStart);
  let needed = tableEnd;
  for (let at = 0; at < table.length; at += PE_SECTION_BYTES) {
    const rawBytes = table.readUInt32LE(at + 16);
    if (rawBytes > 0) needed = Math.max(needed, table.readUInt32LE(at + 20) + rawBytes);
  }
  return needed;
}

// What a shared library's headers say of it: the platform and architecture
// it was built for, and how many bytes they place in the file, against the
// bytes it has; null when it is no ELF, PE or Mach-O file. The system's
// loaders misname some of these (a Linux build for another architecture is
// "No such file or directory"), and glibc maps an ELF file's segments as
// they are, so that one cut short dies of SIGBUS on the first touch of a
// page past its end.
function examine(file) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
    const fileBytes = fs.fstatSync(fd).size;
    const readAt = (position, byteLength) => {
      const bytes = Buffer.alloc(byteLength);
      return bytes.subarray(0, fs.readSync(fd, bytes, 0, byteLength, position));
    };
    const header = readAt(0, 64);
    if (header.length >= 20 && header.readUInt32BE(0) === 0x7f454c46) {
      const machine = header[5] === 1 ? header.readUInt16LE(18) : header.readUInt16BE(18);
      return { platform: `linux-${ELF_MACHINES[machine] ?? `machine ${machine}`}`, fileBytes,
        neededBytes: elfNeededBytes(header, readAt, fileBytes) };
    }
    if (header.length >= 64 && header.toString('latin1', 0, 2) === 'MZ') {
      const coffOffset = header.readUInt32LE(0x3c);
      const coff = readAt(coffOffset, 24);
      if (coff.length < 6 || coff.readUInt32BE(0) !== 0x50450000) return { platform: 'win32', fileBytes, neededBytes: 0 };
      const machine = coff.readUInt16LE(4);
      return { platform: `win32-${PE_MACHINES[machine] ?? `machine 0x${machine.toString(16)}`}`, fileBytes,
        neededBytes: peNeededBytes(coffOffset, coff, readAt, fileBytes) };
    }
    if (header.length >= 4 && [0xfeedfacf, 0xcffaedfe, 0xcafebabe, 0xfeedface, 0xcefaedfe].includes(header.readUInt32BE(0))) {
      return { platform: 'darwin', fileBytes, neededBytes: 0 };
    }
    return null;
  } catch {
    return null;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// Whether this process has the file mapped, from the kernel's list of its
// mappings; null where that list is not to be had (Windows).
function isMapped(file) {
  if (process.platform !== 'linux') return null;
  try {
    const mapped = ` ${fs.realpathSync(file)}`;
    return fs.readFileSync('/proc/self/maps', 'utf8').split('\n').some((line) => line.endsWith(mapped));
  } catch {
    return null;
  }
}

const here = `${process.platform}-${process.arch}`;
const runtime = process.versions.electron ? `Electron ${process.versions.electron}` : `Node.js ${process.version}`;
const rebuild = process.versions.electron
  ? 'rebuild it for this Electron: `npx @electron/rebuild`'
  : `run \`npm rebuild quellor\` with the Node.js that loads it (this is ${process.version}); `
    + 'for Electron, rebuild for its ABI with `npx @electron/rebuild`';

const damaged = (detail) => [`it is not a loadable add-on, damaged or left incomplete (${detail})`, `build it again: ${rebuild}`];

// Why the load of file failed and what fixes it, from the file itself and
// the system's message.
function diagnose(file, message, examined, mappedBefore) {
  const system = message.replace(/\.$/, '');
  const platform = examined?.platform;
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
  if ((library && library[1] !== file) || /The specified module could not be found/.test(message)) {
    return [`a library it needs is missing (${library ? library[1] : system})`,
      'install that library, or build the add-on on this system with `npm rebuild quellor`'];
  }
  const symbol = /undefined symbol: (\S+)/.exec(message);
  if (symbol || /The specified procedure could not be found/.test(message)) {
    return [`it was built for another runtime than ${runtime}: a symbol it needs${symbol ? `, ${symbol[1]},` : ''} is not there`,
      rebuild];
  }
  if (/did not self-register/.test(message)) {
    if (mappedBefore) {
      return ['another thread of this process loaded it first, and this build registers once per process '
        + '(it is not context-aware: a build of an older quellor)',
      'rebuild it with `npm rebuild quellor`: this version registers in every thread that loads it'];
    }
    if (mappedBefore === null && !isMainThread) {
      return ['the file registered no Node.js add-on in this thread: it is not a build of this add-on, or one of an '
        + 'older quellor, which registers once per process, and another thread loaded it first', `replace it: ${rebuild}`];
    }
    return ['the file registered no Node.js add-on when it was loaded (it is not a build of this add-on)',
      `replace it: ${rebuild}`];
  }
  if (/file too short|invalid ELF header|only ET_DYN and ET_EXEC/.test(message)) return damaged(system);
  return [`it could not be loaded (${system})`, rebuild];
}

// Loads file, or gives why it can't be loaded and the fix.
function tryLoad(file) {
  // A build for this platform cut short is refused before the system's
  // loader maps it; one for another is named as such when that loader
  // refuses it.
  const examined = examine(file);
  if (examined?.platform === here && examined.neededBytes > examined.fileBytes) {
    const [why, fix] = damaged(`the file is ${examined.fileBytes} bytes, and its headers need ${examined.neededBytes}`);
    return { failure: { file, why, fix } };
  }
  // A file that registers no add-on when another thread has loaded it first
  // is one that registers once per process; this must be known before the
  // load, which may leave a file mapped that was not (the system keeps some
  // libraries loaded for good).
  const mappedBefore = isMapped(file);
  try {
    return { exports: require(file) };
  } catch (error) {
    const [why, fix] = diagnose(file, error.message, examined, mappedBefore);
    return { failure: { file, why, fix, error } };
  }
}

const prebuildsDir = path.join(root, 'prebuilds', here);
const runtimeTag = process.versions.electron ? 'electron' : 'node';

// The package's prebuilt files of one add-on for this platform, each with
// the tags of its name as node-gyp-build reads them: NAME.TAG.TAG….node,
// e.g. quellor.node.abi115.glibc.node. Those of every add-on share the
// folder, so the name before the first dot says whose a file is.
function prebuiltFiles(addonName) {
  let names;
  try {
    names = fs.readdirSync(prebuildsDir);
  } catch {
    return [];
  }
  // The tag functions themselves, not the package's entry: on a runtime
  // with a native resolver of its own, that entry is the resolver alone.
  const { parseTags } = require('node-gyp-build/node-gyp-build.js');
  return names.filter((name) => name.split('.')[0] === addonName).map(parseTags).filter(Boolean);
}

// The prebuilt file for this runtime, ABI and libc, picked as node-gyp-build
// picks (its matchTags and compareTags); null when the package has none.
function findPrebuilt(addonName) {
  const files = prebuiltFiles(addonName);
  if (files.length === 0) return null;
  const { matchTags, compareTags } = require('node-gyp-build/node-gyp-build.js');
  const best = files.filter(matchTags(runtimeTag, process.versions.modules)).sort(compareTags(runtimeTag))[0];
  return best ? path.join(prebuildsDir, best.file) : null;
}

// What the package lacks when it has no prebuilt for this runtime: null
// when it ships none for this platform at all.
function noPrebuiltFor(addonName) {
  const abis = [...new Set(prebuiltFiles(addonName).map((tags) => tags.abi).filter(Boolean))].sort((a, b) => a - b);
  if (abis.length === 0) return null;
  return `no prebuilt one in ${prebuildsDir} is for ${runtime} (ABI ${process.versions.modules}): `
    + `they are for Node.js ABI ${abis.join(', ')}`;
}

// The add-on's exports; else an Error that names each file tried, why it
// failed, and the fix. A build here comes first, so that a build from
// source (--build-from-source, a clone's own) is what loads; one that
// fails, e.g. built for another ABI, gives way to the prebuilt.
function loadAddon(addonName) {
  const built = path.join(root, 'build', 'Release', `${addonName}.node`);
  const failures = [];
  const builtExists = fs.statSync(built, { throwIfNoEntry: false })?.isFile();
  if (builtExists) {
    const loaded = tryLoad(built);
    if (loaded.exports) return loaded.exports;
    failures.push(loaded.failure);
  }
  const prebuilt = findPrebuilt(addonName);
  if (prebuilt) {
    const loaded = tryLoad(prebuilt);
    if (loaded.exports) return loaded.exports;
    failures.push(loaded.failure);
  }
  const missing = prebuilt ? null : noPrebuiltFor(addonName);
  if (!builtExists && !prebuilt) {
    const [why, fix] = ['linux-x64', 'win32-x64'].includes(here)
      ? ['it is not built',
        'build it with `npm rebuild quellor` (an install with --ignore-scripts skips the build; '
        + 'it needs a C++ compiler, make and Python: see the README)']
      : [`it is not built, and quellor runs on x64 Linux and Windows only (this is ${here})`, null];
    failures.push({ file: built, why, fix });
  }
  const [first, ...others] = failures;
  const tried = [`${first.file}: ${first.why}`, ...others.map(({ file, why }) => `nor ${file}: ${why}`),
    ...(missing ? [`and ${missing}`] : [])].join('; ');
  const cause = failures.findLast((failure) => failure.error)?.error;
  throw new Error(`quellor: cannot load ${tried}.${first.fix ? ` Fix: ${first.fix}.` : ''}`, cause && { cause });
}

module.exports = { loadAddon, findPrebuilt };
