'use strict';
// How the command ends: one exit status for each way, for every command.
const EXIT = {
  done: 0, noEmulator: 1, usage: 2, readFailed: 3, cannotLoad: 4, outOfMemory: 5,
  // Ctrl-C, as a shell reports a command that SIGINT ended: 128 + 2.
  interrupted: 130,
};

// What the user gave that the command can't take: one line, and the help to see.
class UsageError extends Error {}

// What must be put right before any exit (a terminal given back, a last
// line written), each told the status.
const onExit = new Set();
function exitWith(status, message) {
  onExit.forEach((hook) => hook(status));
  if (message) console.error(message);
  process.exit(status);
}

module.exports = { EXIT, UsageError, exitWith, onExit };
