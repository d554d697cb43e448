#!/usr/bin/env node
'use strict';
// quellor: look at a running emulator's guest memory from a terminal.
const guest = require('../lib/guest');
const { whyNotAttached } = require('../lib/emulators');
const { hex } = require('../lib/hex');

const EXIT = { done: 0, noEmulator: 1, usage: 2, readFailed: 3, cannotLoad: 4 };
const DEFAULT_DUMP_BYTES = 256;
const MAX_DUMP_BYTES = 0x10000;
const DEFAULT_INTERVAL_MS = 100;
// A timer waits at most 2^31 - 1 ms; given more, it fires at once.
const MAX_INTERVAL_MS = 2 ** 31 - 1;
const GAME_CODE = guest.guestType('str:6');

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
  read ADDR TYPE             one big-endian value
  watch ADDR:TYPE ... [--interval MS]
                             a live table of values (default every ${DEFAULT_INTERVAL_MS} ms)
  help [COMMAND]             this text, or a command's

ADDR is an offset into guest memory (decimal or 0x hex, below 0x2000000) or a
guest address: 0x80000000-0x81FFFFFF (cached) or 0xC0000000-0xC1FFFFFF
(uncached). TYPE is one of ${NUMBER_TYPES_TEXT} str[:LEN].
--json on info, dump and read prints JSON. --help on any command explains it.
Exit status: 0 done, 1 no emulator, 2 usage error, 3 read failed,
4 the add-on cannot be loaded.`,
  info: `Usage: quellor info [--json]

Attaches to the running emulator and prints its game code, the six characters
at guest address 0x80000000; when none is attached, says why.`,
  dump: `Usage: quellor dump ADDR [LEN] [--json]

Prints LEN bytes from ADDR as a hexdump with addresses and an ASCII column.
LEN is at most ${MAX_DUMP_BYTES}; without it, ${DEFAULT_DUMP_BYTES}, or up to the end of guest memory.`,
  read: `Usage: quellor read ADDR TYPE [--json]

Prints one big-endian value. TYPE is one of ${NUMBER_TYPES_TEXT},
or str[:LEN]: text of at most LEN bytes (default ${guest.guestType('str').byteLength}) ending at the first NUL,
its control characters escaped as JSON escapes them (\\u001b, \\n).
Floats print as the shortest decimal that reads back as the same value; NaN,
Infinity, -Infinity and -0 by name. In JSON those four are "NaN", "Infinity",
"-Infinity" and -0.0.`,
  watch: `Usage: quellor watch ADDR:TYPE ... [--interval MS]

Shows the values as a table redrawn in place every MS (default ${DEFAULT_INTERVAL_MS}, at most
${MAX_INTERVAL_MS}), changed ones highlighted, until Ctrl-C. Piped, it prints a
line per value when it first reads it and whenever it changes; once its
reader has gone, it ends at the next line it would print.`,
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
    if (error instanceof RangeError || error instanceof TypeError) throw new UsageError(error.message);
    throw error;
  }
}

// A place in guest memory: the address as given, and its offset.
function parseLocation(text, byteLength) {
  const address = parseInteger(text, 'ADDR');
  return { address, offset: asUsageError(() => guest.toOffset(address, byteLength)) };
}

const parseType = (text) => asUsageError(() => guest.guestType(text));

function loadAddon() {
  try {
    return require('../index.js');
  } catch (error) {
    return exitWith(EXIT.cannotLoad, error.message.startsWith('quellor: ') ? error.message : `quellor: ${error.message}`);
  }
}

function attachOrExit(json) {
  const addon = loadAddon();
  if (addon.attach() === false) return addon;
  const reasons = whyNotAttached();
  if (json) console.log(JSON.stringify({ attached: false, reasons }));
  else console.error(`quellor: no emulator attached:\n${reasons.map((reason) => `  - ${reason}`).join('\n')}`);
  return exitWith(EXIT.noEmulator);
}

function readOrExit(addon, offset, byteLength) {
  try {
    return addon.readProcessMemory(offset, byteLength);
  } catch (error) {
    return exitWith(EXIT.readFailed, `quellor: read failed: ${error.message}${error.code ? ` (${error.code})` : ''}`);
  }
}

// Guest memory is the game's: printed as text, its control characters (C0,
// DEL, C1) are escaped as JSON escapes them, so that it can't drive the
// terminal.
const escapeControls = (text) => text.replace(/[\x00-\x1f\x7f-\x9f]/g, (c) => (c < ' '
  ? JSON.stringify(c).slice(1, -1)
  : `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`));

function info({ json }) {
  const addon = attachOrExit(json);
  const gameCode = GAME_CODE.decode(readOrExit(addon, 0, GAME_CODE.byteLength));
  console.log(json ? JSON.stringify({ attached: true, gameCode }) : `attached: yes\ngame code: ${escapeControls(gameCode)}`);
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

function dump({ positional: [where, length], json }) {
  let location;
  let byteLength;
  if (length === undefined) {
    location = parseLocation(where);
    byteLength = Math.min(DEFAULT_DUMP_BYTES, guest.GUEST_SIZE - location.offset);
  } else {
    byteLength = parseInteger(length, 'LEN');
    if (byteLength < 1 || byteLength > MAX_DUMP_BYTES) throw new UsageError(`LEN must be 1 to ${MAX_DUMP_BYTES}: ${length}`);
    location = parseLocation(where, byteLength);
  }
  const bytes = new Uint8Array(readOrExit(attachOrExit(json), location.offset, byteLength));
  console.log(json
    ? JSON.stringify({ address: location.address, offset: location.offset, length: byteLength, hex: Buffer.from(bytes).toString('hex') })
    : hexdump(bytes, location.address));
}

// A value in JSON, such that every value reads back as itself: NaN and the
// infinities as their names in strings, -0 as -0.0 (some readers make an
// integer of -0, and drop its sign).
function jsonValue(type, value) {
  if (typeof value === 'string') return JSON.stringify(value);
  if (Object.is(value, -0)) return '-0.0';
  return Number.isFinite(value) ? type.format(value) : JSON.stringify(String(value));
}

function readValue({ positional: [where, typeName], json }) {
  const type = parseType(typeName);
  const location = parseLocation(where, type.byteLength);
  const value = type.decode(readOrExit(attachOrExit(json), location.offset, type.byteLength));
  if (json) {
    const fields = JSON.stringify({ address: location.address, offset: location.offset, type: type.name });
    console.log(`${fields.slice(0, -1)},"value":${jsonValue(type, value)}}`);
  } else {
    console.log(typeof value === 'string' ? escapeControls(value) : type.format(value));
  }
}

// Text quoted as in JSON, with the control characters JSON leaves as they
// are (DEL and C1) escaped too.
const shownValue = (type, value) => (typeof value === 'string' ? escapeControls(JSON.stringify(value)) : type.format(value));

// Piped: a line for each value when first read, and when it changes.
function lineDrawer(stream) {
  return {
    draw(rows) {
      const lines = rows.filter((row) => row.differs).map((row) => `${row.label} = ${row.text}\n`);
      if (lines.length > 0) stream.write(lines.join(''));
    },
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
  return {
    draw(rows) {
      const height = Math.max(stream.rows || 24, 1);
      const width = Math.max(stream.columns || 80, 1);
      const labelWidth = Math.max(...rows.map((row) => row.label.length));
      const fit = (text) => text.slice(0, width);
      const roomForRows = height - 2;
      const shown = rows.length > roomForRows ? rows.slice(0, Math.max(roomForRows - 1, 0)) : rows;
      const lines = [fit(` quellor watch, every ${intervalMs} ms (Ctrl-C ends)`), ''];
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
}

function watch({ positional, interval }) {
  const watched = positional.map((spec) => {
    const colon = spec.indexOf(':');
    if (colon < 0) throw new UsageError(`expected ADDR:TYPE: ${spec}`);
    const type = parseType(spec.slice(colon + 1));
    const location = parseLocation(spec.slice(0, colon), type.byteLength);
    return { label: `${hex(location.address, { digits: 8 })} ${type.name}`, location, type, value: undefined, seen: false };
  });
  const addon = attachOrExit(false);
  const drawer = process.stdout.isTTY ? tableDrawer(process.stdout, interval) : lineDrawer(process.stdout);
  const frame = () => {
    drawer.draw(watched.map((entry) => {
      const value = entry.type.decode(readOrExit(addon, entry.location.offset, entry.type.byteLength));
      const differs = !Object.is(entry.value, value);
      const row = { label: entry.label, text: shownValue(entry.type, value), differs, changed: differs && entry.seen };
      entry.value = value;
      entry.seen = true;
      return row;
    }));
  };
  frame();
  setInterval(frame, interval);
}

// Each command: what it runs, the positional arguments it needs and how
// many it takes at most, and its options beyond --help. A Map, so that no
// inherited name is a command.
const COMMANDS = new Map([
  ['info', { run: info, needs: [], most: 0, options: ['--json'] }],
  ['dump', { run: dump, needs: ['ADDR'], most: 2, options: ['--json'] }],
  ['read', { run: readValue, needs: ['ADDR', 'TYPE'], most: 2, options: ['--json'] }],
  ['watch', { run: watch, needs: ['ADDR:TYPE'], most: Infinity, options: ['--interval'] }],
]);

function parseArguments(name, { needs, most, options: allowed }, argv) {
  const options = { positional: [], json: false, help: false, interval: DEFAULT_INTERVAL_MS };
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
    if (!['--json', '--interval'].includes(option)) throw new UsageError(`unknown option: ${argument}`);
    if (!allowed.includes(option)) throw new UsageError(`${name} has no ${option}`);
    if (option === '--json') {
      if (value !== undefined) throw new UsageError(`--json takes no value: ${argument}`);
      options.json = true;
    } else {
      const text = value ?? argv[++i];
      options.interval = parseInteger(text, '--interval');
      if (options.interval < 1 || options.interval > MAX_INTERVAL_MS) {
        throw new UsageError(`--interval must be 1 to ${MAX_INTERVAL_MS} ms: ${text}`);
      }
    }
  }
  if (!options.help) {
    const count = options.positional.length;
    if (count > most) throw new UsageError(`unexpected argument: ${options.positional[most]}`);
    if (count < needs.length) throw new UsageError(`${name} needs ${needs.slice(count).join(' and ')}`);
  }
  return options;
}

function main(argv) {
  const [name, ...rest] = argv;
  if (name === undefined) {
    console.error(HELP.main);
    return EXIT.usage;
  }
  if (name === 'help' || name === '--help' || name === '-h') {
    if (rest.length > 1) throw new UsageError(`unexpected argument: ${rest[1]}`);
    if (rest.length === 1 && !COMMANDS.has(rest[0])) throw new UsageError(`unknown command: ${rest[0]}`);
    console.log(HELP[rest[0] ?? 'main']);
    return EXIT.done;
  }
  const command = COMMANDS.get(name);
  if (command === undefined) throw new UsageError(`unknown command: ${name}`);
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
  console.error(`quellor: ${error.message}; see \`${help}\``);
  process.exitCode = EXIT.usage;
}
