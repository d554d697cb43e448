'use strict';
// Sessions: quellor/tracker's attachment, kept up while an emulator comes
// and goes.
const { EventEmitter } = require('node:events');
const { MAX_PID, MAX_TIMER_MS } = require('./limits');
const loader = require('./loader');
const { DISC_IDENTITY_BYTES, discIdentity, MIRRORS } = require('./memory');
const { attachPicked, checkGame } = require('./picking');
const tracker = require('./tracker');
const { guestType } = require('./types');

const GAME_CODE = guestType('str:6');
const DEFAULT_SESSION_INTERVAL_MS = 100;
// While detached, a session searches for the emulator at this pace at most,
// whatever its interval: a search walks every process on the machine.
const SEARCH_INTERVAL_MS = 1000;

// The tracker's attachment, kept up: it searches until an emulator is
// found, then checks the game code on every tick, and takes a failed check
// (the emulator closed, its game stopped) as the emulator gone, and searches
// again. While detached it searches on the first tick, then each time after
// twice as many ticks as the last, up to SEARCH_INTERVAL_MS apart: an
// emulator that restarts is found soon, one that never comes costs next to
// nothing. Events: 'attach' (status), 'detach' ({ pid, reason, code, error }),
// 'game' (gameCode, previous, disc), 'tick' on each tick while attached, and
// 'waiting' (the failed attach's status) each time the reason it waits for,
// or its code, changes. Its timer keeps the process alive until close().
// It takes the emulator with that pid, or the first whose game code starts
// with game, or the tracker's first with a game.
class Session extends EventEmitter {
  constructor({ pid, game, intervalMs = DEFAULT_SESSION_INTERVAL_MS } = {}) {
    super();
    if (pid !== undefined && !(Number.isSafeInteger(pid) && pid >= 1 && pid <= MAX_PID)) {
      throw new RangeError(`pid must be an integer from 1 to ${MAX_PID}: ${String(pid)}`);
    }
    if (game !== undefined) checkGame(game);
    if (pid !== undefined && game !== undefined) throw new TypeError('give pid or game, not both');
    // Node's timers take fractions of a millisecond, such as 1000 / 60.
    if (typeof intervalMs !== 'number' || !(intervalMs >= 1 && intervalMs <= MAX_TIMER_MS)) {
      throw new RangeError(`intervalMs must be a number of milliseconds from 1 to ${MAX_TIMER_MS}: ${String(intervalMs)}`);
    }
    this.tracker = tracker;
    // The add-on the tracker has loaded (a thread loads it once): the claim
    // is made there, seen by every thread, since each attach replaces the
    // one attachment of the process, which a second session would take from
    // under the first.
    this.addon = loader.loadAddon('quellor_tracker');
    if (!this.addon.claimSession()) {
      throw Object.assign(new Error('a session is open in this process (in this thread or another): it holds '
        + "quellor/tracker's one attachment; close() it first"), { code: 'ERR_SESSION_OPEN' });
    }
    this.open = true;
    this.pick = { pid, game };
    this.status = null;
    this.gameCode = undefined;
    this.disc = undefined;
    this.identity = undefined;
    this.identityBytes = new Uint8Array(DISC_IDENTITY_BYTES);
    this.codeBytes = this.identityBytes.subarray(0, GAME_CODE.byteLength);
    this.maxSearchTicks = Math.max(1, Math.round(SEARCH_INTERVAL_MS / intervalMs));
    this.searchTicks = 1;
    this.ticksToSearch = 0;
    this.waitingFor = undefined;
    // The first look is made once the script has had the chance to listen.
    this.first = setImmediate(() => this.tick());
    this.timer = setInterval(() => this.tick(), intervalMs);
  }

  get attached() {
    return this.status !== null;
  }

  // Whether this tick searches, while detached.
  searchDue() {
    if (this.ticksToSearch > 0) {
      this.ticksToSearch -= 1;
      return false;
    }
    this.ticksToSearch = this.searchTicks - 1;
    this.searchTicks = Math.min(this.searchTicks * 2, this.maxSearchTicks);
    return true;
  }

  tick() {
    if (this.status === null) {
      if (!this.searchDue()) return;
      const status = attachPicked(this.tracker, this.pick);
      if (!status.attached) {
        // Its reason is worked out only for a script that listens.
        if (this.listenerCount('waiting') > 0 && `${status.code} ${status.reason}` !== this.waitingFor) {
          this.waitingFor = `${status.code} ${status.reason}`;
          this.emit('waiting', status);
        }
        return;
      }
      this.status = status;
      this.waitingFor = undefined;
      this.emit('attach', status);
      // A close() from a listener ends it here.
      if (this.status === null) return;
    }
    try {
      this.tracker.readInto(MIRRORS.cached, this.identityBytes);
    } catch (error) {
      const { pid } = this.status;
      this.status = null;
      // An emulator that went may be back soon: the search starts quick again.
      this.searchTicks = 1;
      this.ticksToSearch = 0;
      this.emit('detach', { pid, reason: detachReason(error), code: error.code, error });
      return;
    }
    const gameCode = GAME_CODE.decode(this.codeBytes);
    const discNumber = this.identityBytes[GAME_CODE.byteLength];
    const revision = this.identityBytes[GAME_CODE.byteLength + 1];
    // Another disc or revision of the same game is another game too; before
    // the game code is written, bytes 6 and 7 mean nothing.
    const identity = gameCode === '' ? '' : `${gameCode} ${discNumber} ${revision}`;
    if (identity !== this.identity) {
      this.identity = identity;
      const previous = this.gameCode;
      this.gameCode = gameCode;
      this.disc = discIdentity(gameCode, discNumber, revision);
      this.emit('game', gameCode, previous, this.disc);
    }
    if (this.status !== null) this.emit('tick');
  }

  close() {
    clearImmediate(this.first);
    clearInterval(this.timer);
    if (this.status !== null) this.tracker.detach();
    this.status = null;
    // A second close() must not give up the claim of a session opened since.
    if (this.open) this.addon.releaseSession();
    this.open = false;
  }
}

// Why a session let its emulator go, for its user.
function detachReason(error) {
  if (error.code === 'ERR_EMULATOR_GONE') return 'the emulator has closed';
  if (error.code === 'ERR_GAME_STOPPED') return 'its game has stopped';
  return `it can no longer be read: ${error.message}`;
}

const session = (options) => new Session(options);

module.exports = { session };
