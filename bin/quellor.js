#!/usr/bin/env node
'use strict';
// quellor: look at a running emulator's guest memory from a terminal.
const guest = require('../lib/guest');
const { hex } = require('../lib/hex');
const { MAX_PID, MAX_TIMER_MS } = require('../lib/limits');
const { outsideGuestMemory } = require('../lib/memory');
const { printable } = require('../lib/printable');
const { whyNotAttached } = require('../lib/reasons');

const EXIT = { done: 0, noEmulator: 1, usage: 2, readFailed: 3, cannotLoad: 4 };
const DEFAULT_DUMP_BYTES = 256;
const MAX_DUMP_BYTES = 0x10000;
const DEFAULT_INTERVAL_MS = 100;
const MEMORY_BYTES = { mem1: guest.GUEST_SIZE, mem2: guest.MEM2_SIZE };
const INTEGER_TYPES = new Set(['u8', 'u16', 'u32', 's8', 's16', 's32']);

const TERMINAL = {
  hideCursor: '\x1b[?25l',
  showCursor: '\x1b[?25h',
  clearScreen: '\x1b[2J',
  home: '\x1b[H',
  clearLineEnd: '\x1b[K',
  clearBelow: '\x1b[J',
  highlight: '\x1b[7m',
  plain: '\x1b[0m',
};

const NUMBER_TYPES_TEXT = guest.TYPE_NAMES.filter((name) => name !== 'str').join(' ');
const HELP = {
  main: `Usage: quellor <command> [options]

Commands:
  info                       whether an emulator is attached, and its game code
  dump ADDR [LEN]            a hexdump of LEN bytes (default ${DEFAULT_DUMP_BYTES}, at most ${MAX_DUMP_BYTES})
  read ADDR TYPE [--hex]     one big-endian value
  watch ADDR:TYPE ... [--interval MS] [--hex | --json] [--wait]
                             a live table of values (default every ${DEFAULT_INTERVAL_MS} ms)
  watch --file FILE          the same, for the values a watch-list file names
  scan [--script FILE]       find a value's address: a prompt, or a file of its commands
  help [COMMAND]             this text, or a command's
  --version                  the version of quellor

ADDR is a guest address (decimal or 0x hex) in MEM1, 0x80000000-0x81FFFFFF
(cached) or 0xC0000000-0xC1FFFFFF (uncached), or in a Wii program's MEM2,
0x90000000-0x93FFFFFF or 0xD0000000-0xD3FFFFFF; an offset into MEM1 (below
0x2000000); or a pointer path: [ADDR] is the big-endian u32 at ADDR taken as
an address, +N and -N add to it, e.g. '[[0x80004060]+4]+0x10' (quote it).
TYPE is one of ${NUMBER_TYPES_TEXT} str[:LEN].
--json on info, dump, read and watch prints JSON; --hex on read and watch prints
integers in hex; --pid N on any command picks the emulator with that process
ID. --help on any command explains it.
Exit status: 0 done, 1 no emulator, 2 usage error, 3 read failed (or a
pointer path leads nowhere), 4 the add-on cannot be loaded, 5 a scan would
take more memory than it may (quellor scan --max-memory).`,
  info: `Usage: quellor info [--json] [--pid N]

Attaches to the running emulator (with --pid, to the one with that process
ID) and prints its process ID, its game code (the six characters at guest
address 0x80000000) and whether the program has MEM2 (a Wii program's second
memory); when none is attached, says why. With --json:
{"attached":true,"pid":N,"gameCode":"GQLE01","mem2":false}, or
{"attached":false,"reasons":["..."]}.`,
  dump: `Usage: quellor dump ADDR [LEN] [--json] [--pid N]

Prints LEN bytes from ADDR (an address or pointer path) as a hexdump with
addresses and an ASCII column. LEN is at most ${MAX_DUMP_BYTES}; without it, ${DEFAULT_DUMP_BYTES}, or up
to the end of the memory ADDR lies in.`,
  read: `Usage: quellor read ADDR TYPE [--json | --hex] [--pid N]

Prints one big-endian value. TYPE is one of ${NUMBER_TYPES_TEXT},
or str[:LEN]: text of at most LEN bytes (default ${guest.guestType('str').byteLength}) ending at the first NUL,
its control characters escaped as JSON escapes them (\\u001b, \\n).
Floats print as the shortest decimal that reads back as the same value; NaN,
Infinity, -Infinity and -0 by name. In JSON those four are "NaN", "Infinity",
"-Infinity" and -0.0. With --hex, integers print in hex, as many digits as
the type has (0x0000002A for a u32). ADDR may be a pointer path.`,
  watch: `Usage: quellor watch ADDR:TYPE ... [--interval MS] [--hex | --json] [--wait] [--pid N]
       quellor watch --file FILE [...]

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
after which the values last printed are stale until the next attach.
With --file, the values are those a watch-list file names (a JSON object of
names to 'ADDR:TYPE', as quellor scan's save writes it), shown, and named in
JSON, by their names.`,
  scan: require('../lib/cli/scan').USAGE,
};

class UsageError extends Error {}

// Whatever exits, a terminal watch first gives the terminal back.
const onExit = new Set();
function exitWith(status, message) {
  onExit.forEach((restore) => restore());
  if (message) console.error(message);
  process.exit(status);
}

// A reader that goes away (`| head`) ends the command, quietly.
process.stdout.on('error', (error) => {
  if (error.code === 'EPIPE') exitWith(EXIT.done);
  throw error;
});

function parseInteger(text, what) {
  if (text === undefined) throw new UsageError(`${what} is missing`);
  const match = /^([+-]?)(0x[0-9a-f]+|\d+)$/i.exec(text);
  if (!match) throw new UsageError(`${what} must be a number: ${text}`);
  return (match[1] === '-' ? -1 : 1) * Number(match[2]);
}

// Runs one of the layer's checks, its refusals made usage errors.
function asUsageError(check) {
  try {
    return check();
  } catch (error) {
    if (error instanceof RangeError || error instanceof TypeError || error instanceof SyntaxError) {
      throw new UsageError(error.message);
    }
    throw error;
  }
}

// A place in guest memory: an address (checked now), or a pointer path
// (its first address checked now, the rest once it is followed).
function parseLocation(text, byteLength = 1) {
  // What has no bracket or sign in it is meant as a number.
  if (text === undefined || /^[+-]?(0x[0-9a-f]+|\d+)$/i.test(text) || !/[[\]+-]/.test(text)) {
    const address = parseInteger(text, 'ADDR');
    // Too large to hold exactly: named as written, not as the nearest number held.
    if (!Number.isSafeInteger(address)) throw new UsageError(outsideGuestMemory(text));
    asUsageError(() => guest.locate(address, byteLength));
    return { address, path: null, label: hex(address, { digits: 8 }) };
  }
  const path = asUsageError(() => guest.pointerPath(text));
  asUsageError(() => guest.locate(path.base, path.steps.length > 0 ? 4 : byteLength));
  return { address: path.base, path, label: path.text };
}

const parseType = (text) => asUsageError(() => guest.guestType(text));

const cannotLoad = (error) => exitWith(EXIT.cannotLoad,
  error.message.startsWith('quellor: ') ? error.message : `quellor: ${error.message}`);

// The tracker's add-on, or the loader's account of why it doesn't load
// (not built, built for another Node.js) and the fix.
function loadTracker() {
  try {
    return require('../lib/tracker');
  } catch (error) {
    return cannotLoad(error);
  }
}

// Why nothing is attached: the search's reasons, or, for an emulator asked
// for by its PID, the tracker's own.
const reasonsFor = (status, pid) => (pid === undefined ? whyNotAttached({ firstOnly: false }) : [status.reason]);

function attachOrExit({ json, pid }) {
  const tracker = loadTracker();
  const status = tracker.attach(pid === undefined ? {} : { pid });
  if (status.attached) return { tracker, status };
  const reasons = reasonsFor(status, pid);
  if (json) console.log(JSON.stringify({ attached: false, reasons }));
  else console.error(`quellor: no emulator attached:\n${reasons.map((reason) => `  - ${reason}`).join('\n')}`);
  return exitWith(EXIT.noEmulator);
}

// A failed read's message and code, and where on a path it was: the
// pointer whose read failed, or where the path leads.
function failureText(error, path) {
  const text = `${error.message}${error.code ? ` (${error.code})` : ''}`;
  if (error.step !== undefined && error.path !== undefined) {
    return `${text}, reading ${path.steps[error.step - 1]?.text ?? 'a pointer'} at step ${error.step} of ${error.path}`;
  }
  if (path && path.steps.length > 0) return `${text}, where step ${path.steps.length} of ${path.text} leads`;
  return text;
}

const readFailed = (error, path = null) => exitWith(EXIT.readFailed, printable(error instanceof guest.PointerError
  ? `quellor: ${error.message}`
  : `quellor: read failed: ${failureText(error, path)}`));

// Where a location is, its path followed for byteLength bytes there.
function resolveOrExit(tracker, location, byteLength) {
  if (location.path === null) return location.address;
  try {
    return guest.resolve(tracker, location.path, byteLength);
  } catch (error) {
    return readFailed(error, location.path);
  }
}

function readOrExit(tracker, location, address, byteLength) {
  try {
    return guest.readBytes(tracker, address, byteLength);
  } catch (error) {
    return readFailed(error, location.path);
  }
}

// With --hex, integers as hex of the type's width.
function formatted(type, value, inHex) {
  if (inHex && INTEGER_TYPES.has(type.name)) return hex(value, { digits: type.byteLength * 2 });
  return type.format(value);
}

function info(options) {
  const { json } = options;
  const { pid, gameCode, memories, reads } = attachOrExit(options).status;
  console.log(json
    ? JSON.stringify({ attached: true, pid, gameCode, mem2: memories.mem2, reads })
    : `attached: yes\npid: ${pid}\ngame code: ${printable(gameCode)}\n`
      + `MEM2: ${memories.mem2 ? 'yes (a Wii program)' : 'no (a GameCube game)'}\n`
      + `reads: ${reads.way === 'mapped' ? 'mapped' : `by system call (${reads.reason})`}`);
}

function hexdump(bytes, start) {
  const lines = [];
  for (let at = 0; at < bytes.length; at += 16) {
    const row = bytes.subarray(at, at + 16);
    const codes = Array.from(row, (b) => b.toString(16).padStart(2, '0'));
    const text = Array.from(row, (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${hex(start + at, { digits: 8, prefix: '' })}  `
      + `${codes.slice(0, 8).join(' ').padEnd(23)}  ${codes.slice(8).join(' ').padEnd(23)}  |${text}|`);
  }
  return lines.join('\n');
}

// What the JSON output says of where it read: the address, its memory and
// offset there, and the path it came by.
function placeFields(location, address) {
  const { memory, offset } = guest.locate(address);
  return { address, memory, offset, ...(location.path && { path: location.path.text }) };
}

function dump(options) {
  const { positional: [where, length], json } = options;
  let byteLength;
  if (length !== undefined) {
    byteLength = parseInteger(length, 'LEN');
    if (byteLength < 1 || byteLength > MAX_DUMP_BYTES) throw new UsageError(`LEN must be 1 to ${MAX_DUMP_BYTES}: ${length}`);
  }
  const location = parseLocation(where, byteLength);
  const { tracker } = attachOrExit(options);
  const address = resolveOrExit(tracker, location, byteLength ?? 1);
  if (byteLength === undefined) {
    // Up to the end of the memory it lies in.
    const { memory, offset } = guest.locate(address);
    byteLength = Math.min(DEFAULT_DUMP_BYTES, MEMORY_BYTES[memory] - offset);
  }
  const bytes = readOrExit(tracker, location, address, byteLength);
  console.log(json
    ? JSON.stringify({ ...placeFields(location, address), length: byteLength, hex: Buffer.from(bytes).toString('hex') })
    : hexdump(bytes, address));
}

// A value in JSON, such that every value reads back as itself: NaN and the
// infinities as their names in strings, -0 as -0.0 (some readers make an
// integer of -0, and drop its sign).
function jsonValue(type, value) {
  if (typeof value === 'string') return JSON.stringify(value);
  if (Object.is(value, -0)) return '-0.0';
  return Number.isFinite(value) ? type.format(value) : JSON.stringify(String(value));
}

function readValue(options) {
  const { positional: [where, typeName], json } = options;
  const type = parseType(typeName);
  const location = parseLocation(where, type.byteLength);
  const { tracker } = attachOrExit(options);
  const address = resolveOrExit(tracker, location, type.byteLength);
  const value = type.decode(readOrExit(tracker, location, address, type.byteLength));
  if (json) {
    const fields = JSON.stringify({ ...placeFields(location, address), type: type.name });
    console.log(`${fields.slice(0, -1)},"value":${jsonValue(type, value)}}`);
  } else {
    console.log(typeof value === 'string' ? printable(value) : formatted(type, value, options.hex));
  }
}

// Text quoted as in JSON, with what JSON leaves as it is (DEL, C1, bidi
// controls) escaped too.
const shownValue = (type, value, inHex) => (typeof value === 'string'
  ? printable(JSON.stringify(value))
  : formatted(type, value, inHex));

// Piped: a line for each value when first read, and when it changes.
function lineDrawer(stream) {
  return {
    note: (state) => stream.write(`-- ${state}\n`),
    draw(rows) {
      const lines = rows.filter((row) => row.differs).map((row) => `${row.label} = ${row.text}\n`);
      if (lines.length > 0) stream.write(lines.join(''));
    },
    // The note that says why says so.
    markStale() {},
  };
}

// In a terminal: the table redrawn in place, cut to the terminal's size so
// that nothing scrolls.
function tableDrawer(stream, intervalMs) {
  let restored = false;
  const restore = () => {
    if (restored) return;
    restored = true;
    stream.write(`${TERMINAL.plain}${TERMINAL.showCursor}\n`);
  };
  onExit.add(restore);
  process.on('exit', restore);
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, () => exitWith(EXIT.done));
  stream.on('resize', () => stream.write(TERMINAL.clearScreen));
  stream.write(TERMINAL.hideCursor + TERMINAL.clearScreen);
  let lastRows = [];
  let lastState;
  const drawer = {
    note: (state) => drawer.draw(lastRows, state),
    markStale: () => drawer.draw(lastRows.map((row) => ({ ...row, text: `${row.text} (stale)`, changed: false })), lastState),
    draw(rows, state) {
      lastRows = rows;
      lastState = state;
      const height = Math.max(stream.rows || 24, 1);
      const width = Math.max(stream.columns || 80, 1);
      let labelWidth = 0;
      for (const row of rows) labelWidth = Math.max(labelWidth, row.label.length);
      const fit = (text) => text.slice(0, width);
      const roomForRows = height - 2;
      const shown = rows.length > roomForRows ? rows.slice(0, Math.max(roomForRows - 1, 0)) : rows;
      const lines = [fit(` quellor watch, every ${intervalMs} ms (Ctrl-C ends)${state ? `; ${state}` : ''}`), ''];
      for (const row of shown) {
        const start = fit(`${row.label.padEnd(labelWidth)}  `);
        const text = row.text.slice(0, width - start.length);
        lines.push(start + (row.changed ? TERMINAL.highlight + text + TERMINAL.plain : text));
      }
      if (shown.length < rows.length) lines.push(fit(`... and ${rows.length - shown.length} more: make the terminal taller`));
      stream.write(TERMINAL.home + lines.slice(0, height).map((line) => line + TERMINAL.clearLineEnd).join('\n')
        + TERMINAL.clearBelow);
    },
  };
  return drawer;
}

// A failed value's error as its row shows it: the pointer whose read
// failed named, as a path that leads nowhere names it.
function rowError(error, path) {
  if (error instanceof guest.PointerError || error.step === undefined || path === null) return error.message;
  return `${error.message}, reading ${path.steps[error.step - 1]?.text ?? 'a pointer'} at step ${error.step}`;
}

// A watched value's row: its label, and its value or why it has none.
function rowOf(entry, result, name, inHex) {
  const error = result.errors[name];
  const text = error ? `(${printable(rowError(error, entry.path))})` : shownValue(entry.type, result.values[name], inHex);
  return { label: entry.label, text, differs: result.changed.includes(name), changed: entry.seen && result.changed.includes(name) };
}

// One JSON object a line: the values and errors whenever one changes, and
// with --wait the session's events. Each field is named by its ADDR:TYPE
// as given (given twice, once).
function jsonDrawer(stream, watched) {
  const line = (event, fields) => stream.write(`${JSON.stringify({ event, time: Date.now(), ...fields })}\n`);
  return {
    event: line,
    values(result) {
      if (result.changed.length === 0) return;
      const values = new Map();
      const errors = new Map();
      watched.forEach((entry, i) => {
        const error = result.errors[i];
        if (error) {
          errors.set(entry.key, JSON.stringify({
            message: rowError(error, entry.path),
            ...(error.code !== undefined && { code: error.code }),
            ...(error.step !== undefined && { step: error.step }),
          }));
        } else {
          values.set(entry.key, jsonValue(entry.type, result.values[i]));
        }
      });
      const members = (map) => Array.from(map, ([key, text]) => `${JSON.stringify(key)}:${text}`).join(',');
      stream.write(`{"event":"values","time":${Date.now()},"values":{${members(values)}},"errors":{${members(errors)}}}\n`);
    },
  };
}

// A watch-list file's values, as ADDR:TYPE with their names for labels.
function watchFileValues(file) {
  let fields;
  try {
    fields = require('../lib/watchfile').readWatchFile(file);
  } catch (error) {
    throw new UsageError(error.code === 'ENOENT' ? `no such file: ${file}` : error.message);
  }
  return Object.entries(fields).map(([name, { address, type }]) => ({ name, text: `${address}:${type}` }));
}

function watch(options) {
  const { positional, interval, pid } = options;
  if (options.file !== undefined && positional.length > 0) throw new UsageError('give ADDR:TYPE values or --file, not both');
  const given = options.file === undefined ? positional.map((text) => ({ text })) : watchFileValues(options.file);
  const watched = given.map(({ name, text }) => {
    const colon = text.indexOf(':');
    if (colon < 0) throw new UsageError(`expected ADDR:TYPE: ${text}`);
    const type = parseType(text.slice(colon + 1));
    const location = parseLocation(text.slice(0, colon), type.byteLength);
    return {
      key: name ?? text, label: printable(name ?? `${location.label} ${type.name}`), type, path: location.path,
      address: location.path ?? location.address, seen: false,
    };
  });
  const fields = Object.fromEntries(watched.map((entry, i) => [i, { address: entry.address, type: entry.type }]));
  let json = null;
  let drawer = null;
  if (options.json) json = jsonDrawer(process.stdout, watched);
  else drawer = process.stdout.isTTY ? tableDrawer(process.stdout, interval) : lineDrawer(process.stdout);
  const draw = (result, state) => {
    if (json) {
      json.values(result);
      return;
    }
    drawer.draw(watched.map((entry, i) => {
      const row = rowOf(entry, result, String(i), options.hex);
      entry.seen = true;
      return row;
    }), state);
  };
  const note = (state, event, fields) => (json ? json.event(event, fields) : drawer.note(state));
  if (!options.wait) {
    const { tracker } = attachOrExit(options);
    const list = guest.watchList(tracker, fields);
    const probe = new Uint8Array(4);
    // A value that can't be read shows its error; a read that fails because
    // the emulator has gone (its first word can't be read either) ends it.
    const frame = () => {
      const result = list.read();
      if (Object.values(result.errors).some((error) => !(error instanceof guest.PointerError))) {
        try {
          tracker.readInto(guest.MIRRORS.cached, probe);
        } catch (error) {
          readFailed(error);
        }
      }
      draw(result);
    };
    frame();
    setInterval(frame, interval);
    return;
  }
  // Loaded here first, for a failed load's account; the session takes it as loaded.
  loadTracker();
  const session = guest.session({ pid, intervalMs: interval });
  let list = null;
  const waitingFor = pid === undefined ? 'waiting for the emulator' : `waiting for the emulator (PID ${pid})`;
  let state = waitingFor;
  if (!json) drawer.note(state);
  let shownCode;
  const noteAttached = (attachedPid, gameCode, event, fields) => {
    shownCode = gameCode;
    state = `attached to PID ${attachedPid}, game code ${printable(JSON.stringify(gameCode))}`;
    note(state, event, fields);
  };
  // Why it waits, each time the reason changes; after a detach the rows
  // still say that their values are stale.
  session.on('waiting', ({ pid: waitedPid, reason, code }) => {
    state = `${waitingFor}: ${printable(reason)}`;
    note(state, 'waiting', { ...(waitedPid && { pid: waitedPid }), reason, ...(code !== undefined && { code }) });
  });
  session.on('attach', (status) => {
    // Every value is shown afresh once attached again.
    list = guest.watchList(session.tracker, fields);
    watched.forEach((entry) => { entry.seen = false; });
    noteAttached(status.pid, status.gameCode, 'attach', { pid: status.pid, gameCode: status.gameCode, mem2: status.memories.mem2 });
  });
  session.on('game', (gameCode) => {
    if (gameCode !== shownCode) noteAttached(session.status.pid, gameCode, 'game', { pid: session.status.pid, gameCode });
  });
  session.on('detach', ({ pid: gone, reason, error }) => {
    list = null;
    state = `detached from PID ${gone}: ${printable(reason)}; the values shown are stale; ${waitingFor}`;
    if (json) {
      json.event('detach', { pid: gone, reason, ...(error?.code !== undefined && { code: error.code }) });
      return;
    }
    drawer.note(state);
    drawer.markStale();
  });
  session.on('tick', () => draw(list.read(), state));
}

// Each command: what it runs, the positional arguments it needs and how
// many it takes at most, and its options beyond --help. A Map, so that no
// inherited name is a command.
const COMMANDS = new Map([
  ['info', { run: info, needs: [], most: 0, options: ['--json', '--pid'] }],
  ['dump', { run: dump, needs: ['ADDR'], most: 2, options: ['--json', '--pid'] }],
  ['read', { run: readValue, needs: ['ADDR', 'TYPE'], most: 2, options: ['--json', '--hex', '--pid'] }],
  ['watch', { run: watch, needs: ['ADDR:TYPE'], most: Infinity, options: ['--interval', '--hex', '--json', '--wait', '--pid', '--file'] }],
  // Its own arguments and prompt (lib/cli/scan.js).
  ['scan', { own: true }],
]);

// Options that are flags, and those that take a number: its name in the
// options, and the range it must lie in.
const FLAGS = new Map([['--json', 'json'], ['--hex', 'hex'], ['--wait', 'wait']]);
const NUMBERS = new Map([
  ['--interval', { name: 'interval', most: MAX_TIMER_MS, unit: ' ms' }],
  ['--pid', { name: 'pid', most: MAX_PID, unit: '' }],
]);
const TEXTS = new Map([['--file', 'file']]);

function parseArguments(name, { needs, most, options: allowed }, argv) {
  const options = {
    positional: [], json: false, hex: false, wait: false, help: false, interval: DEFAULT_INTERVAL_MS, pid: undefined,
  };
  for (let i = 0; i < argv.length; i++) {
    const argument = argv[i];
    if (!/^-[^\d]/.test(argument)) {
      options.positional.push(argument);
      continue;
    }
    const equals = argument.indexOf('=');
    const option = equals < 0 ? argument : argument.slice(0, equals);
    const value = equals < 0 ? undefined : argument.slice(equals + 1);
    if (option === '--help' || option === '-h') {
      options.help = true;
      continue;
    }
    if (!FLAGS.has(option) && !NUMBERS.has(option) && !TEXTS.has(option)) throw new UsageError(`unknown option: ${argument}`);
    if (!allowed.includes(option)) throw new UsageError(`${name} has no ${option}`);
    if (TEXTS.has(option)) {
      options[TEXTS.get(option)] = value ?? argv[++i];
      if (options[TEXTS.get(option)] === undefined) throw new UsageError(`${option} needs a value`);
    } else if (FLAGS.has(option)) {
      if (value !== undefined) throw new UsageError(`${option} takes no value: ${argument}`);
      options[FLAGS.get(option)] = true;
    } else {
      const { name: key, most: largest, unit } = NUMBERS.get(option);
      const text = value ?? argv[++i];
      options[key] = parseInteger(text, option);
      if (options[key] < 1 || options[key] > largest) throw new UsageError(`${option} must be 1 to ${largest}${unit}: ${text}`);
    }
  }
  if (options.json && options.hex) throw new UsageError('--hex prints text, not JSON: give one of them');
  if (!options.help) {
    const count = options.positional.length;
    if (count > most) throw new UsageError(`unexpected argument: ${options.positional[most]}`);
    if (count < needs.length && options.file === undefined) throw new UsageError(`${name} needs ${needs.slice(count).join(' and ')}`);
  }
  return options;
}

function main(argv) {
  const [name, ...rest] = argv;
  if (name === undefined) {
    console.error(HELP.main);
    return EXIT.usage;
  }
  if (name === '--version') {
    if (rest.length > 0) throw new UsageError(`unexpected argument: ${rest[0]}`);
    console.log(require('../package.json').version);
    return EXIT.done;
  }
  if (name === 'help' || name === '--help' || name === '-h') {
    if (rest.length > 1) throw new UsageError(`unexpected argument: ${rest[1]}`);
    if (rest.length === 1 && !COMMANDS.has(rest[0])) throw new UsageError(`unknown command: ${rest[0]}`);
    console.log(HELP[rest[0] ?? 'main']);
    return EXIT.done;
  }
  const command = COMMANDS.get(name);
  if (command === undefined) throw new UsageError(`unknown command: ${name}`);
  if (command.own) {
    require('../lib/cli/scan').runScanCommand(rest, loadTracker)
      .then((status) => { process.exitCode = status; process.exit(); });
    return undefined;
  }
  const options = parseArguments(name, command, rest);
  if (options.help) {
    console.log(HELP[name]);
    return EXIT.done;
  }
  command.run(options);
  return undefined;
}

try {
  const status = main(process.argv.slice(2));
  if (status !== undefined) process.exitCode = status;
} catch (error) {
  if (!(error instanceof UsageError)) throw error;
  const [name] = process.argv.slice(2);
  const help = COMMANDS.has(name) ? `quellor ${name} --help` : 'quellor --help';
  console.error(`quellor: ${printable(error.message)}; see \`${help}\``);
  process.exitCode = EXIT.usage;
}
