'use strict';
// quellor/tracker's and readProcessMemory's reads against the floor in C
// (bench/floor.cc) and pure Node, side by side in one run, contenders
// interleaved round by round; prints medians, then the ratios, each target's
// on a line of its own with whether it is met. Twice: with reads
// through the emulator's object, mapped (a stand-in that keeps its
// descriptor, as the emulator does), and by system call (one that closes
// it). A benchmark, not a test: it asserts nothing. Linux only.
const fs = require('node:fs');
const path = require('node:path');
const { GUEST_SIZE } = require('../lib/guest');
const { buildWithFloor, startFloor } = require('./floor');
const { race, timeLoop } = require('./race');
const { VIEW_BASE, root, startStandin } = require('../test/support/processes');

const release = path.join(root, 'build', 'Release');

// 50 scattered 4-byte values, 64 KiB apart from MEM1 offset 0x1000 on, as
// the floor's scatter operation lays them out.
const VALUES = 50;
const FIRST_OFFSET = 0x1000;
const STRIDE_BYTES = 0x10000;
const VALUE_BYTES = 4;
const EMULATOR_MAPPINGS = 650; // each makes two: a readable unit and a guard

const show = (ns) => (ns >= 1e6 ? `${(ns / 1e6).toFixed(2)} ms` : `${(ns / 1e3).toFixed(2)} µs`);

async function measure(quellor, tracker, label, options) {
  const standin = await startStandin(options);
  try {
    const status = tracker.attach({ pid: standin.pid });
    if (quellor.attach() !== false || !status.attached) {
      throw new Error('no stand-in found: is another emulator running?');
    }
    const way = status.reads.way === 'mapped' ? 'mapped' : `by system call (${status.reads.reason})`;
    console.log(`${label}: reads go ${way}`);
    const floor = startFloor(standin.pid);
    const offsets = Array.from({ length: VALUES }, (_, i) => FIRST_OFFSET + i * STRIDE_BYTES);
    const batch = tracker.createBatch(offsets.map((offset) => ({ address: 0x80000000 + offset, byteLength: VALUE_BYTES })));
    if (batch.read() !== 0) throw new Error('the batch failed');
    // The mapped object is the stand-in's own view, at VIEW_BASE in its
    // address space: the floor reads the same bytes.
    const viewBase = VIEW_BASE + 0x8000000;

    // Each contender's sample lasts tens of milliseconds, the batch's as long
    // as the floor's: a loop of a few milliseconds run just after this
    // process has waited for the floor measures up to half as slow again.
    const scattered = await race({
      'tracker: one batch.read()': () => timeLoop(20000, () => batch.read()),
      [`readProcessMemory: ${VALUES} calls`]: () => timeLoop(200, () => {
        for (const offset of offsets) quellor.readProcessMemory(offset, VALUE_BYTES);
      }),
      [`floor: one process_vm_readv, ${VALUES} iovecs`]: () => floor('scatter', viewBase + FIRST_OFFSET, VALUES, 2000),
    });
    for (const [name, ns] of Object.entries(scattered)) console.log(`${label}: ${VALUES} scattered values: ${name}: ${show(ns)}`);

    const mem = fs.openSync(`/proc/${standin.pid}/mem`, 'r');
    const pooled = Buffer.allocUnsafe(16);
    const target = new Uint8Array(16);
    const small = await race({
      'tracker: readInto': () => timeLoop(20000, () => tracker.readInto(0x80001000, target)),
      readProcessMemory: () => timeLoop(20000, () => quellor.readProcessMemory(0x1000, 16)),
      'node: fs.readSync of /proc/PID/mem into a pooled Buffer': () => timeLoop(20000, () =>
        fs.readSync(mem, pooled, 0, 16, viewBase + 0x1000)),
      'floor: one poll of a pidfd': () => floor('poll', 0, 0, 20000),
      'floor: process_vm_readv': () => floor('vm', viewBase + 0x1000, 16, 20000),
      'new ArrayBuffer(16)': () => timeLoop(20000, () => new ArrayBuffer(16)),
    });
    fs.closeSync(mem);
    for (const [name, ns] of Object.entries(small)) console.log(`${label}: 16 bytes: ${name}: ${show(ns)}`);

    const kept = new Uint8Array(GUEST_SIZE).fill(1);
    const large = await race({
      readProcessMemory: () => timeLoop(3, () => quellor.readProcessMemory(0, GUEST_SIZE)),
      'new ArrayBuffer(32 MiB)': () => timeLoop(3, () => new ArrayBuffer(GUEST_SIZE)),
      // A copy into a fresh buffer, whose pages fault (and the kernel zeroes
      // them) as it first writes them, as a result's do; set() between two
      // Uint8Arrays is a memmove.
      'new ArrayBuffer(32 MiB), set() from a kept one': () => timeLoop(3, () =>
        new Uint8Array(new ArrayBuffer(GUEST_SIZE)).set(kept)),
      'floor: memcpy between kept buffers': () => floor('memcpy', 0, GUEST_SIZE, 3),
      'floor: memcpy into a fresh malloc': () => floor('fresh', 0, GUEST_SIZE, 3),
      'floor: memcpy into a fresh malloc, huge pages populated as it goes': () => floor('freshhuge', 0, GUEST_SIZE, 3),
      'floor: process_vm_readv': () => floor('vm', viewBase, GUEST_SIZE, 3),
    });
    for (const [name, ns] of Object.entries(large)) console.log(`${label}: 32 MiB: ${name}: ${show(ns)}`);
    return { scattered, small, large };
  } finally {
    await standin.stop();
  }
}

// One line per figure: what is compared, the ratio, and the target where the
// issue sets one (met or missed).
function printTable(title, rows) {
  console.log(title);
  const width = Math.max(...rows.map(([what]) => what.length));
  for (const [what, value, target] of rows) {
    let verdict = '';
    if (target) {
      const [sense, bound] = target;
      const met = sense === '≥' ? value >= bound : value <= bound;
      verdict = `  target ${sense} ${bound}: ${met ? 'met' : 'MISSED'}`;
    }
    console.log(`  ${what.padEnd(width)}  ${value.toFixed(2).padStart(6)}${verdict}`);
  }
}

// The ratios of the mapped reads, each with its target where the issue sets
// one. Both readings of the 32 MiB target are given: the copy into a fresh
// buffer pays its pages' faults, the one between kept buffers does not.
function mappedRatios({ scattered, small, large }) {
  const batch = scattered['tracker: one batch.read()'];
  const poll = small['floor: one poll of a pidfd'];
  const newSmall = small['new ArrayBuffer(16)'];
  const big = large.readProcessMemory;
  const newBig = large['new ArrayBuffer(32 MiB)'];
  return [
    [`batch of ${VALUES}: times faster than one process_vm_readv of the ${VALUES}`,
      scattered[`floor: one process_vm_readv, ${VALUES} iovecs`] / batch, ['≥', 10]],
    [`batch of ${VALUES}: times faster than ${VALUES} readProcessMemory`,
      scattered[`readProcessMemory: ${VALUES} calls`] / batch, ['≥', 10]],
    ['16-byte readInto / one pidfd poll', small['tracker: readInto'] / poll, ['≤', 1.5]],
    ['16-byte readProcessMemory / (poll + new ArrayBuffer(16))', small.readProcessMemory / (poll + newSmall),
      ['≤', 1.3]],
    ['32 MiB readProcessMemory / (new ArrayBuffer + memcpy between kept buffers)',
      big / (newBig + large['floor: memcpy between kept buffers']), ['≤', 1.2]],
    ['32 MiB readProcessMemory / new ArrayBuffer with set() from a kept one',
      big / large['new ArrayBuffer(32 MiB), set() from a kept one'], ['≤', 1.2]],
    ['32 MiB readProcessMemory / (new ArrayBuffer + memcpy into a fresh malloc)',
      big / (newBig + large['floor: memcpy into a fresh malloc'])],
    ['32 MiB readProcessMemory / (new ArrayBuffer + the same, huge pages populated)',
      big / (newBig + large['floor: memcpy into a fresh malloc, huge pages populated as it goes'])],
    ['32 MiB readProcessMemory / one process_vm_readv', big / large['floor: process_vm_readv']],
  ];
}

// The fallback's ratios to the system calls it makes, to compare with its
// figures before the mapping.
function fallbackRatios({ scattered, small, large }) {
  return [
    [`batch of ${VALUES} / one process_vm_readv of the ${VALUES}`,
      scattered['tracker: one batch.read()'] / scattered[`floor: one process_vm_readv, ${VALUES} iovecs`]],
    ['16-byte readInto / one process_vm_readv', small['tracker: readInto'] / small['floor: process_vm_readv']],
    ['16-byte readProcessMemory / (poll + new ArrayBuffer(16) + process_vm_readv)',
      small.readProcessMemory / (small['floor: one poll of a pidfd'] + small['new ArrayBuffer(16)']
        + small['floor: process_vm_readv'])],
    ['32 MiB readProcessMemory / one process_vm_readv', large.readProcessMemory / large['floor: process_vm_readv']],
  ];
}

async function main() {
  buildWithFloor();
  const quellor = require(path.join(release, 'quellor.node'));
  const tracker = require('../lib/tracker');
  // As many mappings as the real emulator has (about 1,300), since reads
  // read the emulator's maps every few milliseconds to see its views stand.
  const mapped = await measure(quellor, tracker, 'mapped', { layout: 'object', extraMappings: EMULATOR_MAPPINGS });
  const calls = await measure(quellor, tracker, 'system calls', { layout: 'object', closeObject: true });
  printTable(`summary (Node.js ${process.version}), reads mapped: ratios and targets`, mappedRatios(mapped));
  printTable('reads by system call (the fallback): ratios to the system calls', fallbackRatios(calls));
}

main().then(() => process.exit(0), (error) => {
  console.error(`bench: ${error.message}`);
  process.exit(1);
});
