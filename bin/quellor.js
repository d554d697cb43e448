#!/usr/bin/env node
'use strict';
// quellor: look at a running emulator's guest memory from a terminal.
const fs = require('node:fs');
const path = require('node:path');

const EXIT = { done: 0, noEmulator: 1, usage: 2, readFailed: 3 };
const GUEST_SIZE = 0x2000000;
const MAX_DUMP = 0x10000;

const HELP = {
  main: `Usage: quellor <command> [options]

Commands:
  info                       whether an emulator is attached, and its game code
  dump ADDR [LEN]            a hexdump of LEN bytes (default 256, at most 65536)
  read ADDR TYPE             one big-endian value
  watch ADDR:TYPE ... [--interval MS]
                             a live table of values (default every 100 ms)

ADDR is an offset into guest memory (decimal or 0x hex, below 0x2000000) or a
guest address: 0x80000000-0x81FFFFFF (cached) or 0xC0000000-0xC1FFFFFF
(uncached). TYPE is u8, u16, u32, s8, s16, s32, f32, f64 or str[:LEN].
--json on info, dump and read prints JSON. --help on any command explains it.
Exit status: 0 done, 1 no emulator, 2 usage error, 3 read failed.`,
  info: `Usage: quellor info [--json]

Attaches to the running emulator and prints its game code, the six characters
at guest address 0x80000000; when none is found, says the likely reasons.`,
  dump: `Usage: quellor dump ADDR [LEN] [--json]

Prints LEN bytes (default 256, at most 65536) from ADDR as a hexdump with
addresses and an ASCII column.`,
  read: `Usage: quellor read ADDR TYPE [--json]

Prints one big-endian value. TYPE: u8 u16 u32 s8 s16 s32 f32 f64, or
str[:LEN] for text of at most LEN bytes (default 32) ending at the first NUL.`,
  watch: `Usage: quellor watch ADDR:TYPE ... [--interval MS]

Shows the values as a table redrawn in place, changed ones highlighted, until
Ctrl-C. Piped, it prints a line per value when it first reads it and whenever
it changes.`,
};

class UsageError extends Error {}

function parseNumber(text, what) {
  if (!/^(0x[0-9a-f]+|\d+)$/i.test(text ?? '')) throw new UsageError(`${what} must be a number: ${text ?? '(none)'}`);
  return Number(text);
}

// A location: the offset into guest memory, and the address to show.
function parseAddress(text) {
  const value = parseNumber(text, 'ADDR');
  for (const base of [0x80000000, 0xC0000000]) {
    if (value >= base && value < base + GUEST_SIZE) return { offset: value - base, shown: value, base };
  }
  if (value < GUEST_SIZE) return { offset: value, shown: value, base: 0 };
  throw new UsageError(`ADDR out of range: ${text} (an offset below 0x2000000, or a guest address)`);
}

// Each number type's size and its big-endian DataView getter.
const TYPES = {
  u8: [1, 'getUint8'], s8: [1, 'getInt8'], u16: [2, 'getUint16'], s16: [2, 'getInt16'],
  u32: [4, 'getUint32'], s32: [4, 'getInt32'], f32: [4, 'getFloat32'], f64: [8, 'getFloat64'],
};
function parseType(text) {
  const str = /^str(?::(\d+))?$/.exec(text ?? '');
  if (str) {
    const length = str[1] === undefined ? 32 : Number(str[1]);
    if (length < 1 || length > 4096) throw new UsageError(`str length must be 1 to 4096: ${text}`);
    return { name: text, size: length, str: true };
  }
  if (!Object.hasOwn(TYPES, text ?? '')) {
    throw new UsageError(`unknown TYPE: ${text ?? '(none)'} (u8 u16 u32 s8 s16 s32 f32 f64 str[:LEN])`);
  }
  const [size, getter] = TYPES[text];
  return { name: text, size, getter };
}

function decode(type, buffer) {
  if (type.str) {
    const bytes = new Uint8Array(buffer);
    const end = bytes.indexOf(0);
    return Buffer.from(bytes.subarray(0, end < 0 ? bytes.length : end)).toString('latin1');
  }
  return new DataView(buffer)[type.getter](0);
}

const hex = (value, width = 8) => `0x${value.toString(16).toUpperCase().padStart(width, '0')}`;

function hexdump(bytes, start) {
  const lines = [];
  for (let at = 0; at < bytes.length; at += 16) {
    const row = bytes.subarray(at, at + 16);
    const codes = Array.from(row, (b) => b.toString(16).padStart(2, '0'));
    const text = Array.from(row, (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${(start + at).toString(16).toUpperCase().padStart(8, '0')}  `
      + `${codes.slice(0, 8).join(' ').padEnd(23)}  ${codes.slice(8).join(' ').padEnd(23)}  |${text}|`);
  }
  return lines.join('\n');
}

// Why no emulator was found, as far as this OS lets us tell.
function likelyReasons() {
  if (process.platform !== 'linux') {
    return ['no emulator (Dolphin.exe) is running',
      'it runs as another user or elevated: run this as the same user, or as administrator',
      'no game is started, so it holds no guest memory yet'];
  }
  const emulators = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const program = fs.readFileSync(`/proc/${name}/cmdline`, 'latin1').split('\0')[0];
      if (program.includes('Dolphin.exe') || path.basename(program).startsWith('dolphin-emu')) {
        emulators.push({ pid: Number(name), uid: fs.statSync(`/proc/${name}`).uid });
      }
    } catch {
      // gone, or a kernel thread
    }
  }
  if (emulators.length === 0) return ['no emulator (Dolphin.exe, dolphin-emu) is running'];
  const reasons = [];
  const { pid, uid } = emulators[0];
  let scope = null;
  try {
    scope = Number(fs.readFileSync('/proc/sys/kernel/yama/ptrace_scope', 'utf8'));
  } catch {
    // no Yama
  }
  if (uid !== process.getuid()) {
    reasons.push(`the emulator (PID ${pid}) runs as another user: run this as that user`);
  }
  if (scope !== null && scope > 0) {
    reasons.push(`the kernel's ptrace rules (kernel.yama.ptrace_scope = ${scope}) may forbid reading it: `
      + '`sudo sysctl kernel.yama.ptrace_scope=0`, or give node CAP_SYS_PTRACE '
      + '(`sudo setcap cap_sys_ptrace=eip "$(readlink -f "$(which node)")"`)');
  }
  reasons.push(`the emulator (PID ${pid}) holds no guest memory: no game is started`);
  return reasons;
}

function attachOrExit(json) {
  const quellor = require('..');
  if (quellor.attach() === false) return quellor;
  const reasons = likelyReasons();
  if (json) {
    console.log(JSON.stringify({ attached: false, reasons }));
  } else {
    console.error(`quellor: no emulator attached. Likely reasons:\n${reasons.map((r) => `  - ${r}`).join('\n')}`);
  }
  process.exit(EXIT.noEmulator);
}

function read(quellor, offset, size) {
  try {
    return quellor.readProcessMemory(offset, size);
  } catch (error) {
    console.error(`quellor: read failed: ${error.message}${error.code ? ` (${error.code})` : ''}`);
    process.exit(EXIT.readFailed);
  }
}

function info({ json }) {
  const quellor = attachOrExit(json);
  const gameCode = Buffer.from(read(quellor, 0, 6)).toString('latin1');
  console.log(json ? JSON.stringify({ attached: true, gameCode }) : `attached: yes\ngame code: ${gameCode}`);
}

function dump({ positional: [where, length], json }) {
  const location = parseAddress(where);
  const size = length === undefined ? 256 : parseNumber(length, 'LEN');
  if (size < 1 || size > MAX_DUMP || location.offset + size > GUEST_SIZE) {
    throw new UsageError(`LEN must be 1 to ${MAX_DUMP} and stay within guest memory: ${length}`);
  }
  const bytes = new Uint8Array(read(attachOrExit(json), location.offset, size));
  console.log(json
    ? JSON.stringify({ address: location.shown, offset: location.offset, length: size, hex: Buffer.from(bytes).toString('hex') })
    : hexdump(bytes, location.shown));
}

function readValue({ positional: [where, typeName], json }) {
  const location = parseAddress(where);
  const type = parseType(typeName);
  if (location.offset + type.size > GUEST_SIZE) throw new UsageError('the value runs past the end of guest memory');
  const value = decode(type, read(attachOrExit(json), location.offset, type.size));
  console.log(json ? JSON.stringify({ address: location.shown, offset: location.offset, type: type.name, value }) : String(value));
}

function watch({ positional, interval }) {
  if (positional.length === 0) throw new UsageError('watch needs at least one ADDR:TYPE');
  const watched = positional.map((spec) => {
    const colon = spec.indexOf(':');
    if (colon < 0) throw new UsageError(`expected ADDR:TYPE: ${spec}`);
    const location = parseAddress(spec.slice(0, colon));
    const type = parseType(spec.slice(colon + 1));
    if (location.offset + type.size > GUEST_SIZE) throw new UsageError(`${spec} runs past the end of guest memory`);
    return { label: `${hex(location.shown)} ${type.name}`, location, type, value: undefined };
  });
  const quellor = attachOrExit(false);
  const terminal = process.stdout.isTTY;
  if (terminal) {
    // However it ends, the cursor and colours come back.
    process.on('exit', () => process.stdout.write('\x1b[?25h\x1b[0m\n'));
    process.stdout.write('\x1b[?25l\x1b[2J');
    process.on('SIGINT', () => process.exit(EXIT.done));
  }
  const width = Math.max(...watched.map((w) => w.label.length));
  const frame = () => {
    const rows = [];
    for (const entry of watched) {
      const value = decode(entry.type, read(quellor, entry.location.offset, entry.type.size));
      const differs = !Object.is(entry.value, value);
      const changed = differs && entry.value !== undefined;
      entry.value = value;
      const shown = JSON.stringify(value);
      if (!terminal && differs) console.log(`${entry.label} = ${shown}`);
      rows.push(`${entry.label.padEnd(width)}  ${changed ? `\x1b[7m${shown}\x1b[0m` : shown}\x1b[K`);
    }
    if (terminal) {
      process.stdout.write(`\x1b[H quellor watch, every ${interval} ms (Ctrl-C ends)\x1b[K\n\n${rows.join('\n')}\n`);
    }
  };
  frame();
  setInterval(frame, interval);
}

const COMMANDS = { info, dump, read: readValue, watch };

function parseArguments(argv) {
  const options = { positional: [], json: false, help: false, interval: 100 };
  for (let i = 0; i < argv.length; i++) {
    const argument = argv[i];
    if (argument === '--json') options.json = true;
    else if (argument === '--help' || argument === '-h') options.help = true;
    else if (argument === '--interval' || argument.startsWith('--interval=')) {
      const value = argument.includes('=') ? argument.split('=')[1] : argv[++i];
      options.interval = parseNumber(value, '--interval');
      if (options.interval < 1) throw new UsageError('--interval must be at least 1');
    } else if (argument.startsWith('--')) throw new UsageError(`unknown option: ${argument}`);
    else options.positional.push(argument);
  }
  return options;
}

function main(argv) {
  const [command, ...rest] = argv;
  if (command === undefined || command === '--help' || command === '-h' || command === 'help') {
    console.log(HELP.main);
    return command === undefined ? EXIT.usage : EXIT.done;
  }
  if (!(command in COMMANDS)) throw new UsageError(`unknown command: ${command}`);
  const options = parseArguments(rest);
  if (options.help) {
    console.log(HELP[command]);
    return EXIT.done;
  }
  if (options.json && command === 'watch') throw new UsageError('watch has no --json');
  COMMANDS[command](options);
  return undefined;
}

try {
  const status = main(process.argv.slice(2));
  if (status !== undefined) process.exitCode = status;
} catch (error) {
  if (!(error instanceof UsageError)) throw error;
  console.error(`quellor: ${error.message}\nRun \`quellor --help\` for usage.`);
  process.exitCode = EXIT.usage;
}
