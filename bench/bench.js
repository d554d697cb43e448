'use strict';
// quellor against the floor of what the platform can do, side by side in one
// run, contenders interleaved round by round; prints medians and ratios.
// A benchmark, not a test: it asserts nothing. Linux only.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

const root = path.resolve(__dirname, '..');
const release = path.join(root, 'build', 'Release');
const floorPath = path.join(root, 'build', 'bench', 'floor');
const GUEST_SIZE = 0x2000000;
const VIEW_BASE = 0x40000000; // where the stand-in places its view
const ROUNDS = 21;

function build() {
  const built = spawnSync(process.execPath, [path.join(root, 'scripts', 'build.js')], { stdio: 'inherit' });
  if (built.status !== 0) process.exit(1);
  fs.mkdirSync(path.dirname(floorPath), { recursive: true });
  const compiled = spawnSync('g++', ['-std=c++17', '-O2', '-Wall', '-Wextra', '-Werror',
    path.join(__dirname, 'floor.cc'), '-o', floorPath], { stdio: 'inherit' });
  if (compiled.status !== 0) process.exit(1);
}

// A child process that answers one line per line it is sent, after a
// greeting line if it has one.
function converse(command, args, { greets = false } = {}) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const pending = [];
  lines.on('line', (line) => pending.shift()(line));
  return {
    child,
    greeting: greets ? new Promise((resolve) => pending.push(resolve)) : null,
    ask(text) {
      return new Promise((resolve) => {
        pending.push(resolve);
        child.stdin.write(`${text}\n`);
      });
    },
    end() {
      child.stdin.end();
      return new Promise((resolve) => child.once('exit', resolve));
    },
  };
}

async function startStandin(args = []) {
  const standin = converse(path.join(release, 'Dolphin.exe'), args, { greets: true });
  standin.pid = Number(/pid=(\d+)/.exec(await standin.greeting)[1]);
  return standin;
}

function startFloor(pid) {
  const floor = converse(floorPath, [String(pid)]);
  return async (op, address, size, count) => {
    const ns = Number(await floor.ask(`${op} ${address.toString(16)} ${size} ${count}`));
    if (ns < 0) throw new Error(`floor ${op} failed`);
    return ns / count;
  };
}

function timeLoop(count, body) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < count; i++) body(i);
  return Number(process.hrtime.bigint() - start) / count;
}

const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];

// Runs every contender once a round, in an order that rotates, and gives
// each one's median time per operation in nanoseconds.
async function race(contenders) {
  const names = Object.keys(contenders);
  const times = Object.fromEntries(names.map((name) => [name, []]));
  for (let round = 0; round < ROUNDS; round++) {
    for (let i = 0; i < names.length; i++) {
      const name = names[(round + i) % names.length];
      times[name].push(await contenders[name]());
    }
  }
  return Object.fromEntries(names.map((name) => [name, median(times[name])]));
}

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

// The most resident memory one 32 MiB read adds beyond its result, in a
// fresh process whose peak is reset first.
function peakExtraMemory() {
  const script = `
    const fs = require('fs');
    const q = require(${JSON.stringify(path.join(release, 'quellor.node'))});
    const status = (field) => Number(new RegExp(field + ':\\\\s+(\\\\d+)').exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
    if (q.attach() !== false) process.exit(1);
    q.readProcessMemory(0, 4096);
    gc();
    fs.writeFileSync('/proc/self/clear_refs', '5');
    const before = status('VmRSS');
    const result = q.readProcessMemory(0, ${GUEST_SIZE});
    console.log(status('VmHWM') - before - result.byteLength);`;
  const run = spawnSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8' });
  return Number(run.stdout);
}

async function attachWithManyMappings(quellor) {
  const standin = await startStandin(['--extra-mappings=5000']);
  const floor = startFloor(standin.pid);
  const regions = fs.readFileSync(`/proc/${standin.pid}/maps`, 'utf8').split('\n').length - 1;
  const medians = await race({
    'attach()': () => timeLoop(5, () => quellor.attach()),
    'one read of /proc/PID/maps': () => floor('maps', 0, 0, 5),
  });
  for (const [name, ns] of Object.entries(medians)) {
    console.log(`stand-in with ${regions} regions: ${name}: ${show(ns)}`);
  }
  await standin.end();
  return { regions, ...medians };
}

function processCount() {
  return fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).length;
}

// Idle processes, in a group of their own, each done starting.
async function idleProcesses(count) {
  const group = spawn('sh', ['-c', `for i in $(seq ${count}); do sleep 600 & done; wait`],
    { detached: true, stdio: 'ignore' });
  const started = () => {
    const children = fs.readFileSync(`/proc/${group.pid}/task/${group.pid}/children`, 'utf8')
      .split(' ').filter(Boolean);
    return children.length === count && children.every((pid) => {
      try {
        return fs.readFileSync(`/proc/${pid}/comm`, 'utf8') === 'sleep\n';
      } catch {
        return false;
      }
    });
  };
  while (!started()) await new Promise((resolve) => setTimeout(resolve, 50));
  return () => process.kill(-group.pid, 'SIGKILL');
}

// The emulator is started after the idle processes, so that the search
// opens every one of them before it: the worst case.
async function attachAsProcessesGrow(quellor) {
  const figures = [];
  const stops = [];
  for (const extra of [100, 900, 1000]) {
    stops.push(await idleProcesses(extra));
    const standin = await startStandin();
    const processes = processCount();
    const { attach } = await race({ attach: () => timeLoop(5, () => quellor.attach()) });
    await standin.end();
    const previous = figures[figures.length - 1];
    const marginal = previous && (attach - previous.attach) / (processes - previous.processes);
    console.log(`attach() with ${processes} processes, the emulator listed last: ${show(attach)}`
      + (previous ? `, ${show(marginal)} per process added since ${previous.processes}` : ''));
    figures.push({ processes, attach, marginal });
  }
  stops.forEach((stop) => stop());
  return figures;
}

async function main() {
  build();
  const quellor = require(path.join(release, 'quellor.node'));
  const standin = await startStandin();
  if (quellor.attach() !== false) throw new Error('no stand-in found: is another emulator running?');
  const read = await reads(quellor, standin.pid);
  const peak = peakExtraMemory();
  console.log(`one 32 MiB read: peak memory beyond its result: ${(peak / 2 ** 20).toFixed(2)} MiB`);
  await standin.end();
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
