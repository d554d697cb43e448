'use strict';
// Starts the stand-in emulator, attaches to it, and shows its guest memory
// twice, so that the frame counter at 0x20 is seen moving.
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const quellor = require('../build/Release/quellor.node');

const standinPath = path.join(__dirname, '..', 'build', 'Release', 'Dolphin.exe');

function hexdump(bytes, start) {
  const lines = [];
  for (let at = 0; at < bytes.length; at += 16) {
    const row = bytes.subarray(at, at + 16);
    const hex = Array.from(row, (b) => b.toString(16).padStart(2, '0')).join(' ');
    const text = Array.from(row, (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${(start + at).toString(16).padStart(8, '0')}  ${hex.padEnd(47)}  |${text}|`);
  }
  return lines.join('\n');
}

async function main() {
  const standin = spawn(standinPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const ready = await new Promise((resolve) =>
    readline.createInterface({ input: standin.stdout }).once('line', resolve));
  console.log(`stand-in emulator: ${ready}`);
  try {
    if (quellor.attach() !== false) throw new Error('no emulator with guest memory found');
    const gameCode = Buffer.from(quellor.readProcessMemory(0, 6)).toString('latin1');
    console.log(`game code: ${gameCode}\n`);
    for (let frame = 0; frame < 2; frame++) {
      if (frame) await new Promise((resolve) => setTimeout(resolve, 500));
      const memory = new DataView(quellor.readProcessMemory(0, 0x60));
      console.log(`frame counter (u32 at 0x20, big-endian): ${memory.getUint32(0x20)}`);
      console.log(`${hexdump(new Uint8Array(memory.buffer), 0)}\n`);
    }
  } finally {
    standin.stdin.end();
  }
}

main().catch((error) => {
  console.error(`demo: ${error.message}`);
  process.exitCode = 1;
});
