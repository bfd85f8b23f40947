// The detector for file-type, with file-type itself (from npm): what it
// adds to fileTypeFromFile and fileTypeFromBuffer, and what it leaves to
// file-type's own detectors.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {readFileSync, writeFileSync, copyFileSync} from 'node:fs';
import {join} from 'node:path';
import {fileTypeFromFile, fileTypeFromBuffer, fileTypeFromBlob, FileTypeParser} from 'file-type';
import {packageDir, makeRealFiles, tempDir} from './helpers.js';

const {detector, createDetector} = await import(join(packageDir, 'file-type.js'));

let dir;

before(() => {
  dir = tempDir(null, 'tolve-file-type-');
  makeRealFiles(dir);
  const put = (name, ...parts) => writeFileSync(join(dir, name), Buffer.concat(parts.map((p) => Buffer.from(p, 'latin1'))));
  put('archive.hyp', '\x1aHP%\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00');
  put('archive.zoo', 'ZOO 2.10 Archive.\x1a\x00\x00\xdc\xa7\xc4\xfd*\x00\x00\x00');
  put('archive.sqz', 'HLSQZ1\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00');
  // A DOS program's header before a ZIP archive, named .exe.
  put('setup.exe', 'MZ', '\x90'.repeat(2046));
  writeFileSync(join(dir, 'setup.exe'), Buffer.concat([readFileSync(join(dir, 'setup.exe')), readFileSync(join(dir, 'deflate.zip'))]));
  execFileSync('zip', ['-q', '-A', 'setup.exe'], {cwd: dir});
  copyFileSync(join(dir, 'setup.exe'), join(dir, 'setup.bin'));
  // A ZIP that file-type knows better: an OpenDocument text.
  execFileSync('bash', ['-c', 'printf application/vnd.oasis.opendocument.text >mimetype && zip -q -0 -X doc.odt mimetype && zip -q doc.odt text.txt'], {cwd: dir});
});

after(() => execFileSync('rm', ['-rf', dir]));

// [file, what file-type says alone, what it says with the detector]
const CASES = [
  ['stored.arc', undefined, {ext: 'arc', mime: 'application/x-arc'}],
  ['crunched.arc', undefined, {ext: 'arc', mime: 'application/x-arc'}],
  ['tailfe.arc', undefined, {ext: 'pak', mime: null}],
  ['archive.hyp', undefined, {ext: 'hyp', mime: null}],
  ['archive.sqz', undefined, {ext: 'sqz', mime: null}],
  ['archive.zoo', undefined, {ext: 'zoo', mime: 'application/x-zoo'}],
  ['setup.exe', {ext: 'exe', mime: 'application/x-msdownload'}, {ext: 'zip', mime: 'application/zip'}],
  // The same bytes under a name that is no .EXE: not scanned, file-type's.
  ['setup.bin', {ext: 'exe', mime: 'application/x-msdownload'}, 'alone'],
  // What file-type knows itself stays its own.
  ['deflate.zip', {ext: 'zip', mime: 'application/zip'}, 'alone'],
  ['doc.odt', {ext: 'odt', mime: 'application/vnd.oasis.opendocument.text'}, 'alone'],
  ['method1.arj', {ext: 'arj', mime: 'application/x-arj'}, 'alone'],
  ['lh5.lzh', {ext: 'lzh', mime: 'application/x-lzh-compressed'}, 'alone'],
  ['netpbm89.gif', {ext: 'gif', mime: 'image/gif'}, 'alone'],
  ['netpbm.jpg', {ext: 'jpg', mime: 'image/jpeg'}, 'alone'],
  ['netpbm.bmp', {ext: 'bmp', mime: 'image/bmp'}, 'alone'],
  ['text.txt', undefined, 'alone'],
  ['empty.txt', undefined, 'alone'],
];

// The MIME types TOLVE gives for the formats file-type has no name for.
function withMime(found, want) {
  if (want?.mime === null) {
    assert.equal(found?.ext, want.ext);
    assert.match(found.mime, /^application\/x-/);
    return;
  }
  assert.deepEqual(found, want);
}

test('fileTypeFromFile with the detector', async () => {
  for (const [file, alone, withDetector] of CASES) {
    const path = join(dir, file);
    assert.deepEqual(await fileTypeFromFile(path), alone, `${file} alone`);
    const found = await fileTypeFromFile(path, {customDetectors: [detector]});
    withMime(found, withDetector === 'alone' ? alone : withDetector, file);
  }
});

test('fileTypeFromBuffer and fileTypeFromBlob with the detector', async () => {
  for (const [file, alone, withDetector] of CASES) {
    const bytes = readFileSync(join(dir, file));
    // A buffer has no name: a self-extractor is scanned only when the
    // detector is told the name.
    const named = createDetector({name: file});
    const want = withDetector === 'alone' ? alone : withDetector;
    if (bytes.length > 1) {
      withMime(await fileTypeFromBuffer(bytes, {customDetectors: [named]}), want, file);
      withMime(await fileTypeFromBlob(new Blob([bytes]), {customDetectors: [named]}), want, file);
    }
    if (file === 'setup.exe') {
      assert.deepEqual(await fileTypeFromBuffer(bytes, {customDetectors: [detector]}), alone);
    }
  }
});

test('the detector reads without moving the tokenizer, only the ranges', async () => {
  const path = join(dir, 'huge.bmp');
  let peeked = 0;
  let moved = false;
  const counting = {
    id: 'count',
    async detect(tokenizer) {
      const peek = tokenizer.peekBuffer.bind(tokenizer);
      tokenizer.peekBuffer = async (buffer, options) => {
        const n = await peek(buffer, options);
        peeked += n;
        return n;
      };
      const found = await detector.detect(tokenizer);
      moved = tokenizer.position !== 0;
      tokenizer.peekBuffer = peek;
      return found;
    },
  };
  // TOLVE finds nothing in a BMP this large; file-type's own BMP rule
  // still runs after it.
  const parser = new FileTypeParser({customDetectors: [counting]});
  assert.deepEqual(await parser.fromFile(path), {ext: 'bmp', mime: 'image/bmp'});
  assert.equal(moved, false);
  assert.ok(peeked > 0 && peeked <= 17, `${peeked} bytes`);
});
