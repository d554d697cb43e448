'use strict';
// A watch list's feed: the session's state and each field's latest value,
// told to clients as JSON messages, the full state first, then what
// changed, at most `rate` times a second each. A client that can't keep up
// is sent the latest state when it can take more, never a growing queue.
const { LARGEST_SIZES, locate } = require('./memory');
const { guestType } = require('./types');
const { watchList } = require('./watch');

const DEFAULT_RATE = 30;
const MAX_RATE = 1000;
// The session's events a client may be behind by before it is sent the
// whole state instead.
const KEPT_EVENTS = 16;
// A reader that reads nothing, for checking fields before any emulator is
// there: an address may lie in a memory as large as the emulator's memory
// size override can make it, as the command takes it; the list made once
// attached checks it at the emulator's own sizes.
const CHECK_ONLY = {
  readInto() {}, createBatch: () => ({}), locate: (address, byteLength) => locate(address, byteLength, LARGEST_SIZES),
};

// A value as JSON gives it back: NaN and the infinities by name, in strings.
const feedValue = (value) => (typeof value === 'number' && !Number.isFinite(value) ? String(value) : value);

const errorOf = (error) => ({
  message: error.message,
  ...(error.code !== undefined && { code: error.code }),
  ...(error.step !== undefined && { step: error.step }),
});

// fields: { name: { address, type, hex? } }. The session's events and each
// read reach the feed through attach(), game(), detach(), waiting() and
// read(); clients through connect(); onEvent(message) hears each event,
// onRead({ values, errors, changed }) each read that changed a field (as
// the watch list gives it). `recording`: whether a recording is offered,
// as the state says.
function createFeed(fields, { rate = DEFAULT_RATE, onEvent, onRead, recording = false } = {}) {
  if (typeof fields !== 'object' || fields === null || Object.keys(fields).length === 0) {
    throw new TypeError('fields must be an object of at least one { address, type }');
  }
  if (!(Number.isInteger(rate) && rate >= 1 && rate <= MAX_RATE)) {
    throw new RangeError(`rate must be a whole number of messages a second from 1 to ${MAX_RATE}: ${String(rate)}`);
  }
  const sendIntervalMs = 1000 / rate;
  const entries = Object.entries(fields).map(([name, field]) => {
    if (typeof field !== 'object' || field === null) throw new TypeError(`${name}: a field is { address, type }`);
    const type = guestType(field.type);
    return { name, type: type.name, hex: field.hex === true, value: null, error: null, changedAt: 0 };
  });
  const byName = new Map(entries.map((entry) => [entry.name, entry]));
  const listed = Object.fromEntries(Object.entries(fields).map(([name, { address, type }]) => [name, { address, type }]));
  // Addresses and paths are checked now, as a watch list checks them where
  // it is made.
  watchList(CHECK_ONLY, listed);
  let list = null;
  // Every change, to a field or the session, takes the next number; each
  // client has been sent everything up to its own.
  let sequence = 0;
  let session = { state: 'starting' };
  const events = [];
  // The last event no longer kept: a client sent less is sent the state.
  let droppedThrough = 0;
  const clients = new Set();

  // The values and errors of the fields whose last change came after
  // `since` and before `until`.
  const valuesBetween = (since, until = Infinity) => {
    const values = {};
    const errors = {};
    let count = 0;
    for (const entry of entries) {
      if (entry.changedAt <= since || entry.changedAt >= until) continue;
      count += 1;
      if (entry.error) errors[entry.name] = entry.error;
      else values[entry.name] = entry.value;
    }
    return { count, values, errors };
  };
  const fullState = () => {
    const { values, errors } = valuesBetween(-1);
    return {
      event: 'state', time: Date.now(), session, ...(recording && { recording: true }),
      fields: entries.map(({ name, type, hex }) => ({ name, type, ...(hex && { hex }) })), values, errors,
    };
  };

  // What a client is yet to be sent, as message texts.
  const pendingFor = (client) => {
    if (client.sent === sequence) return [];
    const texts = [];
    // A new client (sent -1) too: the last event dropped is 0 or more.
    if (client.sent < droppedThrough) {
      texts.push(JSON.stringify(fullState()));
    } else {
      // Each field where its last change falls among the events: values
      // read before a detach come before it.
      let since = client.sent;
      const valuesUntil = (until) => {
        const { count, values, errors } = valuesBetween(since, until);
        if (count > 0) texts.push(JSON.stringify({ event: 'values', time: Date.now(), values, errors }));
      };
      for (const { sequence: at, text } of events) {
        if (at <= client.sent) continue;
        valuesUntil(at);
        texts.push(text);
        since = at;
      }
      valuesUntil(Infinity);
    }
    client.sent = sequence;
    return texts;
  };

  const flush = (client) => {
    client.timer = null;
    if (client.closed || client.writing) return;
    const texts = pendingFor(client);
    if (texts.length === 0) return;
    client.lastSentAt = performance.now();
    client.writing = true;
    client.write(texts, () => {
      client.writing = false;
      // What changed while it was being written goes when it may.
      if (client.sent !== sequence) schedule(client);
    });
  };

  function schedule(client) {
    if (client.closed || client.writing || client.timer !== null) return;
    const wait = client.lastSentAt + sendIntervalMs - performance.now();
    if (wait <= 0) flush(client);
    else client.timer = setTimeout(flush, wait, client);
  }

  const changed = () => clients.forEach(schedule);

  const event = (name, details) => {
    sequence += 1;
    const message = { event: name, time: Date.now(), ...details };
    events.push({ sequence, text: JSON.stringify(message) });
    if (events.length > KEPT_EVENTS) droppedThrough = events.shift().sequence;
    changed();
    onEvent?.(message);
  };
  const codeOf = (code) => (code !== undefined ? { code } : {});

  return {
    fields: entries.map((entry) => entry.name),
    state: fullState,
    attach(reader, { pid, gameCode, memories }) {
      list = watchList(reader, listed);
      session = { state: 'attached', pid, gameCode, mem2: memories.mem2 };
      event('attach', { pid, gameCode, mem2: memories.mem2 });
    },
    game(gameCode) {
      if (session.state !== 'attached' || gameCode === session.gameCode) return;
      session = { ...session, gameCode };
      event('game', { pid: session.pid, gameCode });
    },
    detach({ pid, reason, code }) {
      list = null;
      session = { state: 'waiting', reason, ...codeOf(code) };
      event('detach', { pid, reason, ...codeOf(code) });
    },
    waiting({ reason, code }) {
      session = { state: 'waiting', reason, ...codeOf(code) };
      event('waiting', { reason, ...codeOf(code) });
    },
    // One read of every field, while attached.
    read() {
      if (list === null) return;
      const result = list.read();
      if (result.changed.length === 0) return;
      sequence += 1;
      for (const name of result.changed) {
        const entry = byName.get(name);
        const error = result.errors[name];
        entry.error = error ? errorOf(error) : null;
        entry.value = error ? null : feedValue(result.values[name]);
        entry.changedAt = sequence;
      }
      changed();
      onRead?.(result);
    },
    // A client: write(texts, done) sends the messages, and calls done once
    // they are written (a slow client's later, a stalled one's never).
    // Its state is sent at once.
    connect(write) {
      const client = { write, sent: -1, writing: false, timer: null, closed: false, lastSentAt: -Infinity };
      clients.add(client);
      flush(client);
      return {
        close() {
          client.closed = true;
          clearTimeout(client.timer);
          clients.delete(client);
        },
      };
    },
  };
}

module.exports = { DEFAULT_RATE, MAX_RATE, createFeed };
