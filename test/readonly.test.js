'use strict';
// quellor only reads: the emulator's memory is unchanged after many whole
// reads, and nothing of the emulator is open for writing.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const readline = require('node:readline');
const { test } = require('node:test');
const { GUEST_SIZE, withHost, withStandin } = require('./helpers');

// The stand-in answers "checksum" with a hash of its guest memory.
function checksummer(standin) {
  const lines = readline.createInterface({ input: standin.child.stdout });
  return () => new Promise((resolve) => {
    lines.once('line', resolve);
    standin.child.stdin.write('checksum\n');
  });
}

test('reading the whole guest memory many times leaves it unchanged', () =>
  withStandin({}, (standin) => withHost(async (host) => {
    const checksum = checksummer(standin);
    const before = await checksum();
    assert.match(before, /^checksum=[0-9a-f]{16}$/);
    assert.deepEqual(await host.eval('q.attach()'), { value: false });
    assert.deepEqual(await host.eval(`(() => {
      for (let i = 0; i < 50; i++) q.readProcessMemory(0, ${GUEST_SIZE});
      for (let i = 0; i < 50; i++) try { q.readProcessMemory(${GUEST_SIZE - 8}, 16); } catch {}
      return 'read';
    })()`), { value: 'read' });
    assert.equal(await checksum(), before);
  })));

test("the host holds the emulator's files open for reading only", () =>
  withStandin({}, (standin) => withHost(async (host) => {
    assert.deepEqual(await host.eval('q.attach()'), { value: false });
    const fdDir = `/proc/${host.pid}/fd`;
    const held = fs.readdirSync(fdDir).map((fd) => ({ fd, target: fs.readlinkSync(`${fdDir}/${fd}`) }));
    const emulatorFiles = held.filter(({ target }) => target.startsWith(`/proc/${standin.pid}/`));
    assert.ok(emulatorFiles.length > 0, JSON.stringify(held));
    for (const { fd, target } of emulatorFiles) {
      const flags = parseInt(/^flags:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${host.pid}/fdinfo/${fd}`, 'utf8'))[1], 8);
      assert.equal(flags & 3, fs.constants.O_RDONLY, `${target} is open with flags ${flags.toString(8)}`);
    }
  })));
