'use strict';
// The real emulator, Debian's dolphin-emu, started as a user starts it
// from a shell: dolphin-emu-nogui headless, with the Null video backend and
// no audio output, a fresh user folder, running a DOL of ours
// (dol.js). The user folder and the DOL are removed when it stops.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { exited, track } = require('./processes');

const EMULATOR = 'dolphin-emu-nogui';
const INSTALL = 'apt-get install -y --no-install-recommends dolphin-emu';
// Debian installs it in /usr/games, which a non-login shell's PATH may lack.
const EXTRA_DIRECTORIES = ['/usr/games'];

function findEmulator() {
  const directories = [...(process.env.PATH ?? '').split(path.delimiter), ...EXTRA_DIRECTORIES];
  for (const directory of directories.filter(Boolean)) {
    const candidate = path.join(directory, EMULATOR);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not here
    }
  }
  return null;
}

// Why tests of the real emulator skip, or false when they run. Under CI a
// missing emulator is an error, not a skip.
function dolphinSkipReason() {
  if (process.platform !== 'linux') return `${EMULATOR} is run on Linux only`;
  if (findEmulator()) return false;
  if (process.env.CI) throw new Error(`CI needs ${EMULATOR}: ${INSTALL}`);
  return `${EMULATOR} is not installed: ${INSTALL}`;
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
// what it printed.
function startDolphin(dol, { settings = [] } = {}) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-dolphin-'));
  const userFolder = path.join(folder, 'user');
  const program = path.join(folder, 'program.dol');
  fs.mkdirSync(userFolder);
  fs.writeFileSync(program, dol);
  const args = ['-u', userFolder, '-p', 'headless', '-v', 'Null', '-C', 'Dolphin.DSP.Backend=No Audio Output',
    ...settings.flatMap((setting) => ['-C', setting]), '-e', program];
  const child = track(spawn(findEmulator(), args, { stdio: ['ignore', 'pipe', 'pipe'] }));
  const spawnedAt = Date.now();
  let printed = '';
  const keep = (chunk) => { printed = (printed + chunk).slice(-4000); };
  child.stdout.setEncoding('latin1').on('data', keep);
  child.stderr.setEncoding('latin1').on('data', keep);
  let stopping;
  return {
    pid: child.pid,
    child,
    spawnedAt,
    output: () => printed,
    stop({ timeoutMs = 10000 } = {}) {
      stopping ??= (async () => {
        const started = Date.now();
        if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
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

module.exports = { EMULATOR, dolphinSkipReason, emulatorVersion, findEmulator, startDolphin };
