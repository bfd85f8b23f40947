#!/usr/bin/env bash
# Packaging check: builds tolve in its own directory, installs it into a
# staging tree with DESTDIR and checks the tree file by file, lints the
# manual page, makes the Debian package with CPack, installs it, runs the
# installed program from PATH on a real ZIP, removes the package again, and
# builds tests/consumer against the staged library.
#
#   .ci/package.sh            (build directory: build-package/)
#   TOLVE_PACKAGE_BUILD_DIR=DIR .ci/package.sh
#
# Needs root or sudo for apt-get; reads nothing from standard input.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/apt.sh

# groff and mandoc lint the page; dpkg-dev (dpkg-shlibdeps) and file are what
# CPack's shlibdeps step runs; zip makes the test archive.
need_packages g++ cmake make groff-base mandoc dpkg-dev file gzip zip

build=${TOLVE_PACKAGE_BUILD_DIR:-build-package}
prefix=/opt/tolve
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive

work=$(mktemp -d /tmp/tolve-package.XXXXXX)
package_installed=0
cleanup() {
  if [ "$package_installed" -eq 1 ]; then
    "${sudo[@]}" apt-get remove -y -qq tolve >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "package.sh: FAIL: $*" >&2
  exit 1
}

echo "== build ($build)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTOLVE_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

echo "== staged install (DESTDIR=$work/stage, prefix $prefix)"
stage=$work/stage
DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null
expected="\
.$prefix/bin/tolve
.$prefix/bin/tolve-batch
.$prefix/include/tolve/identify.h
.$prefix/include/tolve/tolve.h
.$prefix/lib/cmake/tolve/tolveConfig.cmake
.$prefix/lib/cmake/tolve/tolveConfigVersion.cmake
.$prefix/lib/cmake/tolve/tolveTargets-release.cmake
.$prefix/lib/cmake/tolve/tolveTargets.cmake
.$prefix/lib/libtolve.a
.$prefix/share/doc/tolve/LICENSE
.$prefix/share/doc/tolve/README.md
.$prefix/share/man/man1/tolve-batch.1
.$prefix/share/man/man1/tolve.1"
actual=$(cd "$stage" && find . -type f | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  fail "staged tree differs from the expected one (< expected, > staged)"
fi
[ -x "$stage$prefix/bin/tolve" ] || fail "staged tolve is not executable"
cmp -s man/tolve.1 "$stage$prefix/share/man/man1/tolve.1" || fail "staged manual page differs"
cmp -s man/tolve-batch.1 "$stage$prefix/share/man/man1/tolve-batch.1" ||
  fail "staged tolve-batch manual page differs"
cmp -s README.md "$stage$prefix/share/doc/tolve/README.md" || fail "staged README differs"
cmp -s LICENSE "$stage$prefix/share/doc/tolve/LICENSE" || fail "staged LICENSE differs"
echo "$actual"

echo "== manual page lint"
for page in man/tolve.1 man/tolve-batch.1; do
  lint=$(groff -ww -z -man "$page" 2>&1) || fail "groff failed on $page: $lint"
  [ -z "$lint" ] || fail "groff warnings on $page:"$'\n'"$lint"
  lint=$(mandoc -T lint -W style "$page" 2>&1) || fail "mandoc -T lint $page:"$'\n'"$lint"
  [ -z "$lint" ] || fail "mandoc -T lint $page:"$'\n'"$lint"
done
echo "groff -ww -z -man: clean; mandoc -T lint -W style: clean"

# A real ZIP archive, made by zip, whose name says nothing about its format.
mkdir "$work/files"
echo "some text to store" >"$work/files/member.txt"
(cd "$work/files" && zip -q archive.zip member.txt && mv archive.zip upload.dat)
zip_file=$work/files/upload.dat

echo "== Debian package"
rm -f "$build"/tolve_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/tolve_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one tolve_*.deb in $build, got: ${debs[*]}"
deb=${debs[0]}
dpkg-deb -I "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tolve ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = 1.22.0 ] || fail "Version is '$(field Version)'"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | LC_ALL=C sort)
expected_contents="\
./usr/bin/tolve
./usr/bin/tolve-batch
./usr/share/doc/tolve/LICENSE
./usr/share/doc/tolve/README.md
./usr/share/doc/tolve/copyright
./usr/share/man/man1/tolve-batch.1.gz
./usr/share/man/man1/tolve.1.gz"
if [ "$contents" != "$expected_contents" ]; then
  diff <(echo "$expected_contents") <(echo "$contents") >&2 || true
  fail "package contents differ from the expected ones (< expected, > packaged)"
fi
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/man/man1/tolve.1.gz | gzip -dc |
  cmp -s - man/tolve.1 || fail "packaged manual page is not man/tolve.1 gzipped"

echo "== installed package"
"${sudo[@]}" apt-get install -y -qq "$(realpath "$deb")" >/dev/null
package_installed=1
[ "$(dpkg-query -W -f='${Status}' tolve)" = "install ok installed" ] || fail "tolve not installed"
[ "$(command -v tolve)" = /usr/bin/tolve ] || fail "tolve on PATH is '$(command -v tolve)', not /usr/bin/tolve"
set +e
out=$(tolve "$zip_file" arj zip dat)
code=$?
set -e
echo "$out"
[ "$code" -eq 2 ] || fail "installed tolve on a ZIP with list 'arj zip dat' exited $code, expected 2"
grep -qxF "File type is 'ZIP'...matched with extension #2 in list." <<<"$out" ||
  fail "installed tolve did not report the ZIP"
set +e
tolve "$zip_file" zip >/dev/null
code=$?
set -e
[ "$code" -eq 1 ] || fail "installed tolve on a ZIP with list 'zip' exited $code, expected 1"
echo "installed tolve: exit 2 for 'arj zip dat', exit 1 for 'zip'"
[ "$(command -v tolve-batch)" = /usr/bin/tolve-batch ] ||
  fail "tolve-batch on PATH is '$(command -v tolve-batch)', not /usr/bin/tolve-batch"
set +e
out=$(printf '%s\n' "$zip_file" "$work/files/absent.zip" | tolve-batch arj zip dat)
code=$?
set -e
echo "$out"
want=$(printf '2\tZIP\t%s\n115\t-\t%s' "$zip_file" "$work/files/absent.zip")
[ "$code" -eq 1 ] && [ "$out" = "$want" ] ||
  fail "installed tolve-batch on a ZIP and a missing name: exit $code, records: $out"
echo "installed tolve-batch: the records of tolve, exit 1 for the missing name"
"${sudo[@]}" apt-get remove -y -qq tolve >/dev/null
package_installed=0
[ ! -e /usr/bin/tolve ] || fail "/usr/bin/tolve is still there after the package's removal"
[ ! -e /usr/bin/tolve-batch ] || fail "/usr/bin/tolve-batch is still there after the package's removal"
dpkg-query -W -f='${Status}' tolve 2>/dev/null | grep -q 'install ok installed' &&
  fail "tolve still installed after apt-get remove"
echo "removed"

echo "== consumer of the staged library"
consumer=$build/consumer
rm -rf "$consumer"
cmake -S tests/consumer -B "$consumer" -DCMAKE_PREFIX_PATH="$stage$prefix" >/dev/null
found=$(sed -n 's/^tolve_DIR:PATH=//p' "$consumer/CMakeCache.txt")
[ "$found" = "$stage$prefix/lib/cmake/tolve" ] || fail "consumer found tolve in '$found'"
cmake --build "$consumer" >/dev/null
printf 'GIF89a\001\000\001\000\000\000\000;' >"$work/files/picture.bin"
echo "plain text, no archive" >"$work/files/notes.zip"
# file | expected output | expected exit code
cases=(
  "$zip_file|7 ZIP|0"
  "$work/files/picture.bin|89 GIF|0"
  "$work/files/notes.zip|-1 -|0"
  "$work/files/absent.zip|200 -|1"
  "$work/files|200 -|1"
)
for c in "${cases[@]}"; do
  IFS='|' read -r file want want_code <<<"$c"
  set +e
  got=$("$consumer/tolve_consumer" "$file")
  code=$?
  set -e
  echo "tolve_consumer $file: $got (exit $code)"
  [ "$got" = "$want" ] && [ "$code" -eq "$want_code" ] ||
    fail "tolve_consumer $file: got '$got' exit $code, expected '$want' exit $want_code"
done

echo "package.sh: all packaging checks passed"
