'use strict';
// A watch's reading, wired once for every command that watches: the values
// as watchedValues gives them, attached once, or (with `wait`) across the
// emulator's closes and restarts, told to `on(event, fields)` as events
// whose fields are those `watch --json` prints (jsonListener prints them;
// start it leaves out):
//   start   {}                        with wait, the add-on loaded: it waits
//   waiting { pid?, reason, code? }   why it waits, whenever that changes
//   attach  { pid, gameCode, mem2 }   each value is read afresh after it
//   game    { pid, gameCode }         the game code changed
//   detach  { pid, reason, code? }    the values last read are stale
//   values  the watch list's read: { values, errors, changed }
//   end     { status, reason, code?, reasons? }   the last event: the
//           command exits with status once it returns (but for Ctrl-C,
//           where it is already exiting)
const guest = require('../guest');
const { printable } = require('../printable');
const { EXIT, UsageError, exitWith, onExit } = require('./exit');
const { jsonDrawer, jsonValue } = require('./output');
const { attach, loadTracker, notAttachedText, parseLocation, parseType, readFailedText } = require('./reading');

const INTERRUPTED = 'interrupted (Ctrl-C)';

// A watch-list file's values, as ADDR:TYPE with their names for labels.
function watchFileValues(file) {
  let fields;
  try {
    fields = require('../watchfile').readWatchFile(file);
  } catch (error) {
    throw new UsageError(error.code === 'ENOENT' ? `no such file: ${file}` : error.message);
  }
  return Object.entries(fields).map(([name, { address, type }]) => ({ name, text: `${address}:${type}` }));
}

// What is watched, from --file and ADDR:TYPE values: each value's key in
// JSON, its label, type and place.
function watchedValues(options) {
  const given = [
    ...(options.file === undefined ? [] : watchFileValues(options.file)),
    ...options.positional.map((text) => ({ text })),
  ];
  return given.map(({ name, text }) => {
    const colon = text.indexOf(':');
    if (colon < 0) throw new UsageError(`expected ADDR:TYPE: ${text}`);
    const type = parseType(text.slice(colon + 1));
    const location = parseLocation(text.slice(0, colon), type.byteLength);
    return {
      key: name ?? text, label: printable(name ?? `${location.label} ${type.name}`), type, path: location.path,
      address: location.path ?? location.address, seen: false,
    };
  });
}

// A failed value's error as its row shows it: the pointer whose read
// failed named, as a path that leads nowhere names it.
function rowError(error, path) {
  if (error instanceof guest.PointerError || error.step === undefined || path === null) return error.message;
  return `${error.message}, reading ${path.steps[error.step - 1]?.text ?? 'a pointer'} at step ${error.step}`;
}

// The events as JSON lines; each field is named by its key (given twice, once).
function jsonListener(watched, stream = process.stdout) {
  const drawer = jsonDrawer(stream);
  return (event, fields) => {
    if (event === 'start') return;
    if (event !== 'values') {
      drawer.event(event, fields);
      return;
    }
    if (fields.changed.length === 0) return;
    const values = new Map();
    const errors = new Map();
    watched.forEach((entry, i) => {
      const error = fields.errors[i];
      if (error) {
        errors.set(entry.key, JSON.stringify({
          message: rowError(error, entry.path),
          ...(error.code !== undefined && { code: error.code }),
          ...(error.step !== undefined && { step: error.step }),
        }));
      } else {
        values.set(entry.key, jsonValue(entry.type, fields.values[i]));
      }
    });
    drawer.values(values, errors);
  };
}

const codeOf = (error) => (error?.code !== undefined ? { code: error.code } : {});

function watchFields(watched, { pid, game, interval, wait }, on) {
  const fields = Object.fromEntries(watched.map((entry, i) => [i, { address: entry.address, type: entry.type }]));
  let ended = false;
  const end = (status, endFields, message) => {
    ended = true;
    on('end', { status, ...endFields });
    exitWith(status, message);
  };
  onExit.add((status) => {
    if (ended || status !== EXIT.interrupted) return;
    ended = true;
    on('end', { status, reason: INTERRUPTED });
  });
  if (!wait) {
    const attached = attach({ pid, game });
    if (!attached.tracker) {
      end(EXIT.noEmulator, { reason: 'no emulator attached', reasons: attached.reasons }, notAttachedText(attached.reasons));
      return;
    }
    const { tracker } = attached;
    const list = guest.watchList(tracker, fields);
    const probe = new Uint8Array(4);
    // A value that can't be read shows its error; a read that fails because
    // the emulator has gone (its first word can't be read either) ends it.
    const frame = () => {
      const result = list.read();
      if (Object.values(result.errors).some((error) => !(error instanceof guest.PointerError))) {
        try {
          tracker.readInto(guest.MIRRORS.cached, probe);
        } catch (error) {
          end(EXIT.readFailed, { reason: error.message, ...codeOf(error) }, readFailedText(error));
          return;
        }
      }
      on('values', result);
    };
    frame();
    setInterval(frame, interval);
    return;
  }
  // Loaded here first, for a failed load's account; the session takes it as loaded.
  loadTracker();
  on('start', {});
  const session = guest.session({ pid, game, intervalMs: interval });
  let list = null;
  let shownCode;
  session.on('waiting', ({ pid: waitedPid, reason, code }) => {
    on('waiting', { ...(waitedPid && { pid: waitedPid }), reason, ...(code !== undefined && { code }) });
  });
  session.on('attach', (status) => {
    list = guest.watchList(session.tracker, fields);
    shownCode = status.gameCode;
    on('attach', { pid: status.pid, gameCode: status.gameCode, mem2: status.memories.mem2 });
  });
  session.on('game', (gameCode) => {
    if (gameCode === shownCode) return;
    shownCode = gameCode;
    on('game', { pid: session.status.pid, gameCode });
  });
  session.on('detach', ({ pid: gone, reason, error }) => {
    list = null;
    on('detach', { pid: gone, reason, ...codeOf(error) });
  });
  session.on('tick', () => on('values', list.read()));
}

module.exports = { INTERRUPTED, jsonListener, rowError, watchFields, watchedValues };
