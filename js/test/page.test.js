// The page js/demo/index.html in a real browser: Debian's chromium,
// headless, driven through playwright-core, loads it from nginx on a
// loopback port, is given real files (a ZIP, an ARJ, a self-extractor, a
// GIF, a text file), and shows each one's format, MIME type and evidence;
// nothing but the page's own files is fetched, nothing is sent.
//
// The screenshot goes to TOLVE_SCREENSHOT when that is set (the README's
// picture is made this way), else into the build directory.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {copyFileSync, existsSync, readFileSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';
import {packageDir, startNginx, tempDir, runTolve, HANG_GUARD_MS} from './helpers.js';

// Debian's chromium, or the one named in TOLVE_CHROMIUM.
function findChromium() {
  if (process.env.TOLVE_CHROMIUM) return process.env.TOLVE_CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(':').concat(['/usr/bin'])) {
    const path = join(dir || '.', 'chromium');
    if (existsSync(path)) return path;
  }
  throw new Error('chromium is not installed (Debian package chromium)');
}
const {chromium} = await import('playwright-core');

let server;
let browser;
let files;

before(async () => {
  files = tempDir(null, 'tolve-page-files-');
  const text = 'A plain text file, no archive.\n'.repeat(20);
  writeFileSync(join(files, 'notes.txt'), text);
  execFileSync('zip', ['-q', 'archive.zip', 'notes.txt'], {cwd: files});
  execFileSync('arj', ['a', '-y', 'archive.arj', 'notes.txt'], {cwd: files, stdio: 'ignore'});
  execFileSync('convert', ['-size', '8x8', 'xc:red', 'GIF:picture.gif'], {cwd: files});
  // A self-extractor: a DOS program's header and its code, then the ZIP.
  const stub = Buffer.concat([Buffer.from('MZ'), Buffer.alloc(2046, 0x90)]);
  writeFileSync(join(files, 'setup.exe'), Buffer.concat([stub, readFileSync(join(files, 'archive.zip'))]));
  execFileSync('zip', ['-q', '-A', 'setup.exe'], {cwd: files});
  // A name that lies: an ARJ archive named as a ZIP.
  copyFileSync(join(files, 'archive.arj'), join(files, 'FILES.ZIP'));
  server = await startNginx(packageDir);
  browser = await chromium.launch({
    executablePath: findChromium(),
    // No calls home: this machine reaches nothing but loopback.  Chromium's
    // sandbox does not run as root; as any other user it stays on.
    args: [
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-quic',
      '--no-first-run',
      ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
    ],
  });
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (files) execFileSync('rm', ['-rf', files]);
});

const NAMES = ['archive.zip', 'archive.arj', 'setup.exe', 'picture.gif', 'notes.txt', 'FILES.ZIP'];

test('the page shows what each file is, and uploads nothing', async () => {
  const page = await browser.newPage({viewport: {width: 1100, height: 520}});
  const requests = [];
  page.on('request', (r) => requests.push({method: r.method(), url: r.url()}));
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));

  await page.goto(new URL('demo/index.html', server.url).href);
  await page.waitForSelector('body[data-ready="true"]', {timeout: HANG_GUARD_MS});
  await page.setInputFiles('#files', NAMES.map((n) => join(files, n)));
  await page.waitForSelector(`body[data-checked="${NAMES.length}"]`, {timeout: HANG_GUARD_MS});

  const rows = await page.$$eval('#results tbody tr', (trs) =>
    trs.map((tr) => [...tr.cells].map((td) => td.textContent)),
  );
  const shown = Object.fromEntries(rows.map(([name, , format, mime, evidence, read]) => [name, {format, mime, evidence, read}]));

  // What tolve itself says of each file, under the same name.
  for (const name of NAMES) {
    const want = runTolve(name, ['zip'], files).reported ?? 'unknown';
    assert.equal(shown[name].format, want, name);
  }
  assert.equal(shown['archive.zip'].mime, 'application/zip');
  assert.equal(shown['archive.arj'].mime, 'application/x-arj');
  assert.equal(shown['picture.gif'].mime, 'image/gif');
  assert.equal(shown['notes.txt'].mime, 'application/octet-stream');
  assert.equal(shown['setup.exe'].format, 'ZIP');
  assert.match(shown['setup.exe'].mime, /ms-dos-executable/);
  assert.match(shown['setup.exe'].evidence, /self-extractor.*ZIP.*offset 2048/i);
  assert.match(shown['archive.zip'].evidence, /zip-header.*offset 0/);
  assert.match(shown['FILES.ZIP'].evidence, /name disagrees/i);
  assert.match(shown['notes.txt'].evidence, /no rule/);
  // Of each file only the rules' ranges were read.
  for (const name of NAMES) {
    const read = Number(shown[name].read.replace(/,/g, ''));
    assert.ok(read > 0 && read <= (name.endsWith('.exe') ? 48028 : 17), `${name}: ${read} bytes read`);
  }

  assert.deepEqual(errors, []);
  // Only the page, its module and the module's code were fetched; nothing
  // was sent.
  const paths = requests.map((r) => `${r.method} ${new URL(r.url).pathname}`);
  for (const p of paths) assert.match(p, /^GET \/(demo\/index\.html|index\.js|sources\.js|tolve\.wasm|favicon\.ico)$/);
  // The page's requests have all finished (the results are shown); one
  // more request, made after them, has its record only once theirs are
  // written (nginx, one process, writes each record as it finishes the
  // request, in order, and each of the page's files is sent at once).
  const sentinel = await fetch(new URL('sentinel-after-the-page', server.url));
  await sentinel.body?.cancel();
  const all = await server.requests(0, (rs) => rs.some((r) => r.uri === '/sentinel-after-the-page'));
  const logged = all.filter((r) => r.uri !== '/sentinel-after-the-page');
  assert.ok(logged.every((r) => r.method === 'GET'), JSON.stringify(logged));
  assert.ok(!logged.some((r) => NAMES.some((n) => r.uri.includes(n))));

  const shot = process.env.TOLVE_SCREENSHOT ?? join(process.env.TOLVE_BUILD_DIR ?? tempDir(null), 'demo.png');
  await page.screenshot({path: shot, fullPage: true});
  assert.ok(existsSync(shot));
  await page.close();
});

test('a dropped file is checked as a chosen one', async () => {
  const page = await browser.newPage();
  await page.goto(new URL('demo/index.html', server.url).href);
  await page.waitForSelector('body[data-ready="true"]', {timeout: HANG_GUARD_MS});
  const bytes = [...readFileSync(join(files, 'archive.arj'))];
  await page.evaluate((data) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([new Uint8Array(data)], 'dropped.bin'));
    const drop = document.querySelector('#drop');
    drop.dispatchEvent(new DragEvent('drop', {dataTransfer: transfer, bubbles: true, cancelable: true}));
  }, bytes);
  await page.waitForSelector('body[data-checked="1"]', {timeout: HANG_GUARD_MS});
  const format = await page.$eval('#results tbody tr td:nth-child(3)', (td) => td.textContent);
  assert.equal(format, 'ARJ');
  await page.close();
});
