/**
 * The guest machine's memory as scripts address it: guest addresses, the
 * value types with their big-endian decoding, and reads of one value over
 * the add-on's `readProcessMemory`. The add-on is passed in, so any build of
 * it serves (`require('quellor')`, an Electron rebuild).
 */

/** The guest memory's size in bytes: 32 MiB. */
export const GUEST_SIZE: 0x2000000;

/** Where the guest CPU sees guest memory: through its cache, and uncached. */
export const MIRRORS: { readonly cached: 0x80000000; readonly uncached: 0xC0000000 };

/** A Wii program's second memory (MEM2)'s size in bytes: 64 MiB. */
export const MEM2_SIZE: 0x4000000;

/** Where the guest CPU sees MEM2: through its cache, and uncached. */
export const MEM2_MIRRORS: { readonly cached: 0x90000000; readonly uncached: 0xD0000000 };

export type NumberTypeName = 'u8' | 'u16' | 'u32' | 's8' | 's16' | 's32' | 'f32' | 'f64';
/** Text of at most LEN bytes (32 for `str`), ending at the first NUL. */
export type StringTypeName = 'str' | `str:${number}`;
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
export interface Reader {
  readProcessMemory(offset: number, size: number): ArrayBuffer;
}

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
 * Reads one value at a guest address (or offset): one `readProcessMemory`
 * call of the type's size.
 * @throws {TypeError | RangeError} as `toOffset` and `guestType` do, before
 *   anything is read; then what `readProcessMemory` throws.
 */
export function read(addon: Reader, address: number, type: NumberTypeName | GuestType<number>): number;
export function read(addon: Reader, address: number, type: StringTypeName | GuestType<string>): string;
export function read(addon: Reader, address: number, type: TypeName | GuestType): number | string;

/** Reads `byteLength` bytes at a guest address (or offset). */
export function readBytes(addon: Reader, address: number, byteLength: number): Uint8Array;
