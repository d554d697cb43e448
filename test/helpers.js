'use strict';
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { setTimeout: sleep } = require('node:timers/promises');
const { runningEmulators } = require('../lib/emulators');
const { GUEST_SIZE } = require('../lib/guest');

const root = path.resolve(__dirname, '..');
const standinPath = path.join(root, 'build', 'Release', 'Dolphin.exe');
const hostPath = path.join(__dirname, 'fixtures', 'host.js');

// Host processes load the add-on; a sanitizer run preloads its runtime into
// them alone (see the README).
function hostEnvironment(extra) {
  const preload = process.env.QUELLOR_HOST_PRELOAD;
  return { ...process.env, ...(preload && { LD_PRELOAD: preload }), ...extra };
}

// Spawns node on a script as a host, optionally through a command that
// drops privileges first.
function spawnHost(script, args = [], { prefix = [], env } = {}) {
  const command = [...prefix, process.execPath, script, ...args];
  return track(spawn(command[0], command.slice(1),
    { stdio: ['pipe', 'pipe', 'inherit'], env: hostEnvironment(env) }));
}

// The stand-in's guest memory (standin.cc documents it): the game code at
// 0, the live frame counter at 0x20, other bytes below 0x40 zero, and from
// 0x40 on each aligned word holds its own offset, big-endian.
const COUNTER_OFFSET = 0x20;
const PATTERN_START = 0x40;

// The byte at an offset, but for the counter's.
function guestByte(at, gameCode = 'GQLE01') {
  if (at < gameCode.length) return gameCode.charCodeAt(at);
  if (at < PATTERN_START) return 0;
  const word = at - (at % 4);
  return (word >>> (8 * (3 - (at % 4)))) & 0xff;
}

// The expected bytes of a range that leaves out the counter, as hex.
function patternBytes(offset, length, gameCode) {
  return Buffer.from(Array.from({ length }, (_, i) => guestByte(offset + i, gameCode))).toString('hex');
}

// Expressions for a host to evaluate: the game code it reads, and how many
// descriptors it has open.
const READ_GAME_CODE = "Buffer.from(q.readProcessMemory(0, 6)).toString('latin1')";
const OPEN_DESCRIPTORS = "require('fs').readdirSync('/proc/self/fd').length";

// Lines from a child's stdout, one promise each; once the stream has closed,
// each promise for a line that never came is rejected.
function lineReader(stream) {
  const queue = [];
  const waiting = [];
  let closed = false;
  const lines = readline.createInterface({ input: stream });
  lines.on('line', (line) => (waiting.length ? waiting.shift().resolve(line) : queue.push(line)));
  lines.on('close', () => {
    closed = true;
    waiting.splice(0).forEach((w) => w.reject(new Error('the process closed its output')));
  });
  return () => {
    if (queue.length) return Promise.resolve(queue.shift());
    if (closed) return Promise.reject(new Error('the process closed its output'));
    return new Promise((resolve, reject) => waiting.push({ resolve, reject }));
  };
}

const running = new Set();
process.on('exit', () => running.forEach((child) => child.kill('SIGKILL')));

function track(child) {
  running.add(child);
  child.on('exit', () => running.delete(child));
  return child;
}

function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => child.once('exit', resolve));
}

// Polls until the condition holds, for at most five seconds.
async function waitFor(condition) {
  for (let tries = 0; !condition(); tries++) {
    if (tries > 500) throw new Error('timed out');
    await sleep(10);
  }
}

// Starts a stand-in emulator and waits for its ready line. It ends when
// stop() closes its input, or with this process.
async function startStandin({ executable = standinPath, layout, extraMappings, gameCode } = {}) {
  const args = [];
  if (layout) args.push(`--layout=${layout}`);
  if (extraMappings) args.push(`--extra-mappings=${extraMappings}`);
  if (gameCode) args.push(`--game-code=${gameCode}`);
  const child = track(spawn(executable, args, { stdio: ['pipe', 'pipe', 'inherit'] }));
  const ready = await lineReader(child.stdout)();
  const match = /^ready pid=(\d+)$/.exec(ready);
  if (!match) throw new Error(`stand-in said: ${ready}`);
  return {
    pid: Number(match[1]),
    child,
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

// A fresh host process with its own add-on state. It must end cleanly: a
// crash or a sanitizer's report fails the test that closes it.
function startHost(options = {}) {
  const child = spawnHost(options.script ?? hostPath, [], options);
  const nextLine = lineReader(child.stdout);
  return {
    pid: child.pid,
    async eval(expression) {
      child.stdin.write(`${JSON.stringify(expression)}\n`);
      return JSON.parse(await nextLine());
    },
    async close() {
      child.stdin.end();
      await exited(child);
      if (child.exitCode !== 0) {
        throw new Error(`host ended with ${child.signalCode ?? `status ${child.exitCode}`}`);
      }
    },
  };
}

async function withHost(body) {
  const host = startHost();
  try {
    return await body(host);
  } finally {
    await host.close();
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

// For tests that need no emulator running: the reason to skip, or false.
function skipIfEmulatorRunning() {
  const [emulator] = runningEmulators();
  return emulator === undefined ? false : `an emulator is running (PID ${emulator.pid}); these checks need none`;
}

module.exports = {
  COUNTER_OFFSET,
  GUEST_SIZE,
  OPEN_DESCRIPTORS,
  READ_GAME_CODE,
  exited,
  guestByte,
  patternBytes,
  root,
  skipIfEmulatorRunning,
  spawnHost,
  standinPath,
  startHost,
  startStandin,
  track,
  waitFor,
  withHost,
  withStandin,
};
