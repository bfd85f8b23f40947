// Where the bytes come from: each kind of source opens to an object with
// its `size`, its `name` (what the rules take the extension from, or null),
// `read(ranges)` that resolves to one Uint8Array per [offset, length]
// range (shorter only at the end of the object), `bytesRead()` and
// `close()`.  Only the ranges asked for are read.
//
// A source that cannot be read rejects with an Error whose `code` is an
// errno name and whose `tolveStatus` is 'missing' (the name reaches
// nothing: tolve exits with 115) or 'not-opened' (it exists but is not read:
// 120).

function failure(message, code, tolveStatus, cause) {
  const error = new Error(message, cause ? {cause} : undefined);
  error.code = code;
  error.tolveStatus = tolveStatus;
  return error;
}

// A 64-bit count (a BigInt) as a number when it is one exactly, else as
// the BigInt.
export function narrow(value) {
  return value <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(value) : value;
}

// The text after the last "/" of a path or a URL's path.
export function lastComponent(path) {
  const slash = path.lastIndexOf('/');
  return slash >= 0 ? path.slice(slash + 1) : path;
}

function isUrlText(text) {
  return /^https?:\/\//i.test(text);
}

const inNode = typeof process !== 'undefined' && typeof process.versions?.node === 'string';

export async function openSource(source, options = {}) {
  const named = options.name;
  if (typeof source === 'string' && !isUrlText(source) && inNode) {
    return openPath(source, named);
  }
  if (source instanceof URL || typeof source === 'string') {
    const url = source instanceof URL ? source : new URL(source, globalThis.location?.href);
    if (url.protocol === 'file:' && inNode) {
      const {fileURLToPath} = await import('node:url');
      return openPath(fileURLToPath(url), named);
    }
    return openUrl(url, named, options);
  }
  if (source instanceof Uint8Array) return openBytes(source, named);
  if (source instanceof ArrayBuffer) return openBytes(new Uint8Array(source), named);
  if (ArrayBuffer.isView(source)) {
    return openBytes(new Uint8Array(source.buffer, source.byteOffset, source.byteLength), named);
  }
  if (typeof Blob !== 'undefined' && source instanceof Blob) return openBlob(source, named);
  throw new TypeError('tolve: a source is a path, a URL, a Uint8Array, an ArrayBuffer or a Blob');
}

function nameOr(given, fallback) {
  return given !== undefined ? given : fallback;
}

// In memory: nothing to read, only the ranges' bytes to copy.
function openBytes(bytes, name) {
  let read = 0;
  return {
    size: bytes.length,
    name: nameOr(name, null),
    async read(ranges) {
      return ranges.map(([offset, length]) => {
        const part = bytes.subarray(offset, Math.min(offset + length, bytes.length));
        read += part.length;
        return part;
      });
    },
    bytesRead: () => read,
    async close() {},
  };
}

// A Blob or File: each range through slice(), all at once.
function openBlob(blob, name) {
  let read = 0;
  return {
    size: blob.size,
    name: nameOr(name, typeof blob.name === 'string' ? blob.name : null),
    async read(ranges) {
      return Promise.all(
        ranges.map(async ([offset, length]) => {
          const part = new Uint8Array(await blob.slice(offset, offset + length).arrayBuffer());
          read += part.length;
          return part;
        }),
      );
    },
    bytesRead: () => read,
    async close() {},
  };
}

// A path: only a regular file is opened, as tolve opens it.  The name is
// looked up once, into an O_PATH descriptor (which opens nothing: no
// device is started, no FIFO waited for), that descriptor's file is
// looked at (fstat), and only a regular file is then opened, through
// /proc/self/fd/N: the file looked at, whatever has been renamed over the
// name since.  Without /proc (or O_PATH: not Linux) the name is opened
// again, non-blocking, and the file opened is refused unless fstat shows
// it to be the regular file looked at; in that window a device or FIFO
// renamed over the name may be opened (never read) before it is refused.
// Its ranges are read with positioned reads, all at once.  tolve's lock
// is not taken (Node has no flock()).

// Linux's O_PATH (the same on x86_64, arm64 and most others), when Node
// does not name it.
const LINUX_O_PATH = 0o10000000;

function pathFlags(fs) {
  const {O_RDONLY, O_NONBLOCK, O_NOCTTY} = fs.constants;
  const oPath = fs.constants.O_PATH ?? (globalThis.process?.platform === 'linux' ? LINUX_O_PATH : undefined);
  return {read: O_RDONLY | O_NONBLOCK | O_NOCTTY, look: oPath};
}

function sameFile(a, b) {
  return a.dev === b.dev && a.ino === b.ino;
}

function refuseNotRegular(path, info) {
  if (info.isDirectory()) return failure(`tolve: ${path} is a directory`, 'EISDIR', 'not-opened');
  return failure(`tolve: ${path} is not a regular file`, 'ENODEV', 'not-opened');
}

// The steps of the look and the open, for the calls with and without
// waiting: each step yields [operation, ...arguments] and is given back
// the operation's value (or its error thrown in), so that the one order of
// steps serves the file calls that wait (openPath) and those that do not
// (openPathSync).
function* lookAndOpen(fs, path) {
  const flags = pathFlags(fs);
  const missing = (error) => failure(`tolve: ${path}: ${error.message}`, error.code, 'missing', error);
  const notOpened = (error) => failure(`tolve: ${path}: ${error.message}`, error.code, 'not-opened', error);
  let looked;
  let held = null;
  if (flags.look !== undefined) {
    try {
      held = yield ['open', path, flags.look];
    } catch (error) {
      throw missing(error);
    }
    try {
      looked = yield ['fstat', held];
    } catch (error) {
      yield ['close', held];
      throw notOpened(error);
    }
  } else {
    try {
      looked = yield ['stat', path];
    } catch (error) {
      throw missing(error);
    }
  }
  if (!looked.isFile()) {
    if (held !== null) yield ['close', held];
    throw refuseNotRegular(path, looked);
  }
  let fd = null;
  let error = null;
  if (held !== null) {
    try {
      fd = yield ['open', `/proc/self/fd/${yield ['number', held]}`, flags.read];
    } catch (e) {
      error = e;
    }
    yield ['close', held];
    if (fd === null && error.code !== 'ENOENT') throw notOpened(error);
  }
  if (fd === null) {
    // No /proc (or no O_PATH): by the name again, then the same file or none.
    try {
      fd = yield ['open', path, flags.read];
    } catch (e) {
      throw notOpened(e);
    }
  }
  let opened;
  try {
    opened = yield ['fstat', fd];
  } catch (e) {
    yield ['close', fd];
    throw notOpened(e);
  }
  if (!opened.isFile() || !sameFile(opened, looked)) {
    yield ['close', fd];
    if (!opened.isFile()) throw refuseNotRegular(path, opened);
    throw failure(`tolve: ${path}: another file was renamed over the name`, 'ENODEV', 'not-opened');
  }
  return {fd, size: narrow(opened.size)};
}

// The position `got` bytes past `offset` (a number, or a BigInt from 2^53 on).
function past(offset, got) {
  return typeof offset === 'bigint' ? offset + BigInt(got) : offset + got;
}

async function openPath(path, name) {
  const fs = await (fsModules ??= loadFs());
  const p = fs.promises;
  const ops = {
    open: (where, flags) => p.open(where, flags),
    number: (handle) => handle.fd,
    fstat: (handle) => handle.stat({bigint: true}),
    stat: (where) => p.stat(where, {bigint: true}),
    close: (handle) => handle.close().catch(() => {}),
  };
  const steps = lookAndOpen(fs.sync, path);
  let step = steps.next();
  while (!step.done) {
    const [op, ...args] = step.value;
    let value;
    try {
      value = await ops[op](...args);
    } catch (error) {
      step = steps.throw(error);
      continue;
    }
    step = steps.next(value);
  }
  const {fd: handle, size} = step.value;
  let read = 0;
  const readRange = async ([offset, length]) => {
    const buffer = new Uint8Array(length);
    let got = 0;
    while (got < length) {
      let n;
      try {
        ({bytesRead: n} = await handle.read(buffer, got, length - got, past(offset, got)));
      } catch (error) {
        throw failure(`tolve: ${path}: ${error.message}`, error.code ?? 'EIO', 'not-opened', error);
      }
      if (n === 0) break;
      got += n;
    }
    read += got;
    return buffer.subarray(0, got);
  };
  return {
    size,
    name: nameOr(name, lastComponent(path)),
    read: (ranges) => Promise.all(ranges.map(readRange)),
    bytesRead: () => read,
    // Nothing waits for the close: its outcome changes no answer.
    close() {
      handle.close().catch(() => {});
    },
  };
}

// The same with the synchronous file calls.
export function openPathSync(path, name) {
  const fs = globalThis.process?.getBuiltinModule?.('node:fs');
  if (!fs) throw new TypeError('tolve: a path needs Node');
  const ops = {
    open: (where, flags) => fs.openSync(where, flags),
    number: (fd) => fd,
    fstat: (fd) => fs.fstatSync(fd, {bigint: true}),
    stat: (where) => fs.statSync(where, {bigint: true}),
    close: (fd) => {
      try {
        fs.closeSync(fd);
      } catch {
        // nothing to do: the answer stands
      }
    },
  };
  const steps = lookAndOpen(fs, path);
  let step = steps.next();
  while (!step.done) {
    const [op, ...args] = step.value;
    let value;
    try {
      value = ops[op](...args);
    } catch (error) {
      step = steps.throw(error);
      continue;
    }
    step = steps.next(value);
  }
  const {fd, size} = step.value;
  let read = 0;
  const readRange = ([offset, length]) => {
    const buffer = new Uint8Array(length);
    let got = 0;
    while (got < length) {
      let n;
      try {
        n = fs.readSync(fd, buffer, got, length - got, past(offset, got));
      } catch (error) {
        throw failure(`tolve: ${path}: ${error.message}`, error.code ?? 'EIO', 'not-opened', error);
      }
      if (n === 0) break;
      got += n;
    }
    read += got;
    return buffer.subarray(0, got);
  };
  return {
    size,
    name: nameOr(name, lastComponent(path)),
    read: (ranges) => ranges.map(readRange),
    bytesRead: () => read,
    close() {
      ops.close(fd);
    },
  };
}

let fsModules = null;
async function loadFs() {
  const [promises, sync] = await Promise.all([import('node:fs/promises'), import('node:fs')]);
  return {promises, sync: sync.default ?? sync};
}

// The total size from a 206 answer's Content-Range ("bytes 0-15/1234").
function totalFromContentRange(value) {
  const m = /\/(\d+)\s*$/.exec(value ?? '');
  return m ? Number(m[1]) : null;
}

// Reads at most `limit` bytes of a response's body and drops the rest.
async function bodyUpTo(response, limit) {
  const reader = response.body.getReader();
  const parts = [];
  let got = 0;
  try {
    while (got < limit) {
      const {done, value} = await reader.read();
      if (done) break;
      parts.push(value);
      got += value.length;
    }
  } finally {
    await reader.cancel().catch(() => {});
  }
  const out = new Uint8Array(Math.min(got, limit));
  let at = 0;
  for (const p of parts) {
    const take = Math.min(p.length, out.length - at);
    out.set(p.subarray(0, take), at);
    at += take;
    if (at === out.length) break;
  }
  return {bytes: out, received: got};
}

function httpFailure(url, response) {
  const missing = response.status === 404 || response.status === 410;
  return failure(
    `tolve: ${url}: HTTP ${response.status}`,
    missing ? 'ENOENT' : 'EIO',
    missing ? 'missing' : 'not-opened',
  );
}

// An answer with the whole object, from a server that ignores Range: its
// body is read once, from the start to the end of the last range, keeping
// only the ranges' bytes.
function wholeResponse(response, size, name, url) {
  let read = 0;
  return {
    size,
    name: nameOr(name, urlName(url)),
    async read(ranges) {
      const parts = ranges.map(([offset, length]) => new Uint8Array(Math.max(0, Math.min(length, size - offset))));
      const end = Math.max(0, ...ranges.map(([offset, length]) => Math.min(offset + length, size)));
      const reader = response.body.getReader();
      let at = 0;
      try {
        while (at < end) {
          const {done, value} = await reader.read();
          if (done) break;
          read += value.length;
          ranges.forEach(([offset], i) => {
            const lo = Math.max(offset, at);
            const hi = Math.min(offset + parts[i].length, at + value.length);
            if (lo < hi) parts[i].set(value.subarray(lo - at, hi - at), lo - offset);
          });
          at += value.length;
        }
      } finally {
        await reader.cancel().catch(() => {});
      }
      return parts.map((p, i) => p.subarray(0, Math.max(0, Math.min(p.length, at - ranges[i][0]))));
    },
    bytesRead: () => read,
    async close() {
      await response.body?.cancel().catch(() => {});
    },
  };
}

function urlName(url) {
  try {
    return lastComponent(decodeURIComponent(url.pathname));
  } catch {
    return lastComponent(url.pathname);
  }
}

// A URL: the first request asks for the header's 16 bytes and learns the
// size from the answer's Content-Range; every further range is one Range
// request, all of them at once.  A server that ignores Range answers with
// the whole object, of which only what is needed is taken.
async function openUrl(url, name, options) {
  const init = options.fetchOptions ?? {};
  const fetchRange = async (offset, length) => {
    const headers = new Headers(init.headers);
    headers.set('Range', `bytes=${offset}-${offset + length - 1}`);
    let response;
    try {
      response = await fetch(url, {...init, headers});
    } catch (error) {
      throw failure(`tolve: ${url}: ${error.message}`, 'EIO', 'not-opened', error);
    }
    return response;
  };
  let read = 0;
  const first = await fetchRange(0, 16);
  let size;
  let firstBytes;
  if (first.status === 206) {
    size = totalFromContentRange(first.headers.get('content-range'));
    const got = await bodyUpTo(first, 16);
    read += got.received;
    firstBytes = got.bytes;
    if (size === null) throw failure(`tolve: ${url}: no size in Content-Range`, 'EIO', 'not-opened');
  } else if (first.status === 416) {
    // A range beyond the end: the object is empty.
    await first.body?.cancel();
    size = 0;
    firstBytes = new Uint8Array(0);
  } else if (first.ok) {
    // The whole object: its length, and only its first bytes taken.
    const length = Number(first.headers.get('content-length'));
    if (!Number.isSafeInteger(length)) {
      await first.body?.cancel();
      throw failure(`tolve: ${url}: no Range support and no Content-Length`, 'EIO', 'not-opened');
    }
    return wholeResponse(first, length, name, url);
  } else {
    await first.body?.cancel();
    throw httpFailure(url, first);
  }
  return {
    size,
    name: nameOr(name, urlName(url)),
    async read(ranges) {
      return Promise.all(
        ranges.map(async ([offset, length]) => {
          const end = Math.min(offset + length, size);
          // The first answer's bytes are not asked for again.
          const held = offset === 0 ? Math.min(firstBytes.length, end) : 0;
          const from = offset + held;
          if (end <= from) return firstBytes.subarray(0, end);
          const response = await fetchRange(from, end - from);
          if (response.status === 206) {
            const got = await bodyUpTo(response, end - from);
            read += got.received;
            if (held === 0) return got.bytes;
            const joined = new Uint8Array(held + got.bytes.length);
            joined.set(firstBytes.subarray(0, held));
            joined.set(got.bytes, held);
            return joined;
          }
          if (response.ok) {
            await response.body?.cancel();
            throw failure(`tolve: ${url}: the server ignored a Range request`, 'EIO', 'not-opened');
          }
          await response.body?.cancel();
          throw httpFailure(url, response);
        }),
      );
    },
    bytesRead: () => read,
    async close() {},
  };
}
