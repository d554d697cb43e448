'use strict';
// Starts the stand-in emulator and looks at it with the quellor command:
// its game code, a hexdump twice (the frame counter at 0x80000020 moving)
// and the counter as a value; then stops it.
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const { root, startStandin } = require('../test/support/processes');

const cli = path.join(root, 'bin', 'quellor.js');

function quellor(...args) {
  console.log(`$ quellor ${args.join(' ')}`);
  const run = spawnSync(process.execPath, [cli, ...args], { stdio: 'inherit' });
  console.log();
  if (run.status !== 0) throw new Error(`quellor ${args[0]} exited with ${run.status}`);
}

async function main() {
  const standin = await startStandin();
  console.log(`stand-in emulator: ready pid=${standin.pid}\n`);
  try {
    quellor('info');
    quellor('dump', '0x80000000', '48');
    await sleep(500);
    quellor('dump', '0x80000000', '48');
    quellor('read', '0x80000020', 'u32');
  } finally {
    await standin.stop();
  }
}

main().catch((error) => {
  console.error(`demo: ${error.message}`);
  process.exitCode = 1;
});
