'use strict';
// quellor watch: values read together, redrawn as they change.
const { MAX_TIMER_MS } = require('../limits');
const { printable } = require('../printable');
const { UsageError } = require('./exit');
const { lineDrawer, shownValue, tableDrawer } = require('./output');
const { recorder } = require('./record');
const { jsonListener, rowError, watchFields, watchedValues } = require('./watching');

const DEFAULT_INTERVAL_MS = 100;

const usage = `Usage: quellor watch ADDR:TYPE ... [--interval MS] [--hex | --json] [--wait] [--pid N | --game CODE]
       [--record FILE]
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
JSON, by their names; ADDR:TYPE values given too follow them.
With --record FILE it also writes every change and event to FILE, added to
its end, each line as it comes: the JSON lines above, or, for a FILE named
*.csv, CSV rows of time,event,details and each value (the header first).`;

// The events as text: a drawer's rows, and its notes of the session's state.
function textListener(watched, options) {
  const drawer = process.stdout.isTTY
    ? tableDrawer(process.stdout, `quellor watch, every ${options.interval} ms (Ctrl-C ends)`)
    : lineDrawer(process.stdout);
  let waitingFor = 'waiting for the emulator';
  if (options.pid !== undefined) waitingFor += ` (PID ${options.pid})`;
  else if (options.game !== undefined) waitingFor += ` running ${printable(options.game)}`;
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

function run(options) {
  if (options.positional.length === 0 && options.file === undefined) throw new UsageError('watch needs ADDR:TYPE');
  const watched = watchedValues(options);
  const shown = options.json ? jsonListener(watched) : textListener(watched, options);
  if (options.record === undefined) {
    watchFields(watched, options, shown);
    return;
  }
  const recorded = recorder(options.record, watched);
  watchFields(watched, options, (event, fields) => {
    recorded(event, fields);
    shown(event, fields);
  });
}

module.exports = {
  name: 'watch', needs: [], most: Infinity,
  options: ['--interval', '--hex', '--json', '--wait', '--pid', '--game', '--file', '--record'],
  defaults: { interval: DEFAULT_INTERVAL_MS }, usage, run, DEFAULT_INTERVAL_MS,
};
