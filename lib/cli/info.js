'use strict';
// quellor info: whether an emulator is attached, and what it runs; every
// emulator running, and which of them is taken.
const { attachPicked, surveyEmulators } = require('../picking');
const { printable } = require('../printable');
const { EXIT, exitWith } = require('./exit');
const { loadTracker, notAttachedText, reasonsFor } = require('./reading');

const usage = `Usage: quellor info [--json] [--pid N | --game CODE]

Attaches to the running emulator (with --pid, to the one with that process
ID; with --game, to the first whose game code starts with CODE) and prints
its process ID, its game code (the six characters at guest address
0x80000000), the disc's identity (the game ID, maker, disc number and
revision there; "not written yet" before the game writes its code), whether
the program has MEM2 (a Wii program's second memory), the memories' sizes
(as the emulator's memory size override sets them) and how reads go; when
none is attached, says why. Then, on Linux, it lists every emulator running, each
attached in turn: its process ID, its path (or its program name, where the
system hides its path; and whether it was known by its name or by the
emulator's memory object it holds), its game, its memories and how reads
go, or why it can't be read; "*" marks the one taken (the list is left out
when it is the one emulator taken). With --json:
{"attached":true,"pid":N,"gameCode":"GQLE01","disc":{"gameId":"GQLE",
"maker":"01","discNumber":0,"revision":0},"mem2":false,"memories":{"mem1":
true,"mem2":false,"mem1Bytes":33554432,"mem2Bytes":null},
"reads":{"way":"mapped"},"emulators":[EMULATOR,...]}, "disc":null before
the game writes its code, or {"attached":false,"reasons":["..."],
"emulators":[...]}; each EMULATOR is {"pid":N,"path":"...","pathHidden":
false (true: the program name it gives itself),"knownBy":"name" or
"memory-object","taken":true or false, and the
tracker's status of an attach to it: "attached":true,"gameCode","disc",
"memories","reads", or "attached":false,"reason","code"}.`;

const KNOWN_BY_TEXT = { name: '', 'memory-object': ', known by the emulator\'s memory object it holds' };

// The disc's identity in words.
function discText(disc) {
  if (disc === null) return 'not written yet';
  return `game ID ${printable(disc.gameId)}, maker ${printable(disc.maker)}, `
    + `disc ${disc.discNumber + 1}, revision ${disc.revision}`;
}

const readsText = (reads) => (reads.way === 'mapped' ? 'mapped' : `by system call (${reads.reason})`);

const MIB = 0x100000;

// The memories in words, with their sizes.
const memoriesText = ({ mem2, mem1Bytes, mem2Bytes }) => `MEM1 (${mem1Bytes / MIB} MiB), `
  + `${mem2 ? `MEM2 (${mem2Bytes / MIB} MiB)` : 'no MEM2'}`;

// Each emulator as the listing gives it, the taken one marked.
function emulatorEntries(survey, taken) {
  return survey.map(({ emulator, status }) => {
    const { pid, path, hidden, knownBy } = emulator;
    return { pid, path, pathHidden: hidden, knownBy, taken: taken.attached && taken.pid === pid, ...status };
  });
}

function emulatorText(entry) {
  const path = printable(entry.path) + (entry.pathHidden ? ' (its program name: the system hides its path)' : '')
    + KNOWN_BY_TEXT[entry.knownBy];
  const state = entry.attached
    ? [entry.disc === null ? 'game code not written yet' : `game ${printable(entry.gameCode)} (${discText(entry.disc)})`,
      memoriesText(entry.memories), `reads ${readsText(entry.reads)}`].join('; ')
    : `not read: ${printable(entry.reason)}`;
  return `${entry.taken ? '*' : ' '} PID ${entry.pid}: ${path}\n    ${state}`;
}

// The list, in text, where it says more than the lines above it: not for
// the one emulator taken alone.
const listText = (emulators) => (emulators.length === 0 || (emulators.length === 1 && emulators[0].taken) ? ''
  : `\nemulators (${emulators.length}; * the one taken):\n${emulators.map(emulatorText).join('\n')}`);

function run(options) {
  const { json, pid, game } = options;
  const tracker = loadTracker();
  const survey = surveyEmulators(tracker);
  const status = attachPicked(tracker, { pid, game });
  const emulators = emulatorEntries(survey, status);
  if (!status.attached) {
    const reasons = reasonsFor(status, { pid, game });
    if (json) console.log(JSON.stringify({ attached: false, reasons, emulators }));
    else console.error(notAttachedText(reasons) + listText(emulators));
    return exitWith(EXIT.noEmulator);
  }
  const { gameCode, disc, memories, reads } = status;
  return console.log(json
    ? JSON.stringify({ attached: true, pid: status.pid, gameCode, disc, mem2: memories.mem2, memories, reads, emulators })
    : `attached: yes\npid: ${status.pid}\ngame code: ${printable(gameCode)}\ndisc: ${discText(disc)}\n`
      + `MEM2: ${memories.mem2 ? 'yes (a Wii program)' : 'no (a GameCube game)'}\nmemories: ${memoriesText(memories)}\n`
      + `reads: ${readsText(reads)}`
      + listText(emulators));
}

module.exports = { name: 'info', needs: [], most: 0, options: ['--json', '--pid', '--game'], usage, run };
