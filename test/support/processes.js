'use strict';
// Starting and talking to processes, for the tests, the benchmark and the
// demo: the stand-in emulator, host processes that run scenarios against the
// add-on, groups of idle processes, and the stand-in's memory layout.
// Every child started here is killed when this process exits.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { setTimeout: sleep } = require('node:timers/promises');
const { processIds, runningEmulators } = require('../../lib/emulators');

const root = path.resolve(__dirname, '..', '..');
// On Windows (the tests run there under Wine), the stand-in that
// test/windows/toolchain.js builds with mingw-w64.
const standinPath = process.platform === 'win32'
  ? path.join(root, 'build', 'win', 'Dolphin.exe')
  : path.join(root, 'build', 'Release', 'Dolphin.exe');
const hostPath = path.join(root, 'test', 'fixtures', 'host.js');
// On Windows, the helper program that lists emulators and counts a
// process's handles (test/windows/windows_checks.cc).
const windowsChecksPath = path.join(root, 'build', 'win', 'windows_checks.exe');

// The stand-in's guest memory (standin.cc documents it): the game code at
// 0, the live frame counter at 0x20, other bytes below 0x40 zero, and from
// 0x40 on each aligned word holds its own offset, big-endian. Its view lies
// at VIEW_BASE, or at HIGH_VIEW_BASE with --layout=high.
const VIEW_BASE = 0x40000000;
const HIGH_VIEW_BASE = 0x100000000000;
const COUNTER_OFFSET = 0x20;
const PATTERN_START = 0x40;
const DEFAULT_GAME_CODE = 'GQLE01';

// The system errors that reads meet, as the add-on reports them here
// (message, errno, code): a bad size; a range not all readable; the emulator
// gone; no handle at all. Windows's texts are those Wine gives, and a read
// through the handle of an exited process is refused there, not "gone".
const READ_ERRORS = process.platform === 'win32' ? {
  invalidArgument: { message: 'Invalid parameter.', errno: 87, code: 'ERROR_INVALID_PARAMETER' },
  badAddress: { message: 'No access to memory location.', errno: 998, code: 'ERROR_NOACCESS' },
  exited: { message: 'Access denied.', errno: 5, code: 'ERROR_ACCESS_DENIED' },
  invalidHandle: { message: 'Invalid handle.', errno: 6, code: 'ERROR_INVALID_HANDLE' },
} : {
  invalidArgument: { message: 'Invalid argument', errno: 22, code: 'EINVAL' },
  badAddress: { message: 'Bad address', errno: 14, code: 'EFAULT' },
  exited: { message: 'No such process', errno: 3, code: 'ESRCH' },
  invalidHandle: { message: 'Bad file descriptor', errno: 9, code: 'EBADF' },
};

// How the tracker's reads of a stand-in go (its status's reads): on Linux
// through its object, mapped; on Windows by ReadProcessMemory.
const STANDIN_READS = process.platform === 'win32'
  ? { way: 'system-calls', reason: 'reads go through ReadProcessMemory on Windows' }
  : { way: 'mapped' };

// A layout whose view is followed by memory no read gets through. Wine keeps
// the area after a low view reserved and reads it, so on Windows the view
// above 4 GiB serves.
const ENDS_UNREADABLE_LAYOUT = process.platform === 'win32' ? 'high' : undefined;

// The byte at an offset, but for the counter's.
function guestByte(at, gameCode = DEFAULT_GAME_CODE) {
  if (at < gameCode.length) return gameCode.charCodeAt(at);
  if (at < PATTERN_START) return 0;
  const word = at - (at % 4);
  return (word >>> (8 * (3 - (at % 4)))) & 0xff;
}

// The expected bytes of a range that leaves out the counter, as hex.
function patternBytes(offset, length, gameCode) {
  return Buffer.from(Array.from({ length }, (_, i) => guestByte(offset + i, gameCode))).toString('hex');
}

const running = new Set();
process.on('exit', () => running.forEach((child) => child.kill('SIGKILL')));

// Kills the child when this process exits, should it still run.
function track(child) {
  running.add(child);
  child.on('exit', () => running.delete(child));
  return child;
}

function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => child.once('exit', resolve));
}

// Polls until the condition holds, for at most timeoutMs.
async function waitFor(condition, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error('timed out');
    await sleep(10);
  }
}

// Lines from a stream, one promise each; once the stream has closed (or
// failed), each promise for a line that never came is rejected. writer
// names what writes them, for that error.
function lineReader(stream, writer = 'the process') {
  const queue = [];
  const waiting = [];
  let closed = false;
  const lines = readline.createInterface({ input: stream });
  lines.on('line', (line) => (waiting.length ? waiting.shift().resolve(line) : queue.push(line)));
  lines.on('close', () => {
    closed = true;
    waiting.splice(0).forEach((w) => w.reject(new Error(`${writer} closed its output`)));
  });
  stream.on('error', (error) => waiting.splice(0).forEach((w) => w.reject(error)));
  return () => {
    if (queue.length) return Promise.resolve(queue.shift());
    if (closed) return Promise.reject(new Error(`${writer} closed its output`));
    return new Promise((resolve, reject) => waiting.push({ resolve, reject }));
  };
}

// spawn(), tried again after a pause where Wine, busy starting many
// processes on a loaded machine, fails one (ERROR_INTERNAL_ERROR, which
// libuv calls UNKNOWN).
function spawnStarting(command, args, options) {
  for (let attempt = 1; ; attempt++) {
    try {
      return spawn(command, args, options);
    } catch (error) {
      if (process.platform !== 'win32' || error.code !== 'UNKNOWN' || attempt === 5) throw error;
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 200);
    }
  }
}

// A child spoken to in lines: ask() writes one to its input and gives the
// next line of its output. stop() closes its input and waits for it to end;
// its standard error goes to ours. extraStdio: what it gets as descriptors
// 3 and up (spawn's stdio entries).
function startLineProcess(command, args = [], { env, extraStdio = [] } = {}) {
  const child = track(spawnStarting(command, args, { stdio: ['pipe', 'pipe', 'inherit', ...extraStdio], env }));
  const nextLine = lineReader(child.stdout);
  return {
    pid: child.pid,
    child,
    nextLine,
    ask(line) {
      child.stdin.write(`${line}\n`);
      return nextLine();
    },
    async stop() {
      child.stdin.end();
      await exited(child);
    },
    async kill() {
      child.kill('SIGKILL');
      await exited(child);
    },
  };
}

// Starts a stand-in emulator and waits for its ready line; pid is the one
// that line gives. It ends when stop() closes its input, or with this process;
// once asked to exec it reads no input, and stop() kills it. extraDescriptors:
// what it holds as descriptors 3 and up (spawn's stdio entries).
async function startStandin({
  executable = standinPath, layout, extraMappings, gameCode, discNumber, revision, closeObject, memfd, lease,
  extraDescriptors, mem1Bytes, mem2Bytes, pointers,
} = {}) {
  const args = [];
  if (mem1Bytes !== undefined) args.push(`--mem1=${mem1Bytes}`);
  if (mem2Bytes !== undefined) args.push(`--mem2=${mem2Bytes}`);
  if (pointers !== undefined) args.push(`--pointers=${pointers}`);
  if (closeObject) args.push('--close-object');
  if (memfd) args.push('--memfd');
  if (lease) args.push('--lease');
  if (layout) args.push(`--layout=${layout}`);
  if (extraMappings) args.push(`--extra-mappings=${extraMappings}`);
  if (gameCode !== undefined) args.push(`--game-code=${gameCode}`);
  if (discNumber !== undefined) args.push(`--disc=${discNumber}`);
  if (revision !== undefined) args.push(`--revision=${revision}`);
  const standin = startLineProcess(executable, args, { extraStdio: extraDescriptors });
  const ready = await standin.nextLine();
  const match = /^ready pid=(\d+)$/.exec(ready);
  if (!match) {
    await standin.kill();
    throw new Error(`stand-in said: ${ready}`);
  }
  let execAsked = false;
  return {
    ...standin,
    pid: Number(match[1]),
    ask(line) {
      if (line === 'exec') execAsked = true;
      return standin.ask(line);
    },
    stop: () => (execAsked ? standin.kill() : standin.stop()),
  };
}

// Stand-ins started in this order and listed in it. /proc lists processes
// by PID, and PIDs wrap (pid_max may be 32768): a set started across the
// wrap is started again, in the PIDs that climb from the bottom after it.
// Windows lists processes in the order they started, whatever their IDs.
async function startStandinsListedInOrder(optionsList) {
  for (let attempt = 1; ; attempt++) {
    const standins = [];
    for (const options of optionsList) standins.push(await startStandin(options));
    if (process.platform === 'win32') return standins;
    if (standins.every((standin, i) => i === 0 || standins[i - 1].pid < standin.pid)) return standins;
    await Promise.all(standins.map((standin) => standin.stop()));
    if (attempt === 3) throw new Error('stand-ins started in order three times were not listed in order');
  }
}

async function withStandin(options, body) {
  const standin = await startStandin(options);
  try {
    return await body(standin);
  } finally {
    await standin.stop();
  }
}

// Host processes load the add-on; a sanitizer run preloads its runtime into
// them alone (see the README).
function hostEnvironment(extra) {
  const preload = process.env.QUELLOR_HOST_PRELOAD;
  return { ...process.env, ...(preload && { LD_PRELOAD: preload }), ...extra };
}

// Arguments cross to the host as JSON; undefined and the numbers JSON can't
// hold (NaN, the infinities, -0) cross tagged. What JSON would drop or
// change silently is refused.
function encodeArgument(value) {
  if (value === undefined) return { undefined: true };
  if (['function', 'symbol', 'bigint'].includes(typeof value)) {
    throw new TypeError(`host.run can't send a ${typeof value} as an argument`);
  }
  if (typeof value === 'number' && (!Number.isFinite(value) || Object.is(value, -0))) {
    return { number: Object.is(value, -0) ? '-0' : String(value) };
  }
  return { value };
}

// A fresh host process with its own add-on state (test/fixtures/host.js).
// run(fn, ...args) calls fn there as fn(addon, ...args) and gives its
// answer: { value }, { buffer: hex } for an ArrayBuffer, { undefined: true },
// or { error, message } for what it threw. fn is sent as source, so it can
// use only its arguments, globals and require (from test/fixtures). The
// host must end cleanly: a crash or a sanitizer's report fails the close().
// Options: script (another host script), env (added to the environment),
// prefix (a command that runs node, such as one dropping privileges).
function startHost({ script = hostPath, env, prefix = [] } = {}) {
  const command = [...prefix, process.execPath, script];
  const host = startLineProcess(command[0], command.slice(1), { env: hostEnvironment(env) });
  return {
    pid: host.pid,
    async run(fn, ...args) {
      const request = { source: fn.toString(), args: args.map(encodeArgument) };
      return JSON.parse(await host.ask(JSON.stringify(request)));
    },
    async close() {
      await host.stop();
      const { exitCode, signalCode } = host.child;
      if (exitCode !== 0) throw new Error(`host ended with ${signalCode ?? `status ${exitCode}`}`);
    },
  };
}

// The host ends cleanly after body, or the test fails; a body that failed
// fails with its own error, the host's end added (a host it had to kill
// ends with SIGKILL).
async function withHost(body) {
  const host = startHost();
  let result;
  try {
    result = await body(host);
  } catch (error) {
    await host.close().catch((ending) => {
      error.message += ` (and the ${ending.message})`;
    });
    throw error;
  }
  await host.close();
  return result;
}

// A process's children, from the kernel's list.
function childrenOf(pid) {
  return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').split(' ').filter(Boolean).map(Number);
}

function commandName(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return null;
  }
}

// count idle processes in a process group of their own, each done starting
// (its command name is sleep by then), children of one sh. stop() kills the
// sleeps and lets the sh's wait reap them before it exits: killed with the
// sh, they would pass to PID 1, which in a PID namespace may be a node that
// never reaps them, and every later search would walk the zombies.
async function startIdleProcesses(count) {
  const group = track(spawn('sh', ['-c', `for i in $(seq ${count}); do sleep 600 & done; wait`],
    { detached: true, stdio: 'ignore' }));
  let pids = [];
  const stop = async () => {
    for (const pid of pids) process.kill(pid, 'SIGKILL');
    await exited(group);
  };
  try {
    await waitFor(() => {
      pids = childrenOf(group.pid);
      return pids.length === count && pids.every((pid) => commandName(pid) === 'sleep');
    }, 60000);
  } catch (error) {
    // The sh may still be starting sleeps: the group goes at once.
    process.kill(-group.pid, 'SIGKILL');
    await exited(group);
    throw error;
  }
  return { pids, stop };
}

// The running emulators, [{ pid, path }]; on Windows as the helper program
// lists them.
function emulatorsNow() {
  if (process.platform !== 'win32') return runningEmulators();
  const { execFileSync } = require('node:child_process');
  return execFileSync(windowsChecksPath, ['--emulators'], { encoding: 'utf8' }).split(/\r?\n/).filter(Boolean)
    .map((line) => ({ pid: Number(line.split(' ')[0]), path: line.slice(line.indexOf(' ') + 1) }));
}

// For tests that need no emulator running: the reason to skip, or false.
function skipIfEmulatorRunning() {
  const [emulator] = emulatorsNow();
  return emulator === undefined ? false : `an emulator is running (PID ${emulator.pid}); these checks need none`;
}

module.exports = {
  COUNTER_OFFSET,
  DEFAULT_GAME_CODE,
  ENDS_UNREADABLE_LAYOUT,
  HIGH_VIEW_BASE,
  PATTERN_START,
  READ_ERRORS,
  STANDIN_READS,
  VIEW_BASE,
  childrenOf,
  exited,
  guestByte,
  hostEnvironment,
  lineReader,
  patternBytes,
  processIds,
  root,
  runningEmulators,
  skipIfEmulatorRunning,
  standinPath,
  startHost,
  startIdleProcesses,
  startLineProcess,
  startStandin,
  startStandinsListedInOrder,
  track,
  waitFor,
  windowsChecksPath,
  withHost,
  withStandin,
};
