'use strict';
// quellor/tracker's and readProcessMemory's reads against the floor in C
// (bench/floor.cc) and pure Node, side by side in one run, contenders
// interleaved round by round; prints medians and ratios. Twice: with reads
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

const show = (ns) => (ns >= 1e6 ? `${(ns / 1e6).toFixed(2)} ms` : `${(ns / 1e3).toFixed(2)} µs`);
const ratio = (a, b) => (a / b).toFixed(2);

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

    const scattered = await race({
      'tracker: one batch.read()': () => timeLoop(2000, () => batch.read()),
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

    const large = await race({
      readProcessMemory: () => timeLoop(3, () => quellor.readProcessMemory(0, GUEST_SIZE)),
      'new ArrayBuffer(32 MiB)': () => timeLoop(3, () => new ArrayBuffer(GUEST_SIZE)),
      // Its pages written once: what a fresh buffer's first write costs.
      'new ArrayBuffer(32 MiB), filled': () => timeLoop(3, () => new Uint8Array(new ArrayBuffer(GUEST_SIZE)).fill(1)),
      'floor: memcpy': () => floor('memcpy', 0, GUEST_SIZE, 3),
      'floor: process_vm_readv': () => floor('vm', viewBase, GUEST_SIZE, 3),
    });
    for (const [name, ns] of Object.entries(large)) console.log(`${label}: 32 MiB: ${name}: ${show(ns)}`);
    return { scattered, small, large };
  } finally {
    await standin.stop();
  }
}

async function main() {
  buildWithFloor();
  const quellor = require(path.join(release, 'quellor.node'));
  const tracker = require('../lib/tracker');
  const mapped = await measure(quellor, tracker, 'mapped', { layout: 'object' });
  const calls = await measure(quellor, tracker, 'system calls', { layout: 'object', closeObject: true });

  const lines = [`summary (Node.js ${process.version}):`];
  for (const [label, { scattered, small, large }] of [['mapped', mapped], ['system calls', calls]]) {
    const batchNs = scattered['tracker: one batch.read()'];
    lines.push([
      `${label}: a batch of ${VALUES}`,
      `${ratio(scattered[`floor: one process_vm_readv, ${VALUES} iovecs`], batchNs)}× faster than one process_vm_readv`,
      `of the ${VALUES} (target ≥ 10 mapped),`,
      `${ratio(scattered[`readProcessMemory: ${VALUES} calls`], batchNs)}× faster than ${VALUES} readProcessMemory`,
      '(target ≥ 10 mapped);',
      `16-byte readInto ${ratio(small['tracker: readInto'], small['floor: one poll of a pidfd'])}× a poll`,
      '(target ≤ 1.5 mapped),',
      `${ratio(small['tracker: readInto'], small['floor: process_vm_readv'])}× a process_vm_readv,`,
      `${ratio(small['node: fs.readSync of /proc/PID/mem into a pooled Buffer'], small['tracker: readInto'])}×`,
      'faster than fs.readSync into a pooled Buffer;',
      `16-byte readProcessMemory ${ratio(small.readProcessMemory,
        small['floor: one poll of a pidfd'] + small['new ArrayBuffer(16)'])}× a poll and new ArrayBuffer(16)`,
      '(target ≤ 1.3 mapped),',
      `${ratio(small.readProcessMemory, small['floor: one poll of a pidfd'] + small['new ArrayBuffer(16)']
        + small['floor: process_vm_readv'])}× those and a process_vm_readv;`,
      `32 MiB readProcessMemory ${ratio(large.readProcessMemory,
        large['new ArrayBuffer(32 MiB)'] + large['floor: memcpy'])}× a new ArrayBuffer and a memcpy`,
      '(target ≤ 1.2 mapped),',
      `${ratio(large.readProcessMemory, large['new ArrayBuffer(32 MiB), filled'])}× a new ArrayBuffer filled,`,
      `${ratio(large.readProcessMemory, large['floor: process_vm_readv'])}× one process_vm_readv`,
    ].join(' '));
  }
  console.log(lines.join('\n  '));
}

main().then(() => process.exit(0), (error) => {
  console.error(`bench: ${error.message}`);
  process.exit(1);
});
