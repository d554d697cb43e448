'use strict';
// quellor scan's prompt in a real terminal (tmux: keys sent, the screen
// read back), against the stand-in, whose counter is the word that keeps
// increasing.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { setTimeout: sleep } = require('node:timers/promises');
const { test } = require('node:test');
const { root, skipIfEmulatorRunning, startStandin, withStandin } = require('./support/processes');

const hasTmux = spawnSync('tmux', ['-V']).status === 0;
const skip = (process.platform !== 'linux' && 'tmux runs on Linux here') || (!hasTmux && 'tmux is not installed: apt-get install tmux')
  || skipIfEmulatorRunning();

// A terminal of its own: a tmux server on a socket of this test's, named
// apart from another run's, whose PID namespace may give it the same PID.
function terminal(command, env) {
  const socket = `quellor-scan-${process.pid}-${require('node:crypto').randomUUID()}`;
  const tmux = (...args) => spawnSync('tmux', ['-L', socket, ...args], { encoding: 'utf8' });
  const started = tmux('new-session', '-d', '-x', '100', '-y', '40', '-e', `XDG_STATE_HOME=${env.XDG_STATE_HOME}`, command);
  assert.equal(started.status, 0, started.stderr);
  const screen = () => tmux('capture-pane', '-p').stdout;
  return {
    keys: (...keys) => tmux('send-keys', ...keys),
    screen,
    // Waits for the screen to match, and gives it.
    async until(pattern, timeoutMs = 10000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const text = screen();
        if (pattern.test(text)) return text;
        if (Date.now() > deadline) throw new Error(`the screen never matched ${pattern}:\n${text}`);
        await sleep(50);
      }
    },
    close: () => tmux('kill-server'),
  };
}

test('the prompt finds the counter in three steps, lists it, recalls a command from history, watches it live and saves it',
  { skip }, () => withStandin({}, async () => {
    const state = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-scan-state-'));
    const saved = path.join(state, 'found.json');
    const term = terminal(`${process.execPath} ${path.join(root, 'bin', 'quellor.js')} scan`, { XDG_STATE_HOME: state });
    try {
      await term.until(/attached to PID \d+, game code "GQLE01"; type help for the commands\n/);
      await term.until(/^scan>$/m);
      term.keys('help', 'Enter');
      await term.until(/increased by N, decreased by N/);
      term.keys('first u32 unknown', 'Enter');
      await term.until(/^8388608 candidates$/m);
      await sleep(50);
      term.keys('increased', 'Enter');
      await term.until(/^1 candidate$/m);
      await sleep(50);
      // The last command again, from history.
      term.keys('Up');
      await term.until(/scan> increased$/m);
      term.keys('Enter');
      await term.until(/^1 candidate\n(.*\n)*?1 candidate$/m);
      term.keys('list', 'Enter');
      const listed = await term.until(/^0x80000020 {2}\d+ {2}\(was \d+\)$/m);
      const [, now, was] = /^0x80000020 {2}(\d+) {2}\(was (\d+)\)$/m.exec(listed).map(Number);
      assert.ok(now > was, listed);

      term.keys('watch 1', 'Enter');
      const first = Number(/^0x80000020 {2}(\d+)$/m.exec(await term.until(/^0x80000020 {2}\d+$\n\(Enter ends the watch\)/m))[1]);
      // Redrawn in place as the counter moves on.
      await term.until(new RegExp(`^0x80000020  (?!${first}$)\\d+$`, 'm'));
      term.keys('Enter');
      await term.until(/\(Enter ends the watch\)\n(.*\n)*scan>$/m);

      term.keys(`save ${saved}`, 'Enter');
      await term.until(/^saved 1 candidate to /m);
      assert.deepEqual(JSON.parse(fs.readFileSync(saved, 'utf8')), { '0x80000020': '0x80000020:u32' });
      term.keys('first u8 = 300', 'Enter');
      await term.until(/^error: value 300 doesn't fit a u8 \(a whole number from 0 to 255\)$/m);
      term.keys('count', 'Enter');
      await term.until(/^error: value 300.*\n(.*\n)*1 candidate$/m);
      term.keys('quit', 'Enter');
      await term.until(/scan> quit\n/);
      // History kept for the next prompt.
      const history = fs.readFileSync(path.join(state, 'quellor', 'scan_history'), 'utf8');
      assert.match(history, /^first u32 unknown\nincreased\n/m);
    } finally {
      term.close();
      fs.rmSync(state, { recursive: true, force: true });
    }
  }));

test('Ctrl-C at the prompt ends it with status 130, as it ends every command; quit with 0', { skip }, () => withStandin({}, async () => {
  const state = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-scan-state-'));
  const command = `${process.execPath} ${path.join(root, 'bin', 'quellor.js')} scan`;
  try {
    for (const [keys, status] of [[['C-c'], 130], [['quit', 'Enter'], 0]]) {
      const term = terminal(`sh -c '${command}; echo "exit status $?"; sleep 30'`, { XDG_STATE_HOME: state });
      try {
        await term.until(/^scan>$/m);
        term.keys(...keys);
        await term.until(new RegExp(`exit status ${status}$`, 'm'));
      } finally {
        term.close();
      }
    }
  } finally {
    fs.rmSync(state, { recursive: true, force: true });
  }
}));

test('the prompt across an emulator\'s restart: attached again as the step starts, told so, and rebaselined; unknown '
  + 'words told alike before and after a scan, a value alone taken as equal, no candidates said, hex on request, read and '
  + 'dump, and a save that never overwrites silently', { skip }, async () => {
  const state = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-scan-state-'));
  const saved = path.join(state, 'found.json');
  let standin = await startStandin({});
  const term = terminal(`${process.execPath} ${path.join(root, 'bin', 'quellor.js')} scan`, { XDG_STATE_HOME: state });
  const unknown = /^error: unknown command or op: frobnicate; type help$/gm;
  try {
    await term.until(/^scan>$/m);
    term.keys('frobnicate', 'Enter');
    await term.until(unknown);
    term.keys('first text GQLE', 'Enter');
    await term.until(/^1 candidate$/m);
    term.keys('frobnicate', 'Enter');
    await term.until(/(^error: unknown command or op: frobnicate; type help$[^]*){2}/m);
    term.keys('first u32 0x0BADF00D', 'Enter');
    await term.until(/^0 candidates$/m);
    term.keys('list', 'Enter');
    await term.until(/^no candidates left: undo goes back a step, first starts over$/m);
    term.keys('first u32 unknown', 'Enter');
    await term.until(/^8388608 candidates$/m);
    await sleep(50);
    term.keys('increased', 'Enter');
    await term.until(/^1 candidate$/m);
    term.keys('list --hex', 'Enter');
    await term.until(/^0x80000020 {2}0x[0-9A-F]{8} {2}\(was 0x[0-9A-F]{8}\)$/m);

    // A new emulator, with its counter from 1 again.
    await standin.stop();
    standin = await startStandin({});
    await sleep(100);
    term.keys('rebaseline', 'Enter');
    await term.until(new RegExp(`^attached to PID ${standin.pid} \\(GQLE01\\)\na restarted game starts its values over:\n  `
      + 'rebaseline keeps the 1 candidate and takes their values now as the last step\'s\n1 candidate, their values now '
      + 'the last step\'s$', 'm'));
    await sleep(50);
    term.keys('increased', 'Enter');
    await term.until(/the last step's\n(.*\n)*?1 candidate$/m);

    term.keys('read 0x80000000 str:6', 'Enter');
    await term.until(/^"GQLE01"$/m);
    term.keys('hex yes', 'Enter');
    term.keys('read 0x80000044 u32', 'Enter');
    await term.until(/^0x00000044$/m);
    term.keys('dump 0x80000040 16', 'Enter');
    await term.until(/^80000040 {2}00 00 00 40 00 00 00 44 {2}00 00 00 48 00 00 00 4c {2}\|\.\.\.@\.\.\.D\.\.\.H\.\.\.L\|$/m);

    term.keys(`save ${saved} as counter`, 'Enter');
    await term.until(/^saved 1 candidate to .*found\.json$/m);
    term.keys(`save ${saved}`, 'Enter');
    await term.until(/^error: .*found\.json exists: save it with merge or replace$/m);
    term.keys(`save ${saved} as again merge`, 'Enter');
    await term.until(/^saved 1 candidate to .*found\.json, beside the 1 it held$/m);
    assert.deepEqual(JSON.parse(fs.readFileSync(saved, 'utf8')), { counter: '0x80000020:u32', again: '0x80000020:u32' });
    term.keys('first u8 = 0', 'Enter');
    await term.until(/^\d+ candidates$/m);
    term.keys(`save ${saved} replace`, 'Enter');
    await term.until(/^saved the first 1000 of \d+ candidates \(save FILE N for more\) to /m);
  } finally {
    term.close();
    await standin.stop();
    fs.rmSync(state, { recursive: true, force: true });
  }
});
