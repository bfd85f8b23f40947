// Types of the tolve package (index.js) and of tolve/file-type (file-type.js).

/** A path (Node), a URL (http, https; file: in Node), bytes in memory, or a Blob or File. */
export type Source = string | URL | Uint8Array | ArrayBuffer | ArrayBufferView | Blob;

/** The name of one of the formats TOLVE knows. */
export type Format = 'ARC' | 'ARJ' | 'HYP' | 'LZH' | 'PAK' | 'RAR' | 'SQZ' | 'ZIP' | 'ZOO' | 'GIF' | 'JPG' | 'BMP';

export interface Options {
  /**
   * The name the rules see: it sends an .EXE to the self-extractor scan
   * and gives the extension token for unknown content.  Defaults to a
   * path's or a URL's last component, or a File's name; bytes and Blobs
   * have none.
   */
  name?: string | null;
  /** For a URL: what fetch() is given besides the Range header (its signal aborts as the time bound does). */
  fetchOptions?: RequestInit;
  /**
   * For a URL: how long the whole identification may take, every request
   * and body together, in milliseconds (Infinity: no bound); past it the
   * call rejects with ETIMEDOUT.  Default DEFAULT_URL_TIMEOUT_MS (30,000).
   */
  timeout?: number;
}

export interface Result {
  /** The format, or null when the content is none of them. */
  readonly format: Format | null;
  /** The library's outcome code: 0 to 8 the archives in the order above, 87 and 89 GIF, 99 JPG, 100 BMP, -1 none. */
  readonly outcome: number;
  /** The media type of what the object is ("application/zip", "image/jpeg",
   * "application/x-ms-dos-executable" for a self-extractor); "application/octet-stream" for unknown content. */
  readonly mime: string;
  /** The rule that decided: "zip-header", ..., "pak-tail", "arc-name", ..., "sfx-zip", ..., "none". */
  readonly rule: string;
  /** The object offset of `matched`; null when no rule decided. */
  readonly offset: number | null;
  /** The object's bytes that the rule decided on, from `offset` on. */
  readonly matched: Uint8Array;
  /** For "pak-tail": where the FE byte stood (the size minus 2; a bigint from 2^53 on); null otherwise. */
  readonly tailOffset: number | bigint | null;
  /** "exe" for a self-extractor, which carries the archive `format`; null otherwise. */
  readonly container: string | null;
  /** A self-extractor's archive's media type; null otherwise. */
  readonly carriedMime: string | null;
  /** Whether the name's extension is one the content goes by; null when there is nothing to compare. */
  readonly nameAgrees: boolean | null;
  /** The extension the content goes by ("zip", "jpg", "exe" for a self-extractor); null for unknown content. */
  readonly suggestedExtension: string | null;
  /** The evidence in words, as the demo page shows it. */
  readonly evidenceText: string;
  /** The name the rules saw, or null. */
  readonly name: string | null;
  /** The object's size in bytes (a bigint from 2^53 on). */
  readonly size: number | bigint;
  /** How many bytes were read from the source (null for a reader that does not count). */
  readonly bytesRead: number | null;
  /** The exit code tolve gives for this object and the extension list. */
  match(extensions: readonly string[]): number;
}

/** An [offset, length] range: the offset a bigint from 2^53 on. */
export type Range = [number | bigint, number];

/** An object read by the caller: see identifyReader(). */
export interface Reader {
  /** A number, or a bigint below 2^64. */
  readonly size: number | bigint;
  readonly name?: string | null;
  /**
   * One Uint8Array per range, each at most its length: a shorter one ends
   * the object there for that read (as a short read does for the C
   * library's reader).  A reader that reads in order may call
   * `enough(chunks)` with the bytes at hand (ranges not yet read missing
   * or short): true means they decide, and nothing more need be read.
   */
  read(ranges: Range[], enough?: (chunks: Uint8Array[]) => boolean): Promise<Uint8Array[]>;
  bytesRead?(): number;
}

/** A source that cannot be read: `code` an errno name (ENOENT, EISDIR, ENODEV, EIO, ETIMEDOUT, ...). */
export interface SourceError extends Error {
  code: string;
  /** "missing": tolve exits with 115; "not-opened": 120. */
  tolveStatus: 'missing' | 'not-opened';
}

/** How long a URL's identification may take by default: 30,000 ms. */
export const DEFAULT_URL_TIMEOUT_MS: number;

export function identify(source: Source, options?: Options): Promise<Result>;
export function identifyReader(reader: Reader): Promise<Result>;
export function match(source: Source, extensions: readonly string[], options?: Options): Promise<number>;
/** The [offset, length] ranges that identifying an object of `size` bytes named `name` may read. */
export function ranges(size: number, name?: string | null): Promise<Array<[number, number]>>;
export function ranges(size: number | bigint, name?: string | null): Promise<Range[]>;
export function formatName(outcome: number): Promise<Format | null>;
export function version(): Promise<string>;
export function ready(): Promise<void>;

/** identify() without waiting, for a path (Node) or bytes in memory; throws where identify() rejects. */
export function identifySync(source: string | Uint8Array | ArrayBuffer | ArrayBufferView, options?: Options): Result;
/** match() without waiting, for a path (Node) or bytes in memory. */
export function matchSync(source: string | Uint8Array | ArrayBuffer | ArrayBufferView, extensions: readonly string[], options?: Options): number;
