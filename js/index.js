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
import {openSource} from './sources.js';

let modulePromise = null;

// The module's instance, made once.
function instance() {
  modulePromise ??= (async () => {
    const url = new URL('./tolve.wasm', import.meta.url);
    let bytes;
    if (url.protocol === 'file:') {
      const {readFile} = await import('node:fs/promises');
      bytes = await readFile(url);
    } else {
      const response = await fetch(url);
      if (!response.ok) throw new Error(`tolve: cannot load ${url}: HTTP ${response.status}`);
      bytes = await response.arrayBuffer();
    }
    const {instance: made} = await WebAssembly.instantiate(bytes, {});
    return made.exports;
  })();
  return modulePromise;
}

/** Loads the module; identify() and match() call it themselves. */
export async function ready() {
  await instance();
}

const encoder = new TextEncoder();
const decoder = new TextDecoder();

function cString(wasm, address) {
  if (address === 0) return null;
  const bytes = new Uint8Array(wasm.memory.buffer, address);
  return decoder.decode(bytes.subarray(0, bytes.indexOf(0)));
}

// Writes `name` into the module's name area; returns its length in bytes, or
// -1 for no name.
function putName(wasm, name) {
  if (name === undefined || name === null) return -1;
  if (typeof name !== 'string') throw new TypeError('tolve: name must be a string');
  if (name.includes('\0')) throw new TypeError('tolve: name holds a NUL character');
  const bytes = encoder.encode(name);
  const capacity = wasm.tolve_wasm_name_capacity();
  const area = new Uint8Array(wasm.memory.buffer, wasm.tolve_wasm_name_area(), capacity + 1);
  // Only the last component of a longer name can matter; keep its end.
  const kept = bytes.length > capacity ? bytes.subarray(bytes.length - capacity) : bytes;
  area.set(kept);
  return kept.length;
}

// The ranges the decision may read in an object of `size` bytes named
// `name`, as [offset, length] pairs; the module's held state is set for
// them.
function rangesInModule(wasm, size, nameLength) {
  const n = wasm.tolve_wasm_ranges(size, nameLength);
  if (n < 0) throw new Error('tolve: the ranges do not fit the module');
  const table = new Float64Array(wasm.memory.buffer, wasm.tolve_wasm_range_table(), 2 * n);
  const out = [];
  for (let i = 0; i < n; i++) out.push([table[2 * i], table[2 * i + 1]]);
  return out;
}

/**
 * The byte ranges that identifying an object of `size` bytes under `name`
 * may read, as [offset, length] pairs: fetch these, and nothing else is
 * needed.
 */
export async function ranges(size, name) {
  const wasm = await instance();
  return rangesInModule(wasm, checkedSize(size), putName(wasm, name));
}

function checkedSize(size) {
  if (!Number.isSafeInteger(size) || size < 0) throw new RangeError('tolve: size must be a non-negative integer');
  return size;
}

function putTexts(wasm, texts) {
  const capacity = wasm.tolve_wasm_text_capacity();
  const area = new Uint8Array(wasm.memory.buffer, wasm.tolve_wasm_text_area(), capacity + 1);
  let at = 0;
  for (const t of texts) {
    if (typeof t !== 'string') throw new TypeError('tolve: every extension must be a string');
    // Only the first three bytes of an entry count.
    const bytes = encoder.encode(t).subarray(0, 3);
    const cut = bytes.indexOf(0);
    const kept = cut >= 0 ? bytes.subarray(0, cut) : bytes;
    if (at + kept.length + 1 > capacity) throw new RangeError('tolve: too many extensions');
    area.set(kept, at);
    at += kept.length;
    area[at++] = 0;
  }
}

// The exit code of tolve for an outcome and status under `name`.
function matchCode(wasm, outcome, status, name, extensions) {
  if (typeof extensions === 'string' || !extensions || typeof extensions[Symbol.iterator] !== 'function') {
    throw new TypeError('tolve: extensions must be a list of strings, not one string');
  }
  const list = [...extensions];
  if (list.length > wasm.tolve_wasm_match_capacity()) {
    // Only the first match counts; past 255 the code is 121 whatever it is.
    return matchLong(wasm, outcome, status, name, list);
  }
  putTexts(wasm, list);
  return wasm.tolve_wasm_match(outcome, status, putName(wasm, name), list.length);
}

// A list longer than the module takes at once: the first entry that
// matches decides, so the list is tried in slices.
function matchLong(wasm, outcome, status, name, list) {
  const slice = wasm.tolve_wasm_match_capacity();
  for (let start = 0; start < list.length; start += slice) {
    const part = list.slice(start, start + slice);
    putTexts(wasm, part);
    const code = wasm.tolve_wasm_match(outcome, status, putName(wasm, name), part.length);
    if (code === 98) continue;
    if (code >= 1 && code <= 255) return start + code > 255 ? 121 : start + code;
    return code;
  }
  return 98;
}

const STATUS_READ = 0;

class Result {
  constructor(fields) {
    Object.assign(this, fields);
    Object.freeze(this);
  }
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
  const opened = await openSource(source, options);
  try {
    return await identifyReader(opened);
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
  const wasm = await instance();
  const size = checkedSize(reader.size);
  const wanted = rangesInModule(wasm, size, putName(wasm, reader.name));
  const chunks = await reader.read(wanted);
  // From here on nothing waits: no other call can use the module between
  // these steps.
  rangesInModule(wasm, size, putName(wasm, reader.name));
  const data = new Uint8Array(wasm.memory.buffer, wasm.tolve_wasm_data_area());
  let at = 0;
  wanted.forEach(([, length], i) => {
    const chunk = chunks[i];
    if (!(chunk instanceof Uint8Array) || chunk.length > length) {
      throw new TypeError('tolve: read() must give one Uint8Array per range, at most its length');
    }
    data.set(chunk, at);
    at += length;
  });
  const outcome = wasm.tolve_wasm_identify(putName(wasm, reader.name));
  if (wasm.tolve_wasm_status() !== STATUS_READ) throw new Error('tolve: the ranges read were not all there');
  return makeResult(wasm, outcome, reader);
}

function makeResult(wasm, outcome, opened) {
  const name = opened.name ?? null;
  return new Result({
    format: cString(wasm, wasm.tolve_wasm_format_name(outcome)),
    outcome,
    name,
    size: opened.size,
    bytesRead: typeof opened.bytesRead === 'function' ? opened.bytesRead() : null,
    match(extensions) {
      return matchCode(wasm, outcome, STATUS_READ, name, extensions);
    },
  });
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
  const wasm = await instance();
  if (typeof extensions === 'string' || !extensions || typeof extensions[Symbol.iterator] !== 'function') {
    throw new TypeError('tolve: extensions must be a list of strings, not one string');
  }
  const list = [...extensions];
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
  const wasm = await instance();
  if (!Number.isInteger(outcome) || outcome < -(2 ** 31) || outcome >= 2 ** 31) return null;
  return cString(wasm, wasm.tolve_wasm_format_name(outcome));
}

/** The version of the library the module was built from, such as "1.22.0". */
export async function version() {
  const wasm = await instance();
  return cString(wasm, wasm.tolve_wasm_version());
}
