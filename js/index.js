// TOLVE's identification for JavaScript: the library's own rules compiled
// to WebAssembly (tolve.wasm), the same in Node and in the browser.
//
//   import {identify, match} from 'tolve';
//   const r = await identify('upload.bin');           // a path (Node)
//   r.format;                                          // 'ZIP', 'GIF', ... or null
//   await match(file, ['zip', 'arj']);                 // a File: what tolve exits with
//
// A source is a path (Node), a Uint8Array, Buffer or ArrayBuffer, a Blob or
// File, or a URL (http or https, through fetch with Range requests).  Of a
// path, a Blob or a URL only the ranges the rules need are read: the first
// 16 bytes, one byte near the end and, for a name ending in an .EXE
// extension whose header decides nothing, the self-extractor scan's blocks.
import {lastComponent, narrow, openSource, openPathSync, sourceFailure} from './sources.js';

/** How long a URL's identification may take by default, in milliseconds (options.timeout). */
export {DEFAULT_URL_TIMEOUT_MS} from './sources.js';

let modulePromise = null;
let loaded = null;

const moduleUrl = new URL('./tolve.wasm', import.meta.url);

// The module's instance, with views of its static areas (its memory never
// grows: it allocates nothing).
function adopt(made) {
  const w = made.exports;
  const memory = w.memory.buffer;
  const nameCapacity = w.tolve_wasm_name_capacity();
  const textCapacity = w.tolve_wasm_text_capacity();
  loaded = {
    w,
    memory,
    bytes: new Uint8Array(memory),
    nameArea: new Uint8Array(memory, w.tolve_wasm_name_area(), nameCapacity + 1),
    nameCapacity,
    nameWindow: new Uint8Array(memory, w.tolve_wasm_name_area(), nameCapacity),
    lastName: null,
    lastNameLength: -1,
    textArea: new Uint8Array(memory, w.tolve_wasm_text_area(), textCapacity + 1),
    textCapacity,
    dataArea: new Uint8Array(memory, w.tolve_wasm_data_area(), w.tolve_wasm_data_capacity()),
    rangeTable: new BigUint64Array(memory, w.tolve_wasm_range_table(), 2 * w.tolve_wasm_range_capacity()),
    delivered: new Float64Array(memory, w.tolve_wasm_delivered_table(), w.tolve_wasm_range_capacity()),
    wantedMore: new Float64Array(memory, w.tolve_wasm_wanted_more_table(), w.tolve_wasm_range_capacity()),
    matchCapacity: w.tolve_wasm_match_capacity(),
    fields: new Float64Array(memory, w.tolve_wasm_fields(), w.tolve_wasm_field_count()),
    texts: new Map(),
  };
  return loaded;
}

// Made once, in the background.
function instance() {
  modulePromise ??= (async () => {
    let bytes;
    if (moduleUrl.protocol === 'file:') {
      const {readFile} = await import('node:fs/promises');
      bytes = await readFile(moduleUrl);
    } else {
      const response = await fetch(moduleUrl);
      if (!response.ok) throw new Error(`tolve: cannot load ${moduleUrl}: HTTP ${response.status}`);
      bytes = await response.arrayBuffer();
    }
    const {instance: made} = await WebAssembly.instantiate(bytes, {});
    return loaded ?? adopt(made);
  })();
  return modulePromise;
}

// Made now, for the synchronous calls: in Node from the file beside this
// one; elsewhere only once ready() has made it.
function instanceNow() {
  if (loaded) return loaded;
  const fs = moduleUrl.protocol === 'file:' ? globalThis.process?.getBuiltinModule?.('node:fs') : undefined;
  if (!fs) throw new Error('tolve: call and wait for ready() before the synchronous calls');
  const module = new WebAssembly.Module(fs.readFileSync(moduleUrl));
  return adopt(new WebAssembly.Instance(module, {}));
}

/** Loads the module; identify() and match() call it themselves. */
export async function ready() {
  await instance();
}

const encoder = new TextEncoder();
const decoder = new TextDecoder();

// The module's static texts (format names, media types, ...), decoded once.
function cString(m, address) {
  if (address === 0) return null;
  let text = m.texts.get(address);
  if (text === undefined) {
    const end = m.bytes.indexOf(0, address);
    text = decoder.decode(m.bytes.subarray(address, end));
    m.texts.set(address, text);
  }
  return text;
}

function checkedName(name) {
  if (name === undefined || name === null) return null;
  if (typeof name !== 'string') throw new TypeError('tolve: name must be a string');
  if (name.includes('\0')) throw new TypeError('tolve: name holds a NUL character');
  return name;
}

const DOT = 0x2e;
const SLASH = 0x2f;
// Longest stretch of a run kept by shortName(): more than any extension
// the formats go by, so that a cut one still equals none of them.
const RUN_KEPT = 16;

// A name of the same meaning to the library, short enough for the name
// area, for a name (UTF-8 bytes) that is longer.  The C library takes the
// whole name and looks only at its last component (after the last "/"):
// the 3 bytes after its first "." (the .EXE that sends a file to the
// scan), the first 3 bytes of its second piece between dots (the
// extension token), and the text after its last "." (the extension the
// content is compared with).  So: the last component, its runs of dots
// cut to 4 and its runs of other bytes to 16, and only its first four
// runs and its last two kept.  Every one of those texts is the same in the
// short name, as is every "." before or after another.
function shortName(bytes) {
  const component = bytes.subarray(bytes.lastIndexOf(SLASH) + 1);
  const runs = [];
  for (let i = 0; i < component.length; ) {
    const dots = component[i] === DOT;
    let j = i;
    while (j < component.length && (component[j] === DOT) === dots) j++;
    runs.push(component.subarray(i, Math.min(j, i + (dots ? 4 : RUN_KEPT))));
    i = j;
  }
  // Dots and the first piece, dots and the second: then only the last
  // "." and what follows it count.
  const head = runs[0]?.[0] === DOT ? 4 : 3;
  let kept = runs;
  if (runs.length > head + 2) {
    const lastDots = runs.length - (runs[runs.length - 1][0] === DOT ? 1 : 2);
    kept = lastDots > head ? [...runs.slice(0, head + 1), ...runs.slice(lastDots)] : runs;
  }
  const out = new Uint8Array(kept.reduce((n, r) => n + r.length, 0));
  let at = 0;
  for (const r of kept) {
    out.set(r, at);
    at += r.length;
  }
  return out;
}

// Writes `name` into the module's name area; returns its length in bytes, or
// -1 for no name.  The area keeps the last name written (the module only
// reads it), so the same name again is not written again.
function putName(m, name) {
  if (name === null) return -1;
  if (name === m.lastName) return m.lastNameLength;
  let length;
  const {written, read} = encoder.encodeInto(name, m.nameWindow);
  if (read === name.length) {
    length = written;
  } else {
    // Longer than the area: a name that means the same to the rules.
    const short = shortName(encoder.encode(name));
    m.nameArea.set(short);
    length = short.length;
  }
  m.lastName = name;
  m.lastNameLength = length;
  return length;
}

// Sets the module's object to `size` bytes (a BigInt) under the name in
// the name area; returns the ranges the decision may read, as [offset,
// length] pairs (an offset of 2^53 or more as a BigInt), every range as
// yet delivered empty.
function setObject(m, size, nameLength) {
  const n = m.w.tolve_wasm_ranges(size, nameLength);
  if (n < 0) throw new Error('tolve: the ranges do not fit the module');
  const out = new Array(n);
  for (let i = 0; i < n; i++) out[i] = [narrow(m.rangeTable[2 * i]), Number(m.rangeTable[2 * i + 1])];
  return out;
}

const SIZE_LIMIT = 1n << 64n;

// A size as a BigInt: a non-negative integer number, or a BigInt below
// 2^64 (the C library's uint64_t).
function checkedSize(size) {
  if (typeof size === 'bigint') {
    if (size < 0n || size >= SIZE_LIMIT) throw new RangeError('tolve: size must be a non-negative integer below 2^64');
    return size;
  }
  if (!Number.isSafeInteger(size) || size < 0) {
    throw new RangeError('tolve: size must be a non-negative integer (a BigInt from 2^53 on)');
  }
  return BigInt(size);
}

/**
 * The byte ranges that identifying an object of `size` bytes under `name`
 * may read, as [offset, length] pairs, in object order, none overlapping:
 * fetch these, and nothing else is needed.
 */
export async function ranges(size, name = null) {
  const m = await instance();
  return setObject(m, checkedSize(size), putName(m, checkedName(name)));
}

function checkedList(extensions) {
  if (typeof extensions === 'string' || !extensions || typeof extensions[Symbol.iterator] !== 'function') {
    throw new TypeError('tolve: extensions must be a list of strings, not one string');
  }
  const list = [...extensions];
  for (const t of list) {
    if (typeof t !== 'string') throw new TypeError('tolve: every extension must be a string');
  }
  return list;
}

// Puts the entries into the text area, each ended by a NUL.  Only the
// first three bytes of an entry count, so no more are written.
function putTexts(m, texts) {
  let at = 0;
  for (const t of texts) {
    const bytes = encoder.encode(t.slice(0, 3)).subarray(0, 3);
    const cut = bytes.indexOf(0);
    const kept = cut >= 0 ? bytes.subarray(0, cut) : bytes;
    m.textArea.set(kept, at);
    at += kept.length;
    m.textArea[at++] = 0;
  }
}

// The exit code of tolve for an outcome and status under `name`.  A list
// longer than the module takes at once is tried in slices short enough
// that no position in them reads as 98: the first entry that matches
// decides, and past position 255 the code is 121.
const SLICE = 97;
function matchCode(m, outcome, status, name, list) {
  if (list.length <= m.matchCapacity) {
    putTexts(m, list);
    return m.w.tolve_wasm_match(outcome, status, putName(m, name), list.length);
  }
  for (let start = 0; start < list.length; start += SLICE) {
    const part = list.slice(start, start + SLICE);
    putTexts(m, part);
    const code = m.w.tolve_wasm_match(outcome, status, putName(m, name), part.length);
    if (code === 98) continue;
    if (code > SLICE) return code; // not a position: 115, 120
    return start + code > 255 ? 121 : start + code;
  }
  return 98;
}

const STATUS_READ = 0;

// Where the module puts what identification gives (wasm/module.cc).
const F_OUTCOME = 0;
const F_STATUS = 1;
const F_FORMAT = 3;
const F_MIME = 4;
const F_CARRIED_MIME = 5;
const F_CONTAINER = 6;
const F_RULE_NAME = 8;
const F_OFFSET = 9;
const F_LENGTH = 10;
const F_BYTES = 11;
const F_TAIL_OFFSET = 12;
const F_NAME_AGREEMENT = 13;
const F_SUGGESTED_EXTENSION = 14;

// The name's extension against the content (TOLVE_NAME_*): agrees,
// disagrees or has none, or nothing to compare.
const NAME_AGREES = 1;
const NAME_UNCHECKED = 0;

function hex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0').toUpperCase()).join(' ');
}

// What identification gives, read from the module's result fields.
class Result {
  constructor(m, name, size, bytesRead) {
    const f = m.fields;
    this.format = cString(m, f[F_FORMAT]);
    this.outcome = f[F_OUTCOME];
    this.offset = f[F_OFFSET] < 0 ? null : f[F_OFFSET];
    this.matched = f[F_LENGTH] > 0 ? m.bytes.slice(f[F_BYTES], f[F_BYTES] + f[F_LENGTH]) : new Uint8Array(0);
    this.tailOffset = f[F_TAIL_OFFSET] < 0 ? null : narrow(m.w.tolve_wasm_tail_offset());
    const agreement = f[F_NAME_AGREEMENT];
    this.nameAgrees = agreement === NAME_UNCHECKED ? null : agreement === NAME_AGREES;
    this.name = name;
    this.size = narrow(size);
    this.bytesRead = bytesRead;
    // The module's static texts, named when asked for.
    Object.defineProperty(this, 'texts', {
      value: [f[F_MIME], f[F_RULE_NAME], f[F_CONTAINER], f[F_CARRIED_MIME], f[F_SUGGESTED_EXTENSION]],
    });
  }

  /** The media type of what the object is; "application/octet-stream" for unknown content. */
  get mime() {
    return cString(loaded, this.texts[0]);
  }

  /** The rule that decided: "zip-header", ..., "sfx-zip", ..., "none". */
  get rule() {
    return cString(loaded, this.texts[1]);
  }

  /** "exe" for a self-extractor; null otherwise. */
  get container() {
    return cString(loaded, this.texts[2]);
  }

  /** A self-extractor's archive's media type; null otherwise. */
  get carriedMime() {
    return cString(loaded, this.texts[3]);
  }

  /** The extension the content goes by; null for unknown content. */
  get suggestedExtension() {
    return cString(loaded, this.texts[4]);
  }

  /** The fields as a plain object (JSON.stringify of a result gives these). */
  toJSON() {
    const {format, outcome, mime, rule, offset, container, carriedMime, nameAgrees, suggestedExtension} = this;
    // JSON has no BigInt: a count of 2^53 or more goes as its decimal text.
    const json = (v) => (typeof v === 'bigint' ? String(v) : v);
    return {
      format, outcome, mime, rule, offset, matched: Array.from(this.matched), tailOffset: json(this.tailOffset),
      container, carriedMime, nameAgrees, suggestedExtension, name: this.name, size: json(this.size),
      bytesRead: this.bytesRead,
    };
  }

  /** The evidence in words, as the demo page shows it. */
  get evidenceText() {
    let text;
    if (this.offset === null) {
      text = 'no rule matched';
    } else if (this.container !== null) {
      text = `self-extractor: a DOS program (.${this.container}) carrying ${this.format}, ` +
        `marker ${this.rule} ${hex(this.matched)} at offset ${this.offset}`;
    } else {
      text = `${this.rule}: ${hex(this.matched)} at offset ${this.offset}`;
      if (this.tailOffset !== null) text += `, FE at offset ${this.tailOffset}`;
    }
    if (this.nameAgrees === true) text += '; the name agrees';
    else if (this.nameAgrees === false && this.format === null) text += '; the name disagrees: it names a format the content is not';
    else if (this.nameAgrees === false && !lastComponent(this.name ?? '').includes('.')) {
      text += `; the name has no extension (the content goes by .${this.suggestedExtension})`;
    } else if (this.nameAgrees === false) {
      text += `; the name disagrees (the content goes by .${this.suggestedExtension})`;
    }
    return text;
  }

  /** The exit code that tolve gives for this object and the extension list. */
  match(extensions) {
    const list = checkedList(extensions);
    if (list.length === 0) return 99;
    return matchCode(loaded, this.outcome, STATUS_READ, this.name, list);
  }
}

// Puts the bytes `part` of range i (at `at` in the data area, `length`
// bytes long) there, and the rest of the range to zero: the module reads
// no byte of a range past those delivered (the object ends there for that
// read, as for the C library's reader), and no byte of an earlier call
// stays in the area.
function deliver(m, i, at, length, part) {
  m.dataArea.set(part, at);
  if (part.length < length) m.dataArea.fill(0, at + part.length, at + length);
  m.delivered[i] = part.length;
}

// Runs the module's decision over the ranges' bytes, `chunks[i]` the
// bytes of `wanted[i]` (shorter: the object ends there, as for the C
// library's reader; missing, with `partial`: nothing delivered yet).
// Returns the name's length in the name area.  Synchronous: no other call
// can use the module in between.
function run(m, size, name, wanted, chunks, partial = false) {
  const nameLength = putName(m, name);
  setObject(m, size, nameLength);
  if (!Array.isArray(chunks) || (partial ? chunks.length > wanted.length : chunks.length !== wanted.length)) {
    throw new TypeError('tolve: read() must give one Uint8Array per range, at most its length');
  }
  let at = 0;
  for (let i = 0; i < wanted.length; i++) {
    const length = wanted[i][1];
    const chunk = partial ? (chunks[i] ?? new Uint8Array(0)) : chunks[i];
    if (!(chunk instanceof Uint8Array) || chunk.length > length) {
      throw new TypeError('tolve: read() must give one Uint8Array per range, at most its length');
    }
    deliver(m, i, at, length, chunk);
    at += length;
  }
  m.w.tolve_wasm_identify(nameLength);
  if (m.fields[F_STATUS] !== STATUS_READ) throw new Error('tolve: the ranges read were not all there');
  return nameLength;
}

function decide(m, size, name, wanted, chunks, bytesRead) {
  run(m, size, name, wanted, chunks);
  return new Result(m, name, size, bytesRead);
}

// For a reader that reads the ranges in order: whether the bytes at hand
// (`chunks`, as read() gives them, those of ranges not yet read missing or
// short) already decide, the decision having asked for no byte beyond
// them.  Then the rest need not be read: they would change nothing.
function enoughFor(m, size, name, wanted) {
  return (chunks) => {
    run(m, size, name, wanted, chunks, true);
    for (let i = 0; i < wanted.length; i++) if (m.wantedMore[i] !== 0) return false;
    return true;
  };
}

function isBytes(source) {
  return source instanceof Uint8Array || source instanceof ArrayBuffer || ArrayBuffer.isView(source);
}

function asBytes(source) {
  if (source instanceof Uint8Array) return source;
  if (source instanceof ArrayBuffer) return new Uint8Array(source);
  return new Uint8Array(source.buffer, source.byteOffset, source.byteLength);
}

// Bytes in memory: all of it at once, nothing to wait for.
function identifyBytes(m, bytes, name) {
  const nameLength = putName(m, name);
  const n = m.w.tolve_wasm_ranges(BigInt(bytes.length), nameLength);
  if (n < 0) throw new Error('tolve: the ranges do not fit the module');
  const data = m.dataArea;
  let at = 0;
  let read = 0;
  for (let i = 0; i < n; i++) {
    const offset = Number(m.rangeTable[2 * i]);
    const length = Number(m.rangeTable[2 * i + 1]);
    const end = Math.min(offset + length, bytes.length);
    // A few bytes cost less copied one by one than through a view.
    if (end - offset <= 64) {
      for (let k = offset; k < end; k++) data[at + k - offset] = bytes[k];
      if (end - offset < length) data.fill(0, at + end - offset, at + length);
      m.delivered[i] = end - offset;
    } else {
      deliver(m, i, at, length, bytes.subarray(offset, end));
    }
    at += length;
    read += end - offset;
  }
  m.w.tolve_wasm_identify(nameLength);
  return new Result(m, name, BigInt(bytes.length), read);
}

/**
 * Identifies `source`.  Resolves to a result: `format` ('ARC' ... 'ZOO',
 * 'GIF', 'JPG', 'BMP', or null when the content is none of these),
 * `outcome` (the library's outcome code), `name` (the name the rules saw),
 * `size` and `bytesRead`; `match(extensions)` gives the code for a list.
 * Rejects with the error of the read or the open when the source cannot
 * be read (a missing path: ENOENT; a directory: EISDIR; a FIFO, socket or
 * device: ENODEV).
 */
export async function identify(source, options = {}) {
  const m = loaded ?? (await instance());
  if (isBytes(source)) return identifyBytes(m, asBytes(source), checkedName(options.name));
  const opened = await openSource(source, options);
  try {
    return await identifyReader(opened);
  } catch (error) {
    // A source's every failure is a rejection of the contract's kind.
    if (error?.tolveStatus) throw error;
    throw sourceFailure(error);
  } finally {
    await opened.close();
  }
}

/**
 * Identifies an object that the caller reads: `reader.size` (its size in
 * bytes), `reader.name` (the name the rules see, or null) and
 * `reader.read(ranges)`, which resolves to one Uint8Array per [offset,
 * length] pair (shorter only at the object's end).  `reader.bytesRead()`,
 * when given, fills the result's `bytesRead`.
 */
export async function identifyReader(reader) {
  const m = loaded ?? (await instance());
  const size = checkedSize(reader.size);
  const name = checkedName(reader.name);
  const wanted = setObject(m, size, putName(m, name));
  const chunks = await reader.read(wanted, enoughFor(m, size, name, wanted));
  const bytesRead = typeof reader.bytesRead === 'function' ? reader.bytesRead() : null;
  return decide(m, size, name, wanted, chunks, bytesRead);
}

/**
 * identify() without waiting, for a path (Node) or bytes in memory: the
 * path's ranges are read with the synchronous file calls, which holds up
 * the event loop for the time of the reads (a few microseconds from the
 * page cache).  Throws where identify() rejects.
 */
export function identifySync(source, options = {}) {
  const m = instanceNow();
  if (isBytes(source)) return identifyBytes(m, asBytes(source), checkedName(options.name));
  if (typeof source !== 'string') throw new TypeError('tolve: identifySync() takes a path or bytes');
  const opened = openPathSync(source, options.name);
  try {
    const name = checkedName(opened.name);
    const size = checkedSize(opened.size);
    const wanted = setObject(m, size, putName(m, name));
    const chunks = opened.read(wanted);
    return decide(m, size, name, wanted, chunks, opened.bytesRead());
  } finally {
    opened.close();
  }
}

/** match() without waiting, for a path (Node) or bytes in memory. */
export function matchSync(source, extensions, options = {}) {
  const list = checkedList(extensions);
  if (list.length === 0) return 99;
  let result;
  try {
    result = identifySync(source, options);
  } catch (error) {
    if (error?.tolveStatus === 'missing') return 115;
    if (error?.tolveStatus === 'not-opened') return 120;
    throw error;
  }
  return result.match(list);
}

/**
 * The exit code that `tolve FILE ext...` gives for `source`: the position
 * (from 1) of the first extension that matches, 98 when none does, 115 when
 * a path reaches nothing, 120 when the source cannot be read, 121 when the
 * first match stands above position 255, 99 for an empty list.  The name
 * (options.name, else the path's or the File's) gives the extension token
 * for content that is none of the formats.
 */
export async function match(source, extensions, options = {}) {
  const list = checkedList(extensions);
  if (list.length === 0) return 99;
  let result;
  try {
    result = await identify(source, options);
  } catch (error) {
    if (error?.tolveStatus === 'missing') return 115;
    if (error?.tolveStatus === 'not-opened') return 120;
    throw error;
  }
  return result.match(list);
}

/** The format name of an outcome code, or null. */
export async function formatName(outcome) {
  const m = await instance();
  if (!Number.isInteger(outcome) || outcome < -(2 ** 31) || outcome >= 2 ** 31) return null;
  return cString(m, m.w.tolve_wasm_format_name(outcome));
}

/** The version of the library the module was built from, such as "1.22.0". */
export async function version() {
  const m = await instance();
  return cString(m, m.w.tolve_wasm_version());
}
