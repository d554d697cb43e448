'use strict';
// quellor/tracker: a tracker's interface to the emulator over its own add-on
// file, quellor_tracker.node, whose attachment is separate from the three
// functions' of require('quellor'). Addresses are checked and translated
// here, once for a batch; each read is one native call.
const { hex } = require('./hex');
const { locate } = require('./guest');
const { emulatorProcesses, whyNotAttached } = require('./emulators');

const native = require('./loader').loadAddon('quellor_tracker');

// The error numbers of reads that reach no process (the system's are
// positive), as tracker.cc gives them.
const NOT_ATTACHED = -1;
const NO_MEM2 = -2;

const MEMORY_NUMBERS = { mem1: 0, mem2: 1 };
const TABLE_WORDS_PER_RANGE = 4;

// Why attaching to this PID failed, in the words of quellor info.
function whyNotThisProcess(outcome, pid) {
  if (outcome === 'not-opened') {
    return `no process with PID ${pid} can be read: it is not running, or runs as another user `
      + "(run this as that user), or the kernel's ptrace rules forbid reading it";
  }
  if (outcome === 'no-emulator') return `the process with PID ${pid} is not an emulator (Dolphin.exe, dolphin-emu)`;
  if (outcome === 'gone') return `the emulator (PID ${pid}) exited while it was being attached`;
  const emulator = process.platform === 'linux' ? emulatorProcesses().find((entry) => entry.pid === pid) : undefined;
  return emulator?.guestMemory
    ? `the emulator (PID ${pid}) holds guest memory now: its game has just started, try again`
    : `the emulator (PID ${pid}) holds no guest memory: no game is started`;
}

function attach(options = {}) {
  if (typeof options !== 'object' || options === null) throw new TypeError('options must be an object');
  const { pid } = options;
  if (pid !== undefined && !Number.isSafeInteger(pid)) throw new TypeError(`pid must be an integer: ${String(pid)}`);
  if (pid !== undefined && (pid < 1 || pid > 0xFFFFFFFF)) throw new RangeError(`pid must be an integer from 1 to 4294967295: ${pid}`);
  const found = native.attach(pid ?? 0);
  if (found.outcome === 'attached') {
    return {
      attached: true,
      pid: found.pid,
      gameCode: found.gameCode,
      memories: { mem1: true, mem2: found.mem2 },
      reads: found.mapped ? { way: 'mapped' } : { way: 'system-calls', reason: found.readsReason },
    };
  }
  // The first emulator: the search found none it could use, and the
  // reasons are quellor info's.
  const reason = pid === undefined && found.outcome !== 'gone'
    ? whyNotAttached().join('; ')
    : whyNotThisProcess(found.outcome, found.pid);
  return { attached: false, pid: found.pid, reason };
}

function detach() {
  native.detach();
}

// The Error of a read that failed with code, at address.
function readError(code, address) {
  let message;
  let name;
  if (code === NOT_ATTACHED) {
    [message, name] = ['not attached to an emulator: attach() first', 'ERR_NOT_ATTACHED'];
  } else if (code === NO_MEM2) {
    [message, name] = [`${hex(address)} is in MEM2, and the attached program has none (a GameCube game)`,
      'ERR_NO_MEM2'];
  } else {
    [message, name] = native.errorText(code);
  }
  const error = new Error(message);
  // Own data properties, as the add-on's own Errors have.
  Object.defineProperty(error, 'errno', { value: code, writable: true, enumerable: true, configurable: true });
  if (name !== undefined) {
    Object.defineProperty(error, 'code', { value: name, writable: true, enumerable: true, configurable: true });
  }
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
  const code = native.readInto(MEMORY_NUMBERS[memory], offset, target, targetOffset, length);
  if (code !== 0) throw readError(code, address);
}

class Batch {
  #addresses;
  #table;
  #scratch;

  constructor(ranges) {
    if (!Array.isArray(ranges)) throw new TypeError('ranges must be an array of { address, byteLength }');
    const count = ranges.length;
    const table = new Uint32Array(count * TABLE_WORDS_PER_RANGE);
    const addresses = new Array(count);
    const offsets = new Uint32Array(count);
    const byteLengths = new Uint32Array(count);
    let totalBytes = 0;
    ranges.forEach((range, i) => {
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
    });
    if (totalBytes > 0xFFFFFFFF) throw new RangeError(`the ranges hold ${totalBytes} bytes, more than 4 GiB`);
    this.#addresses = Object.freeze(addresses);
    this.#table = table;
    this.#scratch = new ArrayBuffer(count * native.RANGE_BYTES);
    this.length = count;
    this.bytes = new Uint8Array(totalBytes);
    this.offsets = offsets;
    this.byteLengths = byteLengths;
    this.errnos = new Int32Array(count);
    Object.freeze(this);
  }

  read() {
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

module.exports = { NOT_ATTACHED, NO_MEM2, attach, createBatch, detach, readInto, readMany };
