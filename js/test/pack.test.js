// The package as a user gets it: `npm pack` of the package, installed with
// `npm install --offline` into a project of its own, answers like tolve.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {mkdirSync, copyFileSync, existsSync, readdirSync, readFileSync, writeFileSync} from 'node:fs';
import {dirname, join, relative} from 'node:path';
import {packageDir, runTolve, sourceDir, tempDir} from './helpers.js';

const npm = process.env.TOLVE_NPM ?? 'npm';

test('the packed package installs offline and answers like tolve', (t) => {
  const work = tempDir(t);
  const out = execFileSync(npm, ['pack', '--ignore-scripts', '--json', '--pack-destination', work], {
    cwd: packageDir,
    encoding: 'utf8',
  });
  const [packed] = JSON.parse(out);
  const shipped = packed.files.map((f) => f.path).sort();
  assert.deepEqual(shipped, [
    'README.md',
    'demo/index.html',
    'file-type.d.ts',
    'file-type.js',
    'index.d.ts',
    'index.js',
    'package.json',
    'sources.js',
    'tolve.wasm',
  ]);

  const project = join(work, 'project');
  execFileSync('mkdir', ['-p', project]);
  writeFileSync(join(project, 'package.json'), JSON.stringify({name: 'user', version: '1.0.0', type: 'module'}));
  execFileSync(npm, ['install', '--offline', '--no-audit', '--no-fund', '--loglevel=error', join(work, packed.filename)], {
    cwd: project,
    stdio: 'ignore',
  });
  assert.ok(readdirSync(join(project, 'node_modules/tolve')).includes('tolve.wasm'));

  writeFileSync(join(project, 'setup.exe'), Buffer.concat([Buffer.from('MZ'), Buffer.alloc(500), Buffer.from('aRJsfX'), Buffer.alloc(2000)]));
  writeFileSync(join(project, 'notes.txt'), 'text\n');
  writeFileSync(
    join(project, 'check.js'),
    `import {identify, match} from 'tolve';
import {detector} from 'tolve/file-type';
const r = await identify('setup.exe');
console.log(JSON.stringify([r.format, await match('setup.exe', ['zip', 'arj']), await match('notes.txt', ['zip', 'txt']), typeof detector.detect]));
`,
  );
  const answer = JSON.parse(execFileSync('node', ['check.js'], {cwd: project, encoding: 'utf8'}));
  assert.deepEqual(answer, [
    'ARJ',
    runTolve('setup.exe', ['zip', 'arj'], project).code,
    runTolve('notes.txt', ['zip', 'txt'], project).code,
    'function',
  ]);
  assert.equal(answer[1], 2);
});

// The project's files as a clone has them: those git tracks, and new ones
// it does not ignore. A source tree that is not a git checkout (an
// unpacked release) has no builds or installed packages of its own but
// those under build*/ and node_modules/.
function projectFiles() {
  if (existsSync(join(sourceDir, '.git'))) {
    return execFileSync('git', ['-C', sourceDir, 'ls-files', '-co', '--exclude-standard'], {encoding: 'utf8'})
      .split('\n')
      .filter(Boolean);
  }
  const files = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, {withFileTypes: true})) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) {
        const top = dir === sourceDir;
        if (entry.name === 'node_modules' || entry.name === '.git' || (top && entry.name.startsWith('build'))) continue;
        walk(path);
      } else if (entry.isFile()) {
        files.push(relative(sourceDir, path));
      }
    }
  };
  walk(sourceDir);
  return files;
}

test('npm pack in js/ of a clone builds the module itself', (t) => {
  const clone = tempDir(t);
  for (const f of projectFiles()) {
    mkdirSync(dirname(join(clone, f)), {recursive: true});
    try {
      copyFileSync(join(sourceDir, f), join(clone, f));
    } catch (error) {
      if (error.code !== 'ENOENT') throw error; // deleted, not yet committed
    }
  }
  const out = execFileSync(npm, ['pack', '--json', '--pack-destination', clone], {
    cwd: join(clone, 'js'),
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const [packed] = JSON.parse(out.slice(out.indexOf('[')));
  assert.ok(packed.files.some((f) => f.path === 'tolve.wasm'));
  const unpacked = join(clone, 'unpacked');
  mkdirSync(unpacked);
  execFileSync('tar', ['-xzf', join(clone, packed.filename), '-C', unpacked]);
  // The same module as the build's: the same sources, the same compiler.
  assert.deepEqual(readFileSync(join(unpacked, 'package/tolve.wasm')), readFileSync(join(packageDir, 'tolve.wasm')));
});
