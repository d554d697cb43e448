'use strict';
// Native checks of the search over a scripted platform, built with g++ and
// GoogleTest.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { root } = require('../tools/processes');

const haveGoogleTest = fs.existsSync('/usr/include/gtest/gtest.h');
const skip = !haveGoogleTest && !process.env.CI
  && 'GoogleTest is not installed (apt-get install g++ libgtest-dev)';

test('process search over a scripted platform', { skip }, () => {
  const output = path.join(root, 'build', 'native', 'discovery_test');
  fs.mkdirSync(path.dirname(output), { recursive: true });
  const compile = spawnSync('g++', ['-std=c++17', '-Wall', '-Wextra', '-Werror', '-fno-exceptions', `-I${root}`,
    path.join(__dirname, 'native', 'discovery_test.cc'), path.join(root, 'emulator_discovery.cc'),
    '-lgtest', '-lgtest_main', '-pthread', '-o', output], { encoding: 'utf8' });
  assert.equal(compile.status, 0, compile.stderr);
  const run = spawnSync(output, ['--gtest_brief=1'], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stdout + run.stderr);
});
