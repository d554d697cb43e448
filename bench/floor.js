'use strict';
// The floor program (floor.cc), which times the platform's own reads in C:
// built with the add-ons, and run against one process.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { root, startLineProcess } = require('../test/support/processes');

const floorPath = path.join(root, 'build', 'bench', 'floor');

// The add-ons (the tests' build) and the floor program; exits on a failure.
function buildWithFloor() {
  const built = spawnSync(process.execPath, [path.join(root, 'scripts', 'build.js')], { stdio: 'inherit' });
  if (built.status !== 0) process.exit(1);
  fs.mkdirSync(path.dirname(floorPath), { recursive: true });
  const compiled = spawnSync('g++', ['-std=c++17', '-O2', '-Wall', '-Wextra', '-Werror',
    path.join(__dirname, 'floor.cc'), '-o', floorPath], { stdio: 'inherit' });
  if (compiled.status !== 0) process.exit(1);
}

// The floor program, reading from the process pid; it ends with this one.
// Its answer to one operation: nanoseconds per read.
function startFloor(pid) {
  const floor = startLineProcess(floorPath, [String(pid)]);
  return async (op, address, size, count) => {
    const ns = Number(await floor.ask(`${op} ${address.toString(16)} ${size} ${count}`));
    if (ns < 0) throw new Error(`floor ${op} failed`);
    return ns / count;
  };
}

module.exports = { buildWithFloor, startFloor };
