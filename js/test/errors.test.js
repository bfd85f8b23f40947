// Every failure of a source is the package's rejection, with `code` and
// `tolveStatus`, and match() gives 120 for it, never a throw; sizes of
// 2^53 and more are BigInts, as exact as the C library's uint64_t.
// (Servers that fail are in servers.test.js.)
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import {join} from 'node:path';
import {packageDir, tempDir, pythonEnv, PYTHON_CHECKED_IMPORT} from './helpers.js';

const {identify, identifySync, identifyReader, match, ranges} = await import(join(packageDir, 'index.js'));

const notRead = (e) => e.code === 'EIO' && e.tolveStatus === 'not-opened';

test('a Blob whose slice fails', async () => {
  const blob = new Blob([Buffer.from('PK\x03\x04\x14\x00 and more', 'latin1')]);
  const throwing = Object.create(blob, {
    slice: {
      value: () => {
        throw new Error('the file is gone');
      },
    },
  });
  const rejecting = Object.create(blob, {
    slice: {value: () => ({arrayBuffer: async () => Promise.reject(new DOMException('changed on disk', 'NotReadableError'))})},
  });
  for (const source of [throwing, rejecting]) {
    await assert.rejects(identify(source, {name: 'a.zip'}), notRead);
    assert.equal(await match(source, ['zip'], {name: 'a.zip'}), 120);
  }
});

// The C library's explanation of a path, through the Python module.
function native(path) {
  const script = `${PYTHON_CHECKED_IMPORT}
import json
e = tolve.explain(sys.argv[1])
print(json.dumps(dict(format=e.format, rule=e.rule, tail_offset=str(e.tail_offset))))
`;
  return JSON.parse(execFileSync('python3', ['-c', script, path], {encoding: 'utf8', env: pythonEnv()}));
}

test('a sparse file of 2^63 - 1 bytes, as the C library reads it', async (t) => {
  // tmpfs takes files of 2^63 - 1 bytes; ext4 does not.
  let d;
  try {
    d = fs.mkdtempSync('/dev/shm/tolve-js-');
  } catch {
    return t.skip('no /dev/shm');
  }
  t.after(() => fs.rmSync(d, {recursive: true, force: true}));
  const path = join(d, 'sparse.pak');
  const size = 2n ** 63n - 1n;
  // (Node's writeSync takes no position of 2^53 or more: Python writes it.)
  try {
    execFileSync('python3', ['-c', `
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
os.write(fd, b'\\x1a\\x0aNAME.TXT\\x00')
os.pwrite(fd, b'\\xfe\\x00', 2**63 - 3)
`, path], {stdio: ['ignore', 'ignore', 'pipe']});
  } catch (error) {
    return t.skip(`no file of 2^63 - 1 bytes here: ${error.stderr}`);
  }
  assert.equal(fs.statSync(path, {bigint: true}).size, size);
  const c = native(path);
  assert.deepEqual(c, {format: 'PAK', rule: 'pak-tail', tail_offset: '9223372036854775805'});
  const r = await identify(path);
  assert.equal(r.format, 'PAK');
  assert.equal(r.rule, 'pak-tail');
  assert.equal(r.size, size);
  assert.equal(r.tailOffset, 9_223_372_036_854_775_805n);
  assert.equal(await match(path, ['arc', 'pak']), 2);
  const sync = identifySync(path);
  assert.equal(sync.format, 'PAK');
  assert.equal(sync.tailOffset, 9_223_372_036_854_775_805n);
  assert.equal(JSON.parse(JSON.stringify(r)).tailOffset, '9223372036854775805');
});

test('a reader of an object of 2^63 - 1 bytes', async () => {
  const size = 2n ** 63n - 1n;
  const wanted = await ranges(size, 'x.pak');
  assert.deepEqual(wanted, [[0, 16], [size - 2n, 1]]);
  const asked = [];
  const r = await identifyReader({
    size,
    name: 'x.pak',
    read: async (rs) =>
      rs.map(([offset, length]) => {
        asked.push([offset, length]);
        return offset === 0 ? Buffer.from('\x1a\x0aNAME.TXT\x00\x00\x00\x00\x00\x00', 'latin1') : Uint8Array.of(0xfe);
      }),
  });
  assert.equal(r.format, 'PAK');
  assert.equal(r.tailOffset, size - 2n);
  assert.deepEqual(asked, wanted);
  // Up to the C library's uint64_t; numbers past 2^53 are not exact, so
  // they are refused.
  assert.equal((await ranges(2n ** 64n - 1n)).length, 2);
  await assert.rejects(ranges(2n ** 64n), RangeError);
  await assert.rejects(ranges(2 ** 53), RangeError);
});

test('a reader that fails: its own error; a directory: 120', async (t) => {
  await assert.rejects(
    identifyReader({size: 10, read: async () => Promise.reject(Object.assign(new Error('gone'), {code: 'EIO'}))}),
    /gone/,
  );
  // A directory: refused, 120.
  const d = tempDir(t);
  assert.equal(await match(d, ['zip']), 120);
});
