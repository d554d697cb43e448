'use strict';
// quellor against the floor of what the platform can do, side by side in one
// run, contenders interleaved round by round; prints medians and ratios.
// A benchmark, not a test: it asserts nothing. Linux only.
const fs = require('node:fs');
const path = require('node:path');
const { GUEST_SIZE } = require('../lib/guest');
const { buildWithFloor, startFloor } = require('./floor');
const { race, timeLoop } = require('./race');
const {
  VIEW_BASE, processIds, root, startHost, startIdleProcesses, startStandin,
} = require('../test/support/processes');

const release = path.join(root, 'build', 'Release');

const show = (ns) => (ns >= 1e6 ? `${(ns / 1e6).toFixed(2)} ms` : `${(ns / 1e3).toFixed(2)} µs`);
const ratio = (a, b) => (a / b).toFixed(2);

async function reads(quellor, pid) {
  const floor = startFloor(pid);
  const mem = fs.openSync(`/proc/${pid}/mem`, 'r');
  const results = {};
  for (const [size, count] of [[16, 20000], [4096, 5000], [GUEST_SIZE, 2]]) {
    const offset = size === GUEST_SIZE ? 0 : 0x1000;
    const contenders = {
      quellor: () => timeLoop(count, () => quellor.readProcessMemory(offset, size)),
      'floor process_vm_readv': () => floor('vm', VIEW_BASE + offset, size, count),
      'floor pread /proc/PID/mem': () => floor('pread', VIEW_BASE + offset, size, count),
      'node fs.readSync, new ArrayBuffer': () => timeLoop(count, () =>
        fs.readSync(mem, new Uint8Array(new ArrayBuffer(size)), 0, size, VIEW_BASE + offset)),
      'node fs.readSync, Buffer.allocUnsafe': () => timeLoop(count, () =>
        fs.readSync(mem, Buffer.allocUnsafe(size), 0, size, VIEW_BASE + offset)),
    };
    if (size === 16) {
      contenders['one poll of a pidfd'] = () => floor('poll', 0, 0, count);
      contenders['new ArrayBuffer(16)'] = () => timeLoop(count, () => new ArrayBuffer(16));
    }
    const medians = await race(contenders);
    for (const [name, ns] of Object.entries(medians)) console.log(`read ${size} bytes: ${name}: ${show(ns)}`);
    results[size] = medians;
  }
  fs.closeSync(mem);
  return results;
}

// The most resident memory one 32 MiB read adds beyond its result, in bytes,
// measured in a fresh host whose peak is reset first.
function extraMemoryAtPeak(q, guestSize) {
  const fs = require('node:fs');
  const status = (field) => {
    const line = fs.readFileSync('/proc/self/status', 'utf8').split('\n').find((l) => l.startsWith(`${field}:`));
    return Number(/(\d+) kB$/.exec(line)[1]) * 1024;
  };
  if (q.attach() !== false) throw new Error('the host found no stand-in');
  q.readProcessMemory(0, 4096);
  require('node:v8').setFlagsFromString('--expose-gc');
  require('node:vm').runInNewContext('gc')();
  fs.writeFileSync('/proc/self/clear_refs', '5');
  const before = status('VmRSS');
  const result = q.readProcessMemory(0, guestSize);
  return status('VmHWM') - before - result.byteLength;
}

async function peakExtraMemory() {
  const host = startHost();
  try {
    const answer = await host.run(extraMemoryAtPeak, GUEST_SIZE);
    if (!('value' in answer)) throw new Error(`peak memory: ${answer.message}`);
    return answer.value;
  } finally {
    await host.close();
  }
}

async function attachWithManyMappings(quellor) {
  const standin = await startStandin({ extraMappings: 5000 });
  const floor = startFloor(standin.pid);
  const regions = fs.readFileSync(`/proc/${standin.pid}/maps`, 'utf8').split('\n').length - 1;
  const medians = await race({
    'attach()': () => timeLoop(5, () => quellor.attach()),
    'one read of /proc/PID/maps': () => floor('maps', 0, 0, 5),
  });
  for (const [name, ns] of Object.entries(medians)) {
    console.log(`stand-in with ${regions} regions: ${name}: ${show(ns)}`);
  }
  await standin.stop();
  return { regions, ...medians };
}

// The emulator is started after the idle processes, so that the search
// opens every one of them before it: the worst case.
async function attachAsProcessesGrow(quellor) {
  const figures = [];
  const groups = [];
  for (const extra of [100, 900, 1000]) {
    groups.push(await startIdleProcesses(extra));
    const standin = await startStandin();
    const processes = processIds().length;
    const { attach } = await race({ attach: () => timeLoop(5, () => quellor.attach()) });
    await standin.stop();
    const previous = figures[figures.length - 1];
    const marginal = previous && (attach - previous.attach) / (processes - previous.processes);
    console.log(`attach() with ${processes} processes, the emulator listed last: ${show(attach)}`
      + (previous ? `, ${show(marginal)} per process added since ${previous.processes}` : ''));
    figures.push({ processes, attach, marginal });
  }
  await Promise.all(groups.map((group) => group.stop()));
  return figures;
}

async function main() {
  buildWithFloor();
  const quellor = require(path.join(release, 'quellor.node'));
  const standin = await startStandin();
  if (quellor.attach() !== false) throw new Error('no stand-in found: is another emulator running?');
  const read = await reads(quellor, standin.pid);
  const peak = await peakExtraMemory();
  console.log(`one 32 MiB read: peak memory beyond its result: ${(peak / 2 ** 20).toFixed(2)} MiB`);
  await standin.stop();
  const mappings = await attachWithManyMappings(quellor);
  const growth = await attachAsProcessesGrow(quellor);

  const small = read[16];
  const floor16 = Math.min(small['floor process_vm_readv'], small['floor pread /proc/PID/mem']);
  const limit16 = floor16 + small['one poll of a pidfd'] + small['new ArrayBuffer(16)'];
  const node16 = Math.min(small['node fs.readSync, new ArrayBuffer'], small['node fs.readSync, Buffer.allocUnsafe']);
  const large = read[GUEST_SIZE];
  const floor32 = Math.min(large['floor process_vm_readv'], large['floor pread /proc/PID/mem']);
  const [, middle, most] = growth;
  console.log([
    `summary: 16-byte read ${ratio(small.quellor, limit16)}× the least a correct read costs (target ≤ 1.10),`,
    `${ratio(small.quellor, node16)}× pure Node;`,
    `32 MiB read ${ratio(large.quellor, floor32)}× the floor (target ≤ 1.15),`,
    `${(peak / 2 ** 20).toFixed(1)} MiB beyond the result at the peak;`,
    `attach with ${mappings.regions} regions ${ratio(mappings['attach()'], mappings['one read of /proc/PID/maps'])}× one maps read (target ≤ 3);`,
    `attach costs ${show(middle.marginal)} per added process up to ${middle.processes} processes`,
    `and ${show(most.marginal)} up to ${most.processes} (${ratio(most.marginal, middle.marginal)}×: linear near 1)`,
  ].join(' '));
}

main().then(() => process.exit(0), (error) => {
  console.error(`bench: ${error.message}`);
  process.exit(1);
});
