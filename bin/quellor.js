#!/usr/bin/env node
'use strict';
// quellor: look at a running emulator's guest memory from a terminal. The
// commands are in lib/cli/, one module each; this picks one and runs it.
const { COMMANDS, USAGE, VERSION_OPTIONS } = require('../lib/cli/commands');
const { EXIT, UsageError, exitWith } = require('../lib/cli/exit');
const { HELP_OPTIONS, parseArguments } = require('../lib/cli/options');
const { printable } = require('../lib/printable');

// A reader that goes away (`| head`) ends the command, quietly.
process.stdout.on('error', (error) => {
  if (error.code === 'EPIPE') exitWith(EXIT.done);
  throw error;
});

// Ctrl-C ends every command with one status, whatever it was doing.
process.on('SIGINT', () => exitWith(EXIT.interrupted));

// Runs the command: its exit status, or undefined while it runs on (a
// watch) or a promise of it (scan).
function main(argv) {
  const [name, ...rest] = argv;
  if (name === undefined) {
    console.error(USAGE);
    return EXIT.usage;
  }
  if (VERSION_OPTIONS.includes(name)) {
    if (rest.length > 0) throw new UsageError(`unexpected argument: ${rest[0]}`);
    console.log(require('../package.json').version);
    return EXIT.done;
  }
  if (name === 'help' || HELP_OPTIONS.includes(name)) {
    if (rest.length > 1) throw new UsageError(`unexpected argument: ${rest[1]}`);
    if (rest.length === 1 && !COMMANDS.has(rest[0])) throw new UsageError(`unknown command: ${rest[0]}`);
    console.log(rest.length === 1 ? COMMANDS.get(rest[0]).usage : USAGE);
    return EXIT.done;
  }
  const command = COMMANDS.get(name);
  if (command === undefined) throw new UsageError(`unknown command: ${name}`);
  const options = parseArguments(command, rest);
  if (options.help) {
    console.log(command.usage);
    return EXIT.done;
  }
  return command.run(options);
}

function usageFailed(error) {
  if (!(error instanceof UsageError)) throw error;
  const [name] = process.argv.slice(2);
  const help = COMMANDS.has(name) ? `quellor ${name} --help` : 'quellor --help';
  console.error(`quellor: ${printable(error.message)}; see \`${help}\``);
  process.exitCode = EXIT.usage;
}

try {
  const status = main(process.argv.slice(2));
  if (status instanceof Promise) {
    status.then((done) => { process.exitCode = done; process.exit(); }, usageFailed);
  } else if (status !== undefined) {
    process.exitCode = status;
  }
} catch (error) {
  usageFailed(error);
}
