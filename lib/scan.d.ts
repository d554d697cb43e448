/**
 * quellor/scan: find a value's address by scanning guest memory, then
 * narrowing the candidates as the value changes in the game. Each step
 * reads the memory through quellor/tracker (attach it first) and compares
 * natively.
 */
import type * as Tracker from './tracker';
import type { Field, NumberTypeName, TypeName, WatchList } from './guest';

/** The number types of quellor/guest, then text (Latin-1) and bytes (a pattern). */
export type ScanType = NumberTypeName | 'text' | 'bytes';
export type ScanMemory = 'mem1' | 'mem2' | 'both';
export type FirstOp = 'equal' | 'notEqual' | 'less' | 'greater' | 'between' | 'unknown';
export type NextOp = 'equal' | 'notEqual' | 'less' | 'greater' | 'between' | 'changed' | 'unchanged' | 'increased'
  | 'decreased' | 'increasedBy' | 'decreasedBy';

export const TYPE_NAMES: readonly ScanType[];
export const FIRST_OPS: readonly FirstOp[];
export const NEXT_OPS: readonly NextOp[];

export interface ScanOptions {
  /** Default u32. text is Latin-1; bytes is a pattern such as "12 34 ?? ab". */
  type?: ScanType;
  /** Default mem1; mem2 and both need a Wii program. */
  memory?: ScanMemory;
  /** Default true: numbers at multiples of their size (text and patterns at any byte). */
  aligned?: boolean;
  /** For f32 and f64: equal means within this much. Default 0. */
  tolerance?: number;
  /** Told between parts of a long scan. */
  onProgress?: (doneBytes: number, totalBytes: number) => void;
  /**
   * The most the scanner holds (candidates, snapshots, undo steps), in MiB;
   * default 1024. A step that would need more fails with ERR_SCAN_MEMORY.
   */
  maxMemoryMiB?: number;
}

export interface Condition<Op extends string> {
  op: Op;
  /** A number, or for text and bytes a string; for increasedBy and decreasedBy, by how much. */
  value?: number | string;
  /** between's upper bound (inclusive). */
  to?: number;
  /** What changed, increased... compare with: the last step (default) or the first. */
  against?: 'last' | 'first';
  tolerance?: number;
}

export interface Candidate {
  address: number;
  memory: 'mem1' | 'mem2';
  /** As the last step read it. */
  value: number | string;
  /** As the step before read it; absent after a first scan. */
  previous?: number | string;
  first: number | string;
}

export class ScanError extends Error {
  code: 'ERR_NO_MEM2' | 'ERR_NOT_ATTACHED' | 'ERR_EMULATOR_GONE' | 'ERR_OTHER_GAME' | 'ERR_NO_SCAN' | 'ERR_SCAN_MEMORY'
    | 'ERR_NO_ARENA';
}

export class Scanner {
  readonly type: ScanType;
  readonly memory: ScanMemory;
  /** The candidates left. */
  readonly count: number;
  /** How many steps are kept (for undo). */
  readonly steps: number;
  readonly gameCode: string | undefined;
  /** The guest type the candidates are watched as. */
  readonly watchType: TypeName;
  /** Starts over; gives the count. @throws {ScanError | RangeError | TypeError} */
  first(condition: FirstOp | Condition<FirstOp>): number;
  /** Narrows the candidates; gives the count. @throws {ScanError | RangeError | TypeError} */
  next(condition: NextOp | Condition<NextOp>): number;
  /** Back a step; gives the count. */
  undo(): number;
  /** Keeps every candidate, their values now as a new step's (after a restart); gives the count. */
  rebaseline(): number;
  page(start?: number, count?: number): Candidate[];
  fields(limit?: number): Record<string, { address: number; type: TypeName }>;
  watchList(limit?: number, reader?: typeof Tracker): WatchList<Record<string, Field>>;
}

export function createScanner(tracker: typeof Tracker, options?: ScanOptions): Scanner;

/** An attachment's status, for the memory sizes it tells. */
export interface PointerStatus {
  memories?: { mem1Bytes?: number; mem2Bytes?: number };
}

export interface PointerIndexOptions {
  /** Where pointers are looked for; default MEM1, and MEM2 where the game has it. */
  memory?: ScanMemory;
  status?: PointerStatus;
}

export interface PointerPathOptions {
  /** Steps, 1 to 8; default 4. */
  depth?: number;
  /** The largest offset a step adds; default 0x1000. */
  maxOffset?: number;
  /** Paths listed at most; default 1000. */
  limit?: number;
  /** Where a path starts: the game's fixed data (default), every pointer, or [start, end) ranges. */
  bases?: 'static' | 'all' | Array<[number, number]>;
  /** The target's type, for rescans by value and watch lists; default u32. */
  type?: TypeName;
}

export const POINTER_DEFAULTS: Readonly<{ depth: number; maxOffset: number; limit: number }>;

export class PointerPaths {
  constructor(tracker: typeof Tracker, paths: string[], options?: { type?: TypeName; found?: number; status?: PointerStatus });
  /** The paths, in quellor/tracker's syntax, shortest and smallest offsets first. */
  readonly paths: string[];
  readonly count: number;
  /** How many the scan found, beyond its limit too. */
  readonly found: number;
  readonly type: TypeName;
  /** Where each path leads now: a cached address, or null. */
  targets(): Array<number | null>;
  /** Keeps the paths that lead to address, or whose target holds value; gives the count left. */
  rescan(wanted: { address: number } | { value: number | string; type?: TypeName }): number;
  fields(limit?: number, type?: TypeName): Record<string, { address: string; type: TypeName }>;
  watchList(limit?: number, reader?: typeof Tracker): WatchList<Record<string, Field>>;
  /** Writes them as a watch-list file. */
  save(file: string, limit?: number): void;
}

export class PointerIndex {
  constructor(tracker: typeof Tracker, options?: PointerIndexOptions);
  /** The pointer-like words it holds. */
  readonly count: number;
  /** Built anew from the memories now; gives the count. */
  build(): number;
  /** @throws {ScanError | RangeError | TypeError} */
  paths(target: number, options?: PointerPathOptions): PointerPaths;
}

export function pointerIndex(tracker: typeof Tracker, options?: PointerIndexOptions): PointerIndex;
export function pointerScan(tracker: typeof Tracker, target: number,
  options?: PointerIndexOptions & PointerPathOptions): PointerPaths;
export function loadPointerPaths(tracker: typeof Tracker, file: string, options?: { status?: PointerStatus }): PointerPaths;
