'use strict';
// quellor/serve: a watch list's values over HTTP, for pages and programs in
// any language: a page at /, the state as JSON at /values, server-sent
// events at /events and a WebSocket at /ws, all fed by one session.
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { DEFAULT_RATE, createFeed } = require('./feed');

const DEFAULT_PORT = 8370;
const DEFAULT_HOST = '127.0.0.1';
const DEFAULT_MAX_CLIENTS = 64;
const DEFAULT_READ_INTERVAL_MS = 20;
const MAX_FONT_PX = 200;
const MIN_FONT_PX = 6;
const MAX_PLOT_SECONDS = 3600;
// A browser's requests are small; anything more is refused.
const MAX_HEADER_BYTES = 16 * 1024;

// The page's own files, read once: a request's path is looked up here and
// never reaches the file system.
const PAGE_FILES = new Map([
  ['/', { file: 'index.html', type: 'text/html; charset=utf-8' }],
  ['/page.js', { file: 'page.js', type: 'text/javascript; charset=utf-8' }],
  ['/page.css', { file: 'page.css', type: 'text/css; charset=utf-8' }],
]);
let pageBodies = null;
const pageBody = (route) => {
  pageBodies ??= new Map([...PAGE_FILES].map(([name, { file, type }]) => [name,
    { type, body: fs.readFileSync(path.join(__dirname, 'page', file)) }]));
  return pageBodies.get(route);
};

// The names a request may give as its Host: an address (which no other
// site can take over by DNS) or a loopback name; another name only when
// the server was told to listen on it. Anything else may be a page
// elsewhere that has pointed its own name at this machine.
function hostAllowed(header, listenHost) {
  if (typeof header !== 'string' || header === '') return false;
  let hostname;
  try {
    ({ hostname } = new URL(`http://${header}`));
  } catch {
    return false;
  }
  const bare = hostname.startsWith('[') ? hostname.slice(1, -1) : hostname;
  if (net.isIP(bare) !== 0) return true;
  const name = bare.toLowerCase().replace(/\.$/, '');
  return name === 'localhost' || name.endsWith('.localhost') || name === String(listenHost).toLowerCase();
}

// A browser's request from another page names that page's origin: it must
// be this server's own.
const originAllowed = (origin, host) => origin === undefined || origin.toLowerCase() === `http://${String(host).toLowerCase()}`;

// The page's options, checked: { transparent, plain, fields, font, seconds }
// or an error message.
function pageOptions(searchParams, fieldNames) {
  const options = {};
  for (const [key, value] of searchParams) {
    if (key === 'transparent' || key === 'plain') {
      if (value !== '' && value !== '1') return `${key} takes no value, or 1: ${value}`;
      options[key] = true;
    } else if (key === 'fields') {
      const names = value.split(',').filter((name) => name !== '');
      const unknown = names.find((name) => !fieldNames.includes(name));
      if (unknown !== undefined) return `no field named ${JSON.stringify(unknown)}; the fields are ${fieldNames.map((n) => JSON.stringify(n)).join(', ')}`;
      if (names.length === 0) return 'fields names no field';
      options.fields = names;
    } else if (key === 'font') {
      if (!/^\d+$/.test(value) || Number(value) < MIN_FONT_PX || Number(value) > MAX_FONT_PX) {
        return `font is a size in pixels from ${MIN_FONT_PX} to ${MAX_FONT_PX}: ${value}`;
      }
      options.font = Number(value);
    } else if (key === 'seconds') {
      if (!/^\d+$/.test(value) || Number(value) > MAX_PLOT_SECONDS) {
        return `seconds is how long the plots show, 0 (no plots) to ${MAX_PLOT_SECONDS}: ${value}`;
      }
      options.seconds = Number(value);
    } else {
      return `unknown option: ${key} (the options are transparent, plain, fields, font and seconds)`;
    }
  }
  return options;
}

const escapeHtml = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

function refuse(response, status, message, html = false) {
  const body = html
    ? `<!doctype html><meta charset="utf-8"><title>quellor: ${status}</title>\n<h1>${status}</h1>\n<p>${escapeHtml(message)}</p>\n`
    : `${message}\n`;
  response.writeHead(status, {
    'content-type': html ? 'text/html; charset=utf-8' : 'text/plain; charset=utf-8',
    'cache-control': 'no-store',
    'x-content-type-options': 'nosniff',
  });
  response.end(body);
}

const SECURITY_HEADERS = {
  'cache-control': 'no-store',
  'x-content-type-options': 'nosniff',
  'referrer-policy': 'no-referrer',
  // The page loads its own script and style, and talks to this server only.
  'content-security-policy': "default-src 'self'; connect-src 'self'; img-src 'self' data:; frame-ancestors *",
};

// Serves fields ({ name: { address, type, hex? } }) until close(): the
// promise settles once it listens (or fails to). The server is an
// EventEmitter: 'message' (each of the feed's session events, as sent) and
// 'read' (each read that changed a field: the watch list's result).
// `recording`: a file offered for download at /recording.
async function serve({
  fields, port = DEFAULT_PORT, host = DEFAULT_HOST, rate = DEFAULT_RATE, pid, game, intervalMs = DEFAULT_READ_INTERVAL_MS,
  maxClients = DEFAULT_MAX_CLIENTS, recording,
} = {}) {
  if (!(Number.isInteger(port) && port >= 0 && port <= 65535)) throw new RangeError(`port must be 0 to 65535: ${String(port)}`);
  if (typeof host !== 'string' || host === '') throw new TypeError(`host must be a name or address: ${String(host)}`);
  if (!(Number.isInteger(maxClients) && maxClients >= 1)) throw new RangeError(`maxClients must be 1 or more: ${String(maxClients)}`);
  if (recording !== undefined && (typeof recording !== 'string' || recording === '')) {
    throw new TypeError(`recording must be a file's path: ${String(recording)}`);
  }
  const server = new EventEmitter();
  const feed = createFeed(fields, {
    rate, recording: recording !== undefined,
    onEvent: (message) => server.emit('message', message),
    onRead: (result) => server.emit('read', result),
  });
  const sockets = new Set();
  const listening = new Set();
  const connected = () => listening.size;

  // Each client's messages go out one write at a time: the feed holds the
  // rest as the latest state.
  const join = (write, close) => {
    const client = feed.connect(write);
    const entry = { close };
    listening.add(entry);
    return () => {
      listening.delete(entry);
      client.close();
    };
  };

  const httpServer = http.createServer({ maxHeaderSize: MAX_HEADER_BYTES }, (request, response) => {
    const { host: hostHeader, origin } = request.headers;
    if (!hostAllowed(hostHeader, host)) {
      refuse(response, 403, `this server answers to its own address, not to ${JSON.stringify(String(hostHeader ?? ''))}`);
      return;
    }
    if (!originAllowed(origin, hostHeader)) {
      refuse(response, 403, `requests from another site (${origin}) are refused`);
      return;
    }
    if (request.method !== 'GET' && request.method !== 'HEAD') {
      response.setHeader('allow', 'GET, HEAD');
      refuse(response, 405, `${request.method} is not served here: only GET`);
      return;
    }
    let url;
    try {
      url = new URL(request.url, 'http://server');
    } catch {
      refuse(response, 400, 'a bad request');
      return;
    }
    if (url.pathname === '/') {
      const options = pageOptions(url.searchParams, feed.fields);
      if (typeof options === 'string') {
        refuse(response, 400, options, true);
        return;
      }
    } else if (url.search !== '') {
      refuse(response, 400, `${url.pathname} takes no options`);
      return;
    }
    const page = PAGE_FILES.has(url.pathname) ? pageBody(url.pathname) : undefined;
    if (page !== undefined) {
      response.writeHead(200, { 'content-type': page.type, ...SECURITY_HEADERS });
      response.end(request.method === 'HEAD' ? undefined : page.body);
    } else if (url.pathname === '/values') {
      response.writeHead(200, { 'content-type': 'application/json', ...SECURITY_HEADERS });
      response.end(request.method === 'HEAD' ? undefined : `${JSON.stringify(feed.state())}\n`);
    } else if (url.pathname === '/recording' && recording !== undefined) {
      // The file the server was given, never one a request names.
      const csv = /\.csv$/i.test(recording);
      const file = fs.createReadStream(recording);
      file.once('error', (error) => refuse(response, 404, `no recording yet: ${error.code}`));
      file.once('open', () => {
        response.writeHead(200, {
          'content-type': csv ? 'text/csv; charset=utf-8' : 'application/x-ndjson',
          'content-disposition': `attachment; filename="recording.${csv ? 'csv' : 'ndjson'}"`,
          ...SECURITY_HEADERS,
        });
        if (request.method === 'HEAD') {
          file.destroy();
          response.end();
        } else {
          file.pipe(response);
        }
      });
    } else if (url.pathname === '/events' && request.method === 'HEAD') {
      response.writeHead(200, { 'content-type': 'text/event-stream', ...SECURITY_HEADERS });
      response.end();
    } else if (url.pathname === '/events') {
      if (connected() >= maxClients) {
        refuse(response, 503, `already ${maxClients} clients: try again later`);
        return;
      }
      response.writeHead(200, { 'content-type': 'text/event-stream', connection: 'keep-alive', ...SECURITY_HEADERS });
      // A client that reconnects by itself tries again after a second.
      response.write('retry: 1000\n\n');
      const leave = join((texts, done) => {
        response.write(texts.map((text) => `data: ${text}\n\n`).join(''), done);
      }, () => response.destroy());
      response.on('close', leave);
    } else {
      refuse(response, 404, `nothing here: the page is at /, the feed at /values, /events and /ws`);
    }
  });
  httpServer.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  httpServer.on('clientError', (error, socket) => {
    if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nconnection: close\r\n\r\n');
    else socket.destroy();
  });

  // Loaded with the first server: the command's other commands never need it.
  const { WebSocketServer } = require('ws');
  const wss = new WebSocketServer({ noServer: true, maxPayload: 4096, clientTracking: false });
  httpServer.on('upgrade', (request, socket, head) => {
    const { host: hostHeader, origin } = request.headers;
    const refused = (status, text) => {
      socket.end(`HTTP/1.1 ${status} ${text}\r\nconnection: close\r\ncontent-type: text/plain\r\n\r\n${text}\n`);
    };
    let pathname;
    try {
      pathname = new URL(request.url, 'http://server').pathname;
    } catch {
      pathname = null;
    }
    if (!hostAllowed(hostHeader, host)) refused(403, 'Forbidden: another host name');
    else if (!originAllowed(origin, hostHeader)) refused(403, 'Forbidden: another site');
    else if (pathname !== '/ws') refused(404, 'Not Found: the WebSocket is at /ws');
    else if (connected() >= maxClients) refused(503, 'Service Unavailable: too many clients');
    else {
      wss.handleUpgrade(request, socket, head, (ws) => {
        const leave = join((texts, done) => {
          texts.forEach((text, i) => ws.send(text, i === texts.length - 1 ? () => done() : undefined));
        }, () => ws.terminate());
        ws.on('close', leave);
        ws.on('error', () => ws.terminate());
        // The feed speaks; what a client says is not heard.
        ws.on('message', () => {});
      });
    }
  });

  await new Promise((resolve, reject) => {
    httpServer.once('error', reject);
    httpServer.listen(port, host, () => {
      httpServer.off('error', reject);
      resolve();
    });
  });

  // The session starts once the server listens: a port taken leaves no
  // session behind.
  let session;
  try {
    session = require('./session').session({ pid, game, intervalMs });
  } catch (error) {
    await new Promise((resolve) => httpServer.close(resolve));
    throw error;
  }
  session.on('waiting', (status) => feed.waiting(status));
  session.on('attach', (status) => feed.attach(session.tracker, status));
  session.on('game', (gameCode) => feed.game(gameCode));
  session.on('detach', ({ pid: gone, reason, error }) => feed.detach({ pid: gone, reason, code: error?.code }));
  session.on('tick', () => feed.read());

  const address = httpServer.address();
  const urlHost = net.isIPv6(address.address) ? `[${address.address}]` : address.address;
  let closing = null;
  return Object.assign(server, {
    port: address.port,
    host,
    url: `http://${urlHost === '0.0.0.0' || urlHost === '[::]' ? '127.0.0.1' : urlHost}:${address.port}/`,
    close() {
      closing ??= new Promise((resolve) => {
        session.close();
        listening.forEach((entry) => entry.close());
        httpServer.close(() => resolve());
        sockets.forEach((socket) => socket.destroy());
      });
      return closing;
    },
  });
}

module.exports = { DEFAULT_HOST, DEFAULT_PORT, DEFAULT_RATE, DEFAULT_READ_INTERVAL_MS, serve };
