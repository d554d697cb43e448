'use strict';
// Small GameCube/Wii programs for tests that run the real emulator: a few
// PowerPC instructions, encoded here, packed into a DOL (the consoles'
// executable format), so no cross toolchain is needed.
//
// A DOL is a 0x100-byte big-endian header followed by the sections' bytes:
//   0x00  7 text section file offsets     0x1C  11 data section file offsets
//   0x48  7 text load addresses           0x64  11 data load addresses
//   0x90  7 text sizes                    0xAC  11 data sizes
//   0xD8  BSS address   0xDC  BSS size    0xE0  entry point
// An unused section has offset, address and size 0.
const { MIRRORS } = require('../../lib/guest');

const HEADER_BYTES = 0x100;

// PowerPC instructions, big-endian 32-bit words. Registers are numbers 0-31;
// an rA of 0 in addi/addis/stores means the value 0, not r0.
const field = (value, bits, shift) => (value & ((1 << bits) - 1)) << shift;
const dForm = (opcode, rT, rA, immediate) =>
  (field(opcode, 6, 26) | field(rT, 5, 21) | field(rA, 5, 16) | field(immediate, 16, 0)) >>> 0;

const ppc = {
  addi: (rD, rA, simm) => dForm(14, rD, rA, simm),
  addis: (rD, rA, simm) => dForm(15, rD, rA, simm),
  li: (rD, simm) => ppc.addi(rD, 0, simm),
  lis: (rD, simm) => ppc.addis(rD, 0, simm),
  ori: (rA, rS, uimm) => dForm(24, rS, rA, uimm),
  stw: (rS, displacement, rA) => dForm(36, rS, rA, displacement),
  sth: (rS, displacement, rA) => dForm(44, rS, rA, displacement),
  // A relative branch by a byte offset from this instruction.
  b: (offsetBytes) => (field(18, 6, 26) | field(offsetBytes, 26, 0) & ~3) >>> 0,
  // mtspr HID4,r0: HID4 exists only on the Wii's CPU. The emulator boots a
  // DOL whose text holds this word as a Wii program.
  mtsprHid4: () => 0x7C13FBA6,
  // The 32-bit value in a register, in two instructions (lis, ori).
  load32: (rD, value) => [ppc.lis(rD, value >>> 16), ppc.ori(rD, rD, value & 0xffff)],
};

// A DOL of one text section of words loaded at address, entered at entry
// (default: the section's start).
function buildDol({ address, words, entry = address }) {
  const text = Buffer.alloc(Math.ceil((words.length * 4) / 32) * 32);
  words.forEach((word, i) => text.writeUInt32BE(word >>> 0, i * 4));
  const header = Buffer.alloc(HEADER_BYTES);
  header.writeUInt32BE(HEADER_BYTES, 0x00);
  header.writeUInt32BE(address, 0x48);
  header.writeUInt32BE(text.length, 0x90);
  header.writeUInt32BE(entry, 0xE0);
  return Buffer.concat([header, text]);
}

// The test program, loaded at PROGRAM_ADDRESS: it writes the game code at
// 0x80000000, the disc number and revision after it (for a DOL, which has no
// disc header, the emulator leaves those bytes zero) and each marker word at its guest memory offset (or, from
// 0x80000000 on, at its guest address: a Wii program's MEM2 too), then counts
// up for ever in a tight loop, storing the count at counterOffset on every
// pass. With wii, a never-reached HID4 word after the loop makes it a Wii
// program.
const PROGRAM_ADDRESS = 0x80004000;

function testProgram({ gameCode, markers, counterOffset, wii = false, discNumber = 0, revision = 0 }) {
  if (!/^[\x20-\x7e]{6}$/.test(gameCode)) throw new RangeError(`a game code is 6 ASCII characters: ${gameCode}`);
  // Below 0x80 each: li takes a signed halfword.
  for (const byte of [discNumber, revision]) {
    if (!(Number.isInteger(byte) && byte >= 0 && byte < 0x80)) throw new RangeError(`a disc number or revision is 0 to 127: ${byte}`);
  }
  const code = Buffer.from(gameCode, 'latin1');
  // r3: 0x80000000; r4: a value to store; r5: an address; r6: the count.
  const words = [
    ppc.lis(3, MIRRORS.cached >>> 16),
    // The disc number and revision first: once a test sees the game code,
    // they are there too.
    ppc.li(4, (discNumber << 8) | revision),
    ppc.sth(4, 6, 3),
    ...ppc.load32(4, code.readUInt32BE(0)),
    ppc.stw(4, 0, 3),
    ppc.li(4, code.readUInt16BE(4)),
    ppc.sth(4, 4, 3),
  ];
  // An address as a high half and a signed displacement that add up to it.
  const split = (guestAddress) => {
    const low = guestAddress & 0xffff;
    const displacement = low >= 0x8000 ? low - 0x10000 : low;
    return [((guestAddress - displacement) >>> 16) & 0xffff, displacement];
  };
  for (const [offset, value] of markers) {
    const [high, displacement] = split(offset >= MIRRORS.cached ? offset : MIRRORS.cached + offset);
    words.push(...ppc.load32(4, value), ppc.lis(5, high), ppc.stw(4, displacement, 5));
  }
  const [high, displacement] = split(MIRRORS.cached + counterOffset);
  words.push(ppc.lis(5, high), ppc.li(6, 0));
  // loop: r6 += 1; store it; back to loop.
  words.push(ppc.addi(6, 6, 1), ppc.stw(6, displacement, 5), ppc.b(-8));
  if (wii) words.push(ppc.mtsprHid4());
  return buildDol({ address: PROGRAM_ADDRESS, words });
}

module.exports = { HEADER_BYTES, PROGRAM_ADDRESS, buildDol, ppc, testProgram };
