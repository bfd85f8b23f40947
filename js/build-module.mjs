// npm's prepack step: builds the WebAssembly module with the project's
// CMake (target tolve_wasm, in ../build-npm) and puts it beside this file,
// so that `npm pack` in js/ of a clone makes a package that needs no build
// when it is installed.  Needs cmake, a C++ compiler, clang-14, lld-14,
// wasi-libc and libc++-14-dev-wasm32 (Debian packages).
import {execFileSync} from 'node:child_process';
import {copyFileSync} from 'node:fs';
import {dirname, join} from 'node:path';
import {fileURLToPath} from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = dirname(here);
const build = join(root, 'build-npm');
const run = (...args) => execFileSync('cmake', args, {stdio: ['ignore', 'ignore', 'inherit']});
run('-S', root, '-B', build, '-DCMAKE_BUILD_TYPE=Release', '-DTOLVE_TESTS=OFF', '-DTOLVE_WASM=ON');
run('--build', build, '--target', 'tolve_wasm');
copyFileSync(join(build, 'js', 'tolve.wasm'), join(here, 'tolve.wasm'));
