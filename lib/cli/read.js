'use strict';
// quellor read: one big-endian value.
const guest = require('../guest');
const { printable } = require('../printable');
const { NUMBER_TYPE_NAMES } = require('../types');
const { formatted, jsonValue } = require('./output');
const { attachOrExit, parseLocation, parseType, placeFields, readOrExit, resolveOrExit } = require('./reading');

// The types as the command lists them: text apart, with its length.
const NUMBER_TYPES_TEXT = NUMBER_TYPE_NAMES.join(' ');

const usage = `Usage: quellor read ADDR TYPE [--json | --hex] [--pid N | --game CODE]

Prints one big-endian value. TYPE is one of ${NUMBER_TYPES_TEXT},
or str[:LEN]: text of at most LEN bytes (default ${guest.guestType('str').byteLength}) ending at the first NUL,
its control characters escaped as JSON escapes them (\\u001b, \\n).
Floats print as the shortest decimal that reads back as the same value; NaN,
Infinity, -Infinity and -0 by name. In JSON those four are "NaN", "Infinity",
"-Infinity" and -0.0. With --hex, integers print in hex, as many digits as
the type has (0x0000002A for a u32). ADDR may be a pointer path.`;

function run(options) {
  const { positional: [where, typeName], json } = options;
  const type = parseType(typeName);
  const location = parseLocation(where, type.byteLength);
  const { tracker } = attachOrExit(options);
  const address = resolveOrExit(tracker, location, type.byteLength);
  const value = type.decode(readOrExit(tracker, location, address, type.byteLength));
  if (json) {
    const fields = JSON.stringify({ ...placeFields(tracker, location, address), type: type.name });
    console.log(`${fields.slice(0, -1)},"value":${jsonValue(type, value)}}`);
  } else {
    console.log(typeof value === 'string' ? printable(value) : formatted(type, value, options.hex));
  }
}

module.exports = {
  name: 'read', needs: ['ADDR', 'TYPE'], most: 2, options: ['--json', '--hex', '--pid', '--game'], usage, run, NUMBER_TYPES_TEXT,
};
