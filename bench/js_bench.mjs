// The JavaScript package against file-type in Node, on the same files:
// files per second and bytes read per file, from a path (tolve's
// identify() against file-type's fileTypeFromFile()) and from a buffer
// (identify() against fileTypeFromBuffer()), and tolve's identifySync()
// from a path besides.  Run by bench/js_bench.sh,
// which makes the files and the package:
//
//   node bench/js_bench.mjs PACKAGE-DIR FILES-DIR ROUNDS
//
// FILES-DIR holds one directory per kind, each with the files of that
// kind.  Each round times every kind with each library in turn; the
// figure is the median round.  Bytes read are counted in the one place
// both libraries read a path through: FileHandle.read of fs/promises.
import {readdirSync, readFileSync} from 'node:fs';
import {open} from 'node:fs/promises';
import {join} from 'node:path';
import {createRequire} from 'node:module';
import {pathToFileURL} from 'node:url';

const [packageDir, filesDir, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText ?? 9);
const tolve = await import(pathToFileURL(join(packageDir, 'index.js')));
const require = createRequire(join(packageDir, 'package.json'));
const fileType = await import(pathToFileURL(require.resolve('file-type')));

// Every read of a file handle, counted.
let bytesRead = 0;
{
  const handle = await open(join(packageDir, 'package.json'));
  const proto = Object.getPrototypeOf(handle);
  await handle.close();
  const read = proto.read;
  proto.read = async function (...args) {
    const result = await read.apply(this, args);
    bytesRead += result.bytesRead;
    return result;
  };
}

const IN_FLIGHT = 16;

// Runs `work` over every item, IN_FLIGHT at a time; seconds taken.
async function timed(items, work) {
  const start = process.hrtime.bigint();
  let next = 0;
  async function lane() {
    while (next < items.length) await work(items[next++]);
  }
  await Promise.all(Array.from({length: IN_FLIGHT}, lane));
  return Number(process.hrtime.bigint() - start) / 1e9;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const kinds = readdirSync(filesDir).sort();
const rows = [];
for (const kind of kinds) {
  const dir = join(filesDir, kind);
  const paths = readdirSync(dir).map((f) => join(dir, f));
  const buffers = paths.map((p) => ({bytes: readFileSync(p), name: p.slice(p.lastIndexOf('/') + 1)}));
  const contenders = {
    'tolve path': (p) => tolve.identify(p),
    'tolve path sync': async (p) => tolve.identifySync(p),
    'file-type path': (p) => fileType.fileTypeFromFile(p),
    'tolve buffer': (b) => tolve.identify(b.bytes, {name: b.name}),
    'file-type buffer': (b) => fileType.fileTypeFromBuffer(b.bytes),
  };
  // What each says of the first file, and the bytes a path costs.
  const answers = {};
  const perFile = {};
  for (const [label, work] of Object.entries(contenders)) {
    const item = label.includes('path') ? paths[0] : buffers[0];
    const before = bytesRead;
    const answer = await work(item);
    if (label.includes('path')) perFile[label] = bytesRead - before;
    answers[label] = label.startsWith('tolve') ? answer.format ?? 'unknown' : answer?.ext ?? 'undefined';
  }
  const times = Object.fromEntries(Object.keys(contenders).map((l) => [l, []]));
  for (let r = 0; r < rounds + 1; r++) {
    for (const [label, work] of Object.entries(contenders)) {
      const items = label.includes('path') ? paths : buffers;
      const t = await timed(items, work);
      if (r > 0) times[label].push(t); // the first round warms up
    }
  }
  const rate = (l) => paths.length / median(times[l]);
  rows.push({
    kind,
    files: paths.length,
    tolve: answers['tolve path'],
    fileType: answers['file-type path'],
    tolvePath: rate('tolve path'),
    tolveSync: rate('tolve path sync'),
    ftPath: rate('file-type path'),
    tolveBuffer: rate('tolve buffer'),
    ftBuffer: rate('file-type buffer'),
    tolveBytes: perFile['tolve path'],
    ftBytes: perFile['file-type path'],
  });
}

const f = (n) => Math.round(n).toLocaleString('en');
console.log(`Node ${process.version}, file-type ${JSON.parse(readFileSync(join(packageDir, 'node_modules/file-type/package.json'), 'utf8')).version}, ${rounds} rounds, ${IN_FLIGHT} calls in flight, median round`);
console.log('');
console.log('| kind | files | tolve says | file-type says | path: tolve files/s | path: file-type files/s | ratio | path: tolve sync files/s | ratio | buffer: tolve files/s | buffer: file-type files/s | ratio | bytes read per file: tolve | file-type |');
console.log('|---|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|');
for (const r of rows) {
  console.log(
    `| ${r.kind} | ${r.files} | ${r.tolve} | ${r.fileType} | ${f(r.tolvePath)} | ${f(r.ftPath)} | ${(r.tolvePath / r.ftPath).toFixed(2)} | ` +
      `${f(r.tolveSync)} | ${(r.tolveSync / r.ftPath).toFixed(2)} | ` +
      `${f(r.tolveBuffer)} | ${f(r.ftBuffer)} | ${(r.tolveBuffer / r.ftBuffer).toFixed(2)} | ${f(r.tolveBytes)} | ${f(r.ftBytes)} |`,
  );
}
