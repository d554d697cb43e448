'use strict';
// quellor serve: a watch list's values over HTTP, for a browser source, a
// second screen or a program in any language (quellor/serve).
const { printable } = require('../printable');
const {
  DEFAULT_HOST, DEFAULT_PORT, DEFAULT_RATE, DEFAULT_READ_INTERVAL_MS, serve,
} = require('../serve');
const { EXIT, UsageError, exitWith, onExit } = require('./exit');
const { loadTracker } = require('./reading');
const { recorder } = require('./record');
const { INTERRUPTED, watchedValues } = require('./watching');


const usage = `Usage: quellor serve --file FILE [ADDR:TYPE ...] [--port N] [--host ADDR] [--rate N]
                     [--interval MS] [--hex] [--pid N | --game CODE] [--record FILE]
       quellor serve ADDR:TYPE ... [...]

Serves the values over HTTP, at http://127.0.0.1:${DEFAULT_PORT}/ unless told, until Ctrl-C:
  /         a page of the values, each numeric one plotted over the last
            minute, made for a browser source: its options are
            ?transparent, ?plain, ?fields=NAME,..., ?font=PX, ?seconds=N
  /values   the whole state as JSON
  /events   the state, then each change, as server-sent events
  /ws       the same messages over a WebSocket
It waits for the emulator and carries on across its closes and restarts,
reading every MS (default ${DEFAULT_READ_INTERVAL_MS}); each client is sent at most N messages a
second (--rate, default ${DEFAULT_RATE}), the latest state when it falls behind. The
fields are those a watch-list file names (--file, by their names) and
ADDR:TYPE values given (named as given); --hex shows integers in hex.
It listens on ${DEFAULT_HOST}, this machine only, unless --host names another
address (0.0.0.0: every one): then anyone on the network can read the
values. It answers only to requests for its own address, not another
site's name. docs/serve.md gives the messages, for programs in any language.
With --record FILE it also writes every change and event to FILE, as
quellor watch --record does, and the page offers it for download.`;

// Each session event as a line, as quellor watch notes them when piped.
const attached = ({ pid, gameCode }) => `attached to PID ${pid}, game code ${JSON.stringify(gameCode)}`;
const NOTES = {
  waiting: ({ reason }) => `waiting for the emulator: ${reason}`,
  attach: attached,
  game: attached,
  detach: ({ pid, reason }) => `detached from PID ${pid}: ${reason}; the values served are stale`,
};
const note = (message) => console.log(`-- ${printable(NOTES[message.event](message))}`);

function listenFailed(error, { host, port }) {
  const where = `${host}:${port}`;
  if (error.code === 'EADDRINUSE') return `cannot listen on ${where}: the port is taken; give another with --port`;
  if (error.code === 'EADDRNOTAVAIL' || error.code === 'ENOTFOUND' || error.code === 'EAI_AGAIN') {
    return `cannot listen on ${where}: no such address on this machine`;
  }
  if (error.code === 'EACCES') return `cannot listen on ${where}: not allowed (a port below 1024 needs privileges)`;
  return `cannot serve: ${error.message}`;
}

// The server's events and reads told to a recorder as a watch tells them:
// fields by their place in the list.
function recordServed(server, watched, recorded) {
  server.on('message', ({ event, time, ...fields }) => recorded(event, fields));
  server.on('read', ({ values, errors, changed }) => recorded('values', {
    values: watched.map((entry) => values[entry.key]),
    errors: watched.map((entry) => errors[entry.key]),
    changed,
  }));
  onExit.add((status) => {
    if (status === EXIT.interrupted) recorded('end', { status, reason: INTERRUPTED });
  });
}

function run(options) {
  if (options.positional.length === 0 && options.file === undefined) throw new UsageError('serve needs --file FILE or ADDR:TYPE');
  const fields = Object.create(null);
  const watched = watchedValues(options);
  for (const entry of watched) {
    if (entry.key in fields) throw new UsageError(`${entry.key}: a field named twice`);
    fields[entry.key] = { address: entry.address, type: entry.type.name, hex: options.hex };
  }
  // Loaded here first, for a failed load's account; the session takes it as loaded.
  loadTracker();
  const { port, host, rate, interval: intervalMs, pid, game, record } = options;
  const recorded = record === undefined ? null : recorder(record, watched);
  serve({ fields, port, host, rate, intervalMs, pid, game, recording: record }).then((server) => {
    console.log(`quellor serve: ${server.url} (Ctrl-C ends)`);
    console.log(`-- waiting for the emulator${pid === undefined ? '' : ` (PID ${pid})`}${game === undefined ? '' : ` (game ${game})`}`);
    server.on('message', note);
    if (recorded !== null) recordServed(server, watched, recorded);
  }, (error) => exitWith(EXIT.usage, `quellor: ${printable(listenFailed(error, { host, port }))}`));
}

module.exports = {
  name: 'serve', needs: [], most: Infinity,
  options: ['--file', '--port', '--host', '--rate', '--interval', '--hex', '--pid', '--game', '--record'],
  defaults: { interval: DEFAULT_READ_INTERVAL_MS, port: DEFAULT_PORT, host: DEFAULT_HOST, rate: DEFAULT_RATE },
  usage, run,
};
