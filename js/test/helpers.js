// What the package's tests share: the tolve program and library to compare
// with, the real files made by the real-file test script, and nginx
// serving a directory on a loopback port.  Nothing here waits for a time:
// each wait is for an event (a file appearing, a log growing, a child's
// line or exit), with HANG_GUARD_MS only against a hang.
//
// ctest (cmake/wasm.cmake) names the program in TOLVE_BINARY and the
// source tree in TOLVE_SOURCE_DIR; the package under test is the directory
// above this one.
import {spawn, spawnSync} from 'node:child_process';
import {existsSync, mkdtempSync, readFileSync, rmSync, watch, writeFileSync, mkdirSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join, dirname, isAbsolute} from 'node:path';
import {createServer} from 'node:net';
import {fileURLToPath} from 'node:url';

export const packageDir = dirname(dirname(fileURLToPath(import.meta.url)));
export const sourceDir = process.env.TOLVE_SOURCE_DIR ?? dirname(packageDir);
// The build's program and library, never those of an installed package
// (Debian's tolve, libtolve1, python3-tolve of another version): ctest
// names them; run by hand, the build directory (TOLVE_BUILD_DIR) gives
// them, and without either the tests refuse to start rather than compare
// with whatever /usr/bin/tolve is.
const buildDir = process.env.TOLVE_BUILD_DIR;
export const program = process.env.TOLVE_BINARY ?? (buildDir ? join(buildDir, 'tolve') : null);
export const library = process.env.TOLVE_LIBRARY ?? (buildDir ? join(buildDir, 'libtolve.so.1') : null);
if (!program || !isAbsolute(program) || !library || !isAbsolute(library)) {
  throw new Error('tolve tests: set TOLVE_BINARY and TOLVE_LIBRARY (absolute paths), or TOLVE_BUILD_DIR');
}

// The environment of a Python process that compares with the native
// library: the source tree's module (python/tolve, ahead of
// /usr/lib/python3/dist-packages/tolve) over the build's libtolve.so.1
// (TOLVE_LIBRARY: the only library the module then tries).
export function pythonEnv() {
  return {
    ...process.env,
    PYTHONPATH: join(sourceDir, 'python'),
    PYTHONDONTWRITEBYTECODE: '1',
    PYTHONSAFEPATH: '1',
    PYTHONNOUSERSITE: '1',
    TOLVE_LIBRARY: library,
    // A sanitized library needs its runtime loaded first.
    ...(process.env.TOLVE_PYTHON_PRELOAD
      ? {LD_PRELOAD: process.env.TOLVE_PYTHON_PRELOAD, ASAN_OPTIONS: 'detect_leaks=0:exitcode=86'}
      : {}),
  };
}

// A Python prologue that stops unless the module and the library loaded
// are the build's.
export const PYTHON_CHECKED_IMPORT = `
import os, sys, tolve
_want_module = os.path.realpath(os.path.join(${JSON.stringify(join(sourceDir, 'python', 'tolve'))}, '__init__.py'))
if os.path.realpath(tolve.__file__) != _want_module:
    sys.exit('tolve tests: python loaded %s, not %s' % (tolve.__file__, _want_module))
if os.path.realpath(tolve._lib._name) != os.path.realpath(os.environ['TOLVE_LIBRARY']):
    sys.exit('tolve tests: python loaded %s, not %s' % (tolve._lib._name, os.environ['TOLVE_LIBRARY']))
`;

// The native library's explanation of objects read through a reader
// (tolve_explain_reader), each case {size, name, content}: the reader
// delivers `content` (a Uint8Array) from offset 0 and nothing past its
// end, whatever `size` says, as a source that delivers fewer bytes than
// asked does.  Sizes may be BigInts.  With `list`, also the exit code for
// it (tolve_match_result), as `code`.
export function nativeReaderExplanations(cases) {
  const script = `${PYTHON_CHECKED_IMPORT}
import ctypes, json
lib = tolve._lib
f = lib.tolve_explain_reader
f.argtypes = [tolve._READ_AT, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_char_p, ctypes.POINTER(tolve._Explanation)]
f.restype = ctypes.c_int
def text(p):
    return None if p is None else p.decode()
out = []
for case in json.load(sys.stdin):
    content = bytes.fromhex(case['content'])
    def read_at(_c, offset, buffer, count, content=content):
        part = content[offset:offset + count]
        ctypes.memmove(buffer, part, len(part))
        return len(part)
    x = tolve._Explanation()
    x.size = ctypes.sizeof(tolve._Explanation)
    name = None if case['name'] is None else os.fsencode(case['name'])
    f(tolve._READ_AT(read_at), None, int(case['size']), name, ctypes.byref(x))
    a = x.name_agreement
    out.append(dict(outcome=x.result.outcome, status=x.result.status, format=text(x.result.format),
                    mime=text(x.mime), rule=text(x.rule_name), offset=None if x.offset < 0 else x.offset,
                    matched=bytes(x.bytes[:x.length]).hex(),
                    tail_offset=None if x.tail_offset < 0 else str(x.tail_offset),
                    container=text(x.container), carried_mime=text(x.carried_mime),
                    name_agrees=None if a == 0 else a == 1, suggested_extension=text(x.suggested_extension)))
    if case.get('list') is not None:
        entries = (ctypes.c_char_p * len(case['list']))(*[e.encode() for e in case['list']])
        lib.tolve_match_result.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_size_t]
        out[-1]['code'] = lib.tolve_match_result(ctypes.addressof(x.result), name, entries, len(case['list']))
print(json.dumps(out))
`;
  const input = JSON.stringify(
    cases.map((c) => ({size: String(c.size), name: c.name ?? null, content: Buffer.from(c.content).toString('hex'), list: c.list ?? null})),
  );
  const done = spawnSync('python3', ['-c', script], {input, encoding: 'utf8', env: pythonEnv()});
  if (done.status !== 0) throw new Error(`python3: ${done.stderr}`);
  return JSON.parse(done.stdout);
}

// A result of the package in the fields nativeReaderExplanations() gives.
export function explained(r) {
  return {
    outcome: r.outcome, status: 0, format: r.format, mime: r.mime, rule: r.rule, offset: r.offset,
    matched: Buffer.from(r.matched).toString('hex'), tail_offset: r.tailOffset === null ? null : String(r.tailOffset),
    container: r.container, carried_mime: r.carriedMime, name_agrees: r.nameAgrees,
    suggested_extension: r.suggestedExtension,
  };
}

export function tempDir(t, label = 'tolve-js-') {
  const dir = mkdtempSync(join(tmpdir(), label));
  t?.after(() => rmSync(dir, {recursive: true, force: true}));
  return dir;
}

// tolve's exit code and the format its report names (null for unknown,
// 'ERROR' when it did not read the file), run from `cwd` on `file`.
export function runTolve(file, extensions, cwd) {
  const done = spawnSync(program, [file, ...extensions], {cwd, stdio: ['ignore', 'pipe', 'pipe']});
  const out = done.stdout.toString('latin1');
  const found = /^File type is '([^']*)'\.\.\./m.exec(out);
  let reported;
  if (found) reported = found[1];
  else if (/^Unknown archiving format\.\.\./m.test(out)) reported = null;
  else reported = 'ERROR';
  return {code: done.status, reported};
}

// The real files of tests/real_files.sh, made once into `dir` (the script
// checks each with tolve as it goes).
export function makeRealFiles(dir) {
  const done = spawnSync('bash', [join(sourceDir, 'tests/real_files.sh'), program], {
    env: {...process.env, TOLVE_FIXTURE_DIR: dir},
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  if (done.status !== 0) {
    throw new Error(`tests/real_files.sh failed:\n${done.stdout}\n${done.stderr}`);
  }
}

// A generous guard against a hang: long enough that no load makes a
// working step reach it, so that no verdict depends on how fast the
// machine is; only something that never comes ends there.
export const HANG_GUARD_MS = 120_000;

// Resolves when `ready()` gives a value (checked now and at each event of
// the watchers `watch(check)` sets up), rejects when `failed()` gives an
// error text, and after HANG_GUARD_MS.  `watch(check)` returns a function
// that undoes it.
export function whenReady(what, ready, watch, failed = () => null) {
  return new Promise((resolve, reject) => {
    let unwatch = () => {};
    const finish = (error, value) => {
      clearTimeout(guard);
      unwatch();
      if (error) reject(error);
      else resolve(value);
    };
    const check = () => {
      try {
        const value = ready();
        if (value !== undefined && value !== null && value !== false) return finish(null, value);
        const why = failed();
        if (why) finish(new Error(`${what}: ${why}`));
      } catch (error) {
        finish(error);
      }
    };
    const guard = setTimeout(() => finish(new Error(`${what}: nothing after ${HANG_GUARD_MS} ms`)), HANG_GUARD_MS);
    unwatch = watch(check);
    check();
  });
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The records of nginx's access log: {method, uri, status, bytes (body
// bytes sent), range}.
function records(text) {
  return text
    .split('\n')
    .filter(Boolean)
    .map((line) => {
      const m = /^(\S+) (\S+) (\d+) (\d+) "(.*)"$/.exec(line);
      return {method: m[1], uri: m[2], status: Number(m[3]), bytes: Number(m[4]), range: m[5]};
    });
}

// Starts nginx serving `root` on 127.0.0.1 and a free port, in a directory
// of its own; resolves to {url, requests(atLeast), sentinel(), stop()}.
// nginx is ready when its pid file appears: it writes it after it has
// opened its listening socket, and from then on a connection waits in the
// socket's backlog until nginx takes it.  No request is made to find out.
export async function startNginx(root) {
  const prefix = mkdtempSync(join(tmpdir(), 'tolve-nginx-'));
  mkdirSync(join(prefix, 'logs'));
  const access = join(prefix, 'logs/access.log');
  const pidFile = join(prefix, 'nginx.pid');
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const conf = join(prefix, 'nginx.conf');
    writeFileSync(
      conf,
      `daemon off;
master_process off;
worker_processes 1;
error_log ${prefix}/logs/error.log warn;
pid ${pidFile};
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  types { application/wasm wasm; text/javascript js mjs; }
  default_type application/octet-stream;
  log_format counted '$request_method $uri $status $body_bytes_sent "$http_range"';
  access_log ${access} counted;
  client_body_temp_path ${prefix}/body;
  proxy_temp_path ${prefix}/proxy;
  fastcgi_temp_path ${prefix}/fastcgi;
  uwsgi_temp_path ${prefix}/uwsgi;
  scgi_temp_path ${prefix}/scgi;
  sendfile off;
  server {
    listen 127.0.0.1:${port};
    root ${root};
    location / { }
    # The same files from a server that ignores Range.
    location /no-ranges/ { alias ${root}/; max_ranges 0; }
  }
}
`,
    );
    rmSync(pidFile, {force: true});
    const child = spawn('nginx', ['-p', prefix, '-c', conf], {stdio: ['ignore', 'ignore', 'pipe']});
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    let exited = false;
    const up = await whenReady(
      'nginx',
      () => existsSync(pidFile),
      (check) => {
        const watcher = watch(prefix, check);
        child.on('exit', () => {
          exited = true;
          check();
        });
        return () => watcher.close();
      },
      () => (exited ? `exited: ${stderr}` : null),
    ).catch(() => false);
    if (!up) {
      child.kill('SIGKILL');
      if (/Address already in use/.test(stderr + safeRead(join(prefix, 'logs/error.log')))) continue;
      rmSync(prefix, {recursive: true, force: true});
      throw new Error(`nginx did not start: ${stderr}`);
    }
    const url = `http://127.0.0.1:${port}/`;
    return {
      url,
      // nginx writes a request's record when it has finished with it,
      // which may be after the client has the answer: the log is read
      // once it holds at least `atLeast` records (the caller counts the
      // requests it made), at each change of the file.
      // With `until`, also until until(records) holds.
      async requests(atLeast = 0, until = () => true) {
        return whenReady(
          `nginx's log to hold ${atLeast} records`,
          () => {
            const all = records(safeRead(access));
            return all.length >= atLeast && until(all) ? all : null;
          },
          (check) => {
            const watcher = watch(join(prefix, 'logs'), check);
            return () => watcher.close();
          },
        );
      },
      async stop() {
        const gone = new Promise((resolve) => child.once('exit', resolve));
        if (child.exitCode === null) child.kill('SIGTERM');
        // A hang guard only: no verdict waits on it.
        const timer = setTimeout(() => child.kill('SIGKILL'), HANG_GUARD_MS);
        if (child.exitCode === null) await gone;
        clearTimeout(timer);
        rmSync(prefix, {recursive: true, force: true});
      },
    };
  }
  throw new Error('nginx: no free port found');
}

// Counts the requests fetch() makes from this process, by URL: the
// package's URL source fetches through the global fetch.
export function countingFetch(t) {
  const original = globalThis.fetch;
  const counts = new Map();
  globalThis.fetch = (input, init) => {
    const key = String(input instanceof Request ? input.url : input);
    counts.set(key, (counts.get(key) ?? 0) + 1);
    return original(input, init);
  };
  t.after(() => (globalThis.fetch = original));
  return {
    total: () => [...counts.values()].reduce((a, b) => a + b, 0),
  };
}

function safeRead(path) {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return '';
  }
}
