// The package's TypeScript declarations: a program written against them
// (consumer.ts) compiles under tsc --strict, and one that misuses a result
// does not.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {writeFileSync} from 'node:fs';
import {join} from 'node:path';
import {createRequire} from 'node:module';
import {packageDir} from './helpers.js';

const tsc = createRequire(join(packageDir, 'package.json')).resolve('typescript/bin/tsc');

function compile(file) {
  return spawnSync(
    process.execPath,
    [tsc, '--noEmit', '--strict', '--target', 'es2022', '--module', 'nodenext', '--moduleResolution', 'nodenext',
      '--lib', 'es2022,dom', '--skipLibCheck', file],
    {cwd: packageDir, encoding: 'utf8'},
  );
}

test('a program written against the declarations compiles', () => {
  const done = compile('test/consumer.ts');
  assert.equal(done.status, 0, done.stdout + done.stderr);
});

test('a program that misuses a result does not', (t) => {
  const bad = join(packageDir, 'test', 'misuse.ts');
  t.after(() => spawnSync('rm', ['-f', bad]));
  writeFileSync(
    bad,
    `import {identify} from '../index.js';
const r = await identify('x');
const n: number = r.format;
r.match('zip');
export {n};
`,
  );
  const done = compile('test/misuse.ts');
  assert.notEqual(done.status, 0);
  assert.match(done.stdout, /misuse\.ts\(3,7\).*not assignable to type 'number'/);
  assert.match(done.stdout, /misuse\.ts\(4,9\).*not assignable to parameter of type 'readonly string\[\]'/s);
});
