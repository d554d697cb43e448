'use strict';
// One option parser for every command: the options it knows, each with its
// kind, and a command's positional arguments.
const { MAX_RATE } = require('../feed');
const { MAX_PID, MAX_TIMER_MS } = require('../limits');
const { UsageError } = require('./exit');

function parseInteger(text, what) {
  if (text === undefined) throw new UsageError(`${what} is missing`);
  const match = /^([+-]?)(0x[0-9a-f]+|\d+)$/i.exec(text);
  if (!match) throw new UsageError(`${what} must be a number: ${text}`);
  return (match[1] === '-' ? -1 : 1) * Number(match[2]);
}

// Each option: its key in the parsed options, and what its value is (none
// for a flag). A Map, so that no inherited name is an option.
const OPTIONS = new Map([
  ['--json', { key: 'json', kind: 'flag' }],
  ['--hex', { key: 'hex', kind: 'flag' }],
  ['--wait', { key: 'wait', kind: 'flag' }],
  ['--interval', { key: 'interval', kind: 'integer', most: MAX_TIMER_MS, unit: ' ms' }],
  ['--pid', { key: 'pid', kind: 'integer', most: MAX_PID, unit: '' }],
  ['--game', { key: 'game', kind: 'game code' }],
  ['--file', { key: 'file', kind: 'text' }],
  ['--script', { key: 'script', kind: 'text' }],
  ['--max-memory', { key: 'maxMemoryMiB', kind: 'mebibytes' }],
  ['--port', { key: 'port', kind: 'integer', least: 0, most: 65535, unit: '' }],
  ['--host', { key: 'host', kind: 'text' }],
  ['--rate', { key: 'rate', kind: 'integer', most: MAX_RATE, unit: ' a second' }],
  ['--record', { key: 'record', kind: 'text' }],
]);
const HELP_OPTIONS = ['--help', '-h'];

function optionValue(option, { kind, least = 1, most, unit }, text) {
  if (kind === 'integer') {
    const number = parseInteger(text, option);
    if (number < least || number > most) throw new UsageError(`${option} must be ${least} to ${most}${unit}: ${text}`);
    return number;
  }
  if (text === undefined) throw new UsageError(`${option} needs a value`);
  if (kind === 'game code' && !(text.length >= 1 && text.length <= 6)) {
    throw new UsageError(`${option} is the start of a game code, 1 to 6 characters (such as GQLE): ${text}`);
  }
  if (kind === 'mebibytes' && !(/^\d+(\.\d+)?$/.test(text) && Number(text) > 0)) {
    throw new UsageError(`${option} is a number of MiB above 0: ${text}`);
  }
  return kind === 'mebibytes' ? Number(text) : text;
}

// A command's arguments: `command` gives its name, the positional arguments
// it needs and how many it takes at most, its options beyond --help, and
// their defaults.
function parseArguments(command, argv) {
  const { name, needs, most, options: allowed, defaults } = command;
  const options = { positional: [], help: false, json: false, hex: false, wait: false, ...defaults };
  for (let i = 0; i < argv.length; i++) {
    const argument = argv[i];
    // A negative number is a positional argument (an offset, a length).
    if (!/^-[^\d]/.test(argument)) {
      options.positional.push(argument);
      continue;
    }
    const equals = argument.indexOf('=');
    const option = equals < 0 ? argument : argument.slice(0, equals);
    const inline = equals < 0 ? undefined : argument.slice(equals + 1);
    if (HELP_OPTIONS.includes(option)) {
      options.help = true;
      continue;
    }
    const known = OPTIONS.get(option);
    if (known === undefined) throw new UsageError(`unknown option: ${argument}`);
    if (!allowed.includes(option)) throw new UsageError(`${name} has no ${option}`);
    if (known.kind === 'flag') {
      if (inline !== undefined) throw new UsageError(`${option} takes no value: ${argument}`);
      options[known.key] = true;
    } else {
      options[known.key] = optionValue(option, known, inline ?? argv[++i]);
    }
  }
  if (options.json && options.hex) throw new UsageError('--hex prints text, not JSON: give one of them');
  if (options.pid !== undefined && options.game !== undefined) {
    throw new UsageError('--pid and --game each pick the emulator: give one of them');
  }
  if (!options.help) {
    const count = options.positional.length;
    if (count > most) throw new UsageError(`unexpected argument: ${options.positional[most]}`);
    if (count < needs.length) throw new UsageError(`${name} needs ${needs.slice(count).join(' and ')}`);
  }
  return options;
}

module.exports = { HELP_OPTIONS, OPTIONS, parseArguments, parseInteger };
