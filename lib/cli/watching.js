'use strict';
// A watch's reading, wired once for every command that watches: attached
// once, or (with `wait`) across the emulator's closes and restarts, told to
// `on(event, fields)` as events whose fields are those `watch --json`
// prints (but start, which it leaves out):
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
const { EXIT, exitWith, onExit } = require('./exit');
const { attach, loadTracker, notAttachedText, readFailedText } = require('./reading');

const INTERRUPTED = 'interrupted (Ctrl-C)';

const codeOf = (error) => (error?.code !== undefined ? { code: error.code } : {});

function watchFields(fields, { pid, interval, wait }, on) {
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
    const attached = attach(pid);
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
  const session = guest.session({ pid, intervalMs: interval });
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

module.exports = { INTERRUPTED, watchFields };
