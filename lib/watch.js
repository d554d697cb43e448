'use strict';
// Watch lists: many fields read together, over the add-on or the tracker
// (as readers.js reads either).
const { hex } = require('./hex');
const { POINTER_BYTES, onStep, stepTarget, toPath } = require('./pointers');
const { readerOf } = require('./readers');
const { guestType } = require('./types');

const U32 = guestType('u32');

// What a watch list shows of a field: its value, or its error's message.
const shownState = (entry) => (entry.error ? `error: ${entry.error.message}` : entry.value);

// Named fields, each { address, type } (an address or pointer path), read
// together: one batch for every field's first read, then one for each
// further pointer level. The first level's ranges never move, so its batch
// is prepared once; a deeper level's is kept while the pointers lead where
// they did, and prepared anew when one moves. Field names are keys of
// objects without a prototype, so any name (`__proto__`, `toString`) is a
// field like another.
function watchList(given, ...fieldMaps) {
  if (fieldMaps.length === 0 || fieldMaps.some((fields) => typeof fields !== 'object' || fields === null)) {
    throw new TypeError('fields must be an object of { address, type }');
  }
  const reader = readerOf(given);
  let depth = 0;
  // Several maps (a watch-list file's and a script's own, say) are one, in
  // their order; a name in two of them is a mistake.
  const named = fieldMaps.flatMap((fields) => Object.entries(fields));
  const names = new Set();
  for (const [name] of named) {
    if (names.has(name)) throw new TypeError(`${name}: a field named twice`);
    names.add(name);
  }
  const entries = named.map(([name, field]) => {
    if (typeof field !== 'object' || field === null) throw new TypeError(`${name}: a field is { address, type }`);
    const type = guestType(field.type);
    const path = toPath(field.address) ?? { text: hex(field.address), base: field.address, steps: [] };
    const firstBytes = path.steps.length > 0 ? POINTER_BYTES : type.byteLength;
    // A fixed address is checked now, as read checks it, before anything is read.
    reader.locate(path.base, firstBytes);
    if (path.steps.length > depth) depth = path.steps.length;
    return { name, type, path, value: undefined, error: null, seen: false, shown: undefined };
  });
  const rangeOf = (entry, level, address) => ({
    address, byteLength: level < entry.path.steps.length ? POINTER_BYTES : entry.type.byteLength,
  });
  const firstBatch = reader.createBatch(entries.map((entry) => rangeOf(entry, 0, entry.path.base)));
  // Each deeper level's batch, with the entries and addresses it was made for.
  const deeper = new Array(depth + 1).fill(null);

  // The batch for a level's pending entries: the last one while it reads
  // the same entries at the same addresses.
  const batchFor = (level, pending) => {
    const kept = deeper[level];
    if (kept !== null && kept.pending.length === pending.length
      && kept.pending.every((was, i) => was.entry === pending[i].entry && was.address === pending[i].address)) {
      return kept.batch;
    }
    deeper[level] = null;
    const batch = reader.createBatch(pending.map(({ entry, address }) => rangeOf(entry, level, address)));
    deeper[level] = { pending, batch };
    return batch;
  };

  // Reads one level: each pending entry's range in one batch; gives back
  // the entries that go on to the next level, at the address they lead to.
  const readLevel = (level, pending, batch) => {
    let failure = null;
    try {
      batch.read();
    } catch (error) {
      failure = error;
    }
    const next = [];
    pending.forEach(({ entry }, index) => {
      if (failure) {
        entry.error = failure;
        return;
      }
      const error = batch.error(index);
      if (error) {
        entry.error = level < entry.path.steps.length ? onStep(error, entry.path, level) : error;
        return;
      }
      const start = batch.offsets[index];
      const bytes = batch.bytes.subarray(start, start + batch.byteLengths[index]);
      if (level === entry.path.steps.length) {
        entry.value = entry.type.decode(bytes);
        return;
      }
      const byteLength = level + 1 < entry.path.steps.length ? POINTER_BYTES : entry.type.byteLength;
      try {
        next.push({ entry, address: stepTarget(entry.path, level, U32.decode(bytes), byteLength, reader.guestLocate) });
      } catch (error) {
        entry.error = error;
      }
    });
    return next;
  };

  return {
    fields: entries.map((entry) => entry.name),
    read() {
      for (const entry of entries) {
        entry.value = undefined;
        entry.error = null;
      }
      let pending = readLevel(0, entries.map((entry) => ({ entry, address: entry.path.base })), firstBatch);
      for (let level = 1; level <= depth && pending.length > 0; level++) {
        let batch;
        try {
          batch = batchFor(level, pending);
        } catch (error) {
          pending.forEach(({ entry }) => { entry.error = error; });
          break;
        }
        pending = readLevel(level, pending, batch);
      }
      const values = Object.create(null);
      const errors = Object.create(null);
      const changed = [];
      for (const entry of entries) {
        values[entry.name] = entry.value;
        if (entry.error) errors[entry.name] = entry.error;
        const shown = shownState(entry);
        if (!entry.seen || !Object.is(shown, entry.shown)) changed.push(entry.name);
        entry.seen = true;
        entry.shown = shown;
      }
      return { values, changed, errors };
    },
  };
}

module.exports = { watchList };
