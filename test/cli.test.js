'use strict';
// The quellor command, against the stand-in.
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, test } = require('node:test');
const util = require('node:util');
const {
  exited, root, skipIfEmulatorRunning, standinPath, startLineProcess, startStandin, startStandinsListedInOrder, track, waitFor,
  withStandin,
} = require('./support/processes');
const { testProgram } = require('./support/dol');
const { dolphinSkipReason, startDolphin } = require('./support/dolphin');

const cli = path.join(root, 'bin', 'quellor.js');
const quellor = (...args) => spawnSync(process.execPath, [cli, ...args], { encoding: 'utf8' });

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-cli-'));
fs.chmodSync(scratch, 0o755);
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// The command and what it loads, copied: the add-on as `addon` makes it
// (absent when null), everything readable by every user.
function copyOfCommand(name, addon) {
  const dir = path.join(scratch, name);
  fs.mkdirSync(path.join(dir, 'build', 'Release'), { recursive: true });
  for (const entry of ['bin', 'lib', 'index.js', 'package.json']) {
    fs.cpSync(path.join(root, entry), path.join(dir, entry), { recursive: true });
  }
  addon?.(path.join(dir, 'build', 'Release', 'quellor_tracker.node'));
  spawnSync('chmod', ['-R', 'a+rX', dir]);
  return path.join(dir, 'bin', 'quellor.js');
}

test('info prints the PID, the game code, the disc, whether there is MEM2 and how reads go, as text and as JSON; '
  + '--version and -v the version', async () => {
  const discs = [
    [{ discNumber: 1, revision: 2 }, 'GQLE01', 'game ID GQLE, maker 01, disc 2, revision 2',
      { gameId: 'GQLE', maker: '01', discNumber: 1, revision: 2 }],
    [{ gameCode: '', discNumber: 1 }, '', 'not written yet', null],
  ];
  for (const [layout, mem2, mem2Text] of [[undefined, false, 'no (a GameCube game)'], ['object-wii', true, 'yes (a Wii program)']]) {
    for (const [options, gameCode, discText, disc] of discs) {
      await withStandin({ layout, ...options }, (standin) => {
        const text = quellor('info');
        assert.deepEqual([text.status, text.stdout], [0, `attached: yes\npid: ${standin.pid}\ngame code: ${gameCode}\n`
          + `disc: ${discText}\nMEM2: ${mem2Text}\nmemories: MEM1 (32 MiB), ${mem2 ? 'MEM2 (64 MiB)' : 'no MEM2'}\n`
          + 'reads: mapped\n']);
        const json = quellor('info', '--json');
        const taken = { attached: true, pid: standin.pid, gameCode, disc };
        const memories = { mem1: true, mem2, mem1Bytes: 0x2000000, mem2Bytes: mem2 ? 0x4000000 : null };
        assert.deepEqual([json.status, JSON.parse(json.stdout)], [0, { ...taken, mem2, memories, reads: { way: 'mapped' },
          emulators: [{ ...taken, path: standinPath, pathHidden: false, knownBy: 'name', taken: true, memories,
            reads: { way: 'mapped' } }] }]);
      });
    }
  }
  // An emulator that keeps no descriptor for its object is read by system call.
  await withStandin({ closeObject: true }, () => {
    const text = quellor('info');
    assert.equal(text.status, 0, text.stderr);
    assert.match(text.stdout, /^reads: by system call \(no descriptor of the emulator holds its guest memory's object/m);
  });
  for (const option of ['--version', '-v']) {
    const version = quellor(option);
    assert.deepEqual([version.status, version.stdout, version.stderr], [0, `${require('../package.json').version}\n`, ''], option);
  }
});

test('dump shows addresses, bytes and text; guest addresses map to offsets; the default length stops at the end', () =>
  withStandin({}, () => {
    const dump = quellor('dump', '0x80000000', '24');
    assert.equal(dump.status, 0, dump.stderr);
    assert.equal(dump.stdout, [
      '80000000  47 51 4c 45 30 31 00 00  00 00 00 00 00 00 00 00  |GQLE01..........|',
      '80000010  00 00 00 00 00 00 00 00                           |........|',
      ''].join('\n'));
    for (const address of ['0xC0000040', '64', '0x40', '0x80000040', '+64']) {
      const json = JSON.parse(quellor('dump', address, '8', '--json').stdout);
      assert.deepEqual([json.offset, json.hex], [64, '0000004000000044'], address);
    }
    const end = quellor('dump', '0x81FFFFF0');
    assert.deepEqual([end.status, end.stdout],
      [0, '81FFFFF0  01 ff ff f0 01 ff ff f4  01 ff ff f8 01 ff ff fc  |................|\n']);
  }));

test('read gives one big-endian value of each type', () =>
  withStandin({}, () => {
    const cases = [
      ['0x80000000', 'u8', '71'], ['0x80000000', 'u16', '18257'], ['0x80000044', 'u32', '68'],
      ['0x81FFFFFD', 's8', '-1'], ['0x81FFFFFE', 's16', '-4'], ['0x81FFFFFC', 's32', '33554428'],
      ['0x81FFFFFC', 'u8', '1'], ['0x80000000', 'str', 'GQLE01'], ['0x80000000', 'str:4', 'GQLE'],
      ['0', 's32', String(0x47514c45)], ['0xC0000044', 'u32', '68'],
    ];
    for (const [address, type, expected] of cases) {
      const read = quellor('read', address, type);
      assert.deepEqual([read.status, read.stdout], [0, `${expected}\n`], `${address} ${type}`);
    }
    assert.deepEqual(JSON.parse(quellor('read', '0x80000044', 'u32', '--json').stdout),
      { address: 0x80000044, memory: 'mem1', offset: 0x44, type: 'u32', value: 68 });
  }));

// A stand-in whose game code is these six bytes (any but NUL; the bytes
// after them are zero), passed by a shell, which can put any byte in an
// argument.
async function startStandinHolding(bytes) {
  const launcher = path.join(scratch, `standin-${bytes.toString('hex')}.sh`);
  const octal = Array.from(bytes, (byte) => `\\${byte.toString(8).padStart(3, '0')}`).join('');
  fs.writeFileSync(launcher, `#!/bin/sh\nexec '${standinPath}' "--game-code=$(printf '${octal}')"\n`, { mode: 0o755 });
  return startStandin({ executable: launcher });
}

test('floats print as stored: the shortest decimal for an f32; NaN, the infinities and -0 by name, also in JSON', async () => {
  // 1.1f at 0, -Infinity (ff 80 00 00) at 4 and -0 (80 00 00 00) at 5; then NaN (7f c0 7f 80) at 2 and
  // Infinity (7f 80 00 00) at 4.
  const holdings = [
    [Buffer.from('3f8ccccdff80', 'hex'), [['0', 'f32', '1.1', '1.1'], ['4', 'f32', '-Infinity', '"-Infinity"'],
      ['5', 'f32', '-0', '-0.0'], ['5', 'f64', '-0', '-0.0'], ['0x80000044', 'f32', '9.5e-44', '9.5e-44']]],
    [Buffer.from('41427fc07f80', 'hex'), [['2', 'f32', 'NaN', '"NaN"'], ['4', 'f32', 'Infinity', '"Infinity"'],
      ['0x800000C0', 'f64', '4.07423191962e-312', '4.07423191962e-312']]],
  ];
  for (const [bytes, cases] of holdings) {
    const standin = await startStandinHolding(bytes);
    try {
      for (const [address, type, text, json] of cases) {
        const read = quellor('read', address, type);
        assert.deepEqual([read.status, read.stdout], [0, `${text}\n`], `${address} ${type}`);
        const asJson = quellor('read', address, type, '--json');
        assert.equal(asJson.stdout, `{"address":${Number(address)},"memory":"mem1","offset":${Number(address) % 0x80000000},`
          + `"type":"${type}","value":${json}}\n`, `${address} ${type} --json`);
        assert.ok(Object.is(JSON.parse(asJson.stdout).value, /^"/.test(json) ? text : Number(text)), json);
      }
      // The counter's change ends the watch once head has gone.
      const watch = spawnSync('sh', ['-c', `"$0" "${cli}" watch 0x20:u32 4:f32 0:str:6 | head -3`, process.execPath],
        { encoding: 'utf8', timeout: 10000 });
      const [, , atFour] = cases.find(([address, type]) => address === '4' && type === 'f32');
      assert.ok(watch.stdout.includes(`0x00000004 f32 = ${atFour}\n`), watch.stdout);
    } finally {
      await standin.stop();
    }
  }
});

test('memory printed as text has its control characters escaped, as watch escapes them; JSON is exact', async () => {
  // A terminal's title sequence (ESC ] 0 ; X BEL); a C1 CSI, a line feed and DEL (not last: the shell
  // that passes the bytes drops a trailing line feed).
  const holdings = [['\x1b]0;X\x07', '\\u001b]0;X\\u0007', '\\u001b]0;', 'X\\u0007'],
    ['\x9b31\nm\x7f', '\\u009b31\\nm\\u007f', '\\u009b31\\n', 'm\\u007f']];
  for (const [code, escaped, gameId, maker] of holdings) {
    const standin = await startStandinHolding(Buffer.from(code, 'latin1'));
    try {
      const outputs = {
        info: quellor('info').stdout,
        read: quellor('read', '0x80000000', 'str').stdout,
        // The counter's change ends the watch once head has gone.
        watch: spawnSync('sh', ['-c', `"$0" "${cli}" watch 0:str:6 0x20:u32 | head -1`, process.execPath],
          { encoding: 'utf8', timeout: 10000 }).stdout,
      };
      assert.deepEqual(outputs, { info: `attached: yes\npid: ${standin.pid}\ngame code: ${escaped}\n`
        + `disc: game ID ${gameId}, maker ${maker}, disc 1, revision 0\nMEM2: no (a GameCube game)\nmemories: MEM1 (32 MiB), no MEM2\nreads: mapped\n`, read: `${escaped}\n`,
        watch: `0x00000000 str:6 = "${escaped}"\n` }, JSON.stringify(code));
      assert.equal(JSON.parse(quellor('info', '--json').stdout).gameCode, code);
      assert.equal(JSON.parse(quellor('read', '0', 'str:6', '--json').stdout).value, code);
    } finally {
      await standin.stop();
    }
  }
});

test('--hex, pointer paths and --pid on read, dump and info', async () => {
  // The game code's first word is a pointer, 0x81020304, to a word that holds its own offset.
  const standin = await startStandinHolding(Buffer.from('810203045859', 'hex'));
  try {
    const cases = [
      [['read', '0x80000044', 'u32', '--hex'], 0, '0x00000044'], [['read', '0x81FFFFFE', 's16', '--hex'], 0, '-0x0004'],
      [['read', '0x81FFFFFD', 'u8', '--hex'], 0, '0xFF'], [['read', '0x80000040', 'f32', '--hex'], 0, '9e-44'],
      [['read', '[0x80000000]', 'u32', '--hex'], 0, '0x01020304'], [['read', '[0x80000000]+0x3C', 'u16'], 0, '258'],
      [['read', '[0xC0000000]-0x1020304', 'str:6'], 0, '\\u0081\\u0002\\u0003\\u0004XY'], [['read', '0x80000040+4', 'u32'], 0, '68'],
      [['read', '[[0x80000000]]', 'u32'], 3, '',
        'quellor: [[0x80000000]] is 0x01020304 (not a guest address) at step 2 of [[0x80000000]]\n'],
      [['read', '[0x80000044]+4', 'u32'], 3, '', 'quellor: [0x80000044] is 0x00000044 (not a guest address) at step 1 of [0x80000044]+4\n'],
      [['read', '[0x80000000]+0xFDFCFA', 'u32'], 3, '', 'quellor: [0x80000000] is 0x81020304 (0xFDFCFA from it: 4 bytes at '
        + '0x81FFFFFE run past the end of MEM1) at step 1 of [0x80000000]+0xFDFCFA\n'],
      [['dump', '[0x80000000]', '8'], 0, '81020304  01 02 03 04 01 02 03 08                           |........|'],
      [['dump', '[0x80000000]+0xFDFCEC'], 0, '81FFFFF0  01 ff ff f0 01 ff ff f4  01 ff ff f8 01 ff ff fc  |................|'],
      [['read', '0x80000044', 'u32', '--pid', String(standin.pid)], 0, '68'],
      [['info', '--pid', String(standin.pid)], 0,
        `attached: yes\npid: ${standin.pid}\ngame code: \\u0081\\u0002\\u0003\\u0004XY\n`
          + 'disc: game ID \\u0081\\u0002\\u0003\\u0004, maker XY, disc 1, revision 0\nMEM2: no (a GameCube game)\nmemories: MEM1 (32 MiB), no MEM2\nreads: mapped'],
      [['read', '0x80000044', 'u32', `--pid=${process.pid}`], 1, '', new RegExp(`^quellor: no emulator attached:\\n  - .*${process.pid}`)],
    ];
    for (const [args, status, stdout, stderr = ''] of cases) {
      const run = quellor(...args);
      const label = args.join(' ');
      assert.deepEqual([run.status, run.stdout], [status, stdout && `${stdout}\n`], `${label}: ${run.stderr}`);
      if (stderr instanceof RegExp) assert.match(run.stderr, stderr, label);
      else assert.equal(run.stderr, stderr, label);
    }
    assert.deepEqual(JSON.parse(quellor('dump', '[0x80000000]+4', '4', '--json').stdout),
      { address: 0x81020308, memory: 'mem1', offset: 0x1020308, path: '[0x80000000]+4', length: 4, hex: '01020308' });
    assert.deepEqual(JSON.parse(quellor('read', '[0x80000000]', 'u32', '--json').stdout),
      { address: 0x81020304, memory: 'mem1', offset: 0x1020304, path: '[0x80000000]', type: 'u32', value: 0x01020304 });
  } finally {
    await standin.stop();
  }
});

test('MEM2 addresses and pointer paths through it, in a Wii program; a GameCube program has none', async () => {
  // Each word of the stand-in's MEM2 holds its own cached address: a pointer to itself.
  await withStandin({ layout: 'object-wii' }, () => {
    const cases = [
      [['read', '0x90001000', 'u32', '--hex'], 0, '0x90001000'], [['read', '0xD3FFFFFC', 'u32', '--hex'], 0, '0x93FFFFFC'],
      [['read', '[0x90001000]+8', 'u32', '--hex'], 0, '0x90001008'], [['read', '[[0xD0001000]+4]+4', 'u32', '--hex'], 0, '0x90001008'],
      [['read', '[0x93FFFFFC]+2', 'u32'], 3, '', 'quellor: [0x93FFFFFC] is 0x93FFFFFC (0x2 from it: 4 bytes at 0x93FFFFFE run past '
        + 'the end of MEM2) at step 1 of [0x93FFFFFC]+2\n'],
      [['dump', '0x93FFFFF8'], 0, '93FFFFF8  93 ff ff f8 93 ff ff fc                           |........|'],
      [['dump', '[0x90000010]-0x10', '4'], 0, '90000000  90 00 00 00                                       |....|'],
    ];
    for (const [args, status, stdout, stderr = ''] of cases) {
      const run = quellor(...args);
      assert.deepEqual([run.status, run.stdout, run.stderr], [status, stdout && `${stdout}\n`, stderr], args.join(' '));
    }
    assert.deepEqual(JSON.parse(quellor('read', '0xD0000010', 'u32', '--json').stdout),
      { address: 0xD0000010, memory: 'mem2', offset: 0x10, type: 'u32', value: 0x90000010 });
  });
  await withStandin({}, () => {
    const run = quellor('read', '0x90001000', 'u32');
    assert.deepEqual([run.status, run.stdout], [3, '']);
    assert.equal(run.stderr, 'quellor: read failed: 0x90001000 is in MEM2, and the attached program has none (a GameCube game) (ERR_NO_MEM2)\n');
  });
});

test('in a GameCube game, a value in MEM2 shows its error in its row and the others go on; read names the step', async () => {
  // [0x80000000] is 0x90011004, in MEM2, which a GameCube game has none of.
  const standin = await startStandinHolding(Buffer.from('900110045859', 'hex'));
  const noMem2 = '0x90011004 is in MEM2, and the attached program has none (a GameCube game)';
  try {
    const reads = [
      [['read', '[0x80000000]', 'u32'], `quellor: read failed: ${noMem2} (ERR_NO_MEM2), where step 1 of [0x80000000] leads\n`],
      [['read', '[[0x80000000]]+4', 'u8'],
        `quellor: read failed: ${noMem2} (ERR_NO_MEM2), reading [[0x80000000]] at step 2 of [[0x80000000]]+4\n`],
      [['dump', '[0x80000000]', '4'], `quellor: read failed: ${noMem2} (ERR_NO_MEM2), where step 1 of [0x80000000] leads\n`],
    ];
    for (const [args, stderr] of reads) {
      const run = quellor(...args);
      assert.deepEqual([run.status, run.stdout, run.stderr], [3, '', stderr], args.join(' '));
    }
    const values = ['[0x80000000]:u32', '[[0x80000000]]+4:u8', '0x80000020:u32', '0x90000000:u8'];
    const lines = runWatch([process.execPath, [cli, 'watch', ...values, '--interval', '20']]);
    const json = runWatch([process.execPath, [cli, 'watch', ...values, '--interval', '20', '--json']]);
    await waitFor(() => [lines, json].every((watch) => watch.output().split('\n').length > 6 || watch.child.exitCode !== null));
    assert.deepEqual([lines.child.exitCode, json.child.exitCode, lines.errors(), json.errors()], [null, null, '', '']);
    const shown = lines.output().split('\n');
    assert.deepEqual(shown.slice(0, 2), [`[0x80000000] u32 = (${noMem2})`,
      `[[0x80000000]]+4 u8 = (${noMem2}, reading [[0x80000000]] at step 2)`]);
    assert.match(shown[2], /^0x80000020 u32 = \d+$/);
    assert.equal(shown[3], '0x90000000 u8 = (0x90000000 is in MEM2, and the attached program has none (a GameCube game))');
    assert.match(shown[4], /^0x80000020 u32 = \d+$/, 'the counter goes on');
    const objects = json.output().trim().split('\n').map((line) => JSON.parse(line));
    assert.ok(objects.length > 5 && objects.every((object) => object.event === 'values' && Number.isSafeInteger(object.time)));
    assert.deepEqual(Object.keys(objects[0].values), ['0x80000020:u32']);
    assert.ok(objects.every((object, i) => i === 0 || object.values['0x80000020:u32'] > objects[i - 1].values['0x80000020:u32']));
    assert.deepEqual(objects[0].errors, {
      '[0x80000000]:u32': { message: noMem2, code: 'ERR_NO_MEM2' },
      '[[0x80000000]]+4:u8': { message: `${noMem2}, reading [[0x80000000]] at step 2`, code: 'ERR_NO_MEM2', step: 2 },
      '0x90000000:u8': { message: '0x90000000 is in MEM2, and the attached program has none (a GameCube game)', code: 'ERR_NO_MEM2' },
    });
    // The emulator gone ends both, as before.
    await standin.kill();
    await Promise.all([exited(lines.child), exited(json.child)]);
    assert.deepEqual([lines.child.exitCode, json.child.exitCode], [3, 3]);
    assert.match(lines.errors(), /^quellor: read failed: the emulator has closed \(No such process\) \(ERR_EMULATOR_GONE\)\n$/);
    // JSON's last line says why it ended, as a line of the same shape.
    const { time, ...end } = JSON.parse(json.output().trim().split('\n').at(-1));
    assert.ok(Number.isSafeInteger(time));
    assert.deepEqual(end, { event: 'end', status: 3, reason: 'the emulator has closed (No such process)', code: 'ERR_EMULATOR_GONE' });
  } finally {
    await standin.stop();
  }
});

// A usage error's status and its one line on stderr.
function assertUsageError(run, label, message) {
  assert.deepEqual([run.status, run.stdout], [2, ''], label);
  assert.match(run.stderr, /^quellor: [^\n]+; see `quellor( \w+)? --help`\n$/, label);
  assert.match(run.stderr, message, label);
}

test('usage errors exit 2 with one line on stderr and no trace; --help exits 0', async () => {
  const cases = [
    [['frobnicate']], [['toString']], [['constructor']], [['hasOwnProperty']], [['__proto__']], [['toString', '--help']],
    [['help', 'toString']], [['help', 'read', 'extra']], [['--json', 'info']],
    [['info', 'extra']], [['info', '--bogus']], [['info', '--interval', '5']], [['info', '--json=yes']],
    [['dump']], [['dump', 'x'], /ADDR must be a number: x/], [['dump', '-1', '4'], /not in guest memory: -0x1;/],
    [['dump', '0', '0']], [['dump', '0', '65537']],
    [['dump', '0', '16', '32']],
    [['read', '0']], [['read', '0', 'u64']], [['read', '0', 'toString']], [['read', '0', 'str:0']],
    [['read', '0x80001000', 'u32', 'extra'], /unexpected argument: extra/],
    [['watch']], [['watch', '0x80000000']], [['watch', '0:u8', '--json', '--hex']], [['watch', '0:__proto__']],
    [['watch', '0:u8', '--interval', '0']], [['watch', '0:u8', '--interval']],
    [['watch', '0:u8', '--interval', '3000000000'], /--interval must be 1 to 2147483647 ms: 3000000000/],
    [['watch', '0:u8', '--interval=5=6'], /--interval must be a number: 5=6/],
    [['read', '[0x80004060', 'u32'], /"\]" expected at character 12 of pointer path "\[0x80004060"/],
    [['read', '[0x80004060]+', 'u32'], /a number expected at character 14/],
    [['watch', '[[0x80004060]+x]:u32'], /a number expected, not "x" at character 15/],
    // Past what any emulator's memory size override gives.
    [['read', '0xA0000000', 'u8'], /not in guest memory: 0xA0000000/], [['dump', '0x10000000']],
    [['read', '0', 'u32', '--hex', '--json'], /--hex prints text, not JSON/], [['dump', '0', '--hex'], /dump has no --hex/],
    [['info', '--wait']], [['read', '0', 'u8', '--wait']], [['watch', '0:u8', '--wait=1'], /--wait takes no value/],
    [['info', '--pid', '0'], /--pid must be 1 to 4294967295: 0/], [['read', '0', 'u8', '--pid']], [['dump', '0', '--pid', 'x']],
    [['info', '--game='], /--game is the start of a game code, 1 to 6 characters \(such as GQLE\): ;/],
    [['info', '--game', 'GQLE01X'], /--game is the start of a game code, 1 to 6 characters \(such as GQLE\): GQLE01X/],
    [['watch', '0:u8', '--game']], [['read', '0', 'u8', '--pid', '5', '--game', 'GQLE'], /--pid and --game each pick the emulator/],
    // Numbers too large to hold exactly, named as written.
    [['read', '99999999999999999999999', 'u8'], /not in guest memory: 99999999999999999999999; MEM1 is /],
    [['watch', '-0x1FFFFFFFFFFFFFFFF:u8'], /not in guest memory: -0x1FFFFFFFFFFFFFFFF; /],
    [['dump', '9007199254740993'], /not in guest memory: 9007199254740993; /],
  ];
  for (const [args, message = /./] of cases) assertUsageError(quellor(...args), args.join(' '), message);
  // Where the memories end is the attached emulator's: here the default sizes.
  const pastTheMemories = [
    [['dump', '0x2000000'], /offsets are 0 to 0x1FFFFFF|offsets 0 to 0x1FFFFFF/], [['dump', '0x82000000']],
    [['dump', '0x1FFFFFF', '2'], /2 bytes at 0x1FFFFFF run past the end/], [['read', '0x81FFFFFE', 'u32']],
    [['dump', '[0x82000000]+4'], /not in guest memory: 0x82000000/],
    [['read', '0x94000000', 'u8'], /not in guest memory: 0x94000000/], [['dump', '0x93FFFFFF', '2'], /run past the end of MEM2/],
  ];
  await withStandin({ layout: 'object-wii' }, () => {
    for (const [args, message = /./] of pastTheMemories) assertUsageError(quellor(...args), args.join(' '), message);
  });
  const bare = quellor();
  assert.deepEqual([bare.status, bare.stdout], [2, '']);
  assert.match(bare.stderr, /^Usage: quellor <command>[^]*Exit status: 0 done, 1 no emulator, 2 usage error, 3 read failed[^]*4 the add-on/);
  for (const command of [['--help'], ['help'], ['info'], ['dump'], ['read'], ['watch'], ['help', 'watch']]) {
    const run = quellor(...command, ...(command[0].includes('help') ? [] : ['--help']));
    assert.equal(run.status, 0, command.join(' '));
    assert.match(run.stdout, /^Usage: quellor/);
  }
});

test('every command takes its options as every other does: --pid in hex or decimal, out of range refused alike', () => {
  const script = path.join(scratch, 'count.txt');
  fs.writeFileSync(script, 'count\n');
  const commands = [['info'], ['read', '0', 'u8'], ['dump', '0'], ['watch', '0:u8'], ['scan', '--script', script]];
  for (const command of commands) {
    const label = command[0];
    // No process 0x7FFFFFF0 is an emulator: past parsing, each says it is attached to none.
    for (const pid of ['0x7FFFFFF0', '2147483632']) {
      const run = quellor(...command, '--pid', pid);
      assert.equal(run.status, 1, `${label} --pid ${pid}: ${run.stderr}`);
      assert.match(run.stderr, /^quellor: no emulator attached:[^]*PID 2147483632\b/, label);
    }
    for (const [pid, message] of [['0', '--pid must be 1 to 4294967295: 0'], ['4294967296', '--pid must be 1 to 4294967295: 4294967296'],
      ['x', '--pid must be a number: x'], [undefined, '--pid is missing']]) {
      const run = quellor(...command, ...(pid === undefined ? ['--pid'] : [`--pid=${pid}`]));
      assert.deepEqual([run.status, run.stdout, run.stderr], [2, '', `quellor: ${message}; see \`quellor ${label} --help\`\n`], `${label} ${pid}`);
    }
  }
  const unknown = quellor('scan', '--json');
  assert.deepEqual([unknown.status, unknown.stderr], [2, 'quellor: scan has no --json; see `quellor scan --help`\n']);
});

// What would drive a terminal or hide what a line says: control characters
// (C0, DEL, C1), bidi controls, the line and paragraph separators, and what
// a lone surrogate becomes once written (U+FFFD). Line feeds are left to the
// caller: they end the command's own lines.
const NOT_PRINTABLE = /[\0-\x09\x0b-\x1f\x7f-\x9f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\u2028\u2029\ufffd]/u;

test('what the user gave is quoted in its errors with its control characters escaped', () => {
  const file = path.join(scratch, 'hostile-list.json');
  fs.writeFileSync(file, JSON.stringify({ '\x1b]0;T\x07\x1b[2J': 5 }));
  // Each usage error with the text it must show for what it quotes.
  const cases = [
    [['\x1b]0;T\x07info'], 'unknown command: \\u001b]0;T\\u0007info'],
    [['info', '--\x1b[2J'], 'unknown option: --\\u001b[2J'],
    [['read', '\x9b2J', 'u8'], 'ADDR must be a number: \\u009b2J'],
    [['read', '0', 'u8\x1b[2J\x7f'], 'unknown type: u8\\u001b[2J\\u007f'],
    [['dump', '0', '\u202e4\u2066'], 'LEN must be a number: \\u202e4\\u2066'],
    [['watch', '0x80000000\x07\u2028u8'], 'expected ADDR:TYPE: 0x80000000\\u0007\\u2028u8'],
    [['watch', '--file', `${scratch}/\r\x1b[2J`], `no such file: ${scratch}/\\r\\u001b[2J`],
    [['watch', '--file', file], `${file}: \\u001b]0;T\\u0007\\u001b[2J: expected 'ADDR:TYPE', not 5`],
  ];
  for (const [args, shown] of cases) {
    const run = quellor(...args);
    const label = JSON.stringify(args);
    assert.deepEqual([run.status, run.stdout], [2, ''], label);
    assert.ok(run.stderr.startsWith(`quellor: ${shown}`), `${label}: ${JSON.stringify(run.stderr)}`);
    assert.match(run.stderr, /; see `quellor( \w+)? --help`\n$/, label);
    assert.doesNotMatch(run.stderr.slice(0, -1), NOT_PRINTABLE, label);
  }
});

test('scan --script: a scan past --max-memory exits 5 with how much it needs; lines and text it echoes keep control characters escaped', () =>
  withStandin({}, () => {
    const script = path.join(scratch, 'scan-memory.txt');
    fs.writeFileSync(script, 'first u8 unknown\ncount\n');
    const refused = quellor('scan', '--script', script, '--max-memory', '16');
    assert.deepEqual([refused.status, refused.stdout], [5, '> first u8 unknown\n'], refused.stderr);
    assert.equal(refused.stderr, `quellor: ${script}:1: the scan needs 32 MiB, over the scanner's bound of 16 MiB (0 MiB held for its `
      + 'candidates, snapshots and undo): raise the bound (maxMemoryMiB; quellor scan --max-memory MiB), or narrow the scan '
      + '(one memory, aligned numbers, a value for unknown, fewer steps kept)\n');
    const roomy = quellor('scan', '--script', script, '--max-memory=40');
    assert.deepEqual([roomy.status, roomy.stdout, roomy.stderr], [0, '> first u8 unknown\n33554432 candidates\n> count\n33554432 candidates\n', '']);
    assert.deepEqual([quellor('scan', '--max-memory', '0').status, quellor('scan', '--max-memory', '0').stderr],
      [2, 'quellor: --max-memory is a number of MiB above 0: 0; see `quellor scan --help`\n']);
    // A title and a cleared screen, were they written as they are.
    const saved = path.join(scratch, '\x9b2J.json');
    fs.writeFileSync(script, `first text = \x1b]0;x\x07\x1b[2J\nsave ${saved}\n\x1b[2Jnope\n`);
    const escaped = quellor('scan', '--script', script);
    assert.equal(escaped.status, 2, escaped.stderr);
    const shown = path.join(scratch, '\\u009b2J.json');
    assert.equal(escaped.stdout, `> first text = \\u001b]0;x\\u0007\\u001b[2J\n0 candidates\n> save ${shown}\nsaved 0 candidates to ${shown}\n`
      + '> \\u001b[2Jnope\n');
    assert.equal(escaped.stderr, `quellor: ${script}:3: unknown command or op: \\u001b[2Jnope; type help\n`);
  }));

test('docs/command.md and each command\'s --help name every command and every option the parser knows', () => {
  const { COMMANDS, VERSION_OPTIONS } = require('../lib/cli/commands');
  const { HELP_OPTIONS, OPTIONS } = require('../lib/cli/options');
  const docs = fs.readFileSync(path.join(root, 'docs', 'command.md'), 'utf8');
  // Each command's section: from its heading to the next one.
  const sections = new Map(docs.split(/^## /m).slice(1).map((section) => [/^`quellor (\w+)/.exec(section)?.[1], section]));
  const main = quellor('--help').stdout;
  const used = new Set();
  for (const [name, command] of COMMANDS) {
    assert.ok(sections.has(name), `docs/command.md has no section "## \`quellor ${name}\`"`);
    assert.match(main, new RegExp(`^  ${name}\\b`, 'm'), `quellor --help lists ${name}`);
    const help = quellor(name, '--help').stdout;
    for (const option of command.options) {
      used.add(option);
      const named = new RegExp(`(?<![\\w-])${option}(?![\\w-])`);
      assert.match(sections.get(name), named, `docs/command.md's ${name} names ${option}`);
      assert.match(help, named, `quellor ${name} --help names ${option}`);
    }
  }
  assert.deepEqual([...OPTIONS.keys()].filter((option) => !used.has(option)), [], 'every option belongs to a command');
  for (const option of [...VERSION_OPTIONS, ...HELP_OPTIONS]) {
    assert.ok(docs.includes(`\`${option}\``), `docs/command.md names ${option}`);
    assert.ok(main.includes(option), `quellor --help names ${option}`);
  }
  assert.match(docs, /^\| 130 \| /m, 'the exit status of Ctrl-C');
});

test('an add-on that cannot load exits 4 with the loader\'s message and no trace', () => {
  const cases = [
    ['unbuilt', null, /it is not built/],
    ['garbage', (file) => fs.writeFileSync(file, Buffer.concat([Buffer.from('MZ'), Buffer.alloc(510)])), /another platform/],
  ];
  for (const [name, addon, why] of cases) {
    const copy = copyOfCommand(name, addon);
    for (const args of [['info'], ['read', '0', 'u32', '--json'], ['watch', '0:u8'], ['watch', '0:u8', '--wait']]) {
      const run = spawnSync(process.execPath, [copy, ...args], { encoding: 'utf8' });
      const label = `${name}: ${args.join(' ')}`;
      assert.deepEqual([run.status, run.stdout], [4, ''], label);
      assert.match(run.stderr, /^quellor: cannot load \S+quellor_tracker\.node: [^\n]+npm rebuild quellor[^\n]+\n$/, label);
      assert.match(run.stderr, why, label);
    }
    assert.equal(spawnSync(process.execPath, [copy, 'read', '0', 'u64']).status, 2, 'usage is checked first');
  }
});

test('with no emulator, info exits 1 and says why', { skip: skipIfEmulatorRunning() }, () => {
  const run = quellor('info');
  assert.equal(run.status, 1);
  assert.equal(run.stderr, 'quellor: no emulator attached:\n  - no emulator (Dolphin.exe, dolphin-emu) is running\n');
  assert.deepEqual(JSON.parse(quellor('info', '--json').stdout),
    { attached: false, reasons: ['no emulator (Dolphin.exe, dolphin-emu) is running'], emulators: [] });
  assert.equal(quellor('read', '0', 'u8').status, 1);
  // watch --json says it as its last event, as every other line an event.
  const watch = quellor('watch', '0:u8', '--json');
  const { time, ...end } = JSON.parse(watch.stdout);
  assert.deepEqual([watch.status, end, Number.isSafeInteger(time)], [1, {
    event: 'end', status: 1, reason: 'no emulator attached', reasons: ['no emulator (Dolphin.exe, dolphin-emu) is running'],
  }, true]);
});

const isRoot = process.getuid?.() === 0;
const asNobody = ['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups', '--'];

// What info --json gives, run by command (a node and the command's script,
// perhaps behind a prefix that drops privileges), failing.
function failedInfo(command, ...args) {
  const run = spawnSync(command[0], [...command.slice(1), 'info', '--json', ...args], { encoding: 'utf8' });
  assert.equal(run.status, 1, run.stderr);
  return JSON.parse(run.stdout);
}

const reasons = (command, ...args) => failedInfo(command, ...args).reasons;

// The command, copied with both add-ons where nobody can run it.
let nobodysCommand;
const commandForNobody = () => (nobodysCommand ??= copyOfCommand('nobody', (file) =>
  ['quellor.node', 'quellor_tracker.node'].forEach((name) =>
    fs.copyFileSync(path.join(root, 'build', 'Release', name), path.join(path.dirname(file), name)))));

test('info gives only the reasons that hold', { skip: skipIfEmulatorRunning() }, async () => {
  await withStandin({ layout: 'none' }, (idle) => {
    assert.deepEqual(reasons([process.execPath, cli]), [`the emulator (PID ${idle.pid}) holds no guest memory: no game is started`]);
  });
  const [idle, playing] = await startStandinsListedInOrder([{ layout: 'none' }, {}]);
  try {
    // The search goes past an emulator with no game started.
    const run = spawnSync(process.execPath, [cli, 'info', '--json'], { encoding: 'utf8' });
    assert.deepEqual([run.status, JSON.parse(run.stdout).gameCode], [0, 'GQLE01'], run.stderr);
    if (!isRoot) return;
    // Another user's: the kernel hides its path and memory, so nothing else about it is known.
    assert.deepEqual(reasons([...asNobody, process.execPath, commandForNobody()]), [idle.pid, playing.pid].map((pid) =>
      `the emulator (PID ${pid}) runs as another user (UID 0): run this as that user`));
  } finally {
    await playing.stop();
    await idle.stop();
  }
});

test('--pid says which case keeps it from an emulator: no such process, not an emulator, no game, another user\'s',
  { skip: skipIfEmulatorRunning() }, () => withStandin({ layout: 'none' }, async (idle) => {
    const unused = 4194000; // above every PID this namespace has handed out
    const cases = [
      [unused, `no process with PID ${unused} is running`],
      [process.pid, `the process with PID ${process.pid} is not an emulator (Dolphin.exe, dolphin-emu) `
        + 'and holds no emulator memory object (/dev/shm/dolphin-emu.N)'],
      [idle.pid, `the emulator (PID ${idle.pid}) holds no guest memory: no game is started`],
    ];
    for (const [pid, reason] of cases) assert.deepEqual(reasons([process.execPath, cli], '--pid', String(pid)), [reason]);
    if (!isRoot) return;
    await withStandin({}, (playing) => {
      const reason = (pid) => `the process with PID ${pid} runs as another user (UID 0): run this as that user`;
      // Each listed by the program name it gives itself, the kernel hiding its path.
      assert.deepEqual(failedInfo([...asNobody, process.execPath, commandForNobody()], '--pid', String(playing.pid)), {
        attached: false,
        reasons: [reason(playing.pid)],
        emulators: [idle.pid, playing.pid].sort((a, b) => a - b).map((pid) => ({ pid, path: standinPath, pathHidden: true,
          knownBy: 'name', taken: false, attached: false, reason: reason(pid), code: 'ERR_NOT_READABLE' })),
      });
    });
  }));

test('info lists every emulator, marking the one taken; --pid and --game pick one, on every command',
  { skip: skipIfEmulatorRunning() }, async () => {
    const [gamecube, wii, idle] = await startStandinsListedInOrder([{ gameCode: 'GALE01', discNumber: 1 },
      { layout: 'object-wii' }, { layout: 'none' }]);
    try {
      const games = {
        [gamecube.pid]: { gameCode: 'GALE01', disc: { gameId: 'GALE', maker: '01', discNumber: 1, revision: 0 }, mem2: false },
        [wii.pid]: { gameCode: 'GQLE01', disc: { gameId: 'GQLE', maker: '01', discNumber: 0, revision: 0 }, mem2: true },
      };
      const memoriesOf = (mem2) => ({ mem1: true, mem2, mem1Bytes: 0x2000000, mem2Bytes: mem2 ? 0x4000000 : null });
      const listed = (takenPid) => [gamecube.pid, wii.pid].map((pid) => {
        const { gameCode, disc, mem2 } = games[pid];
        return { pid, path: standinPath, pathHidden: false, knownBy: 'name', taken: pid === takenPid, attached: true, gameCode,
          disc, memories: memoriesOf(mem2), reads: { way: 'mapped' } };
      }).concat([{ pid: idle.pid, path: standinPath, pathHidden: false, knownBy: 'name', taken: false, attached: false,
        reason: `the emulator (PID ${idle.pid}) holds no guest memory: no game is started`, code: 'ERR_NO_GAME' }]);
      const picks = [[[], gamecube.pid], [['--game', 'GQLE'], wii.pid], [['--game=GALE01'], gamecube.pid],
        [['--game', 'G'], gamecube.pid], [['--pid', String(wii.pid)], wii.pid], [['--pid', String(gamecube.pid)], gamecube.pid]];
      for (const [pick, takenPid] of picks) {
        const label = pick.join(' ');
        const { gameCode, disc, mem2 } = games[takenPid];
        const json = quellor('info', '--json', ...pick);
        assert.deepEqual([json.status, JSON.parse(json.stdout)], [0, { attached: true, pid: takenPid, gameCode, disc, mem2,
          memories: memoriesOf(mem2), reads: { way: 'mapped' }, emulators: listed(takenPid) }], label);
        for (const command of [['read', '0x80000000', 'str:6'], ['dump', '0', '6', '--json']]) {
          const run = quellor(...command, ...pick);
          assert.equal(run.status, 0, run.stderr);
          assert.ok(run.stdout.includes(gameCode) || run.stdout.includes(Buffer.from(gameCode).toString('hex')), label);
        }
      }
      const gameLine = (pid) => `game ${games[pid].gameCode} (game ID ${games[pid].disc.gameId}, maker 01, `
        + `disc ${games[pid].disc.discNumber + 1}, revision 0); MEM1 (32 MiB), ${games[pid].mem2 ? 'MEM2 (64 MiB)' : 'no MEM2'}; `
        + 'reads mapped';
      const list = (takenPid) => [`emulators (3; * the one taken):`,
        ...[gamecube.pid, wii.pid].flatMap((pid) => [`${pid === takenPid ? '*' : ' '} PID ${pid}: ${standinPath}`, `    ${gameLine(pid)}`]),
        `  PID ${idle.pid}: ${standinPath}`, `    not read: the emulator (PID ${idle.pid}) holds no guest memory: no game is started`];
      const text = quellor('info', '--game', 'GQLE');
      assert.deepEqual([text.status, text.stdout], [0, [`attached: yes\npid: ${wii.pid}\ngame code: GQLE01`,
        'disc: game ID GQLE, maker 01, disc 1, revision 0\nMEM2: yes (a Wii program)\nmemories: MEM1 (32 MiB), MEM2 (64 MiB)\nreads: mapped', ...list(wii.pid), ''].join('\n')]);
      // None runs the game asked for: what runs instead, and the list.
      const why = `no emulator runs GZLE; running: PID ${gamecube.pid} (GALE01), PID ${wii.pid} (GQLE01), `
        + `PID ${idle.pid} (no game started)`;
      const none = quellor('info', '--game', 'GZLE');
      assert.deepEqual([none.status, none.stdout, none.stderr],
        [1, '', [`quellor: no emulator attached:\n  - ${why}`, ...list(undefined), ''].join('\n')]);
      assert.deepEqual(JSON.parse(quellor('info', '--json', '--game', 'GZLE').stdout),
        { attached: false, reasons: [why], emulators: listed(undefined) });
      const scan = quellor('scan', '--script', '/dev/null', '--game', 'GZLE');
      assert.deepEqual([scan.status, scan.stderr], [1, `quellor: no emulator attached: ${why}\n`]);
    } finally {
      await Promise.all([gamecube.stop(), wii.stop(), idle.stop()]);
    }
  });

test('a session given a game waits for an emulator running it, saying why, and takes it', { skip: skipIfEmulatorRunning() },
  async () => {
    const script = `const { session } = require(${JSON.stringify(path.join(root, 'lib', 'guest.js'))});
      for (const options of [{ game: '' }, { game: 'GQLE01X' }, { game: 5 }, { pid: 5, game: 'GQLE' }]) {
        try { session(options); } catch (error) { console.log(JSON.stringify({ refused: error.constructor.name })); }
      }
      const live = session({ game: 'GALE', intervalMs: 10 });
      live.on('waiting', ({ reason, code }) => console.log(JSON.stringify({ waiting: reason, code })));
      live.on('attach', ({ pid, gameCode }) => { console.log(JSON.stringify({ attach: pid, gameCode })); live.close(); });`;
    const child = startLineProcess(process.execPath, ['-e', script]);
    const standins = [];
    try {
      const next = async () => JSON.parse(await child.nextLine());
      for (let i = 0; i < 4; i++) assert.deepEqual(await next(), { refused: 'TypeError' });
      assert.deepEqual(await next(),
        { waiting: 'no emulator runs GALE: no emulator (Dolphin.exe, dolphin-emu) is running', code: 'ERR_NO_EMULATOR' });
      standins.push(await startStandin());
      assert.deepEqual(await next(),
        { waiting: `no emulator runs GALE; running: PID ${standins[0].pid} (GQLE01)`, code: 'ERR_NO_EMULATOR' });
      standins.push(await startStandin({ gameCode: 'GALE01' }));
      assert.deepEqual(await next(), { attach: standins[1].pid, gameCode: 'GALE01' });
      await exited(child.child);
      assert.equal(child.child.exitCode, 0);
    } finally {
      await child.kill();
      await Promise.all(standins.map((standin) => standin.stop()));
    }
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
  assert.match(watch.errors(), /^quellor: read failed: the emulator has closed \(No such process\) \(ERR_EMULATOR_GONE\)\n$/);
});

test('watch, piped, ends quietly with status 0 once its reader has gone', () =>
  withStandin({}, async () => {
    const watch = runWatch([process.execPath, [cli, 'watch', '0x80000020:u32', '--interval', '20']]);
    await waitFor(() => watch.output().includes('\n'));
    watch.child.stdout.destroy();
    await exited(watch.child);
    assert.deepEqual([watch.child.exitCode, watch.errors()], [0, '']);
  }));

test('Ctrl-C ends a piped watch with status 130, its JSON with an end event that says so', () =>
  withStandin({}, async () => {
    const args = ['watch', '0x80000020:u32', '--interval', '20'];
    const lines = runWatch([process.execPath, [cli, ...args]]);
    const json = runWatch([process.execPath, [cli, ...args, '--json']]);
    await waitFor(() => [lines, json].every((watch) => watch.output().includes('\n')));
    lines.child.kill('SIGINT');
    json.child.kill('SIGINT');
    await Promise.all([exited(lines.child), exited(json.child)]);
    assert.deepEqual([lines.child.exitCode, json.child.exitCode, lines.errors(), json.errors()], [130, 130, '', '']);
    const { time, ...end } = JSON.parse(json.output().trim().split('\n').at(-1));
    assert.deepEqual([end, Number.isSafeInteger(time)], [{ event: 'end', status: 130, reason: 'interrupted (Ctrl-C)' }, true]);
  }));

test('watch in a terminal redraws in place within its size, highlights changes, and Ctrl-C restores the terminal and exits 130', () =>
  withStandin({}, async () => {
    // script runs the command through $SHELL; exec makes the watch itself receive the terminal's SIGINT
    // whichever shell that is (dash would otherwise die of it first and report 130).
    const quote = (word) => `'${word.replaceAll("'", "'\\''")}'`;
    const values = ['0x80000020:u32', '0x80000000:str:6', '0x40:u8', '0x44:u8', '0x48:u8'];
    const command = `stty rows 6 cols 60; exec ${quote(process.execPath)} ${quote(cli)} watch ${values.join(' ')} --interval 50`;
    const watch = runWatch(['script', ['-qfec', command, '/dev/null']]);
    await waitFor(() => watch.output().split('\x1b[H').length > 7 || watch.child.exitCode !== null);
    watch.child.stdin.write('\x03');
    await exited(watch.child);
    const screen = watch.output();
    assert.equal(watch.child.exitCode, 130, screen);
    assert.ok(screen.startsWith('\x1b[?25l\x1b[2J'), 'hides the cursor and clears the screen');
    const frames = screen.split('\x1b[H').slice(1);
    assert.ok(frames.length > 5, `${frames.length} frames`);
    const last = frames[frames.length - 2].split('\x1b[J')[0].split('\r\n');
    assert.equal(last.length, 6, 'as many lines as the terminal has rows, and no line feed past the last');
    assert.match(last[0], /^ quellor watch, every 50 ms/);
    assert.match(last[2], /^0x80000020 u32 +\x1b\[7m\d+\x1b\[0m\x1b\[K$/, 'the changing counter is highlighted');
    assert.match(last[3], /^0x80000000 str:6 +"GQLE01"\x1b\[K$/, 'the still game code is not');
    assert.match(last[5], /^\.\.\. and 2 more: make the terminal taller\x1b\[K$/);
    assert.ok(screen.endsWith('\x1b[0m\x1b[?25h\r\n'), 'shows the cursor again');
  }));

test('a watch list\'s names and paths print with their control characters escaped, piped and in a terminal, as read\'s failure '
  + 'quotes a path; JSON is exact',
  () => withStandin({}, async () => {
    // Names that would set the terminal's title and clear it, move the cursor by C1's CSI, break the line,
    // turn the text around, or end up as U+FFFD; a path whose whitespace holds control characters, which
    // leads nowhere (the word at 0x80000010 is 0) and so is quoted in its row.
    const names = [
      ['\x1b]0;T\x07\x1b[2J', '\\u001b]0;T\\u0007\\u001b[2J'], ['\x9b2J\r\nx', '\\u009b2J\\r\\nx'],
      ['\x7f\u202e\u2066x\u2028', '\\u007f\\u202e\\u2066x\\u2028'], ['\ud800', '\\ud800'],
    ];
    const fields = { ...Object.fromEntries(names.map(([name]) => [name, '0x80000100:u32'])), path: '[\r0x80000010\u2028]\v+\f4:u32' };
    const file = path.join(scratch, 'hostile-names.json');
    fs.writeFileSync(file, JSON.stringify(fields));
    const pathError = '([\\r0x80000010\\u2028] is 0x00000000 (null) at step 1 of [\\r0x80000010\\u2028]\\u000b+\\f4)';
    const rows = [...names.map(([, shown]) => [shown, '256']), ['path', pathError]];
    const read = quellor('read', fields.path.slice(0, -4), 'u32');
    assert.deepEqual([read.status, read.stderr], [3, `quellor: ${pathError.slice(1, -1)}\n`]);

    const piped = runWatch([process.execPath, [cli, 'watch', '--file', file]]);
    await waitFor(() => piped.output().split('\n').length > rows.length || piped.child.exitCode !== null);
    piped.child.kill();
    await exited(piped.child);
    assert.equal(piped.output(), rows.map(([label, text]) => `${label} = ${text}\n`).join(''));
    assert.equal(piped.errors(), '');

    const json = runWatch([process.execPath, [cli, 'watch', '--file', file, '--json']]);
    await waitFor(() => json.output().includes('\n') || json.child.exitCode !== null);
    json.child.kill();
    await exited(json.child);
    const line = JSON.parse(json.output().split('\n')[0]);
    assert.deepEqual([Object.keys(line.values), Object.keys(line.errors)], [names.map(([name]) => name), ['path']]);

    const quote = (word) => `'${word.replaceAll("'", "'\\''")}'`;
    const command = `stty rows 12 cols 200; exec ${quote(process.execPath)} ${quote(cli)} watch --file ${quote(file)} --interval 50`;
    const terminal = runWatch(['script', ['-qfec', command, '/dev/null']]);
    await waitFor(() => terminal.output().split('\x1b[H').length > 3 || terminal.child.exitCode !== null);
    terminal.child.stdin.write('\x03');
    await exited(terminal.child);
    const screen = terminal.output();
    assert.equal(terminal.child.exitCode, 130, screen);
    // What is left once the table's own sequences and the terminal's line ends are taken out.
    const own = /\x1b\[(\?25[lh]|2J|H|K|J|7m|0m)|\r\n/g;
    assert.doesNotMatch(screen.replace(own, ''), NOT_PRINTABLE, JSON.stringify(screen));
    const frame = screen.split('\x1b[H')[2].split('\x1b[J')[0].split('\r\n').map((row) => row.replace(own, ''));
    const width = Math.max(...rows.map(([label]) => label.length));
    assert.deepEqual(frame.slice(2), rows.map(([label, text]) => `${label.padEnd(width)}  ${text}`));
  }));

test('watch --wait starts before the emulator and carries on across its exit and a new one', { skip: skipIfEmulatorRunning() },
  async () => {
    const watch = runWatch([process.execPath, [cli, 'watch', '0x80000000:str:6', '0x90000010:u32', '--hex', '--wait', '--interval', '20']]);
    const json = runWatch([process.execPath, [cli, 'watch', '0x80000000:str:6', '0x90000010:u32', '--json', '--wait', '--interval', '20']]);
    const objects = () => json.output().split('\n').filter(Boolean).map((line) => JSON.parse(line));
    // The JSON watch's objects since it last attached, time left out; an attach's game code is not
    // there yet when the stand-in has only just started: a 'game' event follows.
    const sinceAttach = () => {
      const all = objects().map(({ time, ...rest }) => rest);
      return all.slice(all.map((object) => object.event).lastIndexOf('attach'));
    };
    const jsonSeen = (object) => waitFor(() => sinceAttach().some((seenObject) => util.isDeepStrictEqual(seenObject, object)), 10000)
      .catch(() => assert.fail(`${JSON.stringify(object)}\nin:\n${json.output()}${json.errors()}`));
    const lines = () => watch.output().split('\n');
    const seen = (line) => waitFor(() => lines().includes(line) || watch.child.exitCode !== null, 10000)
      .then(() => assert.ok(lines().includes(line), `${line}\nin:\n${watch.output()}${watch.errors()}`));
    let standin;
    try {
      await seen('-- waiting for the emulator');
      standin = await startStandin({ layout: 'object-wii' });
      await seen(`-- attached to PID ${standin.pid}, game code "GQLE01"`);
      await seen('0x80000000 str:6 = "GQLE01"');
      await seen('0x90000010 u32 = 0x90000010');
      await jsonSeen({ event: 'values', values: { '0x80000000:str:6': 'GQLE01', '0x90000010:u32': 0x90000010 }, errors: {} });
      assert.deepEqual({ ...sinceAttach()[0], gameCode: 'GQLE01' }, { event: 'attach', pid: standin.pid, gameCode: 'GQLE01', mem2: true });
      const gone = standin.pid;
      await standin.kill();
      await seen(`-- detached from PID ${gone}: the emulator has closed; the values shown are stale; waiting for the emulator`);
      await jsonSeen({ event: 'detach', pid: gone, reason: 'the emulator has closed', code: 'ERR_EMULATOR_GONE' });
      standin = await startStandin({ gameCode: 'GQLP02' });
      await seen(`-- attached to PID ${standin.pid}, game code "GQLP02"`);
      await seen('0x80000000 str:6 = "GQLP02"');
      await seen('0x90000010 u32 = (0x90000010 is in MEM2, and the attached program has none (a GameCube game))');
      assert.equal(watch.child.exitCode, null, 'it carries on');
      assert.equal(watch.errors(), '');
      await jsonSeen({ event: 'values', values: { '0x80000000:str:6': 'GQLP02' },
        errors: { '0x90000010:u32': { message: '0x90000010 is in MEM2, and the attached program has none (a GameCube game)', code: 'ERR_NO_MEM2' } } });
      assert.deepEqual({ ...sinceAttach()[0], gameCode: 'GQLP02' }, { event: 'attach', pid: standin.pid, gameCode: 'GQLP02', mem2: false });
      assert.deepEqual([json.child.exitCode, json.errors()], [null, '']);
    } finally {
      watch.child.kill();
      json.child.kill();
      await exited(watch.child);
      await exited(json.child);
      await standin?.stop();
    }
  });

test('watch --wait says why it waits, in its lines and in JSON', { skip: skipIfEmulatorRunning() }, () =>
  withStandin({ layout: 'none' }, async (idle) => {
    const args = ['watch', '0x80000000:str:6', '--wait', '--interval', '20'];
    const lines = runWatch([process.execPath, [cli, ...args]]);
    const json = runWatch([process.execPath, [cli, ...args, '--json']]);
    try {
      const why = new RegExp(`PID ${idle.pid}\\).*no guest memory`);
      await waitFor(() => lines.output().split('\n').some((line) => line.startsWith('-- waiting for the emulator: ') && why.test(line))
        && json.output().includes('"event":"waiting"'), 5000);
      const waiting = json.output().split('\n').filter(Boolean).map((line) => JSON.parse(line)).find((object) => object.event === 'waiting');
      assert.match(waiting.reason, why);
      assert.ok(Number.isSafeInteger(waiting.time));
    } finally {
      lines.child.kill();
      json.child.kill();
      await Promise.all([exited(lines.child), exited(json.child)]);
    }
  }));

test('watch --wait in a terminal marks the values it showed stale once the emulator has gone', { skip: skipIfEmulatorRunning() },
  async () => {
    const standin = await startStandin();
    const quote = (word) => `'${word.replaceAll("'", "'\\''")}'`;
    const command = `stty rows 8 cols 160; exec ${quote(process.execPath)} ${quote(cli)} watch 0x80000000:str:6 0x43:u8 --wait --interval 20`;
    const watch = runWatch(['script', ['-qfec', command, '/dev/null']]);
    const lastFrame = () => watch.output().split('\x1b[H').pop().split('\x1b[J')[0].split('\r\n');
    try {
      await waitFor(() => lastFrame().some((line) => line.startsWith('0x80000000 str:6  "GQLE01"')) || watch.child.exitCode !== null);
      await standin.kill();
      await waitFor(() => lastFrame().some((line) => line.includes('(stale)')) || watch.child.exitCode !== null);
      const frame = lastFrame();
      assert.match(frame[0], new RegExp(`^ quellor watch, every 20 ms \\(Ctrl-C ends\\); detached from PID ${standin.pid}: the emulator has closed; `
        + 'the values shown are stale; waiting for the emulator'));
      assert.deepEqual(frame.slice(2, 4), ['0x80000000 str:6  "GQLE01" (stale)\x1b[K', '0x00000043 u8     64 (stale)\x1b[K']);
    } finally {
      watch.child.stdin.write('\x03');
      await exited(watch.child);
      await standin.stop();
    }
  });

test('against the real emulator, a GameCube game\'s path into MEM2 shows its error in watch\'s row and read names the step',
  { skip: dolphinSkipReason() || skipIfEmulatorRunning() }, async () => {
    // [0x80004060] is 0x90001000: MEM2, which a GameCube game has none of. The count goes on at 0x80010100.
    const dolphin = startDolphin(testProgram({ gameCode: 'QCMD01', markers: [[0x80004060, 0x90001000]], counterOffset: 0x10100 }));
    const watches = [];
    try {
      await waitFor(() => quellor('info').stdout.includes('game code: QCMD01\n') || dolphin.child.exitCode !== null, 15000);
      const noMem2 = '0x90001008 is in MEM2, and the attached program has none (a GameCube game)';
      const read = quellor('read', '[0x80004060]+8', 'u32');
      assert.deepEqual([read.status, read.stderr],
        [3, `quellor: read failed: ${noMem2} (ERR_NO_MEM2), where step 1 of [0x80004060]+8 leads\n`]);
      const values = ['[0x80004060]+8:u32', '0x80010100:u32', '--interval', '20'];
      const [lines, json] = [[], ['--json']].map((extra) => runWatch([process.execPath, [cli, 'watch', ...values, ...extra]]));
      watches.push(lines, json);
      await waitFor(() => watches.every((watch) => watch.output().split('\n').length > 5 || watch.child.exitCode !== null), 10000);
      assert.deepEqual(watches.map((watch) => [watch.child.exitCode, watch.errors()]), [[null, ''], [null, '']]);
      const shown = lines.output().split('\n');
      assert.equal(shown[0], `[0x80004060]+8 u32 = (${noMem2})`);
      assert.ok(shown.slice(1, 4).every((line) => /^0x80010100 u32 = \d+$/.test(line)), lines.output());
      const objects = json.output().trim().split('\n').map((line) => JSON.parse(line));
      assert.deepEqual(objects[0].errors, { '[0x80004060]+8:u32': { message: noMem2, code: 'ERR_NO_MEM2' } });
      assert.ok(objects.every((object) => Number.isSafeInteger(object.values['0x80010100:u32'])), json.output());
      // Closed, the emulator ends them.
      await dolphin.stop();
      await Promise.all(watches.map((watch) => exited(watch.child)));
      assert.deepEqual(watches.map((watch) => watch.child.exitCode), [3, 3]);
    } finally {
      watches.forEach((watch) => watch.child.kill());
      await dolphin.stop();
    }
  });
