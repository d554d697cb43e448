/**
 * What each of the package's add-ons exports, as lib/ loads them
 * (`require('./loader').loadAddon(NAME)`): the one declaration of the
 * native side. Internal: no entry of the package exports these.
 * test/platform-native.test.js checks each add-on's exports against it.
 */

/** `quellor.node`: the three functions of `require('quellor')` (index.d.ts). */
export interface QuellorAddon {
  attach(attaching?: boolean): boolean;
  detach(): void;
  readProcessMemory(address: number, size: number): ArrayBuffer;
}

/** What the tracker's add-on says an attach found (lib/tracker.js makes the status). */
export interface NativeAttach {
  outcome: 'attached' | 'no-process-list' | 'no-emulator' | 'not-opened' | 'no-guest-memory' | 'gone';
  /** null when no process was met. */
  pid: number | null;
  /** The memories' sizes in bytes; mem2Bytes 0 for no MEM2. */
  mem1Bytes: number;
  mem2Bytes: number;
  gameCode: string;
  /** Bytes 6 and 7 at 0x80000000. */
  discNumber: number;
  revision: number;
  mapped: boolean;
  readsReason: string;
}

/** A memory's number: 0 MEM1, 1 MEM2. */
export type MemoryNumber = 0 | 1;

/** The scanner's value types, by the add-on's codes; text and byte patterns are both `bytes`. */
export type ScanTypeName = 'u8' | 'u16' | 'u32' | 's8' | 's16' | 's32' | 'f32' | 'f64' | 'bytes';
/** The scanner's comparisons, by the add-on's codes. */
export type ScanOpName = 'equal' | 'notEqual' | 'less' | 'greater' | 'between' | 'changed' | 'unchanged'
  | 'increased' | 'decreased' | 'increasedBy' | 'decreasedBy';

/**
 * `quellor_tracker.node`: the tracker's (lib/tracker.js, lib/session.js)
 * and the scanner's (lib/scan.js) functions, with the codes, sizes and
 * table widths they are numbered by.
 */
export interface TrackerAddon {
  /** pid 0 for the first emulator that holds guest memory. */
  attach(pid: number): NativeAttach;
  detach(): void;
  /** 0, or the read's error code: a system error number, NOT_ATTACHED, NO_MEM2 or OUTSIDE_MEMORY. */
  readInto(memory: MemoryNumber, offset: number, target: ArrayBuffer | ArrayBufferView, targetOffset: number,
    byteLength: number): number;
  /**
   * Reads a batch: table holds TABLE_WORDS_PER_RANGE words a range (memory,
   * offset, byte length, where in bytes); scratch RANGE_BYTES a range. How
   * many failed (each one's code in errnos), or NOT_ATTACHED.
   */
  readRanges(table: Uint32Array, bytes: Uint8Array, errnos: Int32Array, scratch: ArrayBuffer): number;
  /** [the system's message, its symbolic name]. */
  errorText(code: number): [string, string | undefined];
  claimSession(): boolean;
  releaseSession(): void;
  /** params: SCAN_STEP_PARAMS numbers (type, op, a, b, tolerance, stride, from, width, againstFirst). */
  scan(params: Float64Array, memory: Uint8Array, offsets: Uint32Array | undefined, previous: Uint8Array,
    first: Uint8Array, pattern: Uint8Array, mask: Uint8Array, outOffsets: Uint32Array, outValues: Uint8Array,
    outFirst: Uint8Array | undefined): number;
  /** -1 where nothing it found stands: the script reads the memory instead. */
  scanMapped(memory: MemoryNumber, byteLength: number, params: Float64Array, pattern: Uint8Array, mask: Uint8Array,
    outOffsets: Uint32Array, outValues: Uint8Array): number;
  scanBits(params: Float64Array, memory: Uint8Array, bits: Uint8Array | undefined, previous: Uint8Array,
    first: Uint8Array, pattern: Uint8Array, mask: Uint8Array, outBits: Uint8Array): number;
  gatherBits(stride: number, width: number, memory: Uint8Array, bits: Uint8Array, first: Uint8Array | undefined,
    outOffsets: Uint32Array, outValues: Uint8Array, outFirst: Uint8Array | undefined): number;
  /**
   * Lists, in order of value, the pointer-like words of MEM1's and MEM2's snapshots; gives how many, having written
   * nothing where the arrays hold fewer; -1 when memory ran out.
   */
  pointerIndex(mem1: Uint8Array, mem2: Uint8Array | undefined, mem1Bytes: number, mem2Bytes: number,
    outValues: Uint32Array, outSources: Uint32Array): number;
  /** params: POINTER_SEARCH_PARAMS numbers (target, depth, maxOffset, limit, waysPerPointer); -1 when memory ran out. */
  pointerPaths(values: Uint32Array, sources: Uint32Array, params: Float64Array, mem1Bytes: number, mem2Bytes: number,
    bases: Uint32Array, out: Uint32Array, found: Float64Array): number;

  /** The bytes of one range in the platform's list (readRanges' scratch). */
  readonly RANGE_BYTES: number;
  /** The words of one range in a batch's table. */
  readonly TABLE_WORDS_PER_RANGE: number;
  /** The code of a read while nothing is attached (the system's are positive). */
  readonly NOT_ATTACHED: number;
  /** The code of a read in MEM2 while the attached program has none. */
  readonly NO_MEM2: number;
  /** The code of a read beyond the end of the attached emulator's memory. */
  readonly OUTSIDE_MEMORY: number;
  /** Each memory's number (lib/memory.js's MEMORY_NUMBERS). */
  readonly MEMORY_NUMBERS: Readonly<{ mem1: MemoryNumber; mem2: MemoryNumber }>;
  /** MEM1's default size in bytes (lib/memory.js's GUEST_SIZE). */
  readonly MEM1_BYTES: number;
  /** MEM2's default size in bytes (lib/memory.js's MEM2_SIZE). */
  readonly MEM2_BYTES: number;
  /** The most bytes a memory's guest addresses leave it (lib/memory.js's LARGEST_MEMORY_BYTES). */
  readonly LARGEST_MEMORY_BYTES: number;
  /** Each value type's code in a step's params. */
  readonly SCAN_TYPES: Readonly<Record<ScanTypeName, number>>;
  /** Each comparison's code in a step's params. */
  readonly SCAN_OPS: Readonly<Record<ScanOpName, number>>;
  /** How many numbers a step's params hold. */
  readonly SCAN_STEP_PARAMS: number;
  /** How many numbers a pointer search's params hold. */
  readonly POINTER_SEARCH_PARAMS: number;
  /** The deepest pointer search. */
  readonly POINTER_MOST_DEPTH: number;
}
