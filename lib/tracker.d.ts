/**
 * `quellor/tracker`: a tracker's interface to the emulator, with its own
 * attachment, separate from the three functions of `require('quellor')`.
 * It attaches with a status, reads both of a Wii program's memories (MEM1
 * and MEM2) at guest addresses, into memory the caller owns, and reads
 * many ranges in one native call.
 */

/**
 * The memories found in the attached emulator, with their sizes in bytes.
 * MEM1 is always there: 32 MiB (0x2000000) by default, up to 64 MiB with
 * the emulator's memory size override. MEM2 is a Wii program's: 64 MiB by
 * default, up to 128 MiB with the override.
 */
export interface Memories {
  readonly mem1: true;
  /** Whether it holds MEM2: true for a Wii program. */
  readonly mem2: boolean;
  readonly mem1Bytes: number;
  /** null where there is no MEM2. */
  readonly mem2Bytes: number | null;
}

/** The disc's identity, the 8 bytes at 0x80000000 as the game writes them. */
export interface Disc {
  /** Bytes 0-3: the game ID, Latin-1, cut at the first NUL. */
  readonly gameId: string;
  /** Bytes 4-5: the maker's code, Latin-1, cut at the first NUL ('' when the game code is). */
  readonly maker: string;
  /** Byte 6: the disc number, 0 for the first disc. */
  readonly discNumber: number;
  /** Byte 7: the revision, 0 for the first release. */
  readonly revision: number;
}

export interface Attached {
  readonly attached: true;
  /** The emulator's process ID. */
  readonly pid: number;
  /**
   * The six bytes at 0x80000000 as Latin-1 text, cut at the first NUL
   * ('' while the game has not written one).
   */
  readonly gameCode: string;
  /** The disc's identity at 0x80000000, or null while the game has not written its code. */
  readonly disc: Disc | null;
  readonly memories: Memories;
  /**
   * How reads go: 'mapped', copies from the emulator's guest memory object
   * mapped read-only into this process (Linux, the emulator's own
   * descriptor for it opened); else 'system-calls' (process_vm_readv,
   * ReadProcessMemory), with the reason it is not mapped.
   */
  readonly reads: { readonly way: 'mapped' } | { readonly way: 'system-calls'; readonly reason: string };
}

/**
 * Why an attach failed, as a stable code:
 * - 'ERR_NO_EMULATOR': no emulator this process can read is running (with
 *   a `pid`: that process is not an emulator);
 * - 'ERR_NO_GAME': the emulator holds no guest memory, so no game is started
 *   (without a `pid`: none of the emulators does; `pid` is the first);
 * - 'ERR_NOT_READABLE': the process with that `pid` can't be opened: it is
 *   gone, another user's, or the kernel's ptrace rules forbid reading it;
 * - 'ERR_EMULATOR_GONE': the emulator exited while it was being attached;
 * - 'ERR_NO_PROCESS_LIST': the system's process list can't be had;
 * - or the system's own code (such as 'EMFILE', out of file descriptors)
 *   when the search could not open the files it reads.
 */
export type AttachFailureCode =
  | 'ERR_NO_EMULATOR'
  | 'ERR_NO_GAME'
  | 'ERR_NOT_READABLE'
  | 'ERR_EMULATOR_GONE'
  | 'ERR_NO_PROCESS_LIST'
  | (string & {});

export interface NotAttached {
  readonly attached: false;
  /** The process asked for or met, or null when no emulator was found. */
  readonly pid: number | null;
  /**
   * Why, in the words `quellor info` uses; several reasons joined by '; '.
   * Working it out walks every process: it is done when first read.
   */
  readonly reason: string;
  readonly code: AttachFailureCode;
}

export type AttachStatus = Attached | NotAttached;

export interface AttachOptions {
  /**
   * The emulator's process ID. Without it, the first emulator found that
   * holds guest memory is taken (`require('quellor').attach()` takes the
   * first emulator, whether or not a game is started in it). The process
   * must still be an emulator, by the same executable path rule.
   */
  pid?: number;
}

/**
 * Searches anew on every call (a failed attach leaves nothing to reset)
 * and replaces the attachment with what it finds; when it finds nothing,
 * nothing is attached afterwards.
 * @throws {TypeError | RangeError} when `pid` is not a positive integer.
 */
export function attach(options?: AttachOptions): AttachStatus;

/** Lets the attachment go; reads then fail as not attached. */
export function detach(): void;

/**
 * What a failed read's `code` says happened:
 * - 'ERR_EMULATOR_GONE': the emulator has closed;
 * - 'ERR_GAME_STOPPED': its game has stopped: the guest memory is gone;
 * - 'ERR_OUT_OF_GUEST_MEMORY': the address lies outside the guest memory
 *   the emulator holds (while its game runs), or beyond the end of the
 *   attached emulator's memory ({@link OUTSIDE_MEMORY}: a batch made for a
 *   larger memory, before an attach to an emulator with a smaller one);
 * - 'ERR_NOT_ATTACHED': nothing is attached ({@link NOT_ATTACHED});
 * - 'ERR_NO_MEM2': a MEM2 address while the program has none ({@link NO_MEM2});
 * - otherwise the system's own code, as `systemCode` (such as 'EMFILE').
 */
export type ReadFailureCode =
  | 'ERR_EMULATOR_GONE'
  | 'ERR_GAME_STOPPED'
  | 'ERR_OUT_OF_GUEST_MEMORY'
  | 'ERR_NOT_ATTACHED'
  | 'ERR_NO_MEM2'
  | (string & {});

/**
 * The Error of a failed read. `errno` is the system's error number (ESRCH's,
 * EFAULT's, or on Windows GetLastError()'s), and `systemCode` its name, for
 * those who want them; or `errno` is one of {@link NOT_ATTACHED} and
 * {@link NO_MEM2} and {@link OUTSIDE_MEMORY}, with no `systemCode`.
 */
export interface ReadError extends Error {
  errno: number;
  code: ReadFailureCode;
  systemCode?: string;
}

/** The errno of a read made while nothing is attached. */
export const NOT_ATTACHED: -1;
/** The errno of a read in MEM2 when the attached program has none (GameCube). */
export const NO_MEM2: -2;
/** The errno of a read beyond the end of the attached emulator's memory. */
export const OUTSIDE_MEMORY: -3;

/**
 * Where an address lies in the attached emulator's memories, as readInto
 * takes it: its memory and its offset there, checked so that `byteLength`
 * bytes from there lie inside it (the default sizes while nothing is
 * attached).
 * @throws {TypeError | RangeError} where it lies in no memory.
 */
export function locate(address: number, byteLength?: number): { memory: 'mem1' | 'mem2'; offset: number };

/**
 * The attached emulator's memory sizes in bytes, as `locate` takes them
 * (a GameCube program's MEM2 at its default size: reads of it fail as
 * ERR_NO_MEM2), or null while nothing is attached.
 */
export function memorySizes(): { readonly mem1: number; readonly mem2: number } | null;

/**
 * Copies `byteLength` bytes of guest memory at `address` into `target`
 * from `targetOffset` on; allocates nothing. `address` is a guest address
 * in MEM1 (0x80000000-0x81FFFFFF, 0xC0000000-0xC1FFFFFF, or an offset below
 * 0x2000000) or in MEM2 (0x90000000-0x93FFFFFF, 0xD0000000-0xD3FFFFFF), and
 * the range must lie inside that memory; where the attached emulator's
 * memory size override makes a memory larger, its addresses go on as far
 * (MEM1 64 MiB: to 0x83FFFFFF). All or nothing: on a failure the
 * target's bytes are unspecified. On Linux it reads through the emulator's
 * `/proc/PID/mem`, which does not look at the protection of its pages (the
 * guest memory is read-write throughout; a batch, like Windows, does).
 * @throws {TypeError | RangeError} for a bad argument, before anything is read.
 * @throws {ReadError} when the read fails.
 */
export function readInto(
  address: number,
  target: ArrayBufferView | ArrayBuffer,
  targetOffset?: number,
  byteLength?: number,
): void;

/** One range of a batch: a guest address as `readInto` takes it. */
export interface Range {
  address: number;
  byteLength: number;
}

/**
 * Ranges prepared once, read together by one native call each time:
 * `read()` allocates nothing.
 */
export interface Batch {
  /** How many ranges it holds. */
  readonly length: number;
  /** Every range's bytes, range i at offsets[i], byteLengths[i] bytes long. */
  readonly bytes: Uint8Array;
  readonly offsets: Uint32Array;
  readonly byteLengths: Uint32Array;
  /**
   * After a read, range i's result: 0 when it was read whole, otherwise
   * its error number (its bytes are then unspecified). A range that is
   * partly readable fails whole; the others are read all the same.
   */
  readonly errnos: Int32Array;
  /**
   * Reads every range; returns how many failed. A failure of one range
   * (the emulator has not mapped it, no MEM2) is in its errnos entry; the
   * emulator gone fails every range, with ESRCH.
   * @throws {ReadError} when nothing is attached.
   * @throws {TypeError} once `bytes` or `errnos` has been transferred.
   */
  read(): number;
  /** Range i's failure as the Error readInto would throw, or null if it was read. */
  error(index: number): ReadError | null;
}

/**
 * Prepares ranges for batched reads. The addresses are checked here, once.
 * The ranges together hold at most 4294967295 bytes.
 * @throws {TypeError | RangeError} for a range readInto would refuse, a
 *   hole in the array, or ranges of 4 GiB or more.
 */
export function createBatch(ranges: readonly Range[]): Batch;

/** Reads ranges once: createBatch(ranges) then read(). */
export function readMany(ranges: readonly Range[]): Batch;
