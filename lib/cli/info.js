'use strict';
// quellor info: whether an emulator is attached, and what it runs.
const { printable } = require('../printable');
const { attachOrExit } = require('./reading');

const usage = `Usage: quellor info [--json] [--pid N]

Attaches to the running emulator (with --pid, to the one with that process
ID) and prints its process ID, its game code (the six characters at guest
address 0x80000000), the disc's identity (the game ID, maker, disc number
and revision there; "not written yet" before the game writes its code) and
whether the program has MEM2 (a Wii program's second memory); when none is
attached, says why. With --json:
{"attached":true,"pid":N,"gameCode":"GQLE01","disc":{"gameId":"GQLE",
"maker":"01","discNumber":0,"revision":0},"mem2":false}, "disc":null before
the game writes its code, or {"attached":false,"reasons":["..."]}.`;

// The disc's identity in words.
function discText(disc) {
  if (disc === null) return 'not written yet';
  return `game ID ${printable(disc.gameId)}, maker ${printable(disc.maker)}, `
    + `disc ${disc.discNumber + 1}, revision ${disc.revision}`;
}

function run(options) {
  const { json } = options;
  const { pid, gameCode, disc, memories, reads } = attachOrExit(options).status;
  console.log(json
    ? JSON.stringify({ attached: true, pid, gameCode, disc, mem2: memories.mem2, reads })
    : `attached: yes\npid: ${pid}\ngame code: ${printable(gameCode)}\ndisc: ${discText(disc)}\n`
      + `MEM2: ${memories.mem2 ? 'yes (a Wii program)' : 'no (a GameCube game)'}\n`
      + `reads: ${reads.way === 'mapped' ? 'mapped' : `by system call (${reads.reason})`}`);
}

module.exports = { name: 'info', needs: [], most: 0, options: ['--json', '--pid'], usage, run };
