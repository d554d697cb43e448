'use strict';
// quellor/tracker: a tracker's interface to the emulator over its own add-on
// file, quellor_tracker.node, whose attachment is separate from the three
// functions' of require('quellor'). Addresses are checked and translated
// here, once for a batch; each read is one native call.
const fs = require('node:fs');
const { hex } = require('./hex');
const { MAX_PID } = require('./limits');
const {
  DEFAULT_SIZES, discIdentity, LARGEST_SIZES, MEMORY_NUMBERS, locate: locateIn,
} = require('./memory');
const { failedStatus, whyNotAttached, whyNotThisProcess } = require('./reasons');

// Its exports are declared in native.d.ts (TrackerAddon).
const native = require('./loader').loadAddon('quellor_tracker');

// The error numbers of reads that reach no process (the system's are
// positive), and a batch table's words per range, as the add-on numbers
// them.
const { NOT_ATTACHED, NO_MEM2, OUTSIDE_MEMORY, TABLE_WORDS_PER_RANGE } = native;
// An add-on built before these scripts (a clone pulled, not rebuilt) lacks
// what they read: said plainly, not as a failure far from here.
if (typeof OUTSIDE_MEMORY !== 'number') {
  throw new Error('quellor_tracker.node is older than quellor\'s scripts: rebuild it (npm rebuild quellor; in a clone, npm run build)');
}

// How many descriptors a search holds open at once.
const SEARCH_DESCRIPTORS = 2;

// Own data properties, as the add-on's own Errors have.
const defineData = (object, key, value) => {
  Object.defineProperty(object, key, { value, writable: true, enumerable: true, configurable: true });
};

// Each outcome of a failed attach, as the status's code.
const ATTACH_CODES = {
  'no-process-list': 'ERR_NO_PROCESS_LIST',
  'no-emulator': 'ERR_NO_EMULATOR',
  'not-opened': 'ERR_NOT_READABLE',
  'no-guest-memory': 'ERR_NO_GAME',
  gone: 'ERR_EMULATOR_GONE',
};

// The reason of a failed attach. Checking it walks every process, so it is
// worked out when first read: a session that waits reads it only for a
// script that listens. Should the walk itself fail (the descriptors ran out
// since the search), that is the reason.
function reasonFor(found, byPid) {
  try {
    return !byPid && found.outcome !== 'gone'
      ? whyNotAttached({ firstOnly: false }).join('; ')
      : whyNotThisProcess(found.outcome, found.pid);
  } catch (error) {
    return `the processes could not be checked: ${error.message}`;
  }
}

// The error of opening files, when this process can't open as many at once
// as a search holds (a process's pidfd and its maps file), or null. Out of
// descriptors, a search finds nothing it can't open, and says so wrongly.
function descriptorShortage() {
  if (process.platform !== 'linux') return null;
  const opened = [];
  try {
    for (let i = 0; i < SEARCH_DESCRIPTORS; i++) opened.push(fs.openSync('/dev/null', 'r'));
    return null;
  } catch (error) {
    return error;
  } finally {
    opened.forEach((fd) => fs.closeSync(fd));
  }
}

// The attached emulator's memory sizes in bytes, { mem1, mem2 }, or null
// while none is attached: a GameCube program's MEM2 is given its default
// size, where reads of it fail as ERR_NO_MEM2.
let attachedSizes = null;

function memorySizes() {
  return attachedSizes;
}

// Where an address lies in the attached emulator's memories (the default
// sizes while none is attached).
function locate(address, byteLength = 1) {
  return locateIn(address, byteLength, attachedSizes ?? DEFAULT_SIZES);
}

function attach(options = {}) {
  if (typeof options !== 'object' || options === null) throw new TypeError('options must be an object');
  const { pid } = options;
  if (pid !== undefined && !Number.isSafeInteger(pid)) throw new TypeError(`pid must be an integer: ${String(pid)}`);
  if (pid !== undefined && (pid < 1 || pid > MAX_PID)) throw new RangeError(`pid must be an integer from 1 to ${MAX_PID}: ${pid}`);
  attachedSizes = null;
  const found = native.attach(pid ?? 0);
  if (found.outcome === 'attached') {
    attachedSizes = Object.freeze({ mem1: found.mem1Bytes, mem2: found.mem2Bytes || DEFAULT_SIZES.mem2 });
    return {
      attached: true,
      pid: found.pid,
      gameCode: found.gameCode,
      disc: discIdentity(found.gameCode, found.discNumber, found.revision),
      memories: {
        mem1: true, mem2: found.mem2Bytes > 0, mem1Bytes: found.mem1Bytes, mem2Bytes: found.mem2Bytes || null,
      },
      reads: found.mapped ? { way: 'mapped' } : { way: 'system-calls', reason: found.readsReason },
    };
  }
  const shortage = descriptorShortage();
  if (shortage !== null) {
    // The system's text, without the file it tried.
    return { attached: false, pid: found.pid, reason: `the search could not open the files it reads: `
      + `${shortage.message.split(',')[0]}`, code: shortage.code };
  }
  return failedStatus(found.pid, ATTACH_CODES[found.outcome], () => reasonFor(found, pid !== undefined));
}

function detach() {
  attachedSizes = null;
  native.detach();
}

// The system's codes of a read through a process that has exited (Wine
// refuses one through the handle of an exited process), and of a read of
// memory the process does not hold there.
const EXITED_CODES = new Set(process.platform === 'win32' ? ['ERROR_ACCESS_DENIED'] : ['ESRCH']);
const UNHELD_CODES = new Set(['EFAULT', 'EIO', 'ERROR_NOACCESS', 'ERROR_PARTIAL_COPY']);
const probe = new Uint8Array(1);

// What a read's system error says happened: the emulator closed; its game
// stopped, so its guest memory is gone; or the address lies outside what it
// holds. Memory it doesn't hold tells the last two apart: while a game runs,
// MEM1's first byte is there.
function failureOf(systemCode) {
  if (EXITED_CODES.has(systemCode)) return 'ERR_EMULATOR_GONE';
  if (!UNHELD_CODES.has(systemCode)) return undefined;
  const probed = native.readInto(MEMORY_NUMBERS.mem1, 0, probe, 0, 1);
  if (probed === 0) return 'ERR_OUT_OF_GUEST_MEMORY';
  // Detached meanwhile: nothing left to tell by.
  if (probed < 0) return undefined;
  return EXITED_CODES.has(native.errorText(probed)[1]) ? 'ERR_EMULATOR_GONE' : 'ERR_GAME_STOPPED';
}

// The Error of a read that failed with code, at address. A system error
// keeps its number (errno) and name (systemCode); code says what happened
// where that is known, else it is the system's name.
function readError(code, address) {
  let message;
  let name;
  let systemCode;
  if (code === NOT_ATTACHED) {
    [message, name] = ['not attached to an emulator: attach() first', 'ERR_NOT_ATTACHED'];
  } else if (code === NO_MEM2) {
    [message, name] = [`${hex(address)} is in MEM2, and the attached program has none (a GameCube game)`,
      'ERR_NO_MEM2'];
  } else if (code === OUTSIDE_MEMORY) {
    const { memory } = locateIn(address, 1, LARGEST_SIZES);
    [message, name] = [`${hex(address)} lies beyond the end of the attached emulator's ${memory.toUpperCase()}`,
      'ERR_OUT_OF_GUEST_MEMORY'];
  } else {
    let text;
    [text, systemCode] = native.errorText(code);
    name = failureOf(systemCode) ?? systemCode;
    if (name === 'ERR_EMULATOR_GONE') message = `the emulator has closed (${text})`;
    else if (name === 'ERR_GAME_STOPPED') message = `the emulator's game has stopped: its guest memory is gone (${text})`;
    else if (name === 'ERR_OUT_OF_GUEST_MEMORY') {
      message = `${hex(address)} lies outside the guest memory the emulator holds (${text})`;
    } else message = text;
  }
  const error = new Error(message);
  defineData(error, 'errno', code);
  if (name !== undefined) defineData(error, 'code', name);
  if (systemCode !== undefined) defineData(error, 'systemCode', systemCode);
  return error;
}

const isTarget = (target) => ArrayBuffer.isView(target) || target instanceof ArrayBuffer;

function readInto(address, target, targetOffset = 0, byteLength = undefined) {
  if (!isTarget(target)) throw new TypeError('target must be an ArrayBuffer, a typed array, a Buffer or a DataView');
  const targetBytes = target.byteLength;
  if (!Number.isSafeInteger(targetOffset) || targetOffset < 0 || targetOffset > targetBytes) {
    throw new RangeError(`targetOffset must be 0 to ${targetBytes}: ${String(targetOffset)}`);
  }
  const length = byteLength === undefined ? targetBytes - targetOffset : byteLength;
  if (!Number.isSafeInteger(length) || length < 0 || length > targetBytes - targetOffset) {
    throw new RangeError(`byteLength must be 0 to ${targetBytes - targetOffset}: ${String(byteLength)}`);
  }
  const { memory, offset } = locate(address, length);
  // -0 is taken as 0 (+ 0 makes it so): the add-on takes only unsigned
  // 32-bit integers, and -0 is not one.
  const code = native.readInto(MEMORY_NUMBERS[memory], offset + 0, target, targetOffset + 0, length + 0);
  if (code !== 0) throw readError(code, address);
}

class Batch {
  #addresses;
  #table;
  #scratch;
  #byteCount;

  constructor(ranges) {
    if (!Array.isArray(ranges)) throw new TypeError('ranges must be an array of { address, byteLength }');
    const count = ranges.length;
    const table = new Uint32Array(count * TABLE_WORDS_PER_RANGE);
    const addresses = new Array(count);
    const offsets = new Uint32Array(count);
    const byteLengths = new Uint32Array(count);
    let totalBytes = 0;
    for (let i = 0; i < count; i++) {
      if (!(i in ranges)) throw new TypeError(`range ${i} is missing: the array has a hole there`);
      const range = ranges[i];
      if (typeof range !== 'object' || range === null) throw new TypeError(`range ${i} must be { address, byteLength }`);
      const { address, byteLength } = range;
      if (!Number.isSafeInteger(byteLength) || byteLength < 0) {
        throw new RangeError(`range ${i}: byteLength must be a whole number of bytes: ${String(byteLength)}`);
      }
      let location;
      try {
        location = locate(address, byteLength);
      } catch (error) {
        error.message = `range ${i}: ${error.message}`;
        throw error;
      }
      table.set([MEMORY_NUMBERS[location.memory], location.offset, byteLength, totalBytes], i * TABLE_WORDS_PER_RANGE);
      addresses[i] = address;
      offsets[i] = totalBytes;
      byteLengths[i] = byteLength;
      totalBytes += byteLength;
    }
    if (totalBytes > 0xFFFFFFFF) {
      throw new RangeError(`the ranges hold ${totalBytes} bytes; a batch holds at most 4294967295 (4 GiB less a byte)`);
    }
    this.#addresses = Object.freeze(addresses);
    this.#table = table;
    this.#scratch = new ArrayBuffer(count * native.RANGE_BYTES);
    this.#byteCount = totalBytes;
    this.length = count;
    this.bytes = new Uint8Array(totalBytes);
    this.offsets = offsets;
    this.byteLengths = byteLengths;
    this.errnos = new Int32Array(count);
    Object.freeze(this);
  }

  read() {
    // A transferred buffer leaves its views empty.
    if (this.bytes.byteLength !== this.#byteCount || this.errnos.length !== this.length) {
      throw new TypeError("the batch's bytes or errnos have been transferred (detached): create a new batch");
    }
    const failed = native.readRanges(this.#table, this.bytes, this.errnos, this.#scratch);
    if (failed === NOT_ATTACHED) throw readError(NOT_ATTACHED);
    return failed;
  }

  error(index) {
    if (!Number.isSafeInteger(index) || index < 0 || index >= this.length) {
      throw new RangeError(`index must be 0 to ${this.length - 1}: ${String(index)}`);
    }
    const code = this.errnos[index];
    return code === 0 ? null : readError(code, this.#addresses[index]);
  }
}

function createBatch(ranges) {
  return new Batch(ranges);
}

function readMany(ranges) {
  const batch = new Batch(ranges);
  batch.read();
  return batch;
}

module.exports = {
  NOT_ATTACHED, NO_MEM2, OUTSIDE_MEMORY, attach, createBatch, detach, locate, memorySizes, readInto, readMany,
};
