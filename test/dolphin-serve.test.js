'use strict';
// quellor serve against the real emulator (Debian's dolphin-emu), as a user
// meets it: `quellor serve --file counter.json` started first, the emulator
// after, and its page in headless chromium showing the program's counter
// live and plotted, and the Python example reading the feed. The program
// (support/dol.js) counts up for ever.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
// The functions given to page.evaluate run in the page, with its globals.
/* global document */
const { after, test } = require('node:test');
const { testProgram } = require('./support/dol');
const { dolphinSkipReason, startDolphin } = require('./support/dolphin');
const { root, skipIfEmulatorRunning, startLineProcess } = require('./support/processes');
const { browserSkipReason, launchBrowser, onPath } = require('./support/serve');

const skip = dolphinSkipReason() || browserSkipReason() || skipIfEmulatorRunning();
const GAME_CODE = 'QSRE01';
const COUNTER_OFFSET = 0x10100;
const TIMEOUT_MS = 20000;
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-dolphin-serve-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

test('quellor serve --file counter.json shows the emulator\'s counter live and plotted in the browser', { skip }, async (t) => {
  const file = path.join(scratch, 'counter.json');
  fs.writeFileSync(file, JSON.stringify({ counter: `0x${(0x80000000 + COUNTER_OFFSET).toString(16)}:u32` }));
  const served = startLineProcess(process.execPath, [path.join(root, 'bin', 'quellor.js'), 'serve', '--file', file, '--port', '0']);
  let dolphin;
  const context = await launchBrowser(scratch, { width: 480, height: 200 });
  try {
    const [, url] = /^quellor serve: (\S+) /.exec(await served.nextLine());
    const page = context.pages()[0] ?? await context.newPage();
    const errors = [];
    page.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(`${url}?seconds=5`);
    await page.waitForFunction(() => document.querySelector('#session').textContent.startsWith('waiting for the emulator'));
    dolphin = startDolphin(testProgram({ gameCode: GAME_CODE, markers: [], counterOffset: COUNTER_OFFSET }));
    // Attached once the program has written its game code (zeros before).
    await page.waitForFunction((text) => document.querySelector('#session').textContent === text,
      `attached to PID ${dolphin.pid}, ${GAME_CODE}`, { timeout: TIMEOUT_MS });
    const counter = () => page.locator('.field .value').textContent().then(Number);
    const first = await counter();
    await new Promise((resolve) => setTimeout(resolve, 300));
    const later = await counter();
    assert.ok(later !== first && Number.isInteger(later), `the counter shown: ${first}, then ${later}`);
    const drawn = await page.evaluate(() => {
      const canvas = document.querySelector('canvas');
      const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      return data.filter((byte, i) => i % 4 === 3 && byte > 0).length;
    });
    assert.ok(drawn > 100, `${drawn} pixels of the plot drawn`);
    assert.deepEqual(errors, []);
    // The Python example reads the same feed.
    const python = onPath('python3');
    if (python) {
      const run = spawnSync(python, [path.join(root, 'docs', 'serve_client.py'), url, '2'], { encoding: 'utf8', timeout: 10000 });
      assert.equal(run.status, 0, run.stderr);
      assert.match(run.stdout, /^counter=\d+\ncounter=\d+\n$/);
    }
    t.diagnostic(`the counter shown went from ${first} to ${later} in 300 ms`);
  } finally {
    await context.close();
    await dolphin?.stop();
    served.child.kill('SIGINT');
    await served.stop();
  }
});
