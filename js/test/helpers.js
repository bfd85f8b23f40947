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
import {join, dirname} from 'node:path';
import {createServer} from 'node:net';
import {fileURLToPath} from 'node:url';

export const packageDir = dirname(dirname(fileURLToPath(import.meta.url)));
export const program = process.env.TOLVE_BINARY ?? 'tolve';
export const sourceDir = process.env.TOLVE_SOURCE_DIR ?? dirname(packageDir);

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
