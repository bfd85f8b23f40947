// Nothing but a regular file is opened from a path, whatever is renamed
// over the name while it is looked at: the C library's test of the same
// (tests/posix_platform_test.cc), counted the same way, by a writer
// waiting in open() on the FIFO, which returns only if a reader opens it.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import {once} from 'node:events';
import {createInterface} from 'node:readline';
import fs from 'node:fs';
import {open} from 'node:fs/promises';
import {join} from 'node:path';
import {packageDir, tempDir, whenReady} from './helpers.js';

const {identify, identifySync} = await import(join(packageDir, 'index.js'));

let dir;
let fifo;
let writer;
let writerLines;

// Lines a child writes, as they come; next(n) waits for the n-th (an
// event: the line, or the child's exit; HANG_GUARD_MS only against a hang).
function lines(child) {
  const seen = [];
  const listeners = new Set();
  createInterface({input: child.stdout}).on('line', (line) => {
    seen.push(line);
    for (const l of listeners) l();
  });
  return {
    seen,
    next(count) {
      return whenReady(
        `line ${count} of a child`,
        () => (seen.length >= count ? seen[count - 1] : null),
        (check) => {
          listeners.add(check);
          child.on('exit', check);
          return () => {
            listeners.delete(check);
            child.off('exit', check);
          };
        },
        () => (child.exitCode !== null || child.signalCode !== null ? `it ended: ${seen.join(' | ')}` : null),
      );
    },
  };
}

const REGULAR = Buffer.from('PK\x03\x04\x14\x00 the regular one', 'latin1');

before(async () => {
  dir = tempDir(null, 'tolve-js-path-');
  fifo = join(dir, 'fifo');
  fs.mkdirSync(join(dir, 'keep'));
  execFileSync('mkfifo', [fifo]);
  // The writer says it is ready, then waits in open() until a reader
  // opens the FIFO; it says "opened" if one ever does.
  writer = spawn('python3', ['-c', `
import os, sys
print('ready', flush=True)
fd = os.open(sys.argv[1], os.O_WRONLY)
print('opened', flush=True)
`, fifo], {stdio: ['ignore', 'pipe', 'inherit']});
  writerLines = lines(writer);
  assert.equal(await writerLines.next(1), 'ready');
});

after(async () => {
  if (writer && writer.exitCode === null) {
    const gone = once(writer, 'exit');
    writer.kill('SIGKILL');
    await gone;
  }
});

// The FIFO has not been opened for reading: its writer still waits.
function fifoNeverOpened(what) {
  assert.equal(writer.exitCode, null, `${what}: the FIFO was opened`);
  assert.deepEqual(writerLines.seen, ['ready'], `${what}: the FIFO was opened`);
}

// Puts the FIFO under `name` (it keeps a name of its own) and takes it back.
function fifoOver(name) {
  fs.linkSync(fifo, join(dir, 'keep/fifo'));
  fs.renameSync(join(dir, 'keep/fifo'), name);
}

// Runs `call` with the look hooked: right after the look at the name
// returns (the fstat of the O_PATH descriptor, or, where `statSync` is
// hooked too, the stat of the name), `swap` runs once: by default the FIFO
// is renamed over the name.
async function withSwapAfterLook(name, call, swap = () => fifoOver(name), hookStatSync = true) {
  const probe = await open(name, 'r');
  const proto = Object.getPrototypeOf(probe);
  await probe.close();
  const saved = {stat: proto.stat, fstatSync: fs.fstatSync, statSync: fs.statSync};
  let swapped = false;
  const swapOnce = () => {
    if (!swapped) {
      swapped = true;
      swap();
    }
  };
  const after = (look) => (...args) => {
    const info = look(...args);
    swapOnce();
    return info;
  };
  proto.stat = async function (...args) {
    const info = await saved.stat.apply(this, args);
    swapOnce();
    return info;
  };
  fs.fstatSync = after(saved.fstatSync);
  if (hookStatSync) fs.statSync = after(saved.statSync);
  try {
    return await call();
  } finally {
    proto.stat = saved.stat;
    fs.fstatSync = saved.fstatSync;
    fs.statSync = saved.statSync;
    assert.ok(swapped, 'the look was not hooked');
  }
}

async function settled(promise) {
  try {
    return {value: await promise};
  } catch (error) {
    return {error};
  }
}

test('a FIFO renamed over the name after the look is never opened: the file looked at is read', async () => {
  // The look's descriptor at several numbers, so that its /proc name is
  // right for one digit, two and three.
  for (const level of [0, 12, 150]) {
    const held = [];
    for (let i = 0; i < level; i++) held.push(fs.openSync('/dev/null', 'r'));
    try {
      for (const sync of [false, true]) {
        const name = join(dir, `swapped-${level}-${sync}.zip`);
        fs.writeFileSync(name, REGULAR);
        const got = await settled(withSwapAfterLook(name, async () => (sync ? identifySync(name) : identify(name))));
        assert.equal(got.error, undefined, `level ${level}, sync ${sync}: ${got.error?.code} ${got.error?.message}`);
        assert.equal(got.value.format, 'ZIP');
        assert.equal(got.value.size, REGULAR.length);
        assert.ok(fs.lstatSync(name).isFIFO(), 'the FIFO is under the name now');
        fifoNeverOpened(`level ${level}, sync ${sync}`);
      }
    } finally {
      for (const fd of held) fs.closeSync(fd);
    }
  }
});

test('a FIFO under the name at the look is refused without being opened', async () => {
  for (let i = 0; i < 3; i++) {
    await assert.rejects(identify(fifo), (e) => e.code === 'ENODEV' && e.tolveStatus === 'not-opened');
    assert.throws(() => identifySync(fifo), (e) => e.code === 'ENODEV' && e.tolveStatus === 'not-opened');
  }
  fifoNeverOpened('the FIFO looked at');
});

test('a renaming race, a fixed number of calls: only the regular file is ever opened', async () => {
  const name = join(dir, 'race.zip');
  fs.writeFileSync(join(dir, 'keep/regular'), REGULAR);
  fs.copyFileSync(join(dir, 'keep/regular'), name);
  // The FIFO and the regular file, renamed over the name in turn, for as
  // long as the calls last.
  const racer = spawn('python3', ['-c', `
import os, sys
d, name, fifo = sys.argv[1:]
tmp = os.path.join(d, 'keep', 'tmp')
first = True
while True:
    for source in (fifo, os.path.join(d, 'keep', 'regular')):
        os.link(source, tmp)
        os.rename(tmp, name)
    if first:
        print('swapping', flush=True)
        first = False
`, dir, name, fifo], {stdio: ['ignore', 'pipe', 'inherit']});
  const racerLines = lines(racer);
  try {
    assert.equal(await racerLines.next(1), 'swapping');
    const CALLS = 2000;
    const seen = {};
    for (let i = 0; i < CALLS; i++) {
      const got = await settled(i % 2 === 0 ? identify(name) : Promise.resolve().then(() => identifySync(name)));
      const key = got.error ? `${got.error.code}/${got.error.tolveStatus}` : got.value.format;
      seen[key] = (seen[key] ?? 0) + 1;
    }
    // Each call read the regular file, or refused what it found: the FIFO
    // at the look (ENODEV), or no name at all between two renames.
    for (const key of Object.keys(seen)) {
      assert.ok(['ZIP', 'ENODEV/not-opened', 'ENOENT/missing'].includes(key), `${key}: ${JSON.stringify(seen)}`);
    }
    fifoNeverOpened(`${CALLS} calls: ${JSON.stringify(seen)}`);
  } finally {
    const gone = once(racer, 'exit');
    racer.kill('SIGKILL');
    await gone;
  }
});

test('without /proc: the name opened again, and refused unless it is the file looked at', async (t) => {
  // Opens through /proc fail as they do where /proc is not mounted.
  const noProc = (error) => Object.assign(new Error(`${error}: no /proc here`), {code: 'ENOENT'});
  const saved = {open: fs.promises.open, openSync: fs.openSync};
  const opened = [];
  fs.promises.open = async (where, ...rest) => {
    opened.push(String(where));
    if (String(where).startsWith('/proc/self/fd/')) throw noProc(where);
    return saved.open.call(fs.promises, where, ...rest);
  };
  fs.openSync = (where, ...rest) => {
    opened.push(String(where));
    if (String(where).startsWith('/proc/self/fd/')) throw noProc(where);
    return saved.openSync(where, ...rest);
  };
  t.after(() => Object.assign(fs.promises, {open: saved.open}) && (fs.openSync = saved.openSync));
  const name = join(dir, 'noproc.zip');
  for (const sync of [false, true]) {
    fs.writeFileSync(name, REGULAR);
    opened.length = 0;
    const r = sync ? identifySync(name) : await identify(name);
    assert.equal(r.format, 'ZIP');
    // The look, the /proc open that failed, the name again.
    assert.deepEqual(opened.map((p) => (p.startsWith('/proc/self/fd/') ? 'proc' : p)), [name, 'proc', name]);
  }
  // Another regular file renamed over the name after the look: refused.
  for (const sync of [false, true]) {
    fs.writeFileSync(name, REGULAR);
    fs.writeFileSync(join(dir, 'keep/other'), REGULAR);
    const got = await settled(
      withSwapAfterLook(
        name,
        async () => (sync ? identifySync(name) : identify(name)),
        () => fs.renameSync(join(dir, 'keep/other'), name),
        false,
      ),
    );
    assert.equal(got.error?.code, 'ENODEV', `sync ${sync}`);
    assert.equal(got.error?.tolveStatus, 'not-opened');
  }
});

