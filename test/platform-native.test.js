'use strict';
// Native checks built with g++ and GoogleTest: the searches over a scripted
// platform and recorded maps, and the Linux maps parser over recorded lines.
// And lib/emulators.js's copy of the emulator-name rule over the table of
// paths that the search's rule is checked against.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { isEmulatorPath, mapsHoldGuestMemory } = require('../lib/emulators');
const { root } = require('./support/processes');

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
    assert.equal(mapsHoldGuestMemory(text), true, name);
    // Without its views of RAM (offset 0), only the region from 0x2040000
    // of the same object is left: a decoy the search does not take.
    const withoutRam = text.split('\n').filter((line) => line.split(' ')[2] !== '00000000' || line.split(' ')[1][3] !== 's');
    assert.equal(mapsHoldGuestMemory(withoutRam.join('\n')), false, `${name} without RAM`);
  }
});
