'use strict';
// Native checks built with g++ and GoogleTest: the searches over a scripted
// platform and recorded maps, and the Linux maps parser over recorded lines.
// And lib/emulators.js's copy of the emulator-name rule over the table of
// paths that the search's rule is checked against; each add-on's exports
// against their declaration, lib/native.d.ts; lib/memory.js's sizes
// against the add-on's; and the one fault handler that both add-ons in a
// process share.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { isEmulatorPath, mapsHoldGuestMemory } = require('../lib/emulators');
const { loadAddon } = require('../lib/loader');
const { SCAN_TYPE_NAMES, scanType } = require('../lib/types');
const memory = require('../lib/memory');
const { root, withHost, withStandin } = require('./support/processes');
const { skipTypes } = require('./support/typescript');

const haveGoogleTest = fs.existsSync('/usr/include/gtest/gtest.h');
const skip = !haveGoogleTest && !process.env.CI
  && 'GoogleTest is not installed (apt-get install g++ libgtest-dev)';

function buildAndRun(name, sources) {
  const output = path.join(root, 'build', 'native', name);
  fs.mkdirSync(path.dirname(output), { recursive: true });
  const compile = spawnSync('g++', ['-std=c++17', '-Wall', '-Wextra', '-Werror', '-fno-exceptions', `-I${root}`, `-I${path.join(root, 'src')}`,
    ...sources.map((source) => path.join(root, source)), '-lgtest', '-lgtest_main', '-pthread', '-o', output],
  { encoding: 'utf8' });
  assert.equal(compile.status, 0, compile.stderr);
  const run = spawnSync(output, ['--gtest_brief=1'], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stdout + run.stderr);
}

test('the searches over a scripted platform and recorded maps', { skip }, () =>
  buildAndRun('discovery_test', ['test/native/discovery_test.cc', 'src/search/emulator_discovery.cc']));

test('the Linux maps parser over recorded lines', { skip }, () =>
  buildAndRun('maps_test', ['test/native/maps_test.cc']));

test("the guest memory view's maps line matched to its object's descriptor", { skip }, () =>
  buildAndRun('object_mapping_test', ['test/native/object_mapping_test.cc', 'src/platform/object_mapping_linux.cc']));

test("lib/emulators.js names the emulator as the search does, over the search's table of paths", () => {
  const lines = fs.readFileSync(path.join(__dirname, 'data', 'emulator-paths.txt'), 'utf8').split('\n')
    .filter((line) => line !== '' && !line.startsWith('#'));
  assert.ok(lines.length > 0);
  const wrong = lines.filter((line) => {
    const [answer] = line.split(' ', 1);
    assert.ok(answer === 'yes' || answer === 'no', line);
    return isEmulatorPath(line.slice(answer.length + 1)) !== (answer === 'yes');
  });
  assert.deepEqual(wrong, []);
});

test("lib/emulators.js sees the guest memory as the search does, in the emulator's recorded maps", () => {
  const dir = path.join(__dirname, 'data', 'maps');
  const recordings = fs.readdirSync(dir).filter((name) => name.endsWith('.maps'));
  assert.ok(recordings.length > 0);
  for (const name of recordings) {
    const text = fs.readFileSync(path.join(dir, name), 'latin1');
    // A memory size override of MEM1 beyond 32 MiB leaves no view of exactly 32 MiB.
    assert.equal(mapsHoldGuestMemory(text), !/mem1-(48|64)mib/.test(name), name);
    // Without its views of RAM (offset 0), only the region from 0x2040000
    // of the same object is left: a decoy the search does not take.
    const withoutRam = text.split('\n').filter((line) => line.split(' ')[2] !== '00000000' || line.split(' ')[1][3] !== 's');
    assert.equal(mapsHoldGuestMemory(withoutRam.join('\n')), false, `${name} without RAM`);
  }
});

// lib/native.d.ts's interfaces, each as its member names, and its unions of
// string literals, each as its strings.
function nativeDeclarations() {
  const ts = require('typescript');
  const file = path.join(root, 'lib', 'native.d.ts');
  const source = ts.createSourceFile(file, fs.readFileSync(file, 'utf8'), ts.ScriptTarget.Latest);
  const interfaces = {};
  const unions = {};
  for (const statement of source.statements) {
    if (ts.isInterfaceDeclaration(statement)) {
      interfaces[statement.name.text] = statement.members.map((member) => member.name.text).sort();
    } else if (ts.isTypeAliasDeclaration(statement) && ts.isUnionTypeNode(statement.type)) {
      unions[statement.name.text] = statement.type.types.filter(ts.isLiteralTypeNode)
        .map((literal) => literal.literal.text).sort();
    }
  }
  return { interfaces, unions };
}

test('each add-on exports what lib/native.d.ts declares of it, and no more', { skip: skipTypes }, () => {
  const { interfaces, unions } = nativeDeclarations();
  const quellor = loadAddon('quellor');
  const tracker = loadAddon('quellor_tracker');
  assert.deepEqual(Object.keys(quellor).sort(), interfaces.QuellorAddon);
  assert.deepEqual(Object.keys(tracker).sort(), interfaces.TrackerAddon);
  assert.deepEqual(Object.keys(tracker.SCAN_TYPES).sort(), unions.ScanTypeName);
  assert.deepEqual(Object.keys(tracker.SCAN_OPS).sort(), unions.ScanOpName);
  // Codes the step's params carry as whole numbers, one for each name
  // (text and byte patterns share theirs in the script, not here).
  for (const codes of [tracker.SCAN_TYPES, tracker.SCAN_OPS]) {
    const numbers = Object.values(codes);
    assert.ok(numbers.every(Number.isSafeInteger), JSON.stringify(codes));
    assert.equal(new Set(numbers).size, numbers.length, JSON.stringify(codes));
  }
});

test("lib/memory.js's memory sizes and numbers are the add-on's", () => {
  const tracker = loadAddon('quellor_tracker');
  assert.deepEqual({
    mem1: memory.GUEST_SIZE, mem2: memory.MEM2_SIZE, largest: memory.LARGEST_MEMORY_BYTES, numbers: memory.MEMORY_NUMBERS,
  }, {
    mem1: tracker.MEM1_BYTES, mem2: tracker.MEM2_BYTES, largest: tracker.LARGEST_MEMORY_BYTES,
    numbers: { ...tracker.MEMORY_NUMBERS },
  });
});

test("lib/types.js's scanner types are each the add-on's, and every native type has one", () => {
  const tracker = loadAddon('quellor_tracker');
  const kinds = SCAN_TYPE_NAMES.map((name) => scanType(name).scanKind);
  assert.deepEqual(kinds.filter((kind) => !Object.hasOwn(tracker.SCAN_TYPES, kind)), []);
  assert.deepEqual(Object.keys(tracker.SCAN_TYPES).filter((kind) => !kinds.includes(kind)), []);
});

// In the host: both add-ons attached, reads mapped, a SIGBUS listener added
// before long copies through each in turn (each puts the fault handler in
// front), then a SIGBUS sent to the host.
function busAfterBothCopy(q) {
  const { tracker } = require('./tracker');
  globalThis.heard = 0;
  process.on('SIGBUS', () => { globalThis.heard += 1; });
  if (q.attach() !== false) return 'no stand-in found';
  const { reads } = tracker.attach();
  const target = new Uint8Array(0x2000000);
  for (let round = 0; round < 2; round++) {
    q.readProcessMemory(0, target.byteLength);
    tracker.readInto(0x80000000, target);
  }
  process.kill(process.pid, 'SIGBUS');
  return reads.way;
}

test("both add-ons in one process share one SIGBUS handler, which leaves the host's listener in the chain", {
  skip: process.platform !== 'linux' && 'the object is mapped on Linux only',
}, () => withStandin({}, () => withHost(async (host) => {
  assert.deepEqual(await host.run(busAfterBothCopy), { value: 'mapped' });
  // The listener runs on a later turn of the host's loop.
  const heard = async () => (await host.run(() => globalThis.heard)).value;
  for (const end = Date.now() + 2000; await heard() === 0 && Date.now() < end;) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.equal(await heard(), 1);
})));
