/**
 * quellor: reads a running GameCube/Wii emulator's main memory (the guest
 * memory, 32 MiB) from Node.js. Guest memory is big-endian: read it with a
 * DataView, whose getters are big-endian by default.
 */

/**
 * Searches for the emulator process and its 32 MiB guest memory view.
 * Never throws.
 *
 * @param attaching A Boolean sets the "attaching" flag first; any other value
 *   (or none) leaves it as it is. Nothing is converted.
 * @returns `false` when the attachment stands and reads are served; `true`
 *   when the search failed (no emulator running, no access to it, or no game
 *   started) and reads are refused; `undefined` when the flag is set, so no
 *   search is made: after a failed search call `attach(false)` to search
 *   again. `attach(true)` refuses reads without a search.
 */
export function attach(attaching?: boolean): boolean | undefined;

/** Does nothing, and returns `undefined`. */
export function detach(): undefined;

/** The Error thrown for a failed read. */
export interface ReadError extends Error {
  /** The system's error number (errno on Linux, GetLastError() on Windows). */
  errno: number;
  /** Its symbolic name where the platform has one, e.g. "EFAULT", "ESRCH". */
  code?: string;
}

/**
 * Copies `size` bytes of guest memory at `offset` into a new ArrayBuffer.
 *
 * `offset` is cut toward zero and wraps at 2^32 (-1 is 4294967295); NaN,
 * infinite offsets and those beyond the signed 64-bit range read at 0. It is
 * not checked against the 32 MiB: a read past the end fails as the
 * emulator's memory allows. `size` is cut toward zero; 0 gives an empty
 * ArrayBuffer. A read is all or nothing.
 *
 * @throws {TypeError} "attaching" while the attaching flag is set, before
 *   the arguments are looked at.
 * @throws {TypeError} "address must be a number" when `offset` is not a
 *   number, and "size must be a number" when `size` is not; nothing is
 *   converted.
 * @throws {ReadError} with the system's message when the read fails (the
 *   range isn't readable, the emulator has exited, nothing is attached), and
 *   when `size` is negative, NaN, infinite or 2^31 or more.
 */
export function readProcessMemory(offset: number, size: number): ArrayBuffer;
