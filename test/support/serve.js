'use strict';
// quellor/serve for the tests: a server in a process of its own
// (test/fixtures/serve.js), raw requests to it, its two feeds' clients,
// each giving the messages it was sent one promise at a time, and a
// headless browser (Debian's chromium, driven by playwright-core).
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const WebSocket = require('ws');
const { root, startLineProcess } = require('./processes');

// A server in its own process; its session events come as lines.
async function startServer(options) {
  const child = startLineProcess(process.execPath,
    [path.join(root, 'test', 'fixtures', 'serve.js'), JSON.stringify({ port: 0, ...options })]);
  const started = JSON.parse(await child.nextLine());
  if (started.error) throw new Error(started.error);
  const nextEvent = async (name) => {
    for (;;) {
      const message = JSON.parse(await child.nextLine());
      if (message.event === name) return message;
    }
  };
  return { ...child, ...started, nextEvent };
}

// A raw request, with the headers as given: { status, headers, body }.
function request(port, pathname, headers = {}, method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: pathname, method, headers, setHost: !('host' in headers) },
      (response) => {
        let body = '';
        response.setEncoding('utf8');
        response.on('data', (chunk) => { body += chunk; });
        response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body }));
      });
    req.on('error', reject);
    req.end();
  });
}

// Messages from /events, as parsed JSON, one promise each; close() ends it.
function eventSource(port, headers = {}) {
  const messages = [];
  const waiting = [];
  let status;
  const req = http.get({ host: '127.0.0.1', port, path: '/events', headers }, (response) => {
    status = response.statusCode;
    let buffer = '';
    response.setEncoding('utf8');
    response.on('data', (chunk) => {
      buffer += chunk;
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        const data = block.split('\n').filter((line) => line.startsWith('data: ')).map((line) => line.slice(6)).join('\n');
        if (data === '') continue;
        const message = { ...JSON.parse(data), receivedAt: Date.now() };
        if (waiting.length > 0) waiting.shift()(message);
        else messages.push(message);
      }
    });
  });
  req.on('error', () => {});
  return {
    get status() { return status; },
    next: () => (messages.length > 0 ? Promise.resolve(messages.shift())
      : new Promise((resolve) => waiting.push(resolve))),
    close: () => req.destroy(),
  };
}

// Messages from the WebSocket, the same way.
function socketClient(port, options) {
  const socket = new WebSocket(`ws://127.0.0.1:${port}/ws`, options);
  const messages = [];
  const waiting = [];
  socket.on('message', (data) => {
    const message = { ...JSON.parse(data), receivedAt: Date.now() };
    if (waiting.length > 0) waiting.shift()(message);
    else messages.push(message);
  });
  const opened = new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
    socket.once('unexpected-response', (req, response) => reject(Object.assign(new Error('refused'), { status: response.statusCode })));
  });
  return {
    socket, opened,
    next: () => (messages.length > 0 ? Promise.resolve(messages.shift())
      : new Promise((resolve) => waiting.push(resolve))),
    close: () => socket.terminate(),
  };
}

// Messages until one passes, at most `most` of them.
async function nextWhere(client, pass, most = 500) {
  for (let i = 0; i < most; i++) {
    const message = await client.next();
    if (pass(message)) return message;
  }
  throw new Error('no such message');
}

const onPath = (name) => (process.env.PATH ?? '').split(path.delimiter).map((dir) => path.join(dir, name))
  .find((file) => fs.existsSync(file));
const browserPath = onPath('chromium');
let playwright = null;
try {
  playwright = require('playwright-core');
} catch {}
const browserSkipReason = () => (!browserPath && 'no chromium on PATH (apt-get install chromium)')
  || (!playwright && 'no playwright-core (npm ci)');

// The flags for a browser with nothing of its own running: no GPU, no
// network of its own, no first-run pages; no sandbox only as root, where
// chromium has none.
const BROWSER_FLAGS = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', ...(process.getuid?.() === 0 ? ['--no-sandbox'] : [])];

// The browser, with a fresh profile in scratch: its context, whose close() ends it.
function launchBrowser(scratch, viewport) {
  const userDataDir = fs.mkdtempSync(path.join(scratch, 'profile-'));
  return playwright.chromium.launchPersistentContext(userDataDir, {
    executablePath: browserPath, headless: true, args: BROWSER_FLAGS, viewport,
  });
}

module.exports = {
  browserSkipReason, eventSource, launchBrowser, nextWhere, onPath, request, socketClient, startServer,
};
