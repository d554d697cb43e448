'use strict';
// The quellor command, against the stand-in.
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const path = require('node:path');
const { test } = require('node:test');
const { exited, root, skipIfEmulatorRunning, startStandin, track, waitFor, withStandin } = require('./helpers');

const cli = path.join(root, 'bin', 'quellor.js');
const quellor = (...args) => spawnSync(process.execPath, [cli, ...args], { encoding: 'utf8' });

test('info prints the game code, as text and as JSON', () =>
  withStandin({}, () => {
    const text = quellor('info');
    assert.deepEqual([text.status, text.stdout], [0, 'attached: yes\ngame code: GQLE01\n']);
    const json = quellor('info', '--json');
    assert.deepEqual([json.status, JSON.parse(json.stdout)], [0, { attached: true, gameCode: 'GQLE01' }]);
  }));

test('dump shows addresses, bytes and text; guest addresses map to offsets', () =>
  withStandin({}, () => {
    const dump = quellor('dump', '0x80000000', '24');
    assert.equal(dump.status, 0, dump.stderr);
    assert.equal(dump.stdout, [
      '80000000  47 51 4c 45 30 31 00 00  00 00 00 00 00 00 00 00  |GQLE01..........|',
      '80000010  00 00 00 00 00 00 00 00                           |........|',
      ''].join('\n'));
    for (const address of ['0xC0000040', '64', '0x40', '0x80000040']) {
      const json = JSON.parse(quellor('dump', address, '8', '--json').stdout);
      assert.deepEqual([json.offset, json.hex], [64, '0000004000000044'], address);
    }
  }));

test('read gives one big-endian value of each type', () =>
  withStandin({}, () => {
    const cases = [
      ['0x80000000', 'u8', '71'], ['0x80000000', 'u16', '18257'], ['0x80000044', 'u32', '68'],
      ['0x81FFFFFD', 's8', '-1'], ['0x81FFFFFE', 's16', '-4'], ['0x81FFFFFC', 's32', '33554428'],
      ['0x81FFFFFC', 'u8', '1'], ['0x80000044', 'f32', String(new DataView(new Uint8Array([0, 0, 0, 0x44]).buffer).getFloat32(0))],
      ['0x800000C0', 'f64', String(new DataView(new Uint8Array([0, 0, 0, 0xc0, 0, 0, 0, 0xc4]).buffer).getFloat64(0))],
      ['0x80000000', 'str', 'GQLE01'], ['0x80000000', 'str:4', 'GQLE'], ['0', 's32', String(0x47514c45)],
    ];
    for (const [address, type, expected] of cases) {
      const read = quellor('read', address, type);
      assert.deepEqual([read.status, read.stdout], [0, `${expected}\n`], `${address} ${type}`);
    }
    assert.deepEqual(JSON.parse(quellor('read', '0x80000044', 'u32', '--json').stdout),
      { address: 0x80000044, offset: 0x44, type: 'u32', value: 68 });
  }));

test('usage errors exit 2 with a message on stderr; --help exits 0', () => {
  const cases = [[], ['frobnicate'], ['dump'], ['dump', 'x'], ['dump', '0x2000000'], ['dump', '0x82000000'],
    ['dump', '0', '0'], ['dump', '0x1FFFFFF', '2'], ['read', '0'], ['read', '0', 'u64'], ['read', '0', 'toString'], ['read', '0', 'str:0'],
    ['watch'], ['watch', '0x80000000'], ['info', '--bogus'], ['watch', '0:u8', '--interval', '0']];
  for (const args of cases) {
    const run = quellor(...args);
    assert.equal(run.status, 2, args.join(' '));
    assert.ok(args.length === 0 ? run.stdout.includes('Usage') : /^quellor: /.test(run.stderr), args.join(' '));
  }
  for (const command of [[], ['info'], ['dump'], ['read'], ['watch']]) {
    const run = quellor(...command, '--help');
    assert.equal(run.status, 0, command.join(' '));
    assert.match(run.stdout, /^Usage: quellor/);
  }
});

test('with no emulator, info exits 1 and says why', { skip: skipIfEmulatorRunning() }, () => {
  const run = quellor('info');
  assert.equal(run.status, 1);
  assert.match(run.stderr, /no emulator attached\. Likely reasons:\n {2}- no emulator \(Dolphin\.exe, dolphin-emu\) is running/);
  assert.deepEqual(JSON.parse(quellor('info', '--json').stdout).attached, false);
  assert.equal(quellor('read', '0', 'u8').status, 1);
});

function runWatch(args, options) {
  const child = track(spawn(...args, { stdio: ['pipe', 'pipe', 'pipe'], ...options }));
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => { stdout += chunk; });
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  return { child, output: () => stdout, errors: () => stderr };
}

test('watch, piped, prints a line per change; a read that fails exits 3', async () => {
  const standin = await startStandin();
  const watch = runWatch([process.execPath, [cli, 'watch', '0x80000020:u32', '0x80000000:str:6', '--interval', '20']]);
  await waitFor(() => watch.output().split('u32 = ').length > 7 || watch.child.exitCode !== null);
  await standin.kill();
  await exited(watch.child);
  const lines = watch.output().trim().split('\n');
  assert.ok(lines.includes('0x80000000 str:6 = "GQLE01"'), watch.output());
  const counters = lines.filter((line) => line.startsWith('0x80000020 u32 = ')).map((line) => Number(line.split(' = ')[1]));
  assert.ok(counters.length > 5 && counters.every((value, i) => i === 0 || value > counters[i - 1]), watch.output());
  assert.equal(watch.child.exitCode, 3);
  assert.match(watch.errors(), /^quellor: read failed: No such process \(ESRCH\)/);
});

test('watch in a terminal redraws in place, highlights changes, and Ctrl-C restores the terminal', () =>
  withStandin({}, async () => {
    // script runs the command through $SHELL; exec makes the watch itself receive the terminal's SIGINT
    // whichever shell that is (dash would otherwise die of it first and report 130).
    const quote = (word) => `'${word.replaceAll("'", "'\\''")}'`;
    const command = `exec ${quote(process.execPath)} ${quote(cli)} watch 0x80000020:u32 0x80000000:str:6 --interval 50`;
    const watch = runWatch(['script', ['-qfec', command, '/dev/null']]);
    await waitFor(() => watch.output().split('\x1b[H').length > 7 || watch.child.exitCode !== null);
    watch.child.stdin.write('\x03');
    await exited(watch.child);
    const screen = watch.output();
    assert.equal(watch.child.exitCode, 0, screen);
    assert.ok(screen.startsWith('\x1b[?25l\x1b[2J'), 'hides the cursor and clears the screen');
    const frames = screen.split('\x1b[H').slice(1);
    assert.ok(frames.length > 5, `${frames.length} frames`);
    const last = frames[frames.length - 2];
    assert.match(last, /0x80000020 u32 +\x1b\[7m\d+\x1b\[0m/, 'the changing counter is highlighted');
    assert.match(last, /0x80000000 str:6 +"GQLE01"\x1b\[K/, 'the still game code is not');
    assert.ok(screen.includes('\x1b[?25h'), 'shows the cursor again');
  }));
