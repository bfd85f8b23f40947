// What the package's tests share: the tolve program to compare with, the
// real files made by the real-file test script, and nginx serving a
// directory on a loopback port.
//
// ctest (cmake/wasm.cmake) names the program in TOLVE_BINARY and the
// source tree in TOLVE_SOURCE_DIR; the package under test is the directory
// above this one.
import {spawn, spawnSync} from 'node:child_process';
import {mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync} from 'node:fs';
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

// Starts nginx serving `root` on 127.0.0.1 and a free port, in a directory
// of its own; resolves to {url, requests(), stop()}.  requests() resolves to the
// access log's records: {uri, status, bytes (body bytes sent), range}.
export async function startNginx(root) {
  const prefix = mkdtempSync(join(tmpdir(), 'tolve-nginx-'));
  mkdirSync(join(prefix, 'logs'));
  const access = join(prefix, 'logs/access.log');
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const conf = join(prefix, 'nginx.conf');
    writeFileSync(
      conf,
      `daemon off;
master_process off;
worker_processes 1;
error_log ${prefix}/logs/error.log warn;
pid ${prefix}/nginx.pid;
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
    const child = spawn('nginx', ['-p', prefix, '-c', conf], {stdio: ['ignore', 'ignore', 'pipe']});
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    const url = `http://127.0.0.1:${port}/`;
    const up = await waitForServer(url, child);
    if (!up) {
      child.kill('SIGKILL');
      if (/Address already in use/.test(stderr + safeRead(join(prefix, 'logs/error.log')))) continue;
      rmSync(prefix, {recursive: true, force: true});
      throw new Error(`nginx did not start: ${stderr}`);
    }
    return {
      url,
      // nginx writes a request's record when it has finished with it,
      // which may be after the client has the answer: the log is read
      // once it has stopped growing.
      async requests() {
        let text = safeRead(access);
        for (let quiet = 0; quiet < 3; ) {
          await new Promise((r) => setTimeout(r, 25));
          const now = safeRead(access);
          quiet = now === text ? quiet + 1 : 0;
          text = now;
        }
        return text
          .split('\n')
          .filter(Boolean)
          .map((line) => {
            const m = /^(\S+) (\S+) (\d+) (\d+) "(.*)"$/.exec(line);
            return {method: m[1], uri: m[2], status: Number(m[3]), bytes: Number(m[4]), range: m[5]};
          });
      },
      async stop() {
        const gone = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGQUIT');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await gone;
        clearTimeout(timer);
        rmSync(prefix, {recursive: true, force: true});
      },
    };
  }
  throw new Error('nginx: no free port found');
}

function safeRead(path) {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return '';
  }
}

async function waitForServer(url, child) {
  let exited = false;
  child.once('exit', () => (exited = true));
  for (let i = 0; i < 100 && !exited; i++) {
    try {
      const response = await fetch(url, {method: 'HEAD'});
      await response.body?.cancel();
      return true;
    } catch {
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  return false;
}
