// Sources that deliver fewer bytes than they were asked for, each run right
// after an object of another format: every one gives what the C library's
// reader (tolve_explain_reader) gives for the same delivery, and nothing of
// the object before it.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {createServer} from 'node:http';
import {once} from 'node:events';
import {open, writeFile, truncate} from 'node:fs/promises';
import fs from 'node:fs';
import {Readable} from 'node:stream';
import {join} from 'node:path';
import {FileTypeParser} from 'file-type';
import {fromStream} from 'strtok3';
import {packageDir, tempDir, nativeReaderExplanations, explained} from './helpers.js';

const {identify, identifySync, identifyReader} = await import(join(packageDir, 'index.js'));
const {detector} = await import(join(packageDir, 'file-type.js'));

const bytes = (text) => Buffer.from(text, 'latin1');
const pad = (b, n) => Buffer.concat([b, Buffer.alloc(n - b.length)]);

// Objects that come before, one of each kind the rules tell apart.
const GIF = pad(bytes('GIF89a\x01\x00\x01\x00\x00\x00\x00'), 40);
const PAK = Buffer.concat([pad(bytes('\x1a\x0aNAME.TXT\x00'), 58), bytes('\xfe\x00')]);
const ZOO = pad(bytes('ZOO 2.10 Archive.\x1a\x00\x00\xdc\xa7\xc4\xfd'), 60);
const ZIP = pad(bytes('PK\x03\x04\x14\x00'), 64);
const ARJ = pad(bytes('\x60\xea\x29\x00'), 64);

let dir;
let server;
let base;
// What the test server answers: a path's handler.
const routes = new Map();

before(async () => {
  dir = tempDir(null, 'tolve-js-short-');
  server = createServer((request, response) => {
    const handler = routes.get(new URL(request.url, 'http://x').pathname);
    if (handler) return handler(request, response);
    response.writeHead(404).end();
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  base = `http://127.0.0.1:${server.address().port}`;
  // The objects before, served whole with their ranges.
  for (const [name, body] of Object.entries({'gif.gif': GIF, 'pak.pak': PAK, 'zoo.zoo': ZOO, 'zip.zip': ZIP})) {
    routes.set(`/${name}`, (request, response) => {
      const [, from, to] = /bytes=(\d+)-(\d+)/.exec(request.headers.range ?? '') ?? [];
      if (from === undefined) return response.writeHead(200, {'Content-Length': body.length}).end(body);
      const end = Math.min(Number(to), body.length - 1);
      response.writeHead(206, {'Content-Range': `bytes ${from}-${end}/${body.length}`, 'Content-Length': end - Number(from) + 1});
      response.end(body.subarray(Number(from), end + 1));
    });
  }
  // 206 with the size, and no body at all.
  routes.set('/empty-206.zip', (request, response) => {
    const [, from, to] = /bytes=(\d+)-(\d+)/.exec(request.headers.range);
    response.writeHead(206, {'Content-Range': `bytes ${from}-${to}/5000`, 'Content-Length': 0});
    response.end();
  });
});

after(async () => {
  server?.closeAllConnections();
  server?.close();
});

// Runs `first` (an object of another format: it must be identified as
// `firstFormat`), then `short`, and gives short's result.
async function afterAnother(first, firstFormat, short) {
  const r = await first();
  assert.equal(r.format ?? r.ext?.toUpperCase(), firstFormat);
  return short();
}

// Reads of a FileHandle or readSync, the first of which finds the file
// truncated to `length` bytes since it was looked at: the file is truncated
// in place, for real, between the look and the read.
function truncatingBeforeTheFirstRead(path, length, t) {
  return async () => {
    const probe = await open(path, 'r');
    const proto = Object.getPrototypeOf(probe);
    await probe.close();
    const read = proto.read;
    let done = false;
    proto.read = async function (...args) {
      if (!done) {
        done = true;
        await truncate(path, length);
      }
      return read.apply(this, args);
    };
    t.after(() => (proto.read = read));
  };
}

test('short sources give what the C reader gives, nothing of the object before', async (t) => {
  const truncated = join(dir, 'cut.arc');
  const truncatedSync = join(dir, 'cutsync.arc');
  const arc = pad(bytes('\x1a\x08NAME.TXT\x00'), 50);
  await writeFile(truncated, arc);
  fs.writeFileSync(truncatedSync, arc);

  const cases = [
    {
      what: 'a reader that returns nothing, after a GIF in memory',
      first: () => identify(GIF),
      firstFormat: 'GIF',
      short: () => identifyReader({size: 40, name: 'x.bin', read: async (rs) => rs.map(() => new Uint8Array(0))}),
      native: {size: 40, name: 'x.bin', content: new Uint8Array(0)},
    },
    {
      what: 'a reader that returns nothing, after a PAK in memory',
      first: () => identify(PAK),
      firstFormat: 'PAK',
      short: () => identifyReader({size: 60, name: 'y.pak', read: async (rs) => rs.map(() => new Uint8Array(0))}),
      native: {size: 60, name: 'y.pak', content: new Uint8Array(0)},
    },
    {
      what: 'a reader that gives 3 header bytes and no tail, after a PAK from a URL',
      first: () => identify(new URL('/pak.pak', base)),
      firstFormat: 'PAK',
      short: () => identifyReader({size: 60, name: null, read: async (rs) => rs.map(([o]) => (o === 0 ? PAK.subarray(0, 3) : new Uint8Array(0)))}),
      native: {size: 60, name: null, content: PAK.subarray(0, 3)},
    },
    {
      what: 'a URL whose server answers 206 with an empty body, after a ZIP from a URL',
      first: () => identify(new URL('/zip.zip', base)),
      firstFormat: 'ZIP',
      short: () => identify(new URL('/empty-206.zip', base)),
      native: {size: 5000, name: 'empty-206.zip', content: new Uint8Array(0)},
    },
    {
      what: 'a URL whose server answers 206 with an empty body, after a GIF from a URL',
      first: () => identify(new URL('/gif.gif', base)),
      firstFormat: 'GIF',
      short: () => identify(new URL('/empty-206.zip', base)),
      native: {size: 5000, name: 'empty-206.zip', content: new Uint8Array(0)},
    },
    {
      what: 'a file truncated between the look and the read, after a ZOO in memory',
      first: () => identify(ZOO),
      firstFormat: 'ZOO',
      short: async () => {
        await truncatingBeforeTheFirstRead(truncated, 5, t)();
        return identify(truncated);
      },
      native: {size: 50, name: 'cut.arc', content: arc.subarray(0, 5)},
    },
    {
      what: 'a file truncated between the look and the read (without waiting), after an ARJ in memory',
      first: () => identifySync(ARJ),
      firstFormat: 'ARJ',
      short: () => {
        const readSync = fs.readSync;
        let done = false;
        fs.readSync = (...args) => {
          if (!done) {
            done = true;
            fs.truncateSync(truncatedSync, 5);
          }
          return readSync(...args);
        };
        try {
          return identifySync(truncatedSync);
        } finally {
          fs.readSync = readSync;
        }
      },
      native: {size: 50, name: 'cutsync.arc', content: arc.subarray(0, 5)},
    },
  ];
  const native = nativeReaderExplanations(cases.map((c) => c.native));
  for (const [i, c] of cases.entries()) {
    const r = await afterAnother(c.first, c.firstFormat, c.short);
    assert.deepEqual(explained(r), native[i], c.what);
    assert.equal(r.size, c.native.size, c.what);
  }
});

test('a 2-byte stream "ZO" through the file-type detector, after a ZOO through it', async () => {
  const parser = new FileTypeParser({customDetectors: [detector]});
  const [native] = nativeReaderExplanations([{size: 20, name: null, content: bytes('ZO')}]);
  assert.equal(native.format, null);
  for (let i = 0; i < 3; i++) {
    assert.deepEqual(await parser.fromBuffer(ZOO), {ext: 'zoo', mime: 'application/x-zoo'});
    // A stream that announced 20 bytes and delivers 2.
    const tokenizer = await fromStream(Readable.from([bytes('ZO')]), {fileInfo: {size: 20}});
    assert.equal(await detector.detect(tokenizer), undefined);
    const again = await fromStream(Readable.from([bytes('ZO')]), {fileInfo: {size: 20}});
    assert.equal(await parser.fromTokenizer(again), undefined);
  }
});

test('a header cut after 4 bytes, the object before it each format in turn', async () => {
  // A reader that gives the first 4 bytes of an object and nothing more:
  // what C gives, case by case, whatever the module held before (the same
  // object whole, or another).
  const objects = [GIF, PAK, ZOO, ZIP, ARJ];
  const shorts = objects.map((o) => ({size: o.length + 7, name: 'z.exe', content: o.subarray(0, 4)}));
  const native = nativeReaderExplanations(shorts);
  for (const [i, before] of objects.entries()) {
    for (const [k, s] of shorts.entries()) {
      await identify(before);
      const r = await identifyReader({
        size: s.size,
        name: s.name,
        read: async (rs) => rs.map(([o, l]) => s.content.subarray(Math.min(o, 4), Math.min(o + l, 4))),
      });
      assert.deepEqual(explained(r), native[k], `short ${k} after object ${i}`);
    }
  }
});

test('names longer than the module holds mean to the rules what they mean to C', async () => {
  const sfx = Buffer.concat([bytes('MZ'), Buffer.alloc(80), bytes('RSFX'), Buffer.alloc(100)]);
  const text = Buffer.from('plain text, no archive\n'.repeat(4));
  const long = (n, c = 'a') => c.repeat(n);
  const names = [
    `${'dir/'.repeat(2000)}setup.exe`,
    `x.zip${long(5000)}.exe`,
    `${long(5000)}.exe`,
    `${long(5000)}.rar`,
    `${'.'.repeat(5000)}b.arj`,
    `..ex${long(6000, '.')}e.jpg`,
    `a.b${'.c'.repeat(3000)}.jpg`,
    `a.e.${long(5000, 'x')}.exe`,
    `a.exe.${long(5000, 'y')}`,
    `${long(3000, 'é')}.exe`,
    `é.${long(3000, 'é')}.zip`,
    `q.${long(5000, 'z')}`,
    `q.zip.${long(5000, '.')}`,
  ];
  const LIST = ['zip', 'exe', 'rar', 'jpg', 'arj', 'c', 'b', 'aaa', 'xxx', 'é', 'zzz', 'ex'];
  const cases = names.flatMap((name) => [sfx, text].map((content) => ({size: content.length, name, content, list: LIST})));
  const native = nativeReaderExplanations(cases);
  for (const [i, c] of cases.entries()) {
    const r = await identify(c.content, {name: c.name});
    const {code, ...want} = native[i];
    assert.deepEqual(explained(r), want, `${c.name.slice(0, 20)}...${c.name.slice(-12)}`);
    assert.equal(r.match(LIST), code, `${c.name.slice(0, 20)}...${c.name.slice(-12)}`);
    assert.equal(r.name, c.name);
  }
});
