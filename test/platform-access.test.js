'use strict';
// A host without the right to read another user's process can't attach to
// it, and reads nothing from it.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, test } = require('node:test');
const { startHost, withStandin } = require('./support/processes');
const { addonFile } = require('./fixtures/addons');

const isRoot = process.getuid?.() === 0;
const skip = !isRoot && 'needs root, to run a stand-in as root and a host as nobody';

// The host and the add-on under test, copied where nobody can read them.
let hostDir;
function unprivilegedHost() {
  hostDir ??= fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-access-'));
  fs.chmodSync(hostDir, 0o755);
  fs.copyFileSync(path.join(__dirname, 'fixtures', 'host.js'), path.join(hostDir, 'host.js'));
  fs.writeFileSync(path.join(hostDir, 'addon.js'), "module.exports = require('./quellor.node');\n");
  fs.copyFileSync(addonFile('quellor'), path.join(hostDir, 'quellor.node'));
  for (const file of fs.readdirSync(hostDir)) fs.chmodSync(path.join(hostDir, file), 0o755);
  return startHost({
    script: path.join(hostDir, 'host.js'),
    prefix: ['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups', '--'],
  });
}
after(() => hostDir && fs.rmSync(hostDir, { recursive: true, force: true }));

test("a host running as nobody can't attach to or read a root-owned emulator", { skip }, () =>
  withStandin({}, async () => {
    const host = unprivilegedHost();
    try {
      assert.deepEqual(await host.run(() => process.getuid()), { value: 65534 });
      assert.deepEqual(await host.run((q) => q.readProcessMemory(0, 6)), { error: 'Error', message: 'Bad file descriptor' });
      assert.deepEqual(await host.run((q) => q.attach()), { value: true });
      assert.deepEqual(await host.run((q) => q.attach(false)), { value: true });
      assert.deepEqual(await host.run((q) => q.readProcessMemory(0, 6)), { error: 'TypeError', message: 'attaching' });
    } finally {
      await host.close();
    }
  }));
