// URLs served by servers this test starts on loopback: one that ignores
// Range and sends a body far larger than the rules need, ones that lie in
// Content-Range or close the connection mid-body, one that never answers.
// The source reads only what the rules need (counted in the bytes the
// server itself sent, not in time), and every failure is the package's
// rejection, with match() giving 120.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {createServer} from 'node:http';
import {once} from 'node:events';
import {join} from 'node:path';
import {packageDir} from './helpers.js';

const {identify, match, DEFAULT_URL_TIMEOUT_MS} = await import(join(packageDir, 'index.js'));

const bytes = (text) => Buffer.from(text, 'latin1');
const GiB = 2 ** 30;
const ZIP_HEADER = bytes('PK\x03\x04\x14\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00');
const ARC_HEADER = bytes('\x1a\x0aNAME.TXT\x00\x00\x00\x00\x00\x00');

let server;
let base;
const routes = new Map();
// Body bytes each path's answers wrote, once each answer has ended.
const sent = new Map();

before(async () => {
  server = createServer((request, response) => {
    const handler = routes.get(new URL(request.url, 'http://x').pathname);
    if (!handler) return response.writeHead(404).end();
    handler(request, response);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  base = `http://127.0.0.1:${server.address().port}`;
});

after(() => {
  server.closeAllConnections();
  server.close();
});

// An answer of 200 that ignores Range: `head`, then zeros up to `size`
// bytes, with the object's second-to-last byte `tail`; written only as
// fast as the client takes it (so what was written is what the client's
// socket took in, at most a few socket buffers beyond what it read).
// Resolves the path's count when the answer ends, whole or cut.
function ignoringRange(path, size, head, tail = 0) {
  let done;
  const ended = new Promise((resolve) => (done = resolve));
  routes.set(path, (request, response) => {
    response.writeHead(200, {'Content-Length': size, 'Content-Type': 'application/octet-stream'});
    const block = Buffer.alloc(64 * 1024);
    let written = 0;
    const finish = () => {
      sent.set(path, written);
      done(written);
    };
    response.on('close', finish);
    const pump = () => {
      while (written < size) {
        let part = block.subarray(0, Math.min(block.length, size - written));
        if (written === 0) part = Buffer.concat([head, part.subarray(head.length)]);
        if (written + part.length >= size - 1 && size >= 2) {
          part = Buffer.from(part);
          part[size - 2 - written] = tail;
        }
        written += part.length;
        if (!response.write(part)) return response.once('drain', pump);
      }
      response.end();
    };
    pump();
  });
  return ended;
}

test('a server that ignores Range: the body is read only as far as the rules need', async () => {
  // A ZIP header in a body of 1 GiB: the header decides, no tail byte is
  // needed, nothing more is read.
  const zipSent = ignoringRange('/big.zip', GiB, ZIP_HEADER);
  const r = await identify(new URL('/big.zip', base));
  assert.equal(r.format, 'ZIP');
  assert.equal(r.size, GiB);
  const zipBytes = await zipSent;
  assert.ok(zipBytes <= 32 * 2 ** 20, `the server sent ${zipBytes} bytes of 1 GiB`);
  assert.ok(r.bytesRead <= zipBytes && r.bytesRead < 8 * 2 ** 20, `${r.bytesRead} bytes read`);

  // An .EXE whose header decides nothing: the scan's 48,011 bytes at most.
  const exeSent = ignoringRange('/big.exe', GiB, bytes('MZ\x90\x00'));
  assert.equal((await identify(new URL('/big.exe', base))).format, null);
  const exeBytes = await exeSent;
  assert.ok(exeBytes <= 32 * 2 ** 20, `the server sent ${exeBytes} bytes of 1 GiB`);

  // A header that asks for the tail byte: read to it, and it decides.
  ignoringRange('/small.arc', 300_000, ARC_HEADER, 0xfe);
  const pak = await identify(new URL('/small.arc', base));
  assert.equal(pak.format, 'PAK');
  assert.equal(pak.tailOffset, 300_000 - 2);
  ignoringRange('/plain.arc', 300_000, bytes('\x1a\x08NAME.TXT\x00\x00\x00\x00\x00\x00'), 0x00);
  assert.equal((await identify(new URL('/plain.arc', base))).format, 'ARC');
});

// Answers every Range request with 206 and the bytes of `object`, but
// with the Content-Range that `lie(from, to, size)` gives.
function lying(path, object, lie, body = (from, to) => object.subarray(from, to + 1)) {
  routes.set(path, (request, response) => {
    const [, f, t] = /bytes=(\d+)-(\d+)/.exec(request.headers.range ?? 'bytes=0-15');
    const from = Number(f);
    const to = Math.min(Number(t), object.length - 1);
    const part = body(from, to);
    const headers = {'Content-Length': part.length};
    const claimed = lie(from, to, object.length);
    if (claimed !== null) headers['Content-Range'] = claimed;
    response.writeHead(206, headers);
    response.end(part);
  });
}

test('a server that lies in Content-Range: the answer is refused, never used as another range', async () => {
  // A PAK: 1A 0A, a name, and FE as its second-to-last byte.
  const pak = Buffer.concat([ARC_HEADER, Buffer.alloc(100), bytes('\xfe\x00')]);
  lying('/honest.pak', pak, (from, to, size) => `bytes ${from}-${to}/${size}`);
  assert.equal((await identify(new URL('/honest.pak', base))).format, 'PAK');
  const lies = {
    // Every answer the header's bytes, whatever was asked: the tail byte
    // would read as 1A.
    '/header-always.pak': [(from, to, size) => `bytes 0-15/${size}`, (from, to) => pak.subarray(0, to - from + 1)],
    // The tail's answer labelled as another range.
    '/shifted.pak': [(from, to, size) => (from === 0 ? `bytes 0-${to}/${size}` : `bytes ${from - 1}-${to}/${size}`)],
    // Another object's size in the second answer.
    '/other-size.pak': [(from, to, size) => `bytes ${from}-${to}/${from === 0 ? size : size + 1}`],
    // No Content-Range at all.
    '/no-range.pak': [() => null],
    // No size.
    '/no-size.pak': [(from, to) => `bytes ${from}-${to}/*`],
  };
  for (const [path, [lie, body]] of Object.entries(lies)) {
    lying(path, pak, lie, body);
    await assert.rejects(identify(new URL(path, base)), (e) => e.code === 'EIO' && e.tolveStatus === 'not-opened', path);
    assert.equal(await match(new URL(path, base), ['pak', 'arc']), 120, path);
  }
});

test('a server that closes the connection mid-body', async () => {
  for (const status of [206, 200]) {
    const path = `/cut-${status}.zip`;
    routes.set(path, (request, response) => {
      response.writeHead(status, {
        'Content-Length': status === 206 ? 16 : 100_000,
        ...(status === 206 ? {'Content-Range': 'bytes 0-15/100000'} : {}),
      });
      // Five bytes, then the connection goes.
      response.write(ZIP_HEADER.subarray(0, 5), () => response.socket.destroy());
    });
    await assert.rejects(identify(new URL(path, base)), (e) => e.code === 'EIO' && e.tolveStatus === 'not-opened', path);
    assert.equal(await match(new URL(path, base), ['zip']), 120, path);
  }
});

test('a server that never answers: the time bound, documented and given', async () => {
  assert.equal(DEFAULT_URL_TIMEOUT_MS, 30_000);
  const held = [];
  routes.set('/silent.zip', (request, response) => held.push(response));
  // Never answered at all: only the bound ends the wait, however fast the
  // machine.
  await assert.rejects(identify(new URL('/silent.zip', base), {timeout: 300}), (e) => e.code === 'ETIMEDOUT' && e.tolveStatus === 'not-opened');
  assert.equal(await match(new URL('/silent.zip', base), ['zip'], {timeout: 300}), 120);
  // A body that stops coming after its first bytes.
  routes.set('/stalled.zip', (request, response) => {
    response.writeHead(206, {'Content-Range': 'bytes 0-15/1000', 'Content-Length': 16});
    response.write(ZIP_HEADER.subarray(0, 3));
    held.push(response);
  });
  await assert.rejects(identify(new URL('/stalled.zip', base), {timeout: 300}), (e) => e.code === 'ETIMEDOUT');
  await assert.rejects(identify(new URL('/silent.zip', base), {timeout: 0}), TypeError);
  for (const r of held) r.destroy();
});

test('sizes of 2^53 and more over HTTP', async () => {
  const size = 2n ** 63n - 1n;
  routes.set('/sparse.pak', (request, response) => {
    const [, f, t] = /bytes=(\d+)-(\d+)/.exec(request.headers.range);
    const from = BigInt(f);
    let to = BigInt(t);
    if (to >= size) to = size - 1n;
    let part;
    if (from === 0n) part = ARC_HEADER.subarray(0, Number(to) + 1);
    else if (from === size - 2n) part = bytes('\xfe');
    else part = Buffer.alloc(Number(to - from + 1n));
    response.writeHead(206, {'Content-Range': `bytes ${from}-${to}/${size}`, 'Content-Length': part.length});
    response.end(part);
  });
  const r = await identify(new URL('/sparse.pak', base));
  assert.equal(r.format, 'PAK');
  assert.equal(r.size, size);
  assert.equal(r.tailOffset, 9_223_372_036_854_775_805n);
  assert.equal(await match(new URL('/sparse.pak', base), ['arc', 'pak']), 2);
});
