'use strict';
// The host's limits that scripts' numbers are checked against.

// A PID is a 32-bit number on both systems.
const MAX_PID = 0xFFFFFFFF;

// A timer waits at most 2^31 - 1 ms; given more, it fires at once.
const MAX_TIMER_MS = 2 ** 31 - 1;

module.exports = { MAX_PID, MAX_TIMER_MS };
