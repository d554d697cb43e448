/**
 * `quellor/serve`: a watch list's values over HTTP on this machine, for
 * pages and programs in any language: a page at `/`, the state as JSON at
 * `/values`, server-sent events at `/events` and a WebSocket at `/ws`, fed
 * by a session that waits for the emulator and carries on across its
 * restarts. docs/serve.md gives the messages.
 */
import type { Address, TypeName } from './guest';

/** The port it listens on unless told: 8370. */
export const DEFAULT_PORT: number;
/** The address it listens on unless told: loopback, '127.0.0.1'. */
export const DEFAULT_HOST: string;
/** Messages a second to each client at most, unless told: 30. */
export const DEFAULT_RATE: number;
/** How often the fields are read by default, in milliseconds: 20. */
export const DEFAULT_READ_INTERVAL_MS: number;

export interface ServedField {
  readonly address: Address;
  readonly type: TypeName | string;
  /** Whether pages show this integer in hex. */
  readonly hex?: boolean;
}

export interface ServeOptions {
  /** The fields by name, as a watch list takes them (readWatchFile gives them). */
  readonly fields: { readonly [name: string]: ServedField };
  /** The port; 0 takes any free one. Default 8370. */
  readonly port?: number;
  /** The address to listen on. Default '127.0.0.1': only this machine. */
  readonly host?: string;
  /** Messages a second to each client at most, 1 to 1000. Default 30. */
  readonly rate?: number;
  /** The emulator's process ID, to take that one only. */
  readonly pid?: number;
  /** The start of a game code (1 to 6 characters), to take the emulator that runs it; not with pid. */
  readonly game?: string;
  /** How often the fields are read, in milliseconds. Default 20. */
  readonly intervalMs?: number;
  /** How many clients of /events and /ws at once. Default 64. */
  readonly maxClients?: number;
  /** A file offered for download at /recording (the page links to it). */
  readonly recording?: string;
}

/** A read that changed a field, as the watch list gives it, by field name. */
export interface ReadResult {
  readonly values: { readonly [name: string]: number | string | undefined };
  readonly errors: { readonly [name: string]: Error };
  readonly changed: readonly string[];
}

/** The session's state, as the messages give it. */
export type SessionState =
  | { readonly state: 'starting' }
  | { readonly state: 'waiting'; readonly reason: string; readonly code?: string }
  | { readonly state: 'attached'; readonly pid: number; readonly gameCode: string; readonly mem2: boolean };

/** A session event, as clients are sent it. */
export type SessionMessage =
  | { readonly event: 'waiting'; readonly time: number; readonly reason: string; readonly code?: string }
  | { readonly event: 'attach'; readonly time: number; readonly pid: number; readonly gameCode: string; readonly mem2: boolean }
  | { readonly event: 'game'; readonly time: number; readonly pid: number; readonly gameCode: string }
  | { readonly event: 'detach'; readonly time: number; readonly pid: number; readonly reason: string; readonly code?: string };

export interface FieldError {
  readonly message: string;
  readonly code?: string;
  readonly step?: number;
}

/** The whole state, sent first to each client and given by /values. */
export interface StateMessage {
  readonly event: 'state';
  readonly time: number;
  readonly session: SessionState;
  /** Whether /recording offers a recording. */
  readonly recording?: true;
  readonly fields: readonly { readonly name: string; readonly type: string; readonly hex?: true }[];
  readonly values: { readonly [name: string]: number | string | null };
  readonly errors: { readonly [name: string]: FieldError };
}

/**
 * The server: an EventEmitter of Node.js, whose 'message' is each session
 * event and 'read' each read that changed a field.
 */
export interface Server {
  /** The page's address, e.g. 'http://127.0.0.1:8370/'. */
  readonly url: string;
  readonly port: number;
  readonly host: string;
  /** Stops listening, ends every client and closes the session. */
  close(): Promise<void>;
  on(event: 'message', listener: (message: SessionMessage) => void): this;
  on(event: 'read', listener: (result: ReadResult) => void): this;
  once(event: 'message', listener: (message: SessionMessage) => void): this;
  once(event: 'read', listener: (result: ReadResult) => void): this;
  off(event: 'message', listener: (message: SessionMessage) => void): this;
  off(event: 'read', listener: (result: ReadResult) => void): this;
}

/** Listens, then reads: it settles once the server listens, or fails to. */
export function serve(options: ServeOptions): Promise<Server>;
