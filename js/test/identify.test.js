// The package against the tolve program over real files (every archiver
// and image tool the real-file tests use, the self-extractor fixtures, and
// bad inputs made here): the same format and the same exit code from a
// path, from bytes in memory, from a Blob and from a URL served by nginx,
// with only the ranges read.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {readdirSync, readFileSync, statSync, writeFileSync, mkdirSync, symlinkSync} from 'node:fs';
import {execFileSync} from 'node:child_process';
import {join} from 'node:path';
import {packageDir, runTolve, makeRealFiles, startNginx, tempDir, pythonEnv, PYTHON_CHECKED_IMPORT, countingFetch} from './helpers.js';

const tolve = await import(join(packageDir, 'index.js'));
const {identify, match, identifySync, matchSync, ranges, identifyReader, formatName, version} = tolve;

// Every extension the program knows, and a few it does not, so that the
// exit code tells the format and the name token apart.
const LIST = ['zip', 'arj', 'lzh', 'rar', 'sqz', 'arc', 'pak', 'hyp', 'zoo', 'gif', 'jpg', 'bmp',
  'exe', 'txt', 'dat', 'gz', 'tar', 'png', 'z01', 'a01', 'bin'];

let dir;
let files;
let server;

// Inputs tolve has to get right that no tool makes: headers cut short,
// tail bytes, markers at the ends of the scan's windows.
function handMade(d) {
  const cases = {
    'one.bin': Buffer.from([0x1a]),
    'two.pak': Buffer.from([0xfe, 0x00]),
    'short.zip': Buffer.from('PK\x03\x04\x14', 'latin1'),
    'arcname.dat': Buffer.concat([Buffer.from('\x1a\x08NAME.TXT\x00', 'latin1'), Buffer.alloc(40)]),
    'pak0a.dat': Buffer.concat([Buffer.from('\x1a\x0aNAME.TXT\x00', 'latin1'), Buffer.alloc(40), Buffer.from([0xfe, 0])]),
    'methodb.arc': Buffer.concat([Buffer.from('\x1a\x0bNAME.TXT\x00', 'latin1'), Buffer.alloc(40)]),
    'hyp.dat': Buffer.from('\x1aHP%\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00', 'latin1'),
    'zoo.bin': Buffer.from('ZOO 2.10 Archive.\x1a\x00\x00\xdc\xa7\xc4\xfd', 'latin1'),
    'header.rar': Buffer.from('Rar!\x1a\x07\x00\xcf\x90\x73\x00\x00\x0d\x00\x00\x00\x00\x00\x00\x00', 'latin1'),
    'sqz.bin': Buffer.from('HLSQZ1\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00', 'latin1'),
    'gif87.bin': Buffer.from('GIF87a\x01\x00\x01\x00\x00\x00\x00;', 'latin1'),
    'arjsfx.exe': Buffer.concat([Buffer.from('MZ'), Buffer.alloc(998), Buffer.from('aRJsfX'), Buffer.alloc(30000)]),
    'lzhsfx.exe': Buffer.concat([Buffer.from('MZ'), Buffer.alloc(60), Buffer.from("LHa's SFX"), Buffer.alloc(9000)]),
    'rarsfx.EXE': Buffer.concat([Buffer.from('MZ'), Buffer.alloc(80), Buffer.from('RSFX'), Buffer.alloc(100)]),
    'sqzlate.exe': Buffer.concat([Buffer.from('MZ'), Buffer.alloc(46998), Buffer.from('SQZ\0\0\0\0SFX'), Buffer.alloc(2000)]),
    'sqzsfx.exe': Buffer.concat([Buffer.from('MZ'), Buffer.alloc(18100), Buffer.from('SQZ\0\0\0\0SFX'), Buffer.alloc(100)]),
    'sqzpast.exe': Buffer.concat([Buffer.from('MZ'), Buffer.alloc(48100), Buffer.from('SQZ\0\0\0\0SFX'), Buffer.alloc(2000)]),
    'plain.exe': Buffer.concat([Buffer.from('MZ'), Buffer.alloc(70000, 0x41)]),
    'dir.tar.gz': Buffer.from('not a tar\n'),
  };
  for (const [name, bytes] of Object.entries(cases)) writeFileSync(join(d, name), bytes);
}

before(async () => {
  dir = tempDir(null, 'tolve-js-files-');
  makeRealFiles(dir);
  handMade(dir);
  files = readdirSync(dir).filter((f) => statSync(join(dir, f)).isFile()).sort();
  server = await startNginx(dir);
});

after(async () => {
  await server?.stop();
  if (dir) execFileSync('rm', ['-rf', dir]);
});

test('the fixtures cover every format tolve names', () => {
  const seen = new Set(files.map((f) => runTolve(f, LIST, dir).reported));
  for (const name of ['ARC', 'ARJ', 'HYP', 'LZH', 'PAK', 'SQZ', 'ZIP', 'ZOO', 'GIF', 'JPG', 'BMP', null]) {
    assert.ok(seen.has(name), `no fixture is ${name}`);
  }
  assert.ok(files.length > 100, `only ${files.length} fixtures`);
});

test('a path gives the format and the exit code tolve gives', async () => {
  for (const f of files) {
    const want = runTolve(f, LIST, dir);
    const result = await identify(join(dir, f));
    assert.equal(result.format, want.reported, f);
    assert.equal(result.name, f);
    assert.equal(await match(join(dir, f), LIST), want.code, f);
    assert.equal(result.match(LIST), want.code, f);
    // Without waiting, from the path and from its bytes.
    assert.equal(identifySync(join(dir, f)).format, want.reported, f);
    assert.equal(matchSync(join(dir, f), LIST), want.code, f);
    assert.equal(matchSync(readFileSync(join(dir, f)), LIST, {name: f}), want.code, f);
  }
});

test('bytes, a Blob, a File and a URL answer as the path does', async () => {
  for (const f of files) {
    const bytes = readFileSync(join(dir, f));
    const fromPath = await identify(join(dir, f));
    const answers = {
      buffer: await identify(bytes, {name: f}),
      uint8array: await identify(new Uint8Array(bytes), {name: f}),
      arraybuffer: await identify(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length), {name: f}),
      blob: await identify(new Blob([bytes]), {name: f}),
      file: await identify(new File([bytes], f)),
      url: await identify(new URL(encodeURIComponent(f), server.url)),
    };
    for (const [kind, r] of Object.entries(answers)) {
      assert.equal(r.outcome, fromPath.outcome, `${f} from ${kind}`);
      assert.equal(r.name, f, `${f} from ${kind}`);
      assert.equal(r.size, bytes.length, `${f} from ${kind}`);
    }
  }
});

// The native library's explanation of each file, through the Python
// module (python/tolve over the build's libtolve.so.1).
function nativeExplanations(names) {
  const script = `${PYTHON_CHECKED_IMPORT}
import json
out = {}
for name in sys.argv[1:]:
    e = tolve.explain(name)
    out[name] = dict(format=e.format, mime=e.mime, rule=e.rule, offset=e.offset, matched=e.matched.hex(),
                     tail_offset=e.tail_offset, container=e.container, carried_mime=e.carried_mime,
                     name_agrees=e.name_agrees, suggested_extension=e.suggested_extension)
print(json.dumps(out))
`;
  const out = execFileSync('python3', ['-c', script, ...names], {cwd: dir, encoding: 'utf8', env: pythonEnv()});
  return JSON.parse(out);
}

test('MIME type, evidence and the name, as the native library explains them', async () => {
  const native = nativeExplanations(files);
  const rules = new Set();
  for (const f of files) {
    const bytes = readFileSync(join(dir, f));
    for (const r of [await identify(join(dir, f)), await identify(bytes, {name: f}), await identify(new URL(encodeURIComponent(f), server.url))]) {
      assert.deepEqual(
        {
          format: r.format, mime: r.mime, rule: r.rule, offset: r.offset, matched: Buffer.from(r.matched).toString('hex'),
          tail_offset: r.tailOffset, container: r.container, carried_mime: r.carriedMime,
          name_agrees: r.nameAgrees, suggested_extension: r.suggestedExtension,
        },
        native[f],
        f,
      );
    }
    rules.add(native[f].rule);
  }
  // Every header rule and every self-extractor marker is among them.
  for (const rule of ['zip-header', 'arj-header', 'lzh-header', 'rar-header', 'pak-tail', 'arc-name', 'hyp-header', 'zoo-header',
    'sqz-header', 'gif-header', 'jpg-header', 'bmp-header', 'sfx-zip', 'sfx-arj', 'sfx-lzh', 'sfx-rar', 'sfx-sqz', 'none']) {
    assert.ok(rules.has(rule), `no fixture decided by ${rule}`);
  }
});

test('without a name there is no scan and no name token', async () => {
  const sfx = readFileSync(join(dir, 'sh40.exe'));
  assert.equal((await identify(sfx, {name: 'sh40.exe'})).format, 'ZIP');
  assert.equal((await identify(sfx)).format, null);
  assert.equal((await identify(sfx)).name, null);
  // The name given wins over the path's own.
  assert.equal((await identify(join(dir, 'sh40.exe'), {name: 'sh40.bin'})).format, null);
  assert.equal((await identify(join(dir, 'sh40.bin'), {name: 'SETUP.EXE'})).format, 'ZIP');
  const text = readFileSync(join(dir, 'text.txt'));
  assert.equal(await match(text, ['zip', 'txt']), 98);
  assert.equal(await match(text, ['zip', 'txt'], {name: 'notes.txt'}), 2);
  // The extension step sees the last component of a path only.
  const sub = join(dir, 'v1.exe');
  mkdirSync(sub);
  writeFileSync(join(sub, 'setup'), sfx);
  assert.equal((await identify(join(sub, 'setup'))).format, null);
  assert.equal((await identify(join(sub, 'setup'))).name, 'setup');
});

test('only the ranges are read: from a path, a Blob and a URL', async (t) => {
  const fetches = countingFetch(t);
  for (const f of ['huge.bmp', 'large.bmp', 'sh48000.exe', 'sqzpast.exe', 'plain.exe', 'deflate.zip', 'text.txt']) {
    const path = join(dir, f);
    const size = statSync(path).size;
    const wanted = await ranges(size, f);
    const limit = wanted.reduce((sum, [, length]) => sum + length, 0);
    const exe = /\.exe$/i.test(f);
    assert.ok(limit <= (exe ? 48011 + 17 : 17), `${f}: ranges of ${limit} bytes`);

    const fromPath = await identify(path);
    assert.ok(fromPath.bytesRead <= limit, `${f}: path read ${fromPath.bytesRead} of ${limit}`);
    assert.ok(identifySync(path).bytesRead <= limit, f);

    // A Blob whose slices are counted.
    const blob = new Blob([readFileSync(path)]);
    let sliced = 0;
    const counted = Object.create(blob, {
      slice: {
        value: (start, end) => {
          const part = blob.slice(start, end);
          sliced += part.size;
          return part;
        },
      },
    });
    const fromBlob = await identify(counted, {name: f});
    assert.equal(fromBlob.outcome, fromPath.outcome);
    assert.ok(sliced > 0 && sliced <= limit, `${f}: Blob slices of ${sliced} of ${limit}`);

    // nginx's own count of the body bytes it sent for this object.
    const before = (await server.requests()).length;
    const made = fetches.total();
    const fromUrl = await identify(new URL(f, server.url));
    // Every request made has its record.
    const sent = (await server.requests(before + fetches.total() - made)).slice(before).filter((r) => r.uri === `/${f}`);
    assert.equal(fromUrl.outcome, fromPath.outcome);
    const bytes = sent.reduce((sum, r) => sum + r.bytes, 0);
    assert.ok(bytes > 0 && bytes <= limit, `${f}: nginx sent ${bytes} of ${limit}`);
    assert.ok(sent.every((r) => r.status === 206 && r.range.startsWith('bytes=')), JSON.stringify(sent));
    if (!exe) assert.ok(bytes <= 17, `${f}: nginx sent ${bytes}`);
  }
});

test('a server that ignores Range: the body read up to the last range, no further', async (t) => {
  const fetches = countingFetch(t);
  for (const f of ['sh40.exe', 'sh48000.exe', 'deflate.zip', 'tailfe.arc', 'huge.bmp', 'empty.txt', 'one.bin']) {
    const want = await identify(join(dir, f));
    const before = (await server.requests()).length;
    const made = fetches.total();
    const r = await identify(new URL(`no-ranges/${f}`, server.url));
    assert.equal(r.outcome, want.outcome, f);
    assert.equal(fetches.total() - made, 1, f);
    const sent = (await server.requests(before + 1)).slice(before);
    assert.ok(sent.every((x) => x.status === 200), JSON.stringify(sent));
    assert.equal(sent.length, 1, f);
  }
});

test('sources that cannot be read', async (t) => {
  const d = tempDir(t);
  writeFileSync(join(d, 'file.zip'), 'x');
  mkdirSync(join(d, 'folder.zip'));
  execFileSync('mkfifo', [join(d, 'fifo.zip')]);
  symlinkSync('nowhere', join(d, 'dangling.zip'));
  symlinkSync('file.zip', join(d, 'link.zip'));
  const cases = [
    // name, error code, tolve's exit code
    ['missing.zip', 'ENOENT', 115],
    ['dangling.zip', 'ENOENT', 115],
    ['file.zip/inner', 'ENOTDIR', 115],
    ['folder.zip', 'EISDIR', 120],
    ['fifo.zip', 'ENODEV', 120],
  ];
  for (const [name, code, exit] of cases) {
    await assert.rejects(identify(join(d, name)), (e) => e.code === code, name);
    assert.equal(await match(join(d, name), ['zip']), exit, name);
    assert.throws(() => identifySync(join(d, name)), (e) => e.code === code, name);
    assert.equal(matchSync(join(d, name), ['zip']), exit, name);
    assert.equal(runTolve(join(d, name), ['zip'], d).code, exit, name);
  }
  assert.equal(await match(join(d, 'link.zip'), ['zip', 'lin']), runTolve('link.zip', ['zip', 'lin'], d).code);

  // Over HTTP: a missing object is a missing name, a refused one is not read.
  assert.equal(await match(new URL('no-such-file.zip', server.url), ['zip']), 115);
  await assert.rejects(identify(new URL('no-such-file.zip', server.url)), (e) => e.code === 'ENOENT');
  assert.equal(await match(new URL('sub/', server.url), ['zip']), 120);
  await assert.rejects(identify(new URL('http://127.0.0.1:9/x.zip')), (e) => e.tolveStatus === 'not-opened');
});

test('an empty object from every source', async () => {
  const empty = join(dir, 'empty.txt');
  for (const source of [empty, new Uint8Array(0), new Blob([]), new URL('empty.txt', server.url)]) {
    const r = await identify(source, {name: 'empty.txt'});
    assert.equal(r.format, null);
    assert.equal(r.size, 0);
    assert.equal(r.match(['zip', 'txt']), 2);
  }
});

test('the code for a list, as tolve gives it', async () => {
  const zip = join(dir, 'deflate.zip');
  const long = Array.from({length: 300}, (_, i) => `x${i}`);
  const cases = [
    [[], 99],
    [['ZIP'], 1],
    [['Zi'], 98],
    [['zipx', 'arj'], 1],
    [[...long.slice(0, 254), 'zip'], 255],
    [[...long.slice(0, 255), 'zip'], 121],
    [[...long, 'zip'], 121],
    [[...long], 98],
    [['', 'zip'], 2],
  ];
  for (const [list, want] of cases) {
    assert.equal(await match(zip, list), want, `${list.length} entries`);
    if (list.length > 0) assert.equal(runTolve('deflate.zip', list, dir).code, want);
  }
  await assert.rejects(match(zip, 'zip'), TypeError);
  await assert.rejects(match(zip, [1]), TypeError);
});

test('bad arguments', async () => {
  await assert.rejects(identify(42), TypeError);
  await assert.rejects(identify({}), TypeError);
  assert.throws(() => identifySync(new Blob([])), TypeError);
  await assert.rejects(identify(new Uint8Array(4), {name: 'a\0.exe'}), TypeError);
  await assert.rejects(identify(new Uint8Array(4), {name: 7}), TypeError);
  await assert.rejects(ranges(-1, 'x'), RangeError);
  await assert.rejects(ranges(1.5, 'x'), RangeError);
  // A reader that gives back more than it was asked for.
  await assert.rejects(
    identifyReader({size: 20, name: 'x', read: async (rs) => rs.map(() => new Uint8Array(100))}),
    TypeError,
  );
});

test('a reader of the caller\'s own', async () => {
  const bytes = readFileSync(join(dir, 'sh20020.exe'));
  const asked = [];
  const r = await identifyReader({
    size: bytes.length,
    name: 'sh20020.exe',
    read: async (rs) => rs.map(([offset, length]) => (asked.push([offset, length]), bytes.subarray(offset, offset + length))),
  });
  assert.equal(r.format, 'ZIP');
  assert.deepEqual(asked, await ranges(bytes.length, 'sh20020.exe'));
});

test('format names and the version', async () => {
  assert.equal(await formatName(0), 'ARC');
  assert.equal(await formatName(7), 'ZIP');
  assert.equal(await formatName(87), 'GIF');
  assert.equal(await formatName(99), 'JPG');
  assert.equal(await formatName(100), 'BMP');
  for (const code of [-1, 9, 88, 200, 2 ** 31, 0.5]) assert.equal(await formatName(code), null);
  const pkg = JSON.parse(readFileSync(join(packageDir, 'package.json'), 'utf8'));
  assert.equal(await version(), pkg.version);
});

test('calls at once do not mix their objects', async () => {
  const names = files.slice(0, 60);
  const together = await Promise.all(
    names.flatMap((f) => [identify(join(dir, f)), identify(new URL(encodeURIComponent(f), server.url))]),
  );
  for (let i = 0; i < names.length; i++) {
    const want = runTolve(names[i], LIST, dir).reported;
    assert.equal(together[2 * i].format, want, names[i]);
    assert.equal(together[2 * i + 1].format, want, names[i]);
  }
});
