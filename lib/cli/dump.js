'use strict';
// quellor dump: a hexdump of guest memory.
const { UsageError } = require('./exit');
const { parseInteger } = require('./options');
const { hexdump } = require('./output');
const { attachOrExit, parseLocation, placeFields, readOrExit, resolveOrExit } = require('./reading');

const DEFAULT_DUMP_BYTES = 256;
const MAX_DUMP_BYTES = 0x10000;

const usage = `Usage: quellor dump ADDR [LEN] [--json] [--pid N | --game CODE]

Prints LEN bytes from ADDR (an address or pointer path) as a hexdump with
addresses and an ASCII column. LEN is at most ${MAX_DUMP_BYTES}; without it, ${DEFAULT_DUMP_BYTES}, or up
to the end of the memory ADDR lies in.`;

function run(options) {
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
    const { memory, offset } = tracker.locate(address);
    byteLength = Math.min(DEFAULT_DUMP_BYTES, tracker.memorySizes()[memory] - offset);
  }
  const bytes = readOrExit(tracker, location, address, byteLength);
  console.log(json
    ? JSON.stringify({ ...placeFields(tracker, location, address), length: byteLength, hex: Buffer.from(bytes).toString('hex') })
    : hexdump(bytes, address));
}

module.exports = {
  name: 'dump', needs: ['ADDR'], most: 2, options: ['--json', '--pid', '--game'], usage, run, DEFAULT_DUMP_BYTES, MAX_DUMP_BYTES,
};
