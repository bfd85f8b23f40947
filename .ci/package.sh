#!/usr/bin/env bash
# Packaging check: builds tolve in its own directory, installs it into a
# staging tree with DESTDIR and checks the tree file by file, checks that
# libtolve.so.1 exports the C interface and nothing else, lints the manual
# pages, builds and runs against the staged tree a C99 consumer through
# pkg-config, the CMake consumer (static and shared) and the Python module,
# makes the four Debian packages with CPack, lints them with lintian,
# installs all four with apt-get, runs the program, the C consumer and the
# Python module against them, and removes them again.
#
#   .ci/package.sh            (build directory: build-package/)
#   TOLVE_PACKAGE_BUILD_DIR=DIR .ci/package.sh
#
# Needs root or sudo for apt-get; reads nothing from standard input.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/apt.sh

# groff and mandoc lint the pages; dpkg-dev (dpkg-shlibdeps) and file are
# what CPack's shlibdeps step runs; lintian checks the packages; pkgconf
# and gcc build the C consumer; python3 runs the module; zip makes the test
# archive; binutils has nm and readelf.
need_packages g++ gcc cmake make groff-base mandoc dpkg-dev file gzip zip lintian pkgconf \
  python3 binutils

build=${TOLVE_PACKAGE_BUILD_DIR:-build-package}
prefix=/opt/tolve
multiarch=$(gcc -print-multiarch)
libdir=lib/$multiarch
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
packages=(tolve libtolve1 libtolve-dev python3-tolve)

work=$(mktemp -d /tmp/tolve-package.XXXXXX)
packages_installed=0
cleanup() {
  if [ "$packages_installed" -eq 1 ]; then
    "${sudo[@]}" apt-get remove -y -qq "${packages[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "package.sh: FAIL: $*" >&2
  exit 1
}

echo "== build ($build)"
rm -rf "$build"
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
.$prefix/lib/python3/dist-packages/tolve/__init__.py
.$prefix/lib/python3/dist-packages/tolve/_library.py
.$prefix/lib/python3/dist-packages/tolve/py.typed
.$prefix/$libdir/cmake/tolve/tolveConfig.cmake
.$prefix/$libdir/cmake/tolve/tolveConfigVersion.cmake
.$prefix/$libdir/cmake/tolve/tolveTargets-release.cmake
.$prefix/$libdir/cmake/tolve/tolveTargets.cmake
.$prefix/$libdir/libtolve.a
.$prefix/$libdir/libtolve.so
.$prefix/$libdir/libtolve.so.1
.$prefix/$libdir/libtolve.so.1.22.0
.$prefix/$libdir/pkgconfig/tolve.pc
.$prefix/share/doc/tolve/LICENSE
.$prefix/share/doc/tolve/README.md
.$prefix/share/man/man1/tolve-batch.1
.$prefix/share/man/man1/tolve.1
.$prefix/share/man/man3/tolve.3"
# and a page link for each function of the version script.
expected=$( (echo "$expected"; sed -n "s|^ *\(tolve_[a-z_]*\);\$|.$prefix/share/man/man3/\1.3|p" \
  cmake/libtolve.map) | LC_ALL=C sort)
actual=$(cd "$stage" && find . \( -type f -o -type l \) | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  fail "staged tree differs from the expected one (< expected, > staged)"
fi
sp=$stage$prefix
[ -x "$sp/bin/tolve" ] || fail "staged tolve is not executable"
[ -x "$sp/bin/tolve-batch" ] || fail "staged tolve-batch is not executable"
for f in man/tolve.1:share/man/man1/tolve.1 man/tolve-batch.1:share/man/man1/tolve-batch.1 man/tolve.3:share/man/man3/tolve.3 \
  README.md:share/doc/tolve/README.md LICENSE:share/doc/tolve/LICENSE \
  include/tolve/tolve.h:include/tolve/tolve.h include/tolve/identify.h:include/tolve/identify.h \
  python/tolve/__init__.py:lib/python3/dist-packages/tolve/__init__.py; do
  cmp -s "${f%%:*}" "$sp/${f#*:}" || fail "staged ${f#*:} differs from ${f%%:*}"
done
[ "$(readlink "$sp/$libdir/libtolve.so")" = libtolve.so.1 ] || fail "libtolve.so does not link to libtolve.so.1"
[ "$(readlink "$sp/$libdir/libtolve.so.1")" = libtolve.so.1.22.0 ] ||
  fail "libtolve.so.1 does not link to libtolve.so.1.22.0"
grep -qxF "prefix=$prefix" "$sp/$libdir/pkgconfig/tolve.pc" || fail "tolve.pc does not name prefix $prefix"
grep -qxF "LIBRARY = \"$prefix/$libdir/libtolve.so.1\"" "$sp/lib/python3/dist-packages/tolve/_library.py" ||
  fail "_library.py does not name $prefix/$libdir/libtolve.so.1"
echo "$actual"

echo "== exported symbols of libtolve.so.1"
so=$sp/$libdir/libtolve.so.1.22.0
soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libtolve.so.1 ] || fail "SONAME is '$soname', expected libtolve.so.1"
needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd' ')
[ "$needed" = libc.so.6 ] || fail "libtolve.so.1 needs '$needed', expected libc.so.6 only"
# The exported functions are those of the version script, each under the
# version node whose block names it, all declared in tolve.h; besides them
# only the version nodes themselves.
interface=$(sed -n 's/^ *\(tolve_[a-z_]*\);$/\1/p' cmake/libtolve.map | LC_ALL=C sort)
versioned=$(awk '/^[A-Z_0-9.]+ *\{/ { node = $1 } /^ *tolve_[a-z_]*;$/ { sub(/;/, ""); print $1 "@@" node }
  /^[A-Z_0-9.]+ *\{/ { print node }' cmake/libtolve.map)
exported=$(nm -D --defined-only "$so" | awk '{print $3}' | LC_ALL=C sort)
want_exported=$(LC_ALL=C sort <<<"$versioned")
if [ "$exported" != "$want_exported" ]; then
  diff <(echo "$want_exported") <(echo "$exported") >&2 || true
  fail "libtolve.so.1 exports other symbols than the C interface (< expected, > exported)"
fi
declared=$(sed -n 's/^TOLVE_API [^(]*[ *]\(tolve_[a-z_]*\)(.*/\1/p' include/tolve/tolve.h | LC_ALL=C sort)
[ "$declared" = "$interface" ] || fail "tolve.h declares '$declared', the version script exports '$interface'"
symbols=$(sed -n 's/^ \([^ ]*\) 1.22.0$/\1/p' cmake/deb/libtolve1/symbols | LC_ALL=C sort)
[ "$symbols" = "$(sed 's/@@/@/; s/^\(TOLVE_[0-9.]*\)$/\1@\1/' <<<"$exported" | LC_ALL=C sort)" ] ||
  fail "cmake/deb/libtolve1/symbols does not list the exported symbols"
awk '{print "  " $0}' <<<"$exported"

echo "== manual page lint"
for page in man/*.[1-9]; do
  lint=$(groff -ww -z -man "$page" 2>&1) || fail "groff $page failed: $lint"
  [ -z "$lint" ] || fail "groff warnings in $page:"$'\n'"$lint"
  lint=$(mandoc -T lint -W style "$page" 2>&1) || fail "mandoc -T lint $page:"$'\n'"$lint"
  [ -z "$lint" ] || fail "mandoc -T lint $page:"$'\n'"$lint"
  echo "$page: groff -ww -z -man clean; mandoc -T lint -W style clean"
done

# Test files: a real ZIP archive made by zip, whose name says nothing about
# its format, a GIF, a text under a ZIP name, a missing name, a directory.
files=$work/files
mkdir "$files"
echo "some text to store" >"$files/member.txt"
(cd "$files" && zip -q archive.zip member.txt && mv archive.zip upload.dat)
zip_file=$files/upload.dat
printf 'GIF89a\001\000\001\000\000\000\000;' >"$files/picture.bin"
echo "plain text, no archive" >"$files/notes.zip"
mkdir "$files/folder.zip"

# check_c_consumer PROGRAM TOLVE [ENV...]: the C consumer against the
# program on each file with the list "arj zip gif": the same exit code,
# and the format and status it prints.
check_c_consumer() {
  local program=$1 tolve_program=$2
  shift 2
  local c file want got code tolve_code
  # file | expected output
  for c in "$zip_file|ZIP read" "$files/picture.bin|GIF read" "$files/notes.zip|- read" \
    "$files/absent.zip|- missing" "$files/folder.zip|- not-opened"; do
    IFS='|' read -r file want <<<"$c"
    set +e
    got=$(env "$@" "$program" "$file" arj zip gif)
    code=$?
    "$tolve_program" "$file" arj zip gif >/dev/null
    tolve_code=$?
    set -e
    echo "  $(basename "$program") $file arj zip gif: $got (exit $code; tolve: $tolve_code)"
    [ "$got" = "$want" ] || fail "$program $file: printed '$got', expected '$want'"
    [ "$code" -eq "$tolve_code" ] || fail "$program $file: exit $code, tolve exits $tolve_code"
  done
}

# check_python PYTHONPATH [ENV...]: python3 -c "import tolve; ..." on the
# test files.
check_python() {
  local path=$1
  shift
  env PYTHONPATH="$path" PYTHONDONTWRITEBYTECODE=1 "$@" /usr/bin/python3 -c '
import sys, tolve
zip_file, gif, text, absent, folder = sys.argv[1:]
assert tolve.identify(zip_file) == "ZIP", tolve.identify(zip_file)
assert tolve.identify(gif) == "GIF"
assert tolve.identify(text) is None
assert tolve.match(zip_file, ["arj", "zip"]) == 2
assert tolve.match(absent, ["zip"]) == 115 and tolve.match(folder, ["zip"]) == 120
try:
    tolve.identify(absent)
    raise SystemExit("no FileNotFoundError")
except FileNotFoundError:
    pass
try:
    tolve.identify(folder)
    raise SystemExit("no OSError")
except IsADirectoryError:
    pass
print("  python3: tolve", tolve.__version__, "from", tolve.__file__, "over", tolve._lib._name)
' "$zip_file" "$files/picture.bin" "$files/notes.zip" "$files/absent.zip" "$files/folder.zip" ||
    fail "the Python module failed"
}

echo "== C99 consumer through pkg-config, against the staged tree"
export PKG_CONFIG_PATH=$sp/$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$stage
[ "$(pkg-config --modversion tolve)" = 1.22.0 ] || fail "pkg-config tolve --modversion: $(pkg-config --modversion tolve)"
echo "  pkg-config --cflags --libs tolve: $(pkg-config --cflags --libs tolve)"
# shellcheck disable=SC2046
gcc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$work/c_consumer" tests/c_consumer/main.c \
  $(pkg-config --cflags --libs tolve)
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
readelf -d "$work/c_consumer" | grep -q 'NEEDED.*\[libtolve\.so\.1\]' ||
  fail "the C consumer is not linked with libtolve.so.1"
check_c_consumer "$work/c_consumer" "$sp/bin/tolve" LD_LIBRARY_PATH="$sp/$libdir"

echo "== Python module, against the staged tree"
check_python "$sp/lib/python3/dist-packages" LD_LIBRARY_PATH="$sp/$libdir"

echo "== CMake consumer of the staged libraries"
consumer=$build/consumer
rm -rf "$consumer"
cmake -S tests/consumer -B "$consumer" -DCMAKE_PREFIX_PATH="$sp" >/dev/null
found=$(sed -n 's/^tolve_DIR:PATH=//p' "$consumer/CMakeCache.txt")
[ "$found" = "$sp/$libdir/cmake/tolve" ] || fail "consumer found tolve in '$found'"
cmake --build "$consumer" >/dev/null
readelf -d "$consumer/tolve_consumer" | grep -q 'NEEDED.*libtolve' &&
  fail "tolve_consumer (tolve::identify) needs the shared library"
readelf -d "$consumer/tolve_consumer_shared" | grep -q 'NEEDED.*\[libtolve\.so\.1\]' ||
  fail "tolve_consumer_shared (tolve::shared) does not need libtolve.so.1"
# file | expected output | expected exit code
cases=(
  "$zip_file|7 ZIP|0"
  "$files/picture.bin|89 GIF|0"
  "$files/notes.zip|-1 -|0"
  "$files/absent.zip|200 -|1"
  "$files/folder.zip|200 -|1"
)
for program in tolve_consumer tolve_consumer_shared; do
  for c in "${cases[@]}"; do
    IFS='|' read -r file want want_code <<<"$c"
    set +e
    got=$(LD_LIBRARY_PATH="$sp/$libdir" "$consumer/$program" "$file")
    code=$?
    set -e
    echo "  $program $file: $got (exit $code)"
    if [ "$got" != "$want" ] || [ "$code" -ne "$want_code" ]; then
      fail "$program $file: got '$got' exit $code, expected '$want' exit $want_code"
    fi
  done
done

echo "== Debian packages"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
declare -A deb
for p in "${packages[@]}"; do
  found=("$build/${p}_"*.deb)
  if [ ${#found[@]} -ne 1 ] || [ ! -f "${found[0]}" ]; then
    fail "expected one ${p}_*.deb in $build, got: ${found[*]}"
  fi
  deb[$p]=${found[0]}
done
n=$(find "$build" -maxdepth 1 -name '*.deb' | wc -l)
[ "$n" -eq ${#packages[@]} ] || fail "$n packages in $build, expected ${#packages[@]}"

field() { dpkg-deb -f "${deb[$1]}" "$2"; }
# package | section | architecture
for c in tolve:utils:amd64 libtolve1:libs:amd64 libtolve-dev:libdevel:amd64 python3-tolve:python:all; do
  IFS=: read -r p section arch <<<"$c"
  [ "$arch" = all ] || arch=$(dpkg --print-architecture)
  [ "$(field "$p" Package)" = "$p" ] || fail "$p: Package is '$(field "$p" Package)'"
  [ "$(field "$p" Version)" = 1.22.0-1 ] || fail "$p: Version is '$(field "$p" Version)'"
  [ "$(field "$p" Section)" = "$section" ] || fail "$p: Section is '$(field "$p" Section)'"
  [ "$(field "$p" Architecture)" = "$arch" ] || fail "$p: Architecture is '$(field "$p" Architecture)'"
  [[ "$(field "$p" Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] ||
    fail "$p: Maintainer '$(field "$p" Maintainer)' is not 'Name <address>'"
done
dpkg-deb -I "${deb[tolve]}"
[[ "$(field libtolve1 Depends)" =~ ^libc6 ]] || fail "libtolve1 Depends: '$(field libtolve1 Depends)'"
[ "$(field libtolve-dev Depends)" = "libtolve1 (= 1.22.0-1)" ] ||
  fail "libtolve-dev Depends: '$(field libtolve-dev Depends)'"
[ "$(field python3-tolve Depends)" = "python3:any, libtolve1 (>= 1.22.0-1)" ] ||
  fail "python3-tolve Depends: '$(field python3-tolve Depends)'"
[ -z "$(field tolve Depends)" ] || fail "the static tolve depends on '$(field tolve Depends)'"

# expected_contents PACKAGE: its files, one a line.
expected_contents() {
  local doc="./usr/share/doc/$1"
  case $1 in
    tolve)
      printf '%s\n' ./usr/bin/tolve ./usr/bin/tolve-batch "$doc/LICENSE" "$doc/README.md" \
        ./usr/share/man/man1/tolve-batch.1.gz ;;
    libtolve1) printf '%s\n' "./usr/$libdir/libtolve.so.1" "./usr/$libdir/libtolve.so.1.22.0" ;;
    libtolve-dev)
      printf '%s\n' ./usr/include/tolve/identify.h ./usr/include/tolve/tolve.h \
        "./usr/$libdir/cmake/tolve/tolveConfig.cmake" "./usr/$libdir/cmake/tolve/tolveConfigVersion.cmake" \
        "./usr/$libdir/cmake/tolve/tolveTargets-release.cmake" "./usr/$libdir/cmake/tolve/tolveTargets.cmake" \
        "./usr/$libdir/libtolve.a" "./usr/$libdir/libtolve.so" "./usr/$libdir/pkgconfig/tolve.pc" \
        ./usr/share/man/man3/tolve.3.gz
      sed -n 's/^ *\(tolve_[a-z_]*\);$/.\/usr\/share\/man\/man3\/\1.3.gz/p' cmake/libtolve.map ;;
    python3-tolve)
      printf '%s\n' ./usr/lib/python3/dist-packages/tolve/__init__.py \
        ./usr/lib/python3/dist-packages/tolve/_library.py ./usr/lib/python3/dist-packages/tolve/py.typed ;;
  esac
  [ "$1" = tolve ] && echo ./usr/share/man/man1/tolve.1.gz
  printf '%s\n' "$doc/changelog.Debian.gz" "$doc/copyright" "./usr/share/lintian/overrides/$1"
}
for p in "${packages[@]}"; do
  contents=$(dpkg-deb -c "${deb[$p]}" | awk '{print $6}' | grep -v '/$' | LC_ALL=C sort)
  want=$(expected_contents "$p" | LC_ALL=C sort)
  if [ "$contents" != "$want" ]; then
    diff <(echo "$want") <(echo "$contents") >&2 || true
    fail "$p: contents differ from the expected ones (< expected, > packaged)"
  fi
  tree=$work/deb-$p
  mkdir "$tree"
  dpkg-deb -x "${deb[$p]}" "$tree"
  gzip -t "$tree/usr/share/doc/$p/changelog.Debian.gz" || fail "$p: changelog.Debian.gz is not gzip"
  gzip -dc "$tree/usr/share/doc/$p/changelog.Debian.gz" | head -1 | grep -q "^tolve (1.22.0-1) " ||
    fail "$p: changelog does not begin with version 1.22.0-1"
  grep -q '^Copyright: .*TOLVE developers' "$tree/usr/share/doc/$p/copyright" || fail "$p: no copyright holder"
  echo "  $p: $(wc -l <<<"$contents") files as expected"
done
for page in tolve.1 tolve-batch.1; do
  gzip -dc "$work/deb-tolve/usr/share/man/man1/$page.gz" | cmp -s - "man/$page" ||
    fail "packaged $page is not man/$page gzipped"
done
gzip -dc "$work/deb-libtolve-dev/usr/share/man/man3/tolve.3.gz" | cmp -s - man/tolve.3 ||
  fail "packaged tolve.3 is not man/tolve.3 gzipped"
for f in $interface; do
  [ "$(readlink "$work/deb-libtolve-dev/usr/share/man/man3/$f.3.gz")" = tolve.3.gz ] ||
    fail "packaged $f.3.gz is not a link to tolve.3.gz"
  [ "$(readlink "$sp/share/man/man3/$f.3")" = tolve.3 ] || fail "staged $f.3 is not a link to tolve.3"
done
dpkg-deb -e "${deb[libtolve1]}" "$work/control-libtolve1"
[ "$(cat "$work/control-libtolve1/triggers")" = "activate-noawait ldconfig" ] || fail "libtolve1: no ldconfig trigger"
grep -qx 'libtolve 1 libtolve1 (>= 1.22.0-1)' "$work/control-libtolve1/shlibs" || fail "libtolve1: wrong shlibs"

echo "== lintian"
set +e
lint=$(lintian --pedantic -I --show-overrides "${deb[@]}" 2>&1 | grep -v '^running with root privileges')
set -e
echo "$lint"
grep -q '^E: ' <<<"$lint" && fail "lintian reports errors"
echo "lintian: no errors"

echo "== installed packages"
debs=()
for p in "${packages[@]}"; do debs+=("$(realpath "${deb[$p]}")"); done
"${sudo[@]}" apt-get install -y -qq "${debs[@]}" >/dev/null
packages_installed=1
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p")" = "install ok installed" ] || fail "$p not installed"
done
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
out=$(printf '%s\n' "$zip_file" "$files/absent.zip" | tolve-batch arj zip dat)
code=$?
set -e
echo "$out"
want=$(printf '2\tZIP\t%s\n115\t-\t%s' "$zip_file" "$files/absent.zip")
if [ "$code" -ne 1 ] || [ "$out" != "$want" ]; then
  fail "installed tolve-batch on a ZIP and a missing name: exit $code, records: $out"
fi
echo "installed tolve-batch: the records of tolve, exit 1 for the missing name"
# The C consumer built with the system's pkg-config and the installed files.
# shellcheck disable=SC2046
gcc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$work/c_consumer_installed" tests/c_consumer/main.c \
  $(pkg-config --cflags --libs tolve)
check_c_consumer "$work/c_consumer_installed" /usr/bin/tolve
check_python ""
"${sudo[@]}" apt-get remove -y -qq "${packages[@]}" >/dev/null
packages_installed=0
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' &&
    fail "$p still installed after apt-get remove"
done
for f in /usr/bin/tolve /usr/bin/tolve-batch "/usr/$libdir/libtolve.so.1" /usr/include/tolve/tolve.h \
  /usr/lib/python3/dist-packages/tolve/__init__.py; do
  [ ! -e "$f" ] || fail "$f is still there after the packages' removal"
done
echo "removed"

echo "package.sh: all packaging checks passed"
