'use strict';
// quellor serve, the command: a watch-list file's fields and ADDR:TYPE
// values served from the stand-in, its notes of the session, its recording
// offered for download, and what it refuses to start with.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { after, test } = require('node:test');
const {
  COUNTER_OFFSET, root, skipIfEmulatorRunning, startLineProcess, startStandin, waitFor,
} = require('./support/processes');

const cli = path.join(root, 'bin', 'quellor.js');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-serve-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));
const counterFile = path.join(scratch, 'counter.json');
fs.writeFileSync(counterFile, JSON.stringify({ frames: `0x${(0x80000000 + COUNTER_OFFSET).toString(16)}:u32` }));

// The command started, and the URL of its first line.
async function startServe(args) {
  const command = startLineProcess(process.execPath, [cli, 'serve', ...args]);
  const first = await command.nextLine();
  const match = /^quellor serve: (http:\/\/\S+) \(Ctrl-C ends\)$/.exec(first);
  assert.ok(match, first);
  return { ...command, url: match[1] };
}

test('serve serves a watch-list file\'s fields and ADDR:TYPE values, and notes the session\'s events',
  { skip: skipIfEmulatorRunning() }, async () => {
    const recording = path.join(scratch, 'served.ndjson');
    const served = await startServe(['--file', counterFile, '0x80000000:str:6', '--port', '0', '--hex', '--rate', '5',
      '--record', recording]);
    let standin;
    try {
      assert.equal(await served.nextLine(), '-- waiting for the emulator');
      assert.equal(await served.nextLine(), '-- waiting for the emulator: no emulator (Dolphin.exe, dolphin-emu) is running');
      standin = await startStandin();
      assert.equal(await served.nextLine(), `-- attached to PID ${standin.pid}, game code "GQLE01"`);
      const state = await (await fetch(`${served.url}values`)).json();
      assert.deepEqual(state.fields, [{ name: 'frames', type: 'u32', hex: true }, { name: '0x80000000:str:6', type: 'str:6', hex: true }]);
      assert.equal(state.values['0x80000000:str:6'], 'GQLE01');
      assert.equal(typeof state.values.frames, 'number');
      assert.equal(state.recording, true);
      // The recording, as watch --record writes it, offered for download.
      await waitFor(() => fs.readFileSync(recording, 'utf8').includes('"values"'));
      const download = await fetch(`${served.url}recording`);
      assert.match(download.headers.get('content-disposition'), /^attachment; filename="recording.ndjson"$/);
      const lines = (await download.text()).trimEnd().split('\n').map((line) => JSON.parse(line));
      assert.deepEqual(lines.slice(0, 2).map((line) => line.event), ['waiting', 'attach']);
      assert.equal(lines[1].pid, standin.pid);
      assert.equal(lines.find((line) => line.event === 'values').values['0x80000000:str:6'], 'GQLE01');
      await standin.kill();
      assert.equal(await served.nextLine(), `-- detached from PID ${standin.pid}: the emulator has closed; the values served are stale`);
      standin = undefined;
    } finally {
      await standin?.stop();
      served.child.kill('SIGINT');
      await served.stop();
    }
    assert.equal(served.child.exitCode, 130);
    const last = JSON.parse(fs.readFileSync(recording, 'utf8').trimEnd().split('\n').at(-1));
    assert.deepEqual([last.event, last.status, last.reason], ['end', 130, 'interrupted (Ctrl-C)']);
  });

test('serve refuses bad options, no fields, and a port taken, with a usage error', async () => {
  const taken = net.createServer();
  await new Promise((resolve) => taken.listen(0, '127.0.0.1', resolve));
  try {
    for (const [args, message] of [
      [[], /serve needs --file FILE or ADDR:TYPE/],
      [['0x80000020:u32', '--port', '65536'], /--port must be 0 to 65535: 65536/],
      [['0x80000020:u32', '--rate', '0'], /--rate must be 1 to 1000 a second: 0/],
      [['0x80000020:u32', '--host'], /--host needs a value/],
      [['0x80000020:u32', '0x80000020:u32'], /0x80000020:u32: a field named twice/],
      [['0x80000020:u64'], /u64/],
      [['0x80000020:u32', '--port', String(taken.address().port)], /the port is taken; give another with --port/],
      [['0x80000020:u32', '--port', '0', '--host', '192.0.2.1'], /no such address on this machine/],
    ]) {
      const result = spawnSync(process.execPath, [cli, 'serve', ...args], { encoding: 'utf8', timeout: 10000 });
      assert.equal(result.status, 2, `${args.join(' ')}: ${result.stdout}${result.stderr}`);
      assert.match(result.stderr, message);
    }
  } finally {
    taken.close();
  }
});

test('docs/serve.md shows the Python example that the tests run, as it is', () => {
  const docs = fs.readFileSync(path.join(root, 'docs', 'serve.md'), 'utf8');
  const example = fs.readFileSync(path.join(root, 'docs', 'serve_client.py'), 'utf8');
  assert.ok(docs.includes(`\`\`\`python\n${example}\`\`\``), 'docs/serve.md quotes docs/serve_client.py whole');
});
