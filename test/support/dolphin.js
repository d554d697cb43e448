'use strict';
// The real emulator, Debian's dolphin-emu, started as a user starts it
// from a shell: dolphin-emu-nogui headless, with the Null video backend and
// no audio output, a fresh user folder, running a DOL of ours
// (dol.js), or through a wrapper such as a sandbox. The user folder and the
// DOL are removed when it stops.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { childrenOf, exited, root, track, waitFor } = require('./processes');

const EMULATOR = 'dolphin-emu-nogui';
const INSTALL = 'apt-get install -y --no-install-recommends dolphin-emu';
// Debian installs it in /usr/games, which a non-login shell's PATH may lack.
const EXTRA_DIRECTORIES = ['/usr/games'];
const SANDBOX = 'bwrap';
const SANDBOX_INSTALL = 'apt-get install -y --no-install-recommends bubblewrap';

// An executable's path, from PATH and the extra directories, or null.
function findProgram(name, extraDirectories = []) {
  const directories = [...(process.env.PATH ?? '').split(path.delimiter), ...extraDirectories];
  for (const directory of directories.filter(Boolean)) {
    const candidate = path.join(directory, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not here
    }
  }
  return null;
}

const findEmulator = () => findProgram(EMULATOR, EXTRA_DIRECTORIES);

// Why tests of the real emulator skip, or false when they run. Under CI a
// missing emulator is an error, not a skip.
function dolphinSkipReason() {
  if (process.platform !== 'linux') return `${EMULATOR} is run on Linux only`;
  if (findEmulator()) return false;
  if (process.env.CI) throw new Error(`CI needs ${EMULATOR}: ${INSTALL}`);
  return `${EMULATOR} is not installed: ${INSTALL}`;
}

// The same for tests that run it in a bubblewrap sandbox.
function sandboxSkipReason() {
  if (process.platform !== 'linux' || findProgram(SANDBOX)) return false;
  if (process.env.CI) throw new Error(`CI needs ${SANDBOX}: ${SANDBOX_INSTALL}`);
  return `${SANDBOX} is not installed: ${SANDBOX_INSTALL}`;
}

// A wrapper for startDolphin: the sandbox of the app-store package on Linux
// handhelds, in bubblewrap. The system read-only, the folder (the user
// folder and the DOL) writable, fresh /proc, /dev and /dev/shm, a PID
// namespace of its own, and the emulator's folder at /app/bin.
const SANDBOXED_EMULATOR = `/app/bin/${EMULATOR}`;
const sandboxed = ({ emulator, args, folder }) => [SANDBOX, '--unshare-pid', '--die-with-parent',
  '--ro-bind', '/usr', '/usr', '--ro-bind', '/etc', '/etc',
  ...['bin', 'lib', 'lib32', 'lib64', 'sbin'].flatMap((name) => ['--symlink', `usr/${name}`, `/${name}`]),
  '--proc', '/proc', '--dev', '/dev', '--tmpfs', '/dev/shm',
  '--ro-bind', path.dirname(emulator), '/app/bin', '--bind', folder, folder, SANDBOXED_EMULATOR, ...args];

// How the process pid is sandboxed, seen from this process: whether its
// PID and user namespaces and its /dev/shm are others than this process's,
// its PID inside, and its executable.
function sandboxOf(pid) {
  const namespace = (of, kind) => fs.readlinkSync(`/proc/${of}/ns/${kind}`);
  const [, inside] = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^NSpid:\t\d+(?:\t(\d+))?$/m);
  return {
    ownPids: namespace(pid, 'pid') !== namespace(process.pid, 'pid'),
    ownUsers: namespace(pid, 'user') !== namespace(process.pid, 'user'),
    ownShm: fs.statSync(`/proc/${pid}/root/dev/shm`).dev !== fs.statSync('/dev/shm').dev,
    pidInside: Number(inside ?? pid),
    executable: fs.readlinkSync(`/proc/${pid}/exe`),
  };
}

// quellor scan, run as a user runs it, looking for a word that rises, three
// times 50 ms apart: how it ended, the candidates it counted first and last,
// and the guest addresses it listed.
function scanForRisingWord() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-scan-'));
  try {
    const script = path.join(folder, 'find.txt');
    fs.writeFileSync(script, ['first u32 unknown', 'wait 50', 'increased', 'wait 50', 'increased', 'wait 50',
      'increased', 'list'].join('\n'));
    const run = spawnSync(process.execPath, [path.join(root, 'bin', 'quellor.js'), 'scan', '--script', script],
      { encoding: 'utf8', timeout: 60000 });
    const counts = [...run.stdout.matchAll(/^(\d+) candidates?$/gm)].map((match) => Number(match[1]));
    const found = [...run.stdout.matchAll(/^0x([0-9A-F]+) {2}\d+ {2}\(was \d+\)$/gm)]
      .map((match) => parseInt(match[1], 16));
    return { status: run.status, stdout: run.stdout, stderr: run.stderr, counts: [counts[0], counts.at(-1)], found };
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

// The emulator's own version line, e.g. "Dolphin 5.0-17995".
function emulatorVersion() {
  const result = spawnSync(findEmulator(), ['--version'], { encoding: 'utf8', timeout: 10000 });
  return `${result.stdout}${result.stderr}`.trim();
}

// Starts the emulator on a DOL (a Buffer) with -C settings such as
// 'Dolphin.Core.Fastmem=False'. spawnedAt is Date.now() just after the
// spawn. stop() sends SIGTERM, the emulator's normal close, waits for it
// to end (SIGKILL after timeoutMs) and removes its files; it gives the
// milliseconds the close took and how it ended. output() is the tail of
// what it printed. A wrapper, ({ emulator, args, folder }) => command line,
// runs the emulator through another program, e.g. a sandbox that must bind
// folder (which holds the user folder and the DOL): pid is then the
// wrapper's, and emulatorPid() gives the emulator's own once it runs; stop()
// sends SIGTERM to the emulator when it has been seen.
function startDolphin(dol, { settings = [], wrapper } = {}) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-dolphin-'));
  const userFolder = path.join(folder, 'user');
  const program = path.join(folder, 'program.dol');
  fs.mkdirSync(userFolder);
  fs.writeFileSync(program, dol);
  const args = ['-u', userFolder, '-p', 'headless', '-v', 'Null', '-C', 'Dolphin.DSP.Backend=No Audio Output',
    ...settings.flatMap((setting) => ['-C', setting]), '-e', program];
  const [command, ...commandArgs] = wrapper ? wrapper({ emulator: findEmulator(), args, folder })
    : [findEmulator(), ...args];
  const child = track(spawn(command, commandArgs, { stdio: ['ignore', 'pipe', 'pipe'] }));
  const spawnedAt = Date.now();
  let printed = '';
  const keep = (chunk) => { printed = (printed + chunk).slice(-4000); };
  child.stdout.setEncoding('latin1').on('data', keep);
  child.stderr.setEncoding('latin1').on('data', keep);
  let stopping;
  let emulatorSeen = wrapper ? null : child.pid;
  return {
    pid: child.pid,
    child,
    spawnedAt,
    output: () => printed,
    async emulatorPid({ timeoutMs = 10000 } = {}) {
      await waitFor(() => (emulatorSeen ??= emulatorAmong(child.pid)) !== null, timeoutMs).catch(() => {
        throw new Error(`no ${EMULATOR} under ${command} in ${timeoutMs} ms; it said:\n${printed}`);
      });
      return emulatorSeen;
    },
    stop({ timeoutMs = 10000 } = {}) {
      stopping ??= (async () => {
        const started = Date.now();
        if (child.exitCode === null && child.signalCode === null) {
          if (emulatorSeen === null) child.kill('SIGTERM');
          else process.kill(emulatorSeen, 'SIGTERM');
        }
        const end = exited(child);
        let timer;
        const ended = await Promise.race([end.then(() => true),
          new Promise((resolve) => { timer = setTimeout(resolve, timeoutMs, false); })]);
        clearTimeout(timer);
        if (!ended) {
          child.kill('SIGKILL');
          await end;
        }
        fs.rmSync(folder, { recursive: true, force: true });
        return { closeMs: Date.now() - started, exitCode: child.exitCode, signal: child.signalCode, killed: !ended };
      })();
      return stopping;
    },
  };
}

// Runs in a host (host.run): quellor/tracker attaches until the program has
// written its game code; gives the last status.
function attachWhenRunning(q, gameCode, timeoutMs) {
  const { tracker } = require('./tracker');
  const pause = new Int32Array(new SharedArrayBuffer(4));
  const startedAt = Date.now();
  let status;
  do {
    status = tracker.attach();
    if (status.attached && status.gameCode === gameCode) break;
    Atomics.wait(pause, 0, 0, 5);
  } while (Date.now() - startedAt < timeoutMs);
  return status;
}

// The emulator's process: pid or the first of its descendants whose
// executable is the emulator's, or null.
function emulatorAmong(pid) {
  try {
    if (path.basename(fs.readlinkSync(`/proc/${pid}/exe`)) === EMULATOR) return pid;
    for (const descendant of childrenOf(pid)) {
      const found = emulatorAmong(descendant);
      if (found !== null) return found;
    }
  } catch {
    // ended while looked at
  }
  return null;
}

module.exports = {
  EMULATOR, SANDBOXED_EMULATOR, attachWhenRunning, dolphinSkipReason, emulatorAmong, emulatorVersion, findEmulator,
  sandboxOf, sandboxSkipReason, sandboxed, scanForRisingWord, startDolphin,
};
