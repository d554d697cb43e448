'use strict';
// quellor serve's page in a real browser (Debian's chromium, headless,
// driven by playwright-core) against the stand-in, whose frame counter
// changes: the values shown a frame after each message, the plots drawn,
// the page back by itself after the server restarts and after the
// emulator restarts, no console errors; the browser's EventSource and
// WebSocket, a page of another site refused, and the Python example, all
// against the same server. QUELLOR_SCREENSHOT=FILE keeps the page's
// screenshot there (docs/serve-page.png is one).
// The functions given to page.evaluate run in the page, with its globals.
/* global window, document, EventSource */
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { after, test } = require('node:test');
const { COUNTER_OFFSET, root, skipIfEmulatorRunning, startStandin } = require('./support/processes');
const { browserSkipReason, launchBrowser, onPath, startServer } = require('./support/serve');

const python = onPath('python3');
const skip = browserSkipReason() || skipIfEmulatorRunning();

const COUNTER = 0x80000000 + COUNTER_OFFSET;
const FIELDS = {
  frames: { address: COUNTER, type: 'u32' },
  'frames % 256': { address: COUNTER + 3, type: 'u8', hex: true },
  game: { address: 0x80000000, type: 'str:6' },
};
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-browser-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Before the page's own script: each WebSocket message is noted as it
// comes, and each frame counts how many frames the shown value of
// `frames` lagged the last message that changed it.
function watchFrames() {
  window.lags = [];
  let pending = null;
  let frame = 0;
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (message) => {
        const { event, values } = JSON.parse(message.data);
        if ((event === 'values' || event === 'state') && values.frames !== undefined) {
          pending = { value: String(values.frames), frame };
        }
      });
    }
  };
  const count = () => {
    frame += 1;
    const shown = document.querySelector('.field .value');
    if (pending !== null && shown?.textContent === pending.value) {
      window.lags.push(frame - pending.frame);
      pending = null;
    }
    window.requestAnimationFrame(count);
  };
  window.requestAnimationFrame(count);
}

test('the page shows the values live and plotted, comes back after the server and the emulator restart, '
  + 'and the feed reaches the browser\'s clients and Python', { skip }, async (t) => {
  const port = await freePort();
  const options = { fields: FIELDS, port, rate: 30, intervalMs: 10 };
  let standin = await startStandin();
  let server = await startServer(options);
  const context = await launchBrowser(scratch, { width: 480, height: 330 });
  const errors = [];
  try {
    const page = context.pages()[0] ?? await context.newPage();
    // While the server is down, the browser notes the refused connections.
    let serverDown = false;
    page.on('console', (message) => {
      if (message.type() === 'error' && !(serverDown && /WebSocket connection|ERR_CONNECTION_REFUSED/.test(message.text()))) {
        errors.push(message.text());
      }
    });
    page.on('pageerror', (error) => errors.push(error.message));
    await page.addInitScript(watchFrames);
    await page.goto(`${server.url}?seconds=3&font=20`);
    const sessionText = () => page.locator('#session').textContent();
    const shown = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('.field')]
      .map((field) => [field.querySelector('.name').textContent, field.querySelector('.value').textContent])));
    await page.waitForFunction((pid) => document.querySelector('#session').textContent === `attached to PID ${pid}, GQLE01`,
      standin.pid);
    const first = await shown();
    assert.equal(first.game, 'GQLE01');
    assert.match(first['frames % 256'], /^0x[0-9A-F]{2}$/);

    // Each message shown within a frame or two, some 30 a second.
    await page.evaluate(() => { window.lags.length = 0; });
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const lags = await page.evaluate(() => window.lags);
    assert.ok(lags.length >= 20, `${lags.length} changes shown in a second`);
    assert.ok(Math.max(...lags) <= 2, `frames behind: ${lags.join(' ')}`);
    t.diagnostic(`${lags.length} changes shown in a second, each within ${Math.max(...lags)} frames`);

    // The plots draw, and move.
    const plots = () => page.evaluate(() => [...document.querySelectorAll('canvas')].map((canvas) => {
      const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      let drawn = 0;
      let sum = 0;
      for (let i = 3; i < data.length; i += 4) {
        if (data[i] > 0) drawn += 1;
        sum = (sum + data[i] * i) % 1e9;
      }
      return { drawn, sum };
    }));
    const before = await plots();
    assert.equal(before.length, 2, 'a plot for each numeric field, none for text');
    await new Promise((resolve) => setTimeout(resolve, 300));
    const later = await plots();
    for (let i = 0; i < 2; i++) {
      assert.ok(later[i].drawn > 100, `plot ${i}: ${later[i].drawn} pixels drawn`);
      assert.notEqual(later[i].sum, before[i].sum, `plot ${i} moved`);
    }
    await new Promise((resolve) => setTimeout(resolve, 2000));
    await page.screenshot({ path: process.env.QUELLOR_SCREENSHOT ?? path.join(scratch, 'page.png') });

    // The browser's own clients, from the page's origin.
    const feeds = await page.evaluate(async () => {
      const firstOf = (source) => new Promise((resolve) => {
        source.onmessage = (message) => {
          resolve(JSON.parse(message.data).event);
          source.close();
        };
      });
      return [await firstOf(new EventSource('/events')), await firstOf(new WebSocket(`ws://${window.location.host}/ws`))];
    });
    assert.deepEqual(feeds, ['state', 'state']);

    // A page of another site can neither open the WebSocket nor read the values.
    const other = http.createServer((request, response) => response.end('<!doctype html><title>elsewhere</title>'));
    await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
    const elsewhere = await context.newPage();
    try {
      await elsewhere.goto(`http://127.0.0.1:${other.address().port}/`);
      const refused = await elsewhere.evaluate(async (url) => {
        const socket = await new Promise((resolve) => {
          const ws = new WebSocket(`${url.replace('http', 'ws')}ws`);
          ws.onopen = () => resolve('opened');
          ws.onclose = () => resolve('closed');
        });
        const read = await fetch(`${url}values`).then(() => 'read', () => 'refused');
        return [socket, read];
      }, server.url);
      assert.deepEqual(refused, ['closed', 'refused']);
    } finally {
      await elsewhere.close();
      other.close();
    }

    // The Python example, against the same server.
    if (python) {
      const run = spawnSync(python, [path.join(root, 'docs', 'serve_client.py'), server.url, '3'],
        { encoding: 'utf8', timeout: 10000 });
      assert.equal(run.status, 0, run.stderr);
      const lines = run.stdout.trim().split('\n');
      assert.equal(lines.length, 3);
      for (const line of lines) assert.match(line, /^frames=\d+, frames % 256=\d+, game=GQLE01$/);
    } else {
      t.diagnostic('no python3 on PATH: the Python example was not run');
    }

    // The emulator closes and another starts: the page says so, and goes on.
    await standin.kill();
    await page.waitForFunction(() => document.querySelector('#session').textContent.startsWith('waiting for the emulator'));
    assert.ok(await page.locator('main.stale').count(), 'the values are marked stale');
    standin = await startStandin({ gameCode: 'GQLP02' });
    await page.waitForFunction((pid) => document.querySelector('#session').textContent === `attached to PID ${pid}, GQLP02`,
      standin.pid);
    await page.waitForFunction(() => document.querySelectorAll('.field .value')[2].textContent === 'GQLP02');
    assert.equal(await page.locator('main.stale').count(), 0);

    // The server restarts: the page reconnects by itself.
    serverDown = true;
    await server.stop();
    await page.waitForFunction(() => document.querySelector('#session').textContent === 'reconnecting to quellor serve');
    server = await startServer(options);
    await page.waitForFunction((pid) => document.querySelector('#session').textContent === `attached to PID ${pid}, GQLP02`,
      standin.pid, { timeout: 10000 });
    serverDown = false;
    const again = (await shown()).frames;
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.notEqual((await shown()).frames, again, 'the values go on after the reconnect');
    assert.deepEqual(await sessionText(), `attached to PID ${standin.pid}, GQLP02`);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await server.stop();
    await standin.stop();
  }
});
