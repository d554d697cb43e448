'use strict';
// quellor/tracker's reads against today's readProcessMemory, pure Node and
// the floor in C (bench/floor.cc), side by side in one run, contenders
// interleaved round by round; prints medians and ratios. A benchmark, not a
// test: it asserts nothing. Linux only.
const fs = require('node:fs');
const path = require('node:path');
const { buildWithFloor, startFloor } = require('./floor');
const { race, timeLoop } = require('./race');
const { VIEW_BASE, root, startStandin } = require('../tools/processes');

const release = path.join(root, 'build', 'Release');

// 50 scattered 4-byte values, 64 KiB apart from MEM1 offset 0x1000 on, as
// the floor's scatter operation lays them out.
const VALUES = 50;
const FIRST_OFFSET = 0x1000;
const STRIDE_BYTES = 0x10000;
const VALUE_BYTES = 4;

const show = (ns) => `${(ns / 1e3).toFixed(2)} µs`;
const ratio = (a, b) => (a / b).toFixed(2);

async function main() {
  buildWithFloor();
  const quellor = require(path.join(release, 'quellor.node'));
  const tracker = require('../lib/tracker');
  const standin = await startStandin();
  try {
    if (quellor.attach() !== false || !tracker.attach().attached) {
      throw new Error('no stand-in found: is another emulator running?');
    }
    const floor = startFloor(standin.pid);
    const offsets = Array.from({ length: VALUES }, (_, i) => FIRST_OFFSET + i * STRIDE_BYTES);
    const batch = tracker.createBatch(offsets.map((offset) => ({ address: 0x80000000 + offset, byteLength: VALUE_BYTES })));
    if (batch.read() !== 0) throw new Error('the batch failed');

    const scattered = await race({
      'tracker: one batch.read()': () => timeLoop(2000, () => batch.read()),
      [`readProcessMemory: ${VALUES} calls`]: () => timeLoop(200, () => {
        for (const offset of offsets) quellor.readProcessMemory(offset, VALUE_BYTES);
      }),
      [`tracker: ${VALUES} readInto calls`]: () => timeLoop(200, () => {
        for (const offset of offsets) tracker.readInto(offset, batch.bytes, 0, VALUE_BYTES);
      }),
      [`floor: one process_vm_readv, ${VALUES} iovecs`]: () => floor('scatter', VIEW_BASE + FIRST_OFFSET, VALUES, 2000),
    });
    for (const [name, ns] of Object.entries(scattered)) console.log(`${VALUES} scattered values: ${name}: ${show(ns)}`);

    const mem = fs.openSync(`/proc/${standin.pid}/mem`, 'r');
    const pooled = Buffer.allocUnsafe(16);
    const target = new Uint8Array(16);
    const small = await race({
      'tracker: readInto': () => timeLoop(20000, () => tracker.readInto(0x80001000, target)),
      'node: fs.readSync of /proc/PID/mem into a pooled Buffer': () => timeLoop(20000, () =>
        fs.readSync(mem, pooled, 0, 16, VIEW_BASE + 0x1000)),
      'readProcessMemory': () => timeLoop(20000, () => quellor.readProcessMemory(0x1000, 16)),
      'floor: process_vm_readv': () => floor('vm', VIEW_BASE + 0x1000, 16, 20000),
    });
    fs.closeSync(mem);
    for (const [name, ns] of Object.entries(small)) console.log(`16-byte read: ${name}: ${show(ns)}`);

    const batchNs = scattered['tracker: one batch.read()'];
    console.log([
      `summary (Node.js ${process.version}): ${VALUES} scattered values in one batch read`,
      `${ratio(scattered[`readProcessMemory: ${VALUES} calls`], batchNs)}× faster than ${VALUES} readProcessMemory calls (target ≥ 10),`,
      `${ratio(batchNs, scattered[`floor: one process_vm_readv, ${VALUES} iovecs`])}× the C floor (target ≤ 1.5),`,
      `where the floor itself is ${ratio(scattered[`readProcessMemory: ${VALUES} calls`],
        scattered[`floor: one process_vm_readv, ${VALUES} iovecs`])}× faster than the ${VALUES} calls;`,
      `a 16-byte readInto ${ratio(small['node: fs.readSync of /proc/PID/mem into a pooled Buffer'], small['tracker: readInto'])}×`,
      'faster than fs.readSync into a pooled Buffer (target > 1),',
      `${ratio(small.readProcessMemory, small['tracker: readInto'])}× faster than readProcessMemory,`,
      `${ratio(small['tracker: readInto'], small['floor: process_vm_readv'])}× the C floor`,
    ].join(' '));
  } finally {
    await standin.stop();
  }
}

main().then(() => process.exit(0), (error) => {
  console.error(`bench: ${error.message}`);
  process.exit(1);
});
