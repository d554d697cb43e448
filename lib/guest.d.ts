/**
 * The guest machine's memory as scripts address it: guest addresses and
 * pointer paths, the value types with their big-endian decoding, reads of
 * one value and watch lists of many. The reader is passed in: the add-on
 * (`require('quellor')`, an Electron rebuild; MEM1 only, a read a value) or
 * the tracker (`require('quellor/tracker')`: MEM1 and MEM2, ranges read in
 * one call). Only `session` loads anything (the tracker) itself.
 */
import type * as Tracker from './tracker';

/** The guest memory's size in bytes: 32 MiB. */
export const GUEST_SIZE: 0x2000000;

/** Where the guest CPU sees guest memory: through its cache, and uncached. */
export const MIRRORS: { readonly cached: 0x80000000; readonly uncached: 0xC0000000 };

/** A Wii program's second memory (MEM2)'s size in bytes: 64 MiB. */
export const MEM2_SIZE: 0x4000000;

/** Where the guest CPU sees MEM2: through its cache, and uncached. */
export const MEM2_MIRRORS: { readonly cached: 0x90000000; readonly uncached: 0xD0000000 };

export type NumberTypeName = 'u8' | 'u16' | 'u32' | 's8' | 's16' | 's32' | 'f32' | 'f64';
type NonZeroDigit = '1' | '2' | '3' | '4' | '5' | '6' | '7' | '8' | '9';
/**
 * Text of at most LEN bytes (32 for `str`), ending at the first NUL. LEN is
 * a whole decimal number from 1 to 0x2000000, as in `'str:16'`: `'str:1.5'`,
 * `'str:0x10'`, `'str:-1'` and `'str:0'` are no type.
 */
export type StringTypeName = 'str' | (`str:${bigint}` & `str:${NonZeroDigit}${string}`);
export type TypeName = NumberTypeName | StringTypeName;

/** The type names, `str` standing for `str` and `str:LEN`. */
export const TYPE_NAMES: readonly ['u8', 'u16', 'u32', 's8', 's16', 's32', 'f32', 'f64', 'str'];

export interface GuestType<Value extends number | string = number | string> {
  /** The name it was made from, e.g. `'u32'` or `'str:16'`. */
  readonly name: string;
  /** How many bytes a value takes in guest memory. */
  readonly byteLength: number;
  /** The value held by the first `byteLength` bytes, big-endian. */
  decode(bytes: ArrayBuffer | ArrayBufferView): Value;
  /**
   * The value as text: an f32 as the shortest decimal that reads back as
   * the same float (1.1, not 1.100000023841858); NaN, Infinity, -Infinity
   * and -0 by name; text as it is.
   */
  format(value: Value): string;
}

/** The one function of the add-on that this layer uses. */
export interface AddonReader {
  readProcessMemory(offset: number, size: number): ArrayBuffer;
}

/** What this layer uses of the tracker. */
export type TrackerReader = Pick<typeof Tracker, 'readInto' | 'createBatch'>;

/** The add-on (MEM1 only) or the tracker. */
export type Reader = AddonReader | TrackerReader;

/**
 * A pointer path, parsed: `base` is read as a u32 for the first step, and
 * each step adds its offset to the pointer read, whose u32 the next step
 * reads; the last step's result is the address.
 */
export interface PointerPath {
  /** The path as written, trimmed. */
  readonly text: string;
  readonly base: number;
  /** Innermost first; `text` is the bracket as written, e.g. `[0x80004060]`. */
  readonly steps: readonly { readonly text: string; readonly offset: number }[];
}

/**
 * An address: a number (a guest address in MEM1 or MEM2, or an offset into
 * MEM1), a pointer path's text such as `'[[0x80004060]+4]+0x10'`, or a
 * parsed path.
 */
export type Address = number | string | PointerPath;

/**
 * The error of a path that leads nowhere: the pointer at `step` (counting
 * from 1) is null, not a guest address, or leads out of guest memory with
 * its offset. Its message names the step, e.g. "[0x80004060] is 0x00000000
 * (null) at step 1 of [[0x80004060]+4]+0x10".
 */
export class PointerError extends Error {
  readonly name: 'PointerError';
  readonly path: string;
  readonly step: number;
  readonly pointer: number;
}

/**
 * Parses a pointer path: `[PATH]` is the big-endian u32 at PATH, taken as a
 * guest address; `+N` and `-N` (decimal or 0x hex) add to what they follow.
 * @throws {SyntaxError} naming the character (from 1) where it goes wrong.
 */
export function pointerPath(text: string): PointerPath;

/**
 * The address that an address or path names, with `byteLength` bytes there
 * (default 1): a read for each of the path's pointers.
 * @throws {PointerError} when a pointer leads nowhere; what the reads throw,
 *   with the path's text in `path` and the step (from 1) whose pointer it
 *   was reading in `step`.
 */
export function resolve(reader: Reader, address: Address, byteLength?: number): number;


/**
 * The offset into guest memory of an offset (below 0x2000000) or a guest
 * address (0x80000000-0x81FFFFFF or 0xC0000000-0xC1FFFFFF).
 * @throws {TypeError} when `address` is not an integer.
 * @throws {RangeError} when it lies outside guest memory, or `byteLength`
 *   bytes from it run past the end.
 */
export function toOffset(address: number, byteLength?: number): number;

/** Where a guest address lies: which memory, and how far into it. */
export interface Location {
  memory: 'mem1' | 'mem2';
  offset: number;
}

/**
 * The memory and offset of a guest address: in MEM1 as `toOffset` takes it
 * (an offset below 0x2000000 too), or in MEM2 (0x90000000-0x93FFFFFF or
 * 0xD0000000-0xD3FFFFFF).
 * @throws {TypeError} when `address` is not an integer.
 * @throws {RangeError} when it lies in neither memory, or `byteLength`
 *   bytes from it run past that memory's end.
 */
export function locate(address: number, byteLength?: number): Location;

/**
 * A type by its name; a type object is given back as it is.
 * @throws {RangeError} for a name that is not a type.
 */
export function guestType(type: NumberTypeName | GuestType<number>): GuestType<number>;
export function guestType(type: StringTypeName | GuestType<string>): GuestType<string>;
export function guestType(type: TypeName | GuestType): GuestType;

/**
 * Reads one value at an address or pointer path: a read of the type's size,
 * after one for each of the path's pointers.
 * @throws {TypeError | RangeError | SyntaxError} for a bad address, path or
 *   type, before anything is read; {PointerError}; then what the reader throws.
 */
export function read(reader: Reader, address: Address, type: NumberTypeName | GuestType<number>): number;
export function read(reader: Reader, address: Address, type: StringTypeName | GuestType<string>): string;
export function read(reader: Reader, address: Address, type: TypeName | GuestType): number | string;

/** Reads `byteLength` bytes at an address or pointer path. */
export function readBytes(reader: Reader, address: Address, byteLength: number): Uint8Array;

export interface Field {
  address: Address;
  type: TypeName | GuestType;
}

/** A field's value type, from its type. */
type ValueOf<F extends Field> = F['type'] extends StringTypeName | GuestType<string> ? string
  : F['type'] extends NumberTypeName | GuestType<number> ? number : number | string;

/**
 * A read's result. `values` and `errors` are objects without a prototype:
 * every field name, `__proto__` and `toString` too, is an own key like any
 * other, and a name that is no field (or no failed field) is undefined there.
 */
export interface WatchResult<Fields extends Record<string, Field>> {
  /** Each field's value; undefined for a field whose read failed. */
  values: { [Name in keyof Fields]: ValueOf<Fields[Name]> | undefined };
  /** The fields whose value (or error) differs from the last read; all of them on the first. */
  changed: (keyof Fields & string)[];
  /**
   * The failed fields' errors: the reader's, or a {@link PointerError}. A
   * read that failed on the way along a path (a pointer's read) has the
   * path's text in `path` and the step (from 1) in `step`, as a PointerError does.
   */
  errors: { [Name in keyof Fields]?: Error & { path?: string; step?: number } };
}

export interface WatchList<Fields extends Record<string, Field>> {
  readonly fields: (keyof Fields & string)[];
  /**
   * Reads every field: with the tracker, one batched call for the first
   * read of every field, then one for each further pointer level. Throws
   * nothing for a failed read: each field's failure is in `errors`.
   */
  read(): WatchResult<Fields>;
}

/**
 * Named fields read together. Any name is a field's, those of
 * Object.prototype's members too. Several maps of fields are read as one,
 * in their order (a watch-list file's and a script's own: given apart, the
 * file's names stay in `values`' type, where a spread would lose them).
 * @throws {TypeError | RangeError | SyntaxError} for a bad field, or a name
 *   in two maps, before anything is read.
 */
export function watchList<const Fields extends Record<string, Field>>(reader: Reader, fields: Fields): WatchList<Fields>;
export function watchList<const Fields extends Record<string, Field>, const More extends Record<string, Field>>(
  reader: Reader, fields: Fields, more: More): WatchList<Fields & More>;
export function watchList(reader: Reader, ...fieldMaps: Record<string, Field>[]): WatchList<Record<string, Field>>;

/**
 * A watch-list file's fields (a JSON object of names to 'ADDR:TYPE', as
 * `quellor scan`'s save writes it), for {@link watchList}.
 * @throws {SyntaxError | TypeError | RangeError} for a file that is not one.
 */
export function readWatchFile(file: string): Record<string, Field>;

export interface SessionOptions {
  /**
   * The emulator's process ID; without it (or `game`), the first emulator
   * found that holds guest memory.
   */
  pid?: number;
  /**
   * The start of a game code, 1 to 6 characters ('GQLE', 'GQLE01'): the
   * first emulator whose game runs it, each tried in turn (on Windows, the
   * first found). Not with `pid`. While none runs it, the 'waiting' status
   * has code 'ERR_NO_EMULATOR' and a reason saying what runs instead.
   */
  game?: string;
  /**
   * How often it looks while attached, in milliseconds, 1 or more (default
   * 100); a fraction, such as 1000 / 60, is taken as Node's timers take it.
   * While detached it searches on its first tick, then less and less often,
   * down to once a second: a search walks every process on the machine.
   */
  intervalMs?: number;
}

export interface DetachInfo {
  pid: number;
  /** Why, for its user: "the emulator has closed", "its game has stopped", or what else failed. */
  reason: string;
  /** The failed check's code: 'ERR_EMULATOR_GONE', 'ERR_GAME_STOPPED', or what `error.code` is. */
  code: Tracker.ReadFailureCode;
  /** The failed check's error (its `errno` and `systemCode` are the system's). */
  error: Tracker.ReadError;
}

/**
 * The tracker's attachment, kept up: it attaches when an emulator is found
 * and checks on every tick that it is still there (the game code's read),
 * attaching again after a close or restart. Its timer keeps the process
 * alive until `close()`. It is a Node.js EventEmitter; its events are
 * typed here.
 */
export interface Session {
  /** The tracker (`quellor/tracker`), for reads and watch lists. */
  readonly tracker: typeof Tracker;
  readonly attached: boolean;
  /** The attach's status while attached, else null. */
  readonly status: Tracker.Attached | null;
  /** The game code last seen ('' before the game writes it), or undefined before any. */
  readonly gameCode: string | undefined;
  /** The disc's identity last seen (null before the game writes its code), or undefined before any. */
  readonly disc: Tracker.Disc | null | undefined;
  /** Stops its timer and lets the attachment go. */
  close(): void;
  on(event: 'attach', listener: (status: Tracker.Attached) => void): this;
  on(event: 'detach', listener: (info: DetachInfo) => void): this;
  on(event: 'game', listener: (gameCode: string, previous: string | undefined, disc: Tracker.Disc | null) => void): this;
  /** Each tick while attached, after the check: the time to read. */
  on(event: 'tick', listener: () => void): this;
  /**
   * While detached, the failed attach's status each time its reason or
   * code changes (first at the first search): why it waits.
   */
  on(event: 'waiting', listener: (status: Tracker.NotAttached) => void): this;
  once(event: 'attach', listener: (status: Tracker.Attached) => void): this;
  once(event: 'detach', listener: (info: DetachInfo) => void): this;
  once(event: 'game', listener: (gameCode: string, previous: string | undefined, disc: Tracker.Disc | null) => void): this;
  once(event: 'tick', listener: () => void): this;
  once(event: 'waiting', listener: (status: Tracker.NotAttached) => void): this;
  off(event: 'attach' | 'detach' | 'game' | 'tick' | 'waiting', listener: (...args: any[]) => void): this;
}

/**
 * Starts a session: the first look is made once the calling code has run,
 * so listeners added at once hear the first 'attach' or 'waiting'.
 * A session holds the tracker's one attachment, which every thread of the
 * process shares: one session at a time per process. The tracker's own
 * `attach` and `detach`, called meanwhile, take it from under the session.
 * A thread that ends with its session open lets it go.
 * @throws {RangeError} for a bad pid or interval; what loading the tracker throws.
 * @throws {TypeError} for a game that is not 1 to 6 characters, or a game with a pid.
 * @throws {Error} with `code` 'ERR_SESSION_OPEN' while another session is
 *   open, in this thread or another.
 */
export function session(options?: SessionOptions): Session;
