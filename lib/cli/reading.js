'use strict';
// What the commands that read share: the tracker loaded and attached,
// the places given checked, and a failed read told as the command tells it.
const guest = require('../guest');
const { hex } = require('../hex');
const { LARGEST_SIZES, outsideGuestMemory } = require('../memory');
const { attachPicked } = require('../picking');
const { POINTER_BYTES } = require('../pointers');
const { printable } = require('../printable');
const { whyNotAttached } = require('../reasons');
const { EXIT, UsageError, exitWith } = require('./exit');
const { parseInteger } = require('./options');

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

// The bytes read first at a place: its first pointer, where it is a path
// with steps, else byteLength.
const firstBytes = (path, byteLength) => (path !== null && path.steps.length > 0 ? POINTER_BYTES : byteLength);

// A place in guest memory: an address (checked now), or a pointer path
// (its first address checked now, the rest once it is followed). Before
// the emulator is known it may lie in a memory as large as the emulator's
// memory size override can make it; once attached, the emulator's own
// sizes decide (resolveOrExit).
function parseLocation(text, byteLength = 1) {
  // What has no bracket or sign in it is meant as a number.
  if (text === undefined || /^[+-]?(0x[0-9a-f]+|\d+)$/i.test(text) || !/[[\]+-]/.test(text)) {
    const address = parseInteger(text, 'ADDR');
    // Too large to hold exactly: named as written, not as the nearest number held.
    if (!Number.isSafeInteger(address)) throw new UsageError(outsideGuestMemory(text));
    asUsageError(() => guest.locate(address, byteLength, LARGEST_SIZES));
    return { address, path: null, label: hex(address, { digits: 8 }) };
  }
  const path = asUsageError(() => guest.pointerPath(text));
  asUsageError(() => guest.locate(path.base, firstBytes(path, byteLength), LARGEST_SIZES));
  return { address: path.base, path, label: path.text };
}

const parseType = (text) => asUsageError(() => guest.guestType(text));

const cannotLoad = (error) => exitWith(EXIT.cannotLoad,
  error.message.startsWith('quellor: ') ? error.message : `quellor: ${error.message}`);

// The tracker's add-on, or the loader's account of why it doesn't load
// (not built, built for another Node.js) and the fix.
function loadTracker() {
  try {
    return require('../tracker');
  } catch (error) {
    return cannotLoad(error);
  }
}

// Why nothing is attached: the search's reasons, or, for an emulator asked
// for by its PID or its game, the pick's own.
const reasonsFor = (status, { pid, game }) => (pid === undefined && game === undefined
  ? whyNotAttached({ firstOnly: false }) : [status.reason]);

const notAttachedText = (reasons) => `quellor: no emulator attached:\n${reasons.map((reason) => `  - ${reason}`).join('\n')}`;

// The tracker attached to the emulator that --pid or --game picks (else the
// first with a game), or { reasons } for why it isn't.
function attach({ pid, game }) {
  const tracker = loadTracker();
  const status = attachPicked(tracker, { pid, game });
  return status.attached ? { tracker, status } : { reasons: reasonsFor(status, { pid, game }) };
}

function attachOrExit({ json, pid, game }) {
  const attached = attach({ pid, game });
  if (attached.tracker) return attached;
  if (json) console.log(JSON.stringify({ attached: false, reasons: attached.reasons }));
  else console.error(notAttachedText(attached.reasons));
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

const readFailedText = (error, path = null) => printable(error instanceof guest.PointerError
  ? `quellor: ${error.message}`
  : `quellor: read failed: ${failureText(error, path)}`);

const readFailed = (error, path = null) => exitWith(EXIT.readFailed, readFailedText(error, path));

// Where a location is, its path followed for byteLength bytes there, in
// the attached emulator's memories.
function resolveOrExit(tracker, location, byteLength) {
  // A path's address is its base.
  asUsageError(() => tracker.locate(location.address, firstBytes(location.path, byteLength)));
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

// What the JSON output says of where it read: the address, its memory and
// offset there, and the path it came by.
function placeFields(tracker, location, address) {
  const { memory, offset } = tracker.locate(address);
  return { address, memory, offset, ...(location.path && { path: location.path.text }) };
}

module.exports = {
  attach, attachOrExit, loadTracker, notAttachedText, parseLocation, parseType, placeFields, readFailedText, readOrExit,
  reasonsFor, resolveOrExit,
};
