'use strict';
// One emulator among those running, as the session and the command pick
// it: by its PID, by the game it runs (the start of its game code, such as
// GQLE or GQLE01), or the tracker's first with a game. Each emulator is
// tried by attaching the tracker to it by its PID in turn: only an attach
// reads its game code.
const { emulatorCandidates, emulatorProcesses } = require('./emulators');
const { printable } = require('./printable');
const { failedStatus, whyNotAttached } = require('./reasons');

// What a pick by game code takes: one to six characters.
function checkGame(game) {
  if (typeof game !== 'string' || game.length < 1 || game.length > 6) {
    throw new TypeError(`game must be the start of a game code, 1 to 6 characters (such as GQLE): ${String(game)}`);
  }
}

// The emulators a listing sees, in the order the search meets them. Where
// a script can't list them (Windows), none: only the tracker's own search
// finds one there.
const listedEmulators = () => (process.platform === 'linux' ? emulatorProcesses() : []);

// Each listed emulator with the status of an attach to it by its PID, the
// tracker detached after each: [{ emulator, status }].
function surveyEmulators(tracker) {
  return listedEmulators().map((emulator) => {
    const status = tracker.attach({ pid: emulator.pid });
    if (status.attached) tracker.detach();
    return { emulator, status };
  });
}

// An emulator in a list of those running: its PID and what it runs.
function runningText(status) {
  let what;
  if (status.attached) what = status.gameCode === '' ? 'game code not written yet' : printable(status.gameCode);
  else what = status.code === 'ERR_NO_GAME' ? 'no game started' : status.reason;
  return `PID ${status.pid} (${what})`;
}

// The first emulator whose game code starts with game, left attached; else
// a failed attach's status, saying what runs instead. Where a script can't
// list the emulators, the tracker's first with a game is the one tried.
function attachByGame(tracker, game) {
  const attempts = process.platform === 'linux' ? emulatorCandidates().map(({ pid }) => ({ pid })) : [{}];
  const seen = [];
  for (const options of attempts) {
    const status = tracker.attach(options);
    if (status.attached && status.gameCode.startsWith(game)) return status;
    if (status.attached) tracker.detach();
    if (status.pid !== null) seen.push(status);
  }
  // What runs instead is worked out as the tracker's reasons are: when read.
  return failedStatus(null, 'ERR_NO_EMULATOR', () => `no emulator runs ${printable(game)}${seen.length === 0
    ? `: ${whyNotAttached({ firstOnly: false }).join('; ')}` : `; running: ${seen.map(runningText).join(', ')}`}`);
}

// The tracker attached as { pid, game } picks (either, or neither for the
// tracker's own search), or the failed attach's status.
function attachPicked(tracker, { pid, game } = {}) {
  if (game !== undefined) return attachByGame(tracker, game);
  return tracker.attach(pid === undefined ? {} : { pid });
}

module.exports = { attachPicked, checkGame, surveyEmulators };
