'use strict';
// Runs on Windows too, in node.exe under Wine (test/windows/node.test.js).
// quellor only reads: the emulator's memory is unchanged after many whole
// reads, and nothing of the emulator is open for writing.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { test } = require('node:test');
const { GUEST_SIZE } = require('../lib/guest');
const { withHost, withStandin } = require('./support/processes');

// The stand-in answers "checksum" with a hash of its guest memory.
const checksum = (standin) => standin.ask('checksum');

test('reading the whole guest memory many times leaves it unchanged', () =>
  withStandin({}, (standin) => withHost(async (host) => {
    const before = await checksum(standin);
    assert.match(before, /^checksum=[0-9a-f]{16}$/);
    assert.deepEqual(await host.run((q) => q.attach()), { value: false });
    assert.deepEqual(await host.run((q, guestSize) => {
      for (let i = 0; i < 50; i++) q.readProcessMemory(0, guestSize);
      for (let i = 0; i < 50; i++) try { q.readProcessMemory(guestSize - 8, 16); } catch {}
      return 'read';
    }, GUEST_SIZE), { value: 'read' });
    assert.equal(await checksum(standin), before);
  })));

test("the host holds the emulator's files open for reading only", {
  skip: process.platform === 'win32'
    && 'Windows has no files of the emulator to hold; test/windows/windows_checks.cc checks that the handle refuses writes',
}, () =>
  withStandin({}, (standin) => withHost(async (host) => {
    assert.deepEqual(await host.run((q) => q.attach()), { value: false });
    const fdDir = `/proc/${host.pid}/fd`;
    const held = fs.readdirSync(fdDir).map((fd) => ({ fd, target: fs.readlinkSync(`${fdDir}/${fd}`) }));
    const emulatorFiles = held.filter(({ target }) => target.startsWith(`/proc/${standin.pid}/`));
    assert.ok(emulatorFiles.length > 0, JSON.stringify(held));
    for (const { fd, target } of emulatorFiles) {
      const flags = parseInt(/^flags:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${host.pid}/fdinfo/${fd}`, 'utf8'))[1], 8);
      assert.equal(flags & 3, fs.constants.O_RDONLY, `${target} is open with flags ${flags.toString(8)}`);
    }
  })));
