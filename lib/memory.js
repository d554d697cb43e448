'use strict';
// The guest machine's memory map: main memory (MEM1), a Wii program's
// MEM2, the guest CPU's mirrors of both, and where an address lies.
const { hex } = require('./hex');

// The guest memory: one mapped view of exactly this many bytes. This
// module's sizes and memory numbers are the add-on's (its MEM1_BYTES,
// MEM2_BYTES and MEMORY_NUMBERS, checked against these by
// test/platform-native.test.js), kept here because quellor/guest and the
// command's --help load no add-on.
const GUEST_SIZE = 0x2000000;

// The guest CPU sees that memory twice: through its cache, and uncached.
const MIRRORS = Object.freeze({ cached: 0x80000000, uncached: 0xC0000000 });

// The offset into guest memory of an offset (below GUEST_SIZE) or a guest
// address in either mirror, checked so that byteLength bytes from there lie
// inside guest memory.
function toOffset(address, byteLength = 1) {
  if (!Number.isSafeInteger(address)) throw new TypeError(`address must be an integer: ${String(address)}`);
  if (!Number.isSafeInteger(byteLength) || byteLength < 0) {
    throw new RangeError(`byteLength must be a whole number of bytes: ${String(byteLength)}`);
  }
  let offset = address;
  for (const base of [MIRRORS.cached, MIRRORS.uncached]) {
    if (address >= base && address < base + GUEST_SIZE) offset = address - base;
  }
  if (offset < 0 || offset >= GUEST_SIZE) {
    throw new RangeError(`not in guest memory: ${hex(address)}; offsets are 0 to 0x1FFFFFF, guest addresses `
      + '0x80000000 to 0x81FFFFFF (cached) or 0xC0000000 to 0xC1FFFFFF (uncached)');
  }
  if (offset + byteLength > GUEST_SIZE) {
    throw new RangeError(`${byteLength} bytes at ${hex(address)} run past the end of guest memory`);
  }
  return offset;
}

// A Wii program's second memory, MEM2, and where the guest CPU sees it. It
// has no offset form: a number below GUEST_SIZE is an offset into MEM1.
const MEM2_SIZE = 0x4000000;
const MEM2_MIRRORS = Object.freeze({ cached: 0x90000000, uncached: 0xD0000000 });

// Each memory's size in bytes as the emulator holds it by default. Its
// memory size override makes either larger (MEM1 up to 64 MiB, MEM2 up to
// 128 MiB), and the guest's addresses leave each at most
// LARGEST_MEMORY_BYTES; the tracker reads the attached emulator's.
const DEFAULT_SIZES = Object.freeze({ mem1: GUEST_SIZE, mem2: MEM2_SIZE });
const LARGEST_MEMORY_BYTES = 0x10000000;
// Where an address may lie before the emulator is known.
const LARGEST_SIZES = Object.freeze({ mem1: LARGEST_MEMORY_BYTES, mem2: LARGEST_MEMORY_BYTES });

// The memories as locate names them, with the tracker's add-on's numbers.
const MEMORY_NUMBERS = Object.freeze({ mem1: 0, mem2: 1 });

const within = (address, base, size) => address >= base && address < base + size;

// A memory's guest addresses through a mirror, as text.
const span = (base, size) => `${hex(base)} to ${hex(base + size - 1)}`;

// What locate says of an address in no memory, given as `shown`: its hex,
// or the text of a number too large to hold exactly.
const outsideGuestMemory = (shown, sizes = DEFAULT_SIZES) => `not in guest memory: ${shown}; MEM1 is `
  + `${span(MIRRORS.cached, sizes.mem1)} (cached) or ${span(MIRRORS.uncached, sizes.mem1)} (uncached), or offsets `
  + `0 to ${hex(sizes.mem1 - 1)}; MEM2 (Wii) is ${span(MEM2_MIRRORS.cached, sizes.mem2)} (cached) or `
  + `${span(MEM2_MIRRORS.uncached, sizes.mem2)} (uncached)`;

// locate's refusals, out of its way: small, it is inlined where it is
// called, and its result is then never allocated.
function refuseLocation(address, byteLength, memory, sizes) {
  if (!Number.isSafeInteger(address)) throw new TypeError(`address must be an integer: ${String(address)}`);
  if (!Number.isSafeInteger(byteLength) || byteLength < 0) {
    throw new RangeError(`byteLength must be a whole number of bytes: ${String(byteLength)}`);
  }
  if (memory === undefined) throw new RangeError(outsideGuestMemory(hex(address), sizes));
  throw new RangeError(`${byteLength} bytes at ${hex(address)} run past the end of ${memory.toUpperCase()}`);
}

// Which memory a guest address (or a MEM1 offset, as toOffset takes it)
// lies in, and its offset there, checked so that byteLength bytes from there
// lie inside that memory, of the sizes given ({ mem1, mem2 } in bytes).
function locate(address, byteLength = 1, sizes = DEFAULT_SIZES) {
  if (!Number.isSafeInteger(address) || !Number.isSafeInteger(byteLength) || byteLength < 0) {
    refuseLocation(address, byteLength, undefined, sizes);
  }
  let memory = 'mem1';
  let base = 0;
  let size = sizes.mem1;
  if (within(address, MIRRORS.cached, size)) base = MIRRORS.cached;
  else if (within(address, MIRRORS.uncached, size)) base = MIRRORS.uncached;
  else if (!within(address, 0, size)) {
    memory = 'mem2';
    size = sizes.mem2;
    if (within(address, MEM2_MIRRORS.cached, size)) base = MEM2_MIRRORS.cached;
    else if (within(address, MEM2_MIRRORS.uncached, size)) base = MEM2_MIRRORS.uncached;
    else refuseLocation(address, byteLength, undefined, sizes);
  }
  const offset = address - base;
  if (offset + byteLength > size) refuseLocation(address, byteLength, memory, sizes);
  return { memory, offset };
}

// The disc's identity, as the game writes it at 0x80000000: the game code
// (a 4-character game ID, then a 2-character maker), the disc number (0 for
// the first disc) and the revision. Null while the game code is unwritten
// (''), when bytes 6 and 7 mean nothing either.
const DISC_IDENTITY_BYTES = 8;

function discIdentity(gameCode, discNumber, revision) {
  if (gameCode === '') return null;
  return { gameId: gameCode.slice(0, 4), maker: gameCode.slice(4), discNumber, revision };
}

module.exports = {
  DEFAULT_SIZES, DISC_IDENTITY_BYTES, discIdentity, GUEST_SIZE, LARGEST_MEMORY_BYTES, LARGEST_SIZES, MEM2_MIRRORS,
  MEM2_SIZE, MEMORY_NUMBERS,
  MIRRORS, locate, outsideGuestMemory, toOffset,
};
