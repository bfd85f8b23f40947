#!/usr/bin/env bash
# The JavaScript package (js/) against the npm package file-type in Node,
# on the same files: files per second and bytes read per file, from a path
# (identify() against fileTypeFromFile()) and from a buffer in memory
# (identify() against fileTypeFromBuffer()).
#
#   bench/js_bench.sh
#
# Builds the WebAssembly module and stages the package with CMake into
# $BUILD_DIR (default bench/build-js), installs its development packages
# (file-type among them) there with npm, makes the real files of
# tests/real_files.sh in a temporary directory and $FILES copies (default
# 500) of one file of each kind, then runs bench/js_bench.mjs: $ROUNDS
# rounds (default 9), the median round's figure.  Installs what it needs
# from Debian.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$here/build-js}
files=${FILES:-500}
rounds=${ROUNDS:-9}

source "$root/scripts/apt.sh"
need_packages g++ cmake clang-14 lld-14 wasi-libc libc++-14-dev-wasm32 nodejs zip arj arc jlha-utils lhasa netpbm imagemagick

if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "building the package into $build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTOLVE_TESTS=OFF -DTOLVE_WASM=ON >/dev/null
fi
cmake --build "$build" -j 6 --target tolve tolve_wasm >/dev/null
(cd "$build/js" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)

work=$(mktemp -d "${TMPDIR:-/tmp}/tolve-js-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
TOLVE_FIXTURE_DIR=$work/made bash "$root/tests/real_files.sh" "$build/tolve" >/dev/null
made=$work/made
printf 'Rar!\032\007\000\317\220\163\000\000\015\000\000\000\000\000\000\000' >"$made/hand.rar"
printf 'ZOO 2.10 Archive.\032\000\000\334\247\304\375*\000\000\000' >"$made/hand.zoo"
{ printf 'MZ'; head -c 2046 /dev/zero | tr '\0' '\220'; cat "$made/deflate.zip"; } >"$made/setup.exe"
(cd "$made" && zip -q -A setup.exe)

# kind, then the file each copy is made of, with the extension it keeps.
for entry in zip:deflate.zip arj:method1.arj lzh:lh5.lzh rar:hand.rar gif:magick89.gif \
  jpg:magick.jpg bmp:magick4.bmp text:text.txt arc:crunched.arc pak:tailfe.arc \
  zoo:hand.zoo sfx-exe:setup.exe; do
  kind=${entry%%:*}
  file=${entry#*:}
  mkdir -p "$work/files/$kind"
  for i in $(seq 1 "$files"); do cp "$made/$file" "$work/files/$kind/$i.${file##*.}"; done
done

node "$here/js_bench.mjs" "$build/js" "$work/files" "$rounds"
