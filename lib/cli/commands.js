'use strict';
// The commands, each in its own module: { name, needs, most, options,
// defaults, usage, run }. A Map, so that no inherited name is a command.
const dump = require('./dump');
const info = require('./info');
const read = require('./read');
const scan = require('./scan');
const serve = require('./serve');
const watch = require('./watch');

const COMMANDS = new Map([info, dump, read, watch, scan, serve].map((command) => [command.name, command]));

// What the command itself takes, beyond its commands.
const VERSION_OPTIONS = ['--version', '-v'];

const USAGE = `Usage: quellor <command> [options]

Commands:
  info                       whether an emulator is attached, and its game code
  dump ADDR [LEN]            a hexdump of LEN bytes (default ${dump.DEFAULT_DUMP_BYTES}, at most ${dump.MAX_DUMP_BYTES})
  read ADDR TYPE [--hex]     one big-endian value
  watch ADDR:TYPE ... [--interval MS] [--hex | --json] [--wait]
                             a live table of values (default every ${watch.DEFAULT_INTERVAL_MS} ms)
  watch --file FILE          the same, for the values a watch-list file names
  watch ... --record FILE    and every change written to FILE (JSON lines, or CSV)
  scan [--script FILE]       find a value's address: a prompt, or a file of its commands
  serve --file FILE [--port N]
                             the values over HTTP: a live page for a browser
                             source, JSON, server-sent events, a WebSocket
  help [COMMAND]             this text, or a command's
  --version, -v              the version of quellor

ADDR is a guest address (decimal or 0x hex) in MEM1, 0x80000000-0x81FFFFFF
(cached) or 0xC0000000-0xC1FFFFFF (uncached), or in a Wii program's MEM2,
0x90000000-0x93FFFFFF or 0xD0000000-0xD3FFFFFF; an offset into MEM1 (below
0x2000000); or a pointer path: [ADDR] is the big-endian u32 at ADDR taken as
an address, +N and -N add to it, e.g. '[[0x80004060]+4]+0x10' (quote it).
TYPE is one of ${read.NUMBER_TYPES_TEXT} str[:LEN].
--json on info, dump, read and watch prints JSON; --hex on read and watch prints
integers in hex; --pid N on any command picks the emulator with that process
ID, --game CODE the first whose game code starts with CODE (GQLE, GQLE01);
without either, the first with a game started (quellor info lists them all).
--help (or -h) on any command explains it.
Exit status: 0 done, 1 no emulator, 2 usage error, 3 read failed (or a
pointer path leads nowhere), 4 the add-on cannot be loaded, 5 a scan would
take more memory than it may (quellor scan --max-memory), 130 ended by Ctrl-C.`;

module.exports = { COMMANDS, USAGE, VERSION_OPTIONS };
