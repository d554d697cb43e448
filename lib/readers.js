'use strict';
// The one reader that pointer paths and watch lists read through: where it
// can read (locate), where a pointer may lead (guestLocate), byteLength
// bytes at an address (read), and ranges read together (createBatch, as
// quellor/tracker's). The tracker, or anything
// with its readInto, reads both memories; the add-on (require('quellor'):
// main memory only, a readProcessMemory call a value) is wrapped to the same
// interface. Each is wrapped once, on its first use.
const { locate, toOffset } = require('./memory');

function trackerReader(tracker) {
  // The attached emulator's memories, of the sizes its override gives them.
  const trackerLocate = typeof tracker.locate === 'function' ? tracker.locate : locate;
  return Object.freeze({
    locate: trackerLocate,
    guestLocate: trackerLocate,
    read(address, byteLength) {
      const bytes = new Uint8Array(byteLength);
      tracker.readInto(address, bytes, 0, byteLength);
      return bytes;
    },
    createBatch: (ranges) => tracker.createBatch(ranges),
  });
}

// The add-on has no batches: a batch of it reads each range in turn.
function addonBatch(addon, ranges) {
  const byteLengths = Uint32Array.from(ranges, (range) => range.byteLength);
  const offsets = new Uint32Array(ranges.length);
  for (let i = 1; i < ranges.length; i++) offsets[i] = offsets[i - 1] + byteLengths[i - 1];
  const errors = new Array(ranges.length).fill(null);
  const errnos = new Int32Array(ranges.length);
  const bytes = new Uint8Array(ranges.length === 0 ? 0 : offsets[ranges.length - 1] + byteLengths[ranges.length - 1]);
  return {
    length: ranges.length, bytes, offsets, byteLengths, errnos,
    read() {
      ranges.forEach(({ address, byteLength }, i) => {
        try {
          // A pointer may lead where the add-on can't read (MEM2): that range fails alone.
          bytes.set(new Uint8Array(addon.readProcessMemory(toOffset(address, byteLength), byteLength)), offsets[i]);
          errors[i] = null;
          errnos[i] = 0;
        } catch (error) {
          errors[i] = error;
          errnos[i] = error.errno ?? -1;
        }
      });
      return errors.filter(Boolean).length;
    },
    error: (index) => errors[index],
  };
}

function addonReader(addon) {
  return Object.freeze({
    locate: (address, byteLength) => ({ memory: 'mem1', offset: toOffset(address, byteLength) }),
    // A pointer into MEM2 is a guest address, whose read then fails alone.
    guestLocate: locate,
    read: (address, byteLength) => new Uint8Array(addon.readProcessMemory(toOffset(address, byteLength), byteLength)),
    createBatch: (ranges) => addonBatch(addon, ranges),
  });
}

const wrapped = new WeakMap();

// The reader for the tracker or the add-on.
function readerOf(given) {
  if ((typeof given !== 'object' && typeof given !== 'function') || given === null) {
    throw new TypeError(`the reader is quellor/tracker or the add-on (require('quellor')): ${String(given)}`);
  }
  let reader = wrapped.get(given);
  if (reader === undefined) {
    reader = typeof given.readInto === 'function' ? trackerReader(given) : addonReader(given);
    wrapped.set(given, reader);
  }
  return reader;
}

module.exports = { readerOf };
