'use strict';
// The guest-memory layer (quellor/guest): addresses, types, and reads
// through the add-on against the stand-in; the package's subpath from
// CommonJS, ES modules and TypeScript.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, test } = require('node:test');
const guest = require('../lib/guest');
const { root, startHost, withStandin } = require('../tools/processes');

const { GUEST_SIZE, guestType, toOffset } = guest;

test('offsets and both mirrors map into guest memory; all else is refused', () => {
  const cases = [
    [0, 1, 0], [0x1FFFFFF, 1, 0x1FFFFFF], [0x80000000, 1, 0], [0x81FFFFFF, 1, 0x1FFFFFF],
    [0xC0000044, 4, 0x44], [0xC1FFFFFC, 4, 0x1FFFFFC], [0x81FFFFF0, 16, 0x1FFFFF0], [GUEST_SIZE - 1, 0, GUEST_SIZE - 1],
  ];
  for (const [address, byteLength, offset] of cases) assert.equal(toOffset(address, byteLength), offset, address.toString(16));
  const refused = [
    [-1, 1, RangeError, /not in guest memory: -0x1;/], [GUEST_SIZE, 1, RangeError, /not in guest memory: 0x2000000;/],
    [0x7FFFFFFF, 1, RangeError], [0x82000000, 1, RangeError], [0xBFFFFFFF, 1, RangeError], [0xC2000000, 1, RangeError],
    [0x81FFFFFE, 4, RangeError, /^4 bytes at 0x81FFFFFE run past the end of guest memory$/], [0x1FFFFFF, 2, RangeError],
    [0, -1, RangeError], [0, 1.5, RangeError], [1.5, 1, TypeError], ['0', 1, TypeError], [NaN, 1, TypeError], [2 ** 53, 1, TypeError],
  ];
  for (const [address, byteLength, type, message = /./] of refused) {
    assert.throws(() => toOffset(address, byteLength), (error) => error instanceof type && message.test(error.message),
      `${String(address)} ${byteLength}`);
  }
});

test('each type decodes big-endian and prints as stored', () => {
  const cases = [
    ['u8', 'ff', 255, '255'], ['s8', 'ff', -1, '-1'], ['u16', 'fffe', 65534, '65534'], ['s16', 'fffe', -2, '-2'],
    ['u32', '80000001', 0x80000001, '2147483649'], ['s32', '80000001', -0x7fffffff, '-2147483647'],
    ['f32', '3f8ccccd', Math.fround(1.1), '1.1'], ['f32', '00000001', 2 ** -149, '1e-45'],
    ['f32', '7f7fffff', Math.fround(3.4028235e38), '3.4028235e+38'],
    // A power of two, whose lower neighbour is nearer than its upper one.
    ['f32', '0f800000', 2 ** -96, '1.2621775e-29'],
    ['f32', '7fc00000', NaN, 'NaN'], ['f32', 'ff800000', -Infinity, '-Infinity'], ['f32', '80000000', -0, '-0'],
    ['f64', '3ff199999999999a', 1.1, '1.1'], ['f64', '7ff0000000000000', Infinity, 'Infinity'], ['f64', '8000000000000000', -0, '-0'],
    ['str', '474d53450130003132', 'GMSE\x010', 'GMSE\x010'], ['str:3', '47514c45', 'GQL', 'GQL'],
    ['str:2', 'e9ff', '\u00e9\u00ff', '\u00e9\u00ff'],
  ];
  for (const [name, hex, value, text] of cases) {
    const type = guestType(name);
    const bytes = Buffer.from(hex, 'hex');
    assert.ok(Object.is(type.decode(new Uint8Array(bytes).buffer), value), `${name} ${hex}`);
    assert.ok(Object.is(type.decode(bytes), value), `${name} ${hex}, from a view`);
    assert.equal(type.format(value), text, `${name} ${hex}`);
  }
  assert.equal(guestType('str').byteLength, 32);
  assert.equal(guestType('str:4096').byteLength, 4096);
  for (const name of ['u64', 'toString', '__proto__', 'str:0', 'str:x', `str:${GUEST_SIZE + 1}`, 'U8', '']) {
    assert.throws(() => guestType(name), RangeError, name);
  }
  assert.throws(() => guestType(4), TypeError);
});

test('read takes a guest address and a type, and makes one read of its size', () =>
  withStandin({}, async () => {
    const host = startHost();
    try {
      const scenario = (q, ...reads) => {
        const { read, readBytes } = require('quellor/guest');
        const sizes = [];
        const counting = { readProcessMemory: (offset, size) => (sizes.push(size), q.readProcessMemory(offset, size)) };
        const attached = q.attach();
        const values = reads.map(([address, type]) => {
          try {
            return read(counting, address, type);
          } catch (error) {
            return `${error.constructor.name}: ${error.message}`;
          }
        });
        return { attached, values, bytes: Array.from(readBytes(q, 0xC0000040, 8)), sizes };
      };
      const reads = [[0x80000044, 'u32'], [0xC0000044, 'u32'], [0x44, 'u32'], [0x80000000, 'str'], [0x80000000, 'str:4'],
        [0x80000000, 's32'], [0x81FFFFFE, 's16'], [0x80000000, 'f32'], [0x81FFFFFE, 'u32'], [0x80000000, 'u64']];
      const { value } = await host.run(scenario, ...reads);
      assert.deepEqual(value, {
        attached: false,
        values: [68, 68, 68, 'GQLE01', 'GQLE', 0x47514c45, -4, Math.fround(53580.27),
          'RangeError: 4 bytes at 0x81FFFFFE run past the end of guest memory',
          'RangeError: unknown type: u64; the types are u8 u16 u32 s8 s16 s32 f32 f64 str[:LEN]'],
        bytes: [0, 0, 0, 0x40, 0, 0, 0, 0x44],
        // The refused ones read nothing.
        sizes: [4, 4, 4, 32, 4, 4, 2, 4],
      });
      assert.equal(guestType('f32').format(value.values[7]), '53580.27');
    } finally {
      await host.close();
    }
  }));

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-guest-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// A project that has the package installed (linked), as a user's has.
function project(name, packageJson) {
  const dir = path.join(scratch, name);
  fs.mkdirSync(path.join(dir, 'node_modules'), { recursive: true });
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'quellor'), 'dir');
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify(packageJson));
  return dir;
}

test("require('quellor/guest') and import from 'quellor/guest' give the same layer", () => {
  const dir = project('runtime', { name: 'user', private: true });
  const cjs = spawnSync(process.execPath, ['-e', `
    const guest = require('quellor/guest');
    console.log(JSON.stringify([Object.keys(guest), guest.toOffset(0xC0000044), guest === require(${JSON.stringify(path.join(root, 'lib', 'guest.js'))})]));`],
  { cwd: dir, encoding: 'utf8' });
  assert.equal(cjs.status, 0, cjs.stderr);
  const names = ['GUEST_SIZE', 'MEM2_MIRRORS', 'MEM2_SIZE', 'MIRRORS', 'TYPE_NAMES', 'guestType', 'locate', 'read',
    'readBytes', 'toOffset'];
  assert.deepEqual(JSON.parse(cjs.stdout), [names, 0x44, true]);
  const esm = spawnSync(process.execPath, ['--input-type=module', '-e', `
    import guest, * as named from 'quellor/guest';
    import { createRequire } from 'node:module';
    const same = Object.keys(guest).every((name) => named[name] === guest[name]);
    console.log(JSON.stringify([Object.keys(named).filter((name) => name !== 'default').sort(), same,
      guest === createRequire(import.meta.url)('quellor/guest'), named.read.name]));`],
  { cwd: dir, encoding: 'utf8' });
  assert.equal(esm.status, 0, esm.stderr);
  assert.deepEqual(JSON.parse(esm.stdout), [[...names].sort(), true, true, 'read']);
});

const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
const skipTypes = !fs.existsSync(tsc) && !process.env.CI && 'TypeScript is not installed: run npm ci';

test('the typings of quellor/guest serve CommonJS and ES module projects (nodenext)', { skip: skipTypes }, () => {
  for (const [name, type] of [['guest-require.ts', 'commonjs'], ['guest-import.ts', 'module']]) {
    const dir = project(`types-${type}`, { name: 'user', private: true, type });
    fs.copyFileSync(path.join(__dirname, 'types', name), path.join(dir, name));
    const run = spawnSync(process.execPath, [tsc, '--noEmit', '--strict', '--module', 'nodenext',
      '--moduleResolution', 'nodenext', '--target', 'es2022', path.join(dir, name)], { cwd: dir, encoding: 'utf8' });
    assert.equal(run.status, 0, `${name}: ${run.stdout}${run.stderr}`);
  }
});
