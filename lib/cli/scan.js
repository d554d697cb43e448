'use strict';
// `quellor scan`: quellor/scan at a prompt (node:readline, with history),
// or the same steps from a file of commands (--script FILE), one a line.
const fs = require('node:fs');
const readline = require('node:readline');
const { hex } = require('../hex');
const { attachPicked } = require('../picking');
const { printable } = require('../printable');
const { NUMBER_TYPE_NAMES, scanType } = require('../types');
const { EXIT } = require('./exit');
const { TERMINAL } = require('./output');
const { loadTracker } = require('./reading');

const DEFAULT_LIST = 20;
const DEFAULT_WATCH = 10;
const WATCH_INTERVAL_MS = 200;
const HISTORY_LINES = 500;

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
  list [N [START]]            N candidates (default ${DEFAULT_LIST}): address, value, previous
  undo                        back a step
  watch [N]                   the first N candidates (default ${DEFAULT_WATCH}) live; Enter ends it
  save FILE [N]               the first N candidates (default all, at most 1000) as a
                              watch-list file, for quellor watch --file FILE
  memory mem1|mem2|both       which memory the next first scan covers (default mem1)
  aligned yes|no              numbers at multiples of their size (default yes)
  tolerance N                 for f32 and f64: equal means within N (default 0)
  wait MS                     a pause, for a script to let the game move on
  help, quit`;

const MAX_SAVED = 1000;
const MAX_WAIT_MS = 60000;
const OP_WORDS = new Map([
  ['=', 'equal'], ['==', 'equal'], ['eq', 'equal'], ['!=', 'notEqual'], ['ne', 'notEqual'], ['<', 'less'], ['lt', 'less'],
  ['>', 'greater'], ['gt', 'greater'], ['between', 'between'], ['unknown', 'unknown'], ['changed', 'changed'],
  ['unchanged', 'unchanged'], ['increased', 'increased'], ['decreased', 'decreased'],
]);

class CommandError extends Error {}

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
  if (op === undefined) throw new CommandError(`unknown command or op: ${word}; type help`);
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

class ScanSession {
  constructor({ tracker, scan, guest, pick, maxMemoryMiB, output, interactive }) {
    this.tracker = tracker;
    this.scan = scan;
    this.guest = guest;
    this.pick = pick;
    this.output = output;
    this.interactive = interactive;
    this.settings = { memory: 'mem1', aligned: true, tolerance: 0, maxMemoryMiB };
    this.scanner = null;
    this.attached = false;
  }

  say(text) {
    this.output.write(`${text}\n`);
  }

  attach() {
    const status = attachPicked(this.tracker, this.pick);
    this.attached = status.attached;
    if (!status.attached) throw Object.assign(new Error(`no emulator attached: ${status.reason}`), { noEmulator: true });
    return status;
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

  // A scan step, attached again first if the emulator had gone.
  step(run) {
    if (!this.attached) this.attach();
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
    const condition = parseCondition(type, rest);
    if (condition.against !== undefined) throw new CommandError('a first scan compares with nothing before it');
    const scanner = this.scan.createScanner(this.tracker, {
      ...this.settings, type, tolerance: scanType(type).float ? this.settings.tolerance : 0, onProgress: this.progress(),
    });
    const count = this.step(() => scanner.first(condition));
    this.scanner = scanner;
    return count;
  }

  needScan() {
    if (this.scanner === null) throw new CommandError('no scan yet: start with first, e.g. first u32 = 100');
    return this.scanner;
  }

  list(words) {
    const scanner = this.needScan();
    const count = words[0] === undefined ? DEFAULT_LIST : parseNumber(words[0], 'N');
    const start = words[1] === undefined ? 0 : parseNumber(words[1], 'START');
    const rows = scanner.page(start, count);
    for (const row of rows) {
      const was = row.previous === undefined ? '' : `  (was ${this.shown(row.previous)})`;
      this.say(`${hex(row.address, { digits: 8 })}  ${this.shown(row.value)}${was}`);
    }
    const left = scanner.count - start - rows.length;
    if (left > 0) this.say(`... and ${left} more`);
  }

  // A value as the command shows it: text quoted as in JSON and escaped,
  // floats as the shortest decimal that reads back as the value.
  shown(value) {
    if (typeof value === 'string') return printable(JSON.stringify(value));
    const { type } = this.scanner;
    return scanType(type).float ? this.guest.guestType(type).format(value) : String(value);
  }

  save(words) {
    const scanner = this.needScan();
    const [file, limit] = words;
    if (file === undefined) throw new CommandError('save needs a file: save FILE [N]');
    const most = limit === undefined ? Math.min(scanner.count, MAX_SAVED) : parseNumber(limit, 'N');
    const fields = scanner.fields(most);
    require('../watchfile').writeWatchFile(file, fields);
    this.say(`saved ${plural(Object.keys(fields).length)} to ${printable(file)}`);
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
    if (!this.attached) this.attach();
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
    } else if (name === 'aligned') {
      if (!['yes', 'no'].includes(value)) throw new CommandError('aligned is yes or no');
      this.settings.aligned = value === 'yes';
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
        if (this.scanner.steps === 0) this.scanner = null;
        return undefined;
      case 'save': this.save(rest); return undefined;
      case 'watch': return this.watch(rest, lines);
      case 'wait': {
        const ms = parseNumber(rest[0], 'MS');
        if (!Number.isInteger(ms) || ms < 0 || ms > MAX_WAIT_MS) throw new CommandError(`wait takes 0 to ${MAX_WAIT_MS} ms`);
        return new Promise((resolve) => { setTimeout(resolve, ms); });
      }
      case 'memory': case 'aligned': case 'tolerance': this.setting(command, rest); return undefined;
      default: {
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
