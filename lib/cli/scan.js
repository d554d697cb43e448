'use strict';
// `quellor scan`: quellor/scan at a prompt (node:readline, with history),
// or the same steps from a file of commands (--script FILE), one a line.
const fs = require('node:fs');
const readline = require('node:readline');
const { hex } = require('../hex');
const { attachPicked } = require('../picking');
const { printable } = require('../printable');
const { NUMBER_TYPE_NAMES, scanType } = require('../types');
const { MAX_DUMP_BYTES } = require('./dump');
const { EXIT } = require('./exit');
const { TERMINAL, formatted, hexdump } = require('./output');
const { loadTracker } = require('./reading');

const DEFAULT_LIST = 20;
const DEFAULT_WATCH = 10;
const WATCH_INTERVAL_MS = 200;
const HISTORY_LINES = 500;
const MAX_SAVED = 1000;
const DEFAULT_DUMP = 64;
const DEFAULT_PATHS = 20;

const usage = `Usage: quellor scan [--script FILE] [--pid N | --game CODE] [--max-memory MiB]

Finds the address of a value: a first scan of guest memory, then next scans
that keep the candidates whose value changed as it did in the game. At a
prompt, or, with --script, from a file of the same commands, one a line
(# starts a comment). Type help at the prompt for its commands.
--max-memory: the most the scanner holds, its undo steps too (default
1024 MiB); a scan that would need more fails (exit status 5 in a script).`;

const HELP = `Commands:
  first TYPE OP [VALUE [TO]]  a first scan, starting over. TYPE: ${NUMBER_TYPE_NAMES.slice(0, 4).join(' ')}
                              ${NUMBER_TYPE_NAMES.slice(4).join(' ')}, text (VALUE the text), bytes (VALUE
                              a pattern, e.g. 12 34 ?? ab). OP: = != < > between
                              unknown (no value: compare later)
  OP [VALUE [TO]] [vs first]  a next scan: = != < > between, changed, unchanged,
                              increased, decreased, increased by N, decreased by N;
                              against the last step, or with "vs first" the first
  count                       how many candidates are left
  list [N [START]] [--hex]    N candidates (default ${DEFAULT_LIST}): address, value, previous
  undo                        back a step
  rebaseline                  keep the candidates, their values now as the last step's
                              (after the game restarted)
  watch [N]                   the first N candidates (default ${DEFAULT_WATCH}) live; Enter ends it
  save FILE [N] [as NAME] [merge|replace]
                              the first N candidates (default all, at most ${MAX_SAVED}) as a
                              watch-list file, for quellor watch --file FILE; NAME
                              names the entry; an existing FILE is kept unless
                              merge (add to it) or replace
  read ADDR TYPE              one value (ADDR an address or pointer path)
  dump ADDR [N]               N bytes (default ${DEFAULT_DUMP}) as a hexdump
  pointers [ADDR] [depth N] [offset N] [limit N] [from static|all]
                              pointer paths to ADDR (default: the only candidate),
                              up to depth steps (default 4) of offsets up to
                              offset (default 0x1000), from the game's fixed data
  paths [N [START]]           the paths kept
  rescan ADDR | rescan = VALUE
                              keep the paths that lead to ADDR now, or to VALUE
  save paths FILE [N] [merge|replace]
                              the paths as a watch-list file (their type the scan's)
  load paths FILE             paths saved before, to rescan
  memory mem1|mem2|both       which memory the next first scan covers (default mem1)
  aligned yes|no              numbers at multiples of their size (default yes)
  tolerance N                 for f32 and f64: equal means within N (default 0)
  hex yes|no                  integers in hex in list, watch and read (default no)
  wait MS                     a pause, for a script to let the game move on
  help, quit`;

const MAX_WAIT_MS = 60000;
const OP_WORDS = new Map([
  ['=', 'equal'], ['==', 'equal'], ['eq', 'equal'], ['!=', 'notEqual'], ['ne', 'notEqual'], ['<', 'less'], ['lt', 'less'],
  ['>', 'greater'], ['gt', 'greater'], ['between', 'between'], ['unknown', 'unknown'], ['changed', 'changed'],
  ['unchanged', 'unchanged'], ['increased', 'increased'], ['decreased', 'decreased'],
]);

class CommandError extends Error {}

const unknownWord = (word) => `unknown command or op: ${printable(word)}; type help`;
const isOpWord = (word) => OP_WORDS.has(word);

const plural = (count) => `${count} candidate${count === 1 ? '' : 's'}`;

// A number as the command takes it: decimal, 0x hex, a float; a sign first.
function parseNumber(text, what = 'a value') {
  if (text === undefined) throw new CommandError(`${what} is missing`);
  const match = /^([+-]?)(0x[0-9a-f]+)$/i.exec(text);
  if (match) return (match[1] === '-' ? -1 : 1) * Number(match[2]);
  if (/^(nan|[+-]?inf(inity)?)$/i.test(text)) return text.toLowerCase() === 'nan' ? NaN : (text.startsWith('-') ? -Infinity : Infinity);
  const number = Number(text);
  if (text.trim() === '' || Number.isNaN(number)) throw new CommandError(`${what} must be a number: ${text}`);
  return number;
}

// What a value is for a type: a number, or the rest of the line for text
// (quotes optional) and byte patterns.
function valueFor(type, words) {
  if (type === 'text') {
    const text = words.join(' ');
    const quoted = /^"(.*)"$/.exec(text);
    return quoted ? quoted[1] : text;
  }
  if (type === 'bytes') return words.join(' ');
  return parseNumber(words[0]);
}

// "OP [VALUE [TO]] [vs first]" -> a condition for quellor/scan.
function parseCondition(type, words) {
  const rest = [...words];
  let against;
  if (rest.length >= 2 && rest.at(-2) === 'vs' && ['first', 'last'].includes(rest.at(-1))) {
    against = rest.at(-1);
    rest.splice(-2);
  }
  const [word, ...values] = rest;
  let op = OP_WORDS.get(word);
  if ((op === 'increased' || op === 'decreased') && values[0] === 'by') {
    values.shift();
    op = `${op}By`;
    return { op, value: parseNumber(values[0], 'by how much'), against };
  }
  if (op === undefined) throw new CommandError(unknownWord(word));
  if (['equal', 'notEqual', 'less', 'greater'].includes(op)) return { op, value: valueFor(type, values), against };
  if (op === 'between') {
    if (values.length !== 2) throw new CommandError('between takes two values: between LOW HIGH');
    return { op, value: parseNumber(values[0]), to: parseNumber(values[1]), against };
  }
  if (values.length > 0) throw new CommandError(`${word} takes no value: ${values.join(' ')}`);
  return { op, against };
}

// A line split into words; text after a type keeps its spaces.
const wordsOf = (line) => line.trim().split(/\s+/).filter(Boolean);

// A place as the prompt takes it: an address, or a pointer path's text.
function placeOf(text, guest) {
  if (text === undefined) throw new CommandError('an address is missing');
  if (/[[\]+]/.test(text)) return guest.pointerPath(text);
  return parseNumber(text, 'the address');
}

class ScanSession {
  constructor({ tracker, scan, guest, pick, maxMemoryMiB, output, interactive }) {
    this.tracker = tracker;
    this.scan = scan;
    this.guest = guest;
    this.pick = pick;
    this.output = output;
    this.interactive = interactive;
    this.settings = { memory: 'mem1', aligned: true, tolerance: 0, maxMemoryMiB, hex: false };
    this.scanner = null;
    this.pointers = null;
    this.attached = false;
    this.status = null;
  }

  say(text) {
    this.output.write(`${text}\n`);
  }

  attach() {
    const status = attachPicked(this.tracker, this.pick);
    this.attached = status.attached;
    if (!status.attached) throw Object.assign(new Error(`no emulator attached: ${status.reason}`), { noEmulator: true });
    const before = this.status;
    this.status = status;
    if (before !== null && before.pid !== status.pid) {
      this.say(`attached to PID ${status.pid} (${printable(status.gameCode)})`);
      if (this.scanner !== null && this.scanner.count > 0) {
        this.say(`a restarted game starts its values over:\n  rebaseline keeps the ${plural(this.scanner.count)} `
          + 'and takes their values now as the last step\'s');
      }
    }
    return status;
  }

  // Attached as a step starts: again, to the emulator running now, where
  // the one before has gone.
  ensureAttached() {
    if (this.attached) {
      try {
        this.tracker.readInto(0x80000000, new Uint8Array(1));
        return;
      } catch {
        this.attached = false;
      }
    }
    this.attach();
  }

  // A step's progress, on a terminal: one line, overwritten.
  progress() {
    if (!this.interactive) return undefined;
    let shown = -1;
    return (done, total) => {
      const percent = Math.floor((100 * done) / total);
      if (percent === shown) return;
      shown = percent;
      this.output.write(`\rscanning... ${percent}%${percent === 100 ? `\r${TERMINAL.clearLineEnd}` : ''}`);
    };
  }

  // A step that reads the emulator, attached first.
  step(run) {
    this.ensureAttached();
    try {
      return run();
    } catch (error) {
      if (error.code === 'ERR_EMULATOR_GONE' || error.code === 'ERR_NOT_ATTACHED') this.attached = false;
      throw error;
    }
  }

  first(words) {
    const [type, ...rest] = words;
    if (!this.scan.TYPE_NAMES.includes(type)) {
      throw new CommandError(`first needs a type: ${this.scan.TYPE_NAMES.join(' ')}; e.g. first u32 = 100`);
    }
    // A value alone is one to equal: first text GQLE, first u32 100.
    const given = rest.length > 0 && !isOpWord(rest[0]) ? ['=', ...rest] : rest;
    const condition = parseCondition(type, given);
    if (condition.against !== undefined) throw new CommandError('a first scan compares with nothing before it');
    const options = { ...this.settings, type, tolerance: scanType(type).float ? this.settings.tolerance : 0 };
    const key = JSON.stringify([type, options.memory, options.aligned, options.tolerance, options.maxMemoryMiB]);
    // The same scanner for a search of the same kind: it keeps its snapshots' memory for the next.
    const scanner = this.scannerKey === key ? this.scanner : this.scan.createScanner(this.tracker, {
      ...options, onProgress: this.progress(),
    });
    const count = this.step(() => scanner.first(condition));
    this.scannerKey = key;
    this.scanner = scanner;
    return count;
  }

  needScan() {
    if (this.scanner === null) throw new CommandError('no scan yet: start with first, e.g. first u32 = 100');
    return this.scanner;
  }

  // --hex anywhere among the words: taken out, and told.
  static hexFlag(words) {
    const at = words.indexOf('--hex');
    if (at < 0) return { words, inHex: undefined };
    return { words: words.filter((word) => word !== '--hex'), inHex: true };
  }

  list(given) {
    const scanner = this.needScan();
    const { words, inHex } = ScanSession.hexFlag(given);
    const count = words[0] === undefined ? DEFAULT_LIST : parseNumber(words[0], 'N');
    const start = words[1] === undefined ? 0 : parseNumber(words[1], 'START');
    if (scanner.count === 0) {
      this.say('no candidates left: undo goes back a step, first starts over');
      return;
    }
    const rows = scanner.page(start, count);
    for (const row of rows) {
      const was = row.previous === undefined ? '' : `  (was ${this.shown(row.previous, inHex)})`;
      this.say(`${hex(row.address, { digits: 8 })}  ${this.shown(row.value, inHex)}${was}`);
    }
    const left = scanner.count - start - rows.length;
    if (left > 0) this.say(`... and ${left} more`);
  }

  // A value as the command shows it: text quoted as in JSON and escaped,
  // floats as the shortest decimal that reads back as the value, integers
  // in hex where asked.
  shown(value, inHex = this.settings.hex, type = this.scanner.type) {
    if (typeof value === 'string') return printable(JSON.stringify(value));
    return scanType(type).float || this.guest.TYPE_NAMES.includes(type)
      ? formatted(this.guest.guestType(type), value, inHex) : String(value);
  }

  // FILE [N] [as NAME] [merge|replace]: what save and save paths take.
  static saveWords(words, what) {
    const rest = [...words];
    const mode = ['merge', 'replace'].includes(rest.at(-1)) ? rest.pop() : undefined;
    let name;
    const as = rest.indexOf('as');
    if (as >= 0) {
      name = rest[as + 1];
      if (name === undefined || rest.length > as + 2) throw new CommandError(`as takes a name: save ${what}FILE [N] as NAME`);
      rest.splice(as, 2);
    }
    const [file, limit, ...extra] = rest;
    if (file === undefined) throw new CommandError(`save needs a file: save ${what}FILE [N] [as NAME] [merge|replace]`);
    if (extra.length > 0) throw new CommandError(`save takes a file and a count: ${extra.map(printable).join(' ')}`);
    return { file, limit: limit === undefined ? undefined : parseNumber(limit, 'N'), name, mode };
  }

  // Fields into a watch-list file: a new one, or merged into or replacing
  // one that exists, as asked; never overwritten silently.
  writeFields(file, fields, mode) {
    const watchfile = require('../watchfile');
    let existing = {};
    if (fs.existsSync(file)) {
      if (mode === undefined) {
        throw new CommandError(`${printable(file)} exists: save it with merge or replace`);
      }
      if (mode === 'merge') existing = watchfile.readWatchFile(file);
    }
    const clash = Object.keys(fields).find((key) => Object.hasOwn(existing, key));
    if (clash !== undefined) throw new CommandError(`${printable(file)} already names ${printable(clash)}: save ... as NAME`);
    watchfile.writeWatchFile(file, { ...existing, ...fields });
    return Object.keys(existing).length;
  }

  // The saved count, and the first N of more when not all went.
  savedText(saved, total, file, kept, noun) {
    const some = saved < total ? `the first ${saved} of ${total} ${noun}s (save FILE N for more)` : `${saved} ${noun}${saved === 1 ? '' : 's'}`;
    return `saved ${some} to ${printable(file)}${kept > 0 ? `, beside the ${kept} it held` : ''}`;
  }

  save(words) {
    if (words[0] === 'paths') return this.savePaths(words.slice(1));
    const scanner = this.needScan();
    const { file, limit, name, mode } = ScanSession.saveWords(words, '');
    const most = limit ?? Math.min(scanner.count, MAX_SAVED);
    let fields = scanner.fields(most);
    if (name !== undefined) {
      const entries = Object.values(fields);
      fields = Object.fromEntries(entries.map((field, i) => [entries.length === 1 ? name : `${name}_${i + 1}`, field]));
    }
    const kept = this.writeFields(file, fields, mode);
    this.say(this.savedText(Object.keys(fields).length, scanner.count, file, kept, 'candidate'));
    return undefined;
  }

  needPaths() {
    if (this.pointers === null) throw new CommandError('no pointer paths yet: pointers ADDR, or load paths FILE');
    return this.pointers;
  }

  savePaths(words) {
    const pointers = this.needPaths();
    const { file, limit, name, mode } = ScanSession.saveWords(words, 'paths ');
    if (name !== undefined) throw new CommandError('paths are named by themselves: save paths FILE [N] [merge|replace]');
    const fields = pointers.fields(limit ?? pointers.count);
    const kept = this.writeFields(file, fields, mode);
    this.say(this.savedText(Object.keys(fields).length, pointers.count, file, kept, 'path'));
  }

  // pointers [ADDR] [depth N] [offset N] [limit N] [from static|all]
  pointerScan(words) {
    const options = {};
    let target;
    const rest = [...words];
    while (rest.length > 0) {
      const word = rest.shift();
      if (['depth', 'offset', 'limit'].includes(word)) {
        options[word === 'offset' ? 'maxOffset' : word] = parseNumber(rest.shift(), word);
      } else if (word === 'from') {
        const bases = rest.shift();
        if (!['static', 'all'].includes(bases)) throw new CommandError('from static (the game\'s fixed data) or from all');
        options.bases = bases;
      } else if (target === undefined) {
        target = parseNumber(word, 'the address');
      } else {
        throw new CommandError(`pointers takes one address: ${printable(word)}`);
      }
    }
    if (target === undefined) {
      const scanner = this.needScan();
      if (scanner.count !== 1) {
        throw new CommandError(`pointers needs an address: ${plural(scanner.count)} left; pointers ADDR, or narrow them to one`);
      }
      [{ address: target }] = scanner.page(0, 1);
    }
    const type = this.scanner?.watchType ?? 'u32';
    try {
      this.pointers = this.step(() => this.scan.pointerScan(this.tracker, target, { ...options, type, status: this.status }));
    } catch (error) {
      if (error.code === 'ERR_NO_ARENA') error.message += ' (pointers ... from all)';
      throw error;
    }
    const { found, count } = this.pointers;
    this.say(`${count} path${count === 1 ? '' : 's'} to ${hex(target, { digits: 8 })}${found > count ? ` (of ${found} found: limit N for more)` : ''}`);
    this.listPaths([]);
  }

  listPaths(words) {
    const pointers = this.needPaths();
    const count = words[0] === undefined ? DEFAULT_PATHS : parseNumber(words[0], 'N');
    const start = words[1] === undefined ? 0 : parseNumber(words[1], 'START');
    const shown = pointers.paths.slice(start, start + count);
    for (const text of shown) this.say(text);
    const left = pointers.count - start - shown.length;
    if (left > 0) this.say(`... and ${left} more`);
  }

  rescan(words) {
    const pointers = this.needPaths();
    let wanted;
    if (words[0] === '=' || words[0] === '==') {
      const { type } = pointers;
      wanted = { value: type.startsWith('str') ? words.slice(1).join(' ') : parseNumber(words[1]), type };
    } else if (words.length === 1) {
      wanted = { address: parseNumber(words[0], 'the address') };
    } else {
      throw new CommandError('rescan ADDR (the value\'s address now) or rescan = VALUE');
    }
    const count = this.step(() => pointers.rescan(wanted));
    this.say(`${count} path${count === 1 ? '' : 's'} left`);
    this.listPaths([]);
  }

  load(words) {
    if (words[0] !== 'paths' || words[1] === undefined || words.length > 2) throw new CommandError('load paths FILE');
    this.pointers = this.scan.loadPointerPaths(this.tracker, words[1], { status: this.status });
    this.say(`${this.pointers.count} path${this.pointers.count === 1 ? '' : 's'} loaded, of type ${this.pointers.type}`);
  }

  read(words) {
    const [where, type, ...extra] = words;
    if (type === undefined || extra.length > 0) throw new CommandError('read ADDR TYPE, e.g. read 0x80000020 u32');
    const place = placeOf(where, this.guest);
    const value = this.step(() => this.guest.read(this.tracker, place, type));
    this.say(this.shown(value, this.settings.hex, type));
  }

  dump(words) {
    const [where, length, ...extra] = words;
    if (extra.length > 0) throw new CommandError('dump ADDR [N]');
    const byteLength = length === undefined ? DEFAULT_DUMP : parseNumber(length, 'N');
    if (!Number.isInteger(byteLength) || byteLength < 1 || byteLength > MAX_DUMP_BYTES) throw new CommandError(`N must be 1 to ${MAX_DUMP_BYTES}`);
    const place = placeOf(where, this.guest);
    const at = this.step(() => this.guest.resolve(this.tracker, place, byteLength));
    const bytes = this.step(() => this.guest.readBytes(this.tracker, at, byteLength));
    this.say(hexdump(bytes, at));
  }

  // Reads the candidates' values now, in one watch-list read.
  table(list) {
    const { values, errors } = list.read();
    return list.fields.map((name) => `${name}  ${errors[name] ? `(${errors[name].message})` : this.shown(values[name])}`);
  }

  // watch N: at a prompt, redrawn until the next line; in a script, once.
  watch(words, lines) {
    const scanner = this.needScan();
    const count = words[0] === undefined ? DEFAULT_WATCH : parseNumber(words[0], 'N');
    this.ensureAttached();
    const list = scanner.watchList(count);
    let shown = this.table(list);
    this.say(shown.join('\n'));
    if (!this.interactive || shown.length === 0) return Promise.resolve();
    this.say('(Enter ends the watch)');
    return new Promise((resolve) => {
      const timer = setInterval(() => {
        const now = this.table(list);
        // Up over the table and its note, and drawn again.
        this.output.write(`${TERMINAL.up(shown.length + 1)}${now.map((line) => `${line}${TERMINAL.clearLineEnd}`).join('\n')}\n\n`);
        shown = now;
      }, WATCH_INTERVAL_MS);
      lines.once('line', () => {
        clearInterval(timer);
        resolve();
      });
    });
  }

  setting(name, words) {
    const [value] = words;
    if (name === 'memory') {
      if (!['mem1', 'mem2', 'both'].includes(value)) throw new CommandError('memory is mem1, mem2 or both');
      this.settings.memory = value;
    } else if (name === 'aligned' || name === 'hex') {
      if (!['yes', 'no'].includes(value)) throw new CommandError(`${name} is yes or no`);
      this.settings[name] = value === 'yes';
      if (name === 'hex') {
        this.say(`hex ${value}`);
        return;
      }
    } else {
      const tolerance = parseNumber(value, 'the tolerance');
      if (!(tolerance >= 0) || tolerance === Infinity) throw new CommandError('the tolerance is a number of 0 or more');
      this.settings.tolerance = tolerance;
    }
    this.say(`${name} ${printable(value)} (for the next first scan)`);
  }

  // One command; a promise while it holds the prompt (watch).
  run(line, lines) {
    const words = wordsOf(line);
    const [command, ...rest] = words;
    if (command === undefined || command.startsWith('#')) return undefined;
    switch (command) {
      case 'help': this.say(HELP); return undefined;
      case 'first': this.say(plural(this.first(rest))); return undefined;
      case 'count': this.say(plural(this.needScan().count)); return undefined;
      case 'list': this.list(rest); return undefined;
      case 'undo':
        this.say(plural(this.needScan().undo()));
        if (this.scanner.steps === 0) {
          this.scanner = null;
          this.scannerKey = undefined;
        }
        return undefined;
      case 'rebaseline': {
        const scanner = this.needScan();
        this.say(`${plural(this.step(() => scanner.rebaseline()))}, their values now the last step's`);
        return undefined;
      }
      case 'save': return this.save(rest);
      case 'watch': return this.watch(rest, lines);
      case 'read': this.read(rest); return undefined;
      case 'dump': this.dump(rest); return undefined;
      case 'pointers': this.pointerScan(rest); return undefined;
      case 'paths': this.listPaths(rest); return undefined;
      case 'rescan': this.rescan(rest); return undefined;
      case 'load': this.load(rest); return undefined;
      case 'wait': {
        const ms = parseNumber(rest[0], 'MS');
        if (!Number.isInteger(ms) || ms < 0 || ms > MAX_WAIT_MS) throw new CommandError(`wait takes 0 to ${MAX_WAIT_MS} ms`);
        return new Promise((resolve) => { setTimeout(resolve, ms); });
      }
      case 'memory': case 'aligned': case 'tolerance': case 'hex': this.setting(command, rest); return undefined;
      default: {
        // An unknown word is told as one whether or not a scan has run.
        if (command !== 'next' && !isOpWord(command)) throw new CommandError(unknownWord(command));
        const scanner = this.needScan();
        const condition = parseCondition(scanner.type, command === 'next' ? rest : words);
        this.say(plural(this.step(() => scanner.next(condition))));
        return undefined;
      }
    }
  }
}

// The message of a command's failure, and whether it is one a script stops at.
function failureText(error) {
  if (error.code === 'ERR_SCAN_MEMORY' || (error instanceof RangeError && /allocation failed/i.test(error.message))) {
    return { text: printable(error.message), status: EXIT.outOfMemory };
  }
  if (error instanceof CommandError || error instanceof RangeError || error instanceof TypeError || error instanceof SyntaxError) {
    return { text: printable(error.message), status: EXIT.usage };
  }
  if (error.noEmulator) return { text: printable(error.message), status: EXIT.noEmulator };
  if (error.name === 'ScanError' || error.errno !== undefined) return { text: printable(error.message), status: EXIT.readFailed };
  throw error;
}

function historyFile() {
  const home = process.env.XDG_STATE_HOME ?? (process.env.HOME && `${process.env.HOME}/.local/state`);
  return home ? `${home}/quellor/scan_history` : null;
}

function loadHistory(file) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).reverse().slice(0, HISTORY_LINES);
  } catch {
    return [];
  }
}

function saveHistory(file, history) {
  try {
    fs.mkdirSync(require('node:path').dirname(file), { recursive: true });
    fs.writeFileSync(file, `${[...history].reverse().join('\n')}\n`);
  } catch {
    // No history kept where it can't be written.
  }
}

// Runs the command: resolves to its exit status.
async function run(options) {
  const tracker = loadTracker();
  const scan = require('../scan');
  const guest = require('../guest');
  const interactive = options.script === undefined;
  const session = new ScanSession({
    tracker, scan, guest, pick: { pid: options.pid, game: options.game }, maxMemoryMiB: options.maxMemoryMiB,
    output: process.stdout, interactive,
  });
  try {
    const status = session.attach();
    if (interactive) session.say(`attached to PID ${status.pid}, game code ${JSON.stringify(status.gameCode)}; type help for the commands`);
  } catch (error) {
    if (!error.noEmulator) throw error;
    process.stderr.write(`quellor: ${error.message}\n`);
    if (!interactive) return EXIT.noEmulator;
  }

  if (!interactive) {
    let text;
    try {
      text = fs.readFileSync(options.script, 'utf8');
    } catch (error) {
      process.stderr.write(`quellor: cannot read the script: ${printable(error.message)}\n`);
      return EXIT.usage;
    }
    const lines = text.split(/\r?\n/);
    for (let i = 0; i < lines.length; i++) {
      const line = lines[i].trim();
      if (line === '' || line.startsWith('#')) continue;
      session.say(`> ${printable(line)}`);
      try {
        await session.run(line);
      } catch (error) {
        const { text: message, status } = failureText(error);
        process.stderr.write(`quellor: ${printable(options.script)}:${i + 1}: ${message}\n`);
        return status;
      }
      if (line === 'quit') break;
    }
    return EXIT.done;
  }

  const file = historyFile();
  const lines = readline.createInterface({
    input: process.stdin, output: process.stdout, prompt: 'scan> ', history: file ? loadHistory(file) : [],
    historySize: HISTORY_LINES, terminal: process.stdin.isTTY && process.stdout.isTTY,
  });
  let busy = null;
  let status = EXIT.done;
  return new Promise((resolve) => {
    // Ctrl-C at the prompt ends it as it ends every command; Ctrl-D, or quit, as done.
    lines.on('SIGINT', () => {
      status = EXIT.interrupted;
      lines.close();
    });
    lines.on('line', async (line) => {
      if (busy) return;
      if (/^\s*(quit|exit)\s*$/.test(line)) {
        lines.close();
        return;
      }
      try {
        busy = session.run(line, lines);
        await busy;
      } catch (error) {
        session.say(`error: ${failureText(error).text}`);
      }
      busy = null;
      lines.prompt();
    });
    lines.on('close', () => {
      if (file) saveHistory(file, lines.history);
      resolve(status);
    });
    lines.prompt();
  });
}

module.exports = {
  name: 'scan', needs: [], most: 0, options: ['--script', '--pid', '--game', '--max-memory'], usage: `${usage}\n\n${HELP}`, run,
};
