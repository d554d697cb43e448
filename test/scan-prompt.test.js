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
const { root, skipIfEmulatorRunning, withStandin } = require('./support/processes');

const hasTmux = spawnSync('tmux', ['-V']).status === 0;
const skip = (process.platform !== 'linux' && 'tmux runs on Linux here') || (!hasTmux && 'tmux is not installed: apt-get install tmux')
  || skipIfEmulatorRunning();

// A terminal of its own: a tmux server on a socket of this test's.
function terminal(command, env) {
  const socket = `quellor-scan-${process.pid}`;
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
