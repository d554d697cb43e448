'use strict';
// quellor watch: values read together, redrawn as they change.
const guest = require('../guest');
const { MAX_TIMER_MS } = require('../limits');
const { printable } = require('../printable');
const { UsageError } = require('./exit');
const { jsonDrawer, jsonValue, lineDrawer, shownValue, tableDrawer } = require('./output');
const { parseLocation, parseType } = require('./reading');
const { watchFields } = require('./watching');

const DEFAULT_INTERVAL_MS = 100;

const usage = `Usage: quellor watch ADDR:TYPE ... [--interval MS] [--hex | --json] [--wait] [--pid N]
       quellor watch --file FILE [ADDR:TYPE ...] [...]

Shows the values as a table redrawn in place every MS (default ${DEFAULT_INTERVAL_MS}, at most
${MAX_TIMER_MS}), changed ones highlighted, until Ctrl-C. Piped, it prints a
line per value when it first reads it and whenever it changes; once its
reader has gone, it ends at the next line it would print. All values are read
together, one batch for each pointer level. A value that can't be read (a
pointer path that leads nowhere, an address in MEM2 in a GameCube game) shows
its error in its row, and the others go on.
With --wait it starts before the emulator, waits for it (saying why it
waits), and carries on across its closes and restarts, saying when it
attached ("-- attached" lines when piped) and detached, and marking the
values last read as stale until it attaches again; without it, it exits 3
once the emulator has gone.
With --json it prints one JSON object a line, on the first read and whenever
a value or error changes, each field named by its ADDR:TYPE as given:
  {"event":"values","time":MS,"values":{"ADDR:TYPE":VALUE,...},
   "errors":{"ADDR:TYPE":{"message":"...","code":"..."},...}}
where time is milliseconds since 1970, a field that failed is in errors and
not in values, and VALUE is as read --json gives it (NaN, Infinity and
-Infinity as strings, -0 as -0.0); an error's code and step are there when
known. With --wait, also:
  {"event":"waiting","time":MS,"reason":"...","code":"..."}
  {"event":"attach","time":MS,"pid":N,"gameCode":"GQLE01","mem2":false}
  {"event":"game","time":MS,"pid":N,"gameCode":"GQLE01"}
  {"event":"detach","time":MS,"pid":N,"reason":"..."}
after which the values last printed are stale until the next attach. The
last line, when it ends (no emulator, the emulator gone, Ctrl-C), says why,
with the exit status:
  {"event":"end","time":MS,"status":3,"reason":"...","code":"..."}
With --file, the values are those a watch-list file names (a JSON object of
names to 'ADDR:TYPE', as quellor scan's save writes it), shown, and named in
JSON, by their names; ADDR:TYPE values given too follow them.`;

// A watch-list file's values, as ADDR:TYPE with their names for labels.
function watchFileValues(file) {
  let fields;
  try {
    fields = require('../watchfile').readWatchFile(file);
  } catch (error) {
    throw new UsageError(error.code === 'ENOENT' ? `no such file: ${file}` : error.message);
  }
  return Object.entries(fields).map(([name, { address, type }]) => ({ name, text: `${address}:${type}` }));
}

// What is watched: each value's key in JSON, its label, type and place.
function watchedValues(options) {
  const given = [
    ...(options.file === undefined ? [] : watchFileValues(options.file)),
    ...options.positional.map((text) => ({ text })),
  ];
  if (given.length === 0 && options.file === undefined) throw new UsageError('watch needs ADDR:TYPE');
  return given.map(({ name, text }) => {
    const colon = text.indexOf(':');
    if (colon < 0) throw new UsageError(`expected ADDR:TYPE: ${text}`);
    const type = parseType(text.slice(colon + 1));
    const location = parseLocation(text.slice(0, colon), type.byteLength);
    return {
      key: name ?? text, label: printable(name ?? `${location.label} ${type.name}`), type, path: location.path,
      address: location.path ?? location.address, seen: false,
    };
  });
}

// A failed value's error as its row shows it: the pointer whose read
// failed named, as a path that leads nowhere names it.
function rowError(error, path) {
  if (error instanceof guest.PointerError || error.step === undefined || path === null) return error.message;
  return `${error.message}, reading ${path.steps[error.step - 1]?.text ?? 'a pointer'} at step ${error.step}`;
}

// The events as text: a drawer's rows, and its notes of the session's state.
function textListener(watched, options) {
  const drawer = process.stdout.isTTY
    ? tableDrawer(process.stdout, `quellor watch, every ${options.interval} ms (Ctrl-C ends)`)
    : lineDrawer(process.stdout);
  const waitingFor = options.pid === undefined ? 'waiting for the emulator' : `waiting for the emulator (PID ${options.pid})`;
  let state;
  const note = (text) => {
    state = text;
    drawer.note(state);
  };
  const attached = ({ pid, gameCode }) => note(`attached to PID ${pid}, game code ${printable(JSON.stringify(gameCode))}`);
  const listeners = {
    start: () => note(waitingFor),
    waiting: ({ reason }) => note(`${waitingFor}: ${printable(reason)}`),
    attach(fields) {
      // Every value is shown afresh once attached again.
      watched.forEach((entry) => { entry.seen = false; });
      attached(fields);
    },
    game: attached,
    detach({ pid, reason }) {
      note(`detached from PID ${pid}: ${printable(reason)}; the values shown are stale; ${waitingFor}`);
      drawer.markStale();
    },
    values(result) {
      drawer.draw(watched.map((entry, i) => {
        const name = String(i);
        const error = result.errors[name];
        const text = error ? `(${printable(rowError(error, entry.path))})` : shownValue(entry.type, result.values[name], options.hex);
        const changed = result.changed.includes(name);
        const row = { label: entry.label, text, differs: changed, changed: entry.seen && changed };
        entry.seen = true;
        return row;
      }), state);
    },
    end() {},
  };
  return (event, fields) => listeners[event](fields);
}

// The events as JSON lines; each field is named by its key (given twice, once).
function jsonListener(watched) {
  const drawer = jsonDrawer(process.stdout);
  return (event, fields) => {
    if (event === 'start') return;
    if (event !== 'values') {
      drawer.event(event, fields);
      return;
    }
    if (fields.changed.length === 0) return;
    const values = new Map();
    const errors = new Map();
    watched.forEach((entry, i) => {
      const error = fields.errors[i];
      if (error) {
        errors.set(entry.key, JSON.stringify({
          message: rowError(error, entry.path),
          ...(error.code !== undefined && { code: error.code }),
          ...(error.step !== undefined && { step: error.step }),
        }));
      } else {
        values.set(entry.key, jsonValue(entry.type, fields.values[i]));
      }
    });
    drawer.values(values, errors);
  };
}

function run(options) {
  const watched = watchedValues(options);
  const fields = Object.fromEntries(watched.map((entry, i) => [i, { address: entry.address, type: entry.type }]));
  const listener = options.json ? jsonListener(watched) : textListener(watched, options);
  watchFields(fields, options, listener);
}

module.exports = {
  name: 'watch', needs: [], most: Infinity, options: ['--interval', '--hex', '--json', '--wait', '--pid', '--file'],
  defaults: { interval: DEFAULT_INTERVAL_MS }, usage, run, DEFAULT_INTERVAL_MS,
};
