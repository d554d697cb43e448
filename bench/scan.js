'use strict';
// quellor/scan against the copy it starts from, side by side in one run:
// a first exact-value scan of MEM1 and of MEM1+MEM2 beside one readInto of
// the same memory, and a next scan over 1,000,000 candidates. Prints
// medians and ratios; a benchmark, not a test: it asserts nothing. Against
// the stand-in (the object-wii layout: both memories, as the emulator holds
// them), read mapped; and the first scan of MEM1 again where reads go by
// system call (a stand-in that keeps no descriptor for its object). Then
// the peak memory of an unaligned unknown u8 scan of both memories and two
// unchanged steps, in a fresh node of its own, so that nothing else counts.
// Then the pointer scan, against the stand-in's --pointers layout (linked
// structures among 2M pointers of noise, as a game's heap holds many):
// building the index of MEM1 and a depth-4 search for one target beside a
// copy of MEM1, and a rescan of 10,000 paths; and a first scan of an
// unknown value beside a copy of MEM1 into a kept buffer.
const { execFileSync } = require('node:child_process');
const { race, timeLoop } = require('./race');
const { GUEST_SIZE: MEM1_BYTES, MEM2_SIZE: MEM2_BYTES } = require('../lib/memory');
const { startStandin } = require('../test/support/processes');
// The stand-in's words hold their own offsets: a u32 from 0x40 to below this is in
// 1,000,000 of them (from 0x40, every 4 bytes), above 0x3F the counter and
// the game code are not.
const MILLION_BELOW = 0x40 + 4 * 1000000;

const MEMORY_STEPS = ['first unknown', 'next unchanged', 'next unchanged'];

// In the fresh node (bench/scan.js --peak PID): the steps, and after each
// the peak resident memory so far, in MiB.
function peakChild(pid) {
  const tracker = require('../lib/tracker');
  const { createScanner } = require('../lib/scan');
  if (!tracker.attach({ pid }).attached) throw new Error(`not attached to PID ${pid}`);
  const scanner = createScanner(tracker, { type: 'u8', memory: 'both', aligned: false });
  const peaks = MEMORY_STEPS.map((step) => {
    const [kind, op] = step.split(' ');
    const count = scanner[kind](op);
    return { step, count, peakMiB: process.resourceUsage().maxRSS / 1024 };
  });
  process.stdout.write(JSON.stringify(peaks));
}

const show = (ns) => `${(ns / 1e6).toFixed(2)} ms`;
const ratio = (a, b) => (a / b).toFixed(2);

async function main() {
  const tracker = require('../lib/tracker');
  const { createScanner } = require('../lib/scan');
  const standin = await startStandin({ layout: 'object-wii' });
  try {
    const status = tracker.attach();
    if (!status.attached || !status.memories.mem2) throw new Error('no stand-in with MEM2 found: is another emulator running?');
    // What an unknown first value keeps: one snapshot of the memory, no
    // list; measured first, while nothing else is held.
    const held = () => process.memoryUsage().arrayBuffers;
    const before = held();
    const unknown = createScanner(tracker, { type: 'u32', memory: 'mem1' });
    const positions = unknown.first('unknown');
    const keptMiB = (held() - before) / 2 ** 20;
    const mem1 = new Uint8Array(MEM1_BYTES);
    const mem2 = new Uint8Array(MEM2_BYTES);
    const one = createScanner(tracker, { type: 'u32', memory: 'mem1' });
    const both = createScanner(tracker, { type: 'u32', memory: 'both' });
    const many = createScanner(tracker, { type: 'u32', memory: 'mem1' });
    if (many.first({ op: 'between', value: 0x40, to: MILLION_BELOW - 4 }) !== 1000000) throw new Error('expected 1,000,000 candidates');
    const times = await race({
      'copy MEM1 (readInto)': () => timeLoop(5, () => tracker.readInto(0x80000000, mem1)),
      'copy MEM1+MEM2 (readInto each)': () => timeLoop(5, () => {
        tracker.readInto(0x80000000, mem1);
        tracker.readInto(0x90000000, mem2);
      }),
      'first scan, MEM1, u32 equal': () => timeLoop(5, () => one.first({ op: 'equal', value: 0x1234 })),
      'first scan, MEM1+MEM2, u32 equal': () => timeLoop(5, () => both.first({ op: 'equal', value: 0x90001234 })),
      'next scan, 1,000,000 candidates, unchanged': () => timeLoop(5, () => {
        many.next('unchanged');
        many.undo();
      }),
    });
    for (const [name, ns] of Object.entries(times)) console.log(`${name}: ${show(ns)}`);
    console.log(`first scan / copy: MEM1 ${ratio(times['first scan, MEM1, u32 equal'], times['copy MEM1 (readInto)'])}×, `
      + `MEM1+MEM2 ${ratio(times['first scan, MEM1+MEM2, u32 equal'], times['copy MEM1+MEM2 (readInto each)'])}× `
      + '(target: at most 1.5×)');
    console.log(`next scan over 1,000,000 candidates: ${show(times['next scan, 1,000,000 candidates, unchanged'])} `
      + '(target: under 20 ms)');
    console.log(`unknown first value over MEM1: ${positions} candidates held in ${keptMiB.toFixed(1)} MiB `
      + '(one snapshot is 32 MiB)');
  } finally {
    tracker.detach();
    await standin.stop();
  }
  const fallback = await startStandin({ layout: 'object-wii', closeObject: true });
  try {
    const status = tracker.attach({ pid: fallback.pid });
    if (status.reads?.way !== 'system-calls') throw new Error(`reads go ${status.reads?.way}, not by system call`);
    const mem1 = new Uint8Array(MEM1_BYTES);
    const one = createScanner(tracker, { type: 'u32', memory: 'mem1' });
    const times = await race({
      copy: () => timeLoop(3, () => tracker.readInto(0x80000000, mem1)),
      scan: () => timeLoop(3, () => one.first({ op: 'equal', value: 0x1234 })),
    });
    console.log(`by system call: copy MEM1 ${show(times.copy)}, first scan ${show(times.scan)}: `
      + `${ratio(times.scan, times.copy)}× (a snapshot, then the compare)`);
  } finally {
    tracker.detach();
    await fallback.stop();
  }
  const wii = await startStandin({ layout: 'object-wii' });
  try {
    const peaks = JSON.parse(execFileSync(process.execPath, [__filename, '--peak', String(wii.pid)], { encoding: 'utf8' }));
    console.log('u8 unaligned, MEM1+MEM2, peak resident memory of a fresh node after each step: '
      + `${peaks.map(({ step, count, peakMiB }) => `${step} (${count}) ${peakMiB.toFixed(0)} MiB`).join(', ')}`);
  } finally {
    await wii.stop();
  }
  await pointerFigures();
  console.log(`node ${process.version}`);
}

// The pointer scan's figures, and the first unknown scan's.
async function pointerFigures() {
  const tracker = require('../lib/tracker');
  const { createScanner, pointerIndex } = require('../lib/scan');
  const standin = await startStandin({ pointers: 1 });
  try {
    if (!tracker.attach().attached) throw new Error('no stand-in found: is another emulator running?');
    const mem1 = new Uint8Array(MEM1_BYTES);
    const index = pointerIndex(tracker, { memory: 'mem1' });
    // Chain 4's target, four steps from its root.
    const finder = createScanner(tracker, { type: 'u32' });
    finder.first({ op: 'equal', value: 0x5EED0004 });
    const [{ address: target }] = finder.page(0, 1);
    // 10,000 paths through the noise, of one step and two, to a word it points into.
    const many = index.paths(0x80800000, { bases: 'all', limit: 10000 });
    if (many.count !== 10000) throw new Error(`expected 10,000 paths, not ${many.count}`);
    const unknown = createScanner(tracker, { type: 'u32', memory: 'mem1' });
    const times = await race({
      'copy MEM1 (readInto a kept buffer)': () => timeLoop(5, () => tracker.readInto(0x80000000, mem1)),
      'pointer index of MEM1 (read and built)': () => timeLoop(3, () => index.build()),
      'pointer search, depth 4': () => timeLoop(3, () => index.paths(target)),
      'rescan of 10,000 paths (read and followed)': () => timeLoop(3, () => many.rescan({ address: 0x80800000 })),
      'first scan, MEM1, u32 unknown': () => timeLoop(5, () => unknown.first('unknown')),
    });
    for (const [name, ns] of Object.entries(times)) console.log(`${name}: ${show(ns)}`);
    const copy = times['copy MEM1 (readInto a kept buffer)'];
    const indexNs = times['pointer index of MEM1 (read and built)'];
    const scan = indexNs + times['pointer search, depth 4'];
    console.log(`pointer scan, depth 4, ${index.count} pointers in MEM1: ${show(scan)} (target: within 1 s); `
      + `its index ${ratio(indexNs, copy)}× a copy of MEM1 (target: within 10×)`);
    console.log(`rescan of 10,000 paths: ${show(times['rescan of 10,000 paths (read and followed)'])} (target: within 10 ms)`);
    console.log(`first scan of an unknown value / copy: ${ratio(times['first scan, MEM1, u32 unknown'], copy)}× `
      + '(target: within 1.2×)');
  } finally {
    tracker.detach();
    await standin.stop();
  }
}

if (process.argv[2] === '--peak') {
  peakChild(Number(process.argv[3]));
} else {
  main().catch((error) => {
    console.error(error);
    process.exitCode = 1;
  });
}
