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

// A failure of a source that did not say what it was: EIO, not read.
export function sourceFailure(error) {
  const code = typeof error?.code === 'string' && /^E[A-Z0-9]+$/.test(error.code) ? error.code : 'EIO';
  return failure(`tolve: the source cannot be read: ${error?.message ?? error}`, code, 'not-opened', error);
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

// A Blob or File: each range through slice(), all at once.  A slice that
// fails (a File removed or changed since it was chosen) rejects as EIO.
function openBlob(blob, name) {
  let read = 0;
  return {
    size: blob.size,
    name: nameOr(name, typeof blob.name === 'string' ? blob.name : null),
    async read(ranges) {
      return Promise.all(
        ranges.map(async ([offset, length]) => {
          let part;
          try {
            part = new Uint8Array(await blob.slice(offset, offset + length).arrayBuffer());
          } catch (error) {
            throw failure(`tolve: the Blob cannot be read: ${error?.message ?? error}`, 'EIO', 'not-opened', error);
          }
          // Never more than the range, whatever the Blob gives.
          if (part.length > length) part = part.subarray(0, length);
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
    // Nothing waits for this close: the file is open by then, or refused.
    yield ['closeLater', held];
    if (fd !== null) {
      // Reached through the descriptor looked at: that file, no other.
      return {fd, size: narrow(looked.size)};
    }
    if (error.code !== 'ENOENT') throw notOpened(error);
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
    closeLater: (handle) => void handle.close().catch(() => {}),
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
        const at = past(offset, got);
        // FileHandle.read() reads a BigInt position as none (from the file
        // offset, Node 20): fs.read() on its descriptor takes it.
        n = typeof at === 'bigint'
          ? await new Promise((resolve, reject) =>
            fs.sync.read(handle.fd, buffer, got, length - got, at, (error, count) => (error ? reject(error) : resolve(count))))
          : (await handle.read(buffer, got, length - got, at)).bytesRead;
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
  ops.closeLater = ops.close;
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
  const {default: sync} = await import('node:fs');
  return {promises: sync.promises, sync};
}

// How long a URL's whole identification may take, every request and body
// together, unless options.timeout says otherwise (milliseconds; Infinity:
// no bound): then it rejects with ETIMEDOUT.
export const DEFAULT_URL_TIMEOUT_MS = 30_000;

// A 206 answer's Content-Range ("bytes 0-15/1234"): its first and last
// byte and the total (null for "*"), as BigInts; null when there is none.
function contentRange(value) {
  const m = /^\s*bytes\s+(\d+)-(\d+)\/(\d+|\*)\s*$/i.exec(value ?? '');
  if (!m) return null;
  return {start: BigInt(m[1]), end: BigInt(m[2]), total: m[3] === '*' ? null : BigInt(m[3])};
}

function httpFailure(url, response) {
  const missing = response.status === 404 || response.status === 410;
  return failure(
    `tolve: ${url}: HTTP ${response.status}`,
    missing ? 'ENOENT' : 'EIO',
    missing ? 'missing' : 'not-opened',
  );
}

function urlName(url) {
  try {
    return lastComponent(decodeURIComponent(url.pathname));
  } catch {
    return lastComponent(url.pathname);
  }
}

// The caller's signal aborts the requests as the time does.
function eitherSignal(controller, other) {
  if (typeof AbortSignal.any === 'function') return AbortSignal.any([controller.signal, other]);
  if (other.aborted) controller.abort(other.reason);
  else other.addEventListener('abort', () => controller.abort(other.reason), {once: true});
  return controller.signal;
}

function checkedTimeout(timeout) {
  if (timeout === undefined) return DEFAULT_URL_TIMEOUT_MS;
  if (typeof timeout !== 'number' || !(timeout > 0)) throw new TypeError('tolve: timeout must be a positive number of milliseconds');
  return timeout;
}

// A URL: the first request asks for the header's 16 bytes and learns the
// size from the answer's Content-Range; every further range is one Range
// request, all of them at once.  Each 206 answer must be for the range
// asked (its Content-Range starting there, for the same total), and its
// body is read no further than the range.  A server that ignores Range
// answers with the whole object: its body is read in order only until the
// rules have what they need (the header; the tail byte only when the
// header asks for it; the scan's blocks), then dropped.  The whole of it,
// every request and body, is bounded by options.timeout.
async function openUrl(url, name, options) {
  const init = options.fetchOptions ?? {};
  const timeout = checkedTimeout(options.timeout);
  const controller = new AbortController();
  const timer = Number.isFinite(timeout) ? setTimeout(() => controller.abort(), timeout) : null;
  const signal = init.signal ? eitherSignal(controller, init.signal) : controller.signal;
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    if (timer !== null) clearTimeout(timer);
    // Whatever is still coming is dropped.
    controller.abort();
  };
  // Every failure as the package's error: ETIMEDOUT past the time, EIO for
  // a connection refused or closed mid-body, an aborted fetch, ...
  const fail = (error, what) => {
    if (error?.tolveStatus) return error;
    if (controller.signal.aborted && !closed) {
      return failure(`tolve: ${url}: not done within ${timeout} ms`, 'ETIMEDOUT', 'not-opened', error);
    }
    return failure(`tolve: ${url}: ${what ?? error?.message ?? error}`, 'EIO', 'not-opened', error);
  };
  const fetchRange = async (from, length) => {
    const headers = new Headers(init.headers);
    headers.set('Range', `bytes=${from}-${BigInt(from) + BigInt(length) - 1n}`);
    try {
      return await fetch(url, {...init, headers, signal});
    } catch (error) {
      throw fail(error);
    }
  };
  // Reads at most `limit` bytes of a body, then drops the rest.
  const bodyUpTo = async (response, limit) => {
    const reader = response.body.getReader();
    const out = new Uint8Array(limit);
    let got = 0;
    let received = 0;
    try {
      while (got < limit) {
        const {done, value} = await reader.read();
        if (done) break;
        received += value.length;
        const take = Math.min(value.length, limit - got);
        out.set(value.subarray(0, take), got);
        got += take;
      }
    } catch (error) {
      throw fail(error);
    } finally {
      reader.cancel().catch(() => {});
    }
    return {bytes: out.subarray(0, got), received};
  };
  // A 206 answer for `from`, of an object of `size` bytes (null: not known yet).
  const checkedPartial = (response, from, size) => {
    const range = contentRange(response.headers.get('content-range'));
    if (range === null || range.total === null) {
      throw failure(`tolve: ${url}: a 206 answer without the size in Content-Range`, 'EIO', 'not-opened');
    }
    if (range.start !== BigInt(from) || range.end < range.start || (size !== null && range.total !== size)) {
      throw failure(
        `tolve: ${url}: asked for bytes from ${from}, the server answered ${response.headers.get('content-range')}`,
        'EIO',
        'not-opened',
      );
    }
    return range;
  };

  try {
    let read = 0;
    const first = await fetchRange(0, 16);
    let size;
    let firstBytes;
    if (first.status === 206) {
      const range = checkedPartial(first, 0, null);
      size = range.total;
      const got = await bodyUpTo(first, 16);
      read += got.received;
      firstBytes = got.bytes;
    } else if (first.status === 416) {
      // A range beyond the end: the object is empty.
      first.body?.cancel().catch(() => {});
      size = 0n;
      firstBytes = new Uint8Array(0);
    } else if (first.ok) {
      // The whole object: its length, and only what the rules need of it.
      const length = /^\s*\d+\s*$/.test(first.headers.get('content-length') ?? '')
        ? BigInt(first.headers.get('content-length'))
        : null;
      if (length === null) {
        first.body?.cancel().catch(() => {});
        throw failure(`tolve: ${url}: no Range support and no Content-Length`, 'EIO', 'not-opened');
      }
      return wholeResponse(first, length, nameOr(name, urlName(url)), fail, close);
    } else {
      first.body?.cancel().catch(() => {});
      throw httpFailure(url, first);
    }
    return {
      size: narrow(size),
      name: nameOr(name, urlName(url)),
      async read(ranges) {
        return Promise.all(
          ranges.map(async ([offset, length]) => {
            const start = BigInt(offset);
            const end = start + BigInt(length) < size ? start + BigInt(length) : size;
            // The first answer's bytes are not asked for again.
            const held = start === 0n ? Math.min(firstBytes.length, Number(end)) : 0;
            const from = start + BigInt(held);
            if (end <= from) return firstBytes.subarray(0, Number(end));
            // A header answered short: the object ends there, as for a read.
            if (held > 0 && held < 16) return firstBytes.subarray(0, held);
            const response = await fetchRange(from, end - from);
            if (response.status === 206) {
              checkedPartial(response, from, size);
              const got = await bodyUpTo(response, Number(end - from));
              read += got.received;
              if (held === 0) return got.bytes;
              const joined = new Uint8Array(held + got.bytes.length);
              joined.set(firstBytes.subarray(0, held));
              joined.set(got.bytes, held);
              return joined;
            }
            response.body?.cancel().catch(() => {});
            if (response.ok) throw failure(`tolve: ${url}: the server ignored a Range request`, 'EIO', 'not-opened');
            throw httpFailure(url, response);
          }),
        );
      },
      bytesRead: () => read,
      async close() {
        close();
      },
    };
  } catch (error) {
    close();
    throw fail(error);
  }
}

// An answer with the whole object, from a server that ignores Range: its
// body is read in order, keeping only the ranges' bytes, and only until
// `enough` (from identifyReader) says the bytes at hand decide: each time
// a range is complete.  Without `enough`, up to the end of the last range.
function wholeResponse(response, size, name, fail, close) {
  let read = 0;
  return {
    size: narrow(size),
    name,
    async read(ranges, enough) {
      const lengths = ranges.map(([offset, length]) => {
        const left = size - BigInt(offset);
        return left <= 0n ? 0 : left < BigInt(length) ? Number(left) : length;
      });
      const starts = ranges.map(([offset]) => Number(offset));
      const parts = lengths.map((length) => new Uint8Array(length));
      const have = lengths.map(() => 0);
      const ends = starts.map((start, i) => start + lengths[i]);
      const last = Math.max(0, ...ends);
      const reader = response.body.getReader();
      let at = 0;
      let complete = 0;
      const held = () => parts.map((p, i) => p.subarray(0, have[i]));
      try {
        while (at < last) {
          const {done, value} = await reader.read();
          if (done) break;
          read += value.length;
          for (let i = 0; i < parts.length; i++) {
            const lo = Math.max(starts[i], at);
            const hi = Math.min(ends[i], at + value.length);
            if (lo < hi) {
              parts[i].set(value.subarray(lo - at, hi - at), lo - starts[i]);
              have[i] = hi - starts[i];
            }
          }
          at += value.length;
          const now = ends.filter((end) => end <= at).length;
          if (now > complete) {
            complete = now;
            if (enough?.(held())) break;
          }
        }
      } catch (error) {
        throw fail(error);
      } finally {
        reader.cancel().catch(() => {});
      }
      return held();
    },
    bytesRead: () => read,
    async close() {
      close();
    },
  };
}
