#!/usr/bin/env bash
# Packaging check: builds tolve in its own directory, installs it into a
# staging tree with DESTDIR and checks the tree file by file, checks that
# libtolve.so.1 exports the C interface and nothing else under the symbol
# versions that tolve.h and the Debian symbols file name, lints the manual
# pages, builds and runs against the staged tree a C99 consumer through
# pkg-config, the CMake consumer (static and shared) and the Python module,
# makes the four Debian packages with CPack, checks their fields and
# contents, lints them with lintian, installs all four with apt-get, runs
# the programs, the C consumer and the Python module against them, and
# removes them again.
#
#   bash .ci/package.sh                 every stage, in order
#   bash .ci/package.sh STAGE...        only these (what they build on is
#                                       made first, without its checks)
#   TOLVE_PACKAGE_BUILD_DIR=DIR bash .ci/package.sh     (default build-package/)
#
# The stages: build staged_tree symbols man_pages c_consumer python
# cmake_consumer deb_fields deb_contents lintian installed.
#
# The version and the Debian revision are read from the configured build
# (CMake's project version, through the generated tolve_version.h).  Needs
# root or sudo for apt-get; reads nothing from standard input.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/apt.sh

stages=(build staged_tree symbols man_pages c_consumer python cmake_consumer deb_fields
  deb_contents lintian installed)

build=${TOLVE_PACKAGE_BUILD_DIR:-build-package}
prefix=/opt/tolve
packages=(tolve libtolve1 libtolve-dev python3-tolve)
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive

work=
packages_installed=0
cleanup() {
  if [ "$packages_installed" -eq 1 ]; then
    "${sudo[@]}" apt-get remove -y -qq "${packages[@]}" >/dev/null 2>&1 || true
  fi
  [ -z "$work" ] || rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "package.sh: FAIL: $*" >&2
  exit 1
}

# --- What the stages build on, each made once per run ---------------------

# groff and mandoc lint the pages; dpkg-dev (dpkg-shlibdeps) and file are
# what CPack's shlibdeps step runs; lintian checks the packages; pkgconf
# and gcc build the C consumer; python3 runs the module; zip makes the test
# archive; binutils has nm and readelf.
setup() {
  need_packages g++ gcc cmake make groff-base mandoc dpkg-dev file gzip zip lintian pkgconf \
    python3 binutils
  multiarch=$(gcc -print-multiarch)
  libdir=lib/$multiarch
  work=$(mktemp -d /tmp/tolve-package.XXXXXX)
  stage=$work/stage
  sp=$stage$prefix
}

built=0
# The build, and what it says of the version.
need_build() {
  [ "$built" -eq 0 ] || return 0
  rm -rf "$build"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTOLVE_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" >/dev/null
  version_header=$build/include/tolve/tolve_version.h
  version=$(sed -n 's/^#define TOLVE_VERSION_STRING "\(.*\)"$/\1/p' "$version_header")
  version_number=$(printf '#include "%s"\nTOLVE_VERSION_NUMBER\n' "$(realpath "$version_header")" |
    gcc -E -P - | tr -d ' ()\n')
  version_number=$((version_number))
  revision=$(sed -n 's/^TOLVE_PACKAGE_REVISION:STRING=//p' "$build/CMakeCache.txt")
  [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "$version_header gives version '$version'"
  [ -n "$revision" ] || fail "no TOLVE_PACKAGE_REVISION in $build/CMakeCache.txt"
  deb_version=$version-$revision
  built=1
}

staged=0
# The install into the staging tree, with DESTDIR.
need_stage() {
  need_build
  [ "$staged" -eq 0 ] || return 0
  DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null
  staged=1
}

# The functions of the version script, one a line as NAME@@NODE.
map_functions() {
  awk '/^[A-Z][A-Z0-9_.]* *\{/ { node = $1 }
       /^ *tolve_[a-z_]*;$/ { gsub(/[ ;]/, ""); print $0 "@@" node }' cmake/libtolve.map
}
# The version nodes of the version script, oldest first.
map_nodes() { awk '/^[A-Z][A-Z0-9_.]* *\{/ { print $1 }' cmake/libtolve.map; }

files_made=0
# Test files: a real ZIP archive made by zip, whose name says nothing about
# its format, a GIF, a text under a ZIP name, a missing name, a directory.
need_files() {
  [ "$files_made" -eq 0 ] || return 0
  files=$work/files
  mkdir "$files"
  echo "some text to store" >"$files/member.txt"
  (cd "$files" && zip -q archive.zip member.txt && mv archive.zip upload.dat)
  zip_file=$files/upload.dat
  printf 'GIF89a\001\000\001\000\000\000\000;' >"$files/picture.bin"
  echo "plain text, no archive" >"$files/notes.zip"
  mkdir "$files/folder.zip"
  files_made=1
}

debs_made=0
declare -A deb
# The four Debian packages, made by CPack.
need_debs() {
  need_build
  [ "$debs_made" -eq 0 ] || return 0
  rm -f "$build"/*.deb
  local p found n log
  log=$(cd "$build" && cpack -G DEB 2>&1) || fail "cpack -G DEB failed:"$'\n'"$log"
  # Every message but cpack's progress is a finding: the tolve package's
  # empty Depends (on purpose) must not read as a fault.
  if grep -v -e '^CPack: ' -e '^CPackDeb: - Generating dependency list$' <<<"$log" | grep -q .; then
    fail "cpack -G DEB printed more than its progress:"$'\n'"$log"
  fi
  for p in "${packages[@]}"; do
    found=("$build/${p}_"*.deb)
    if [ ${#found[@]} -ne 1 ] || [ ! -f "${found[0]}" ]; then
      fail "expected one ${p}_*.deb in $build, got: ${found[*]}"
    fi
    deb[$p]=${found[0]}
  done
  n=$(find "$build" -maxdepth 1 -name '*.deb' | wc -l)
  [ "$n" -eq ${#packages[@]} ] || fail "$n packages in $build, expected ${#packages[@]}"
  debs_made=1
}

extracted=0
# Each package's files, unpacked into $work/deb-PACKAGE.
need_extracted() {
  need_debs
  [ "$extracted" -eq 0 ] || return 0
  local p
  for p in "${packages[@]}"; do
    mkdir "$work/deb-$p"
    dpkg-deb -x "${deb[$p]}" "$work/deb-$p"
  done
  extracted=1
}

field() { dpkg-deb -f "${deb[$1]}" "$2"; }

# --- Checks shared by stages ----------------------------------------------

# run_code VAR COMMAND...: runs COMMAND and sets VAR to its exit status.
# (Its own names begin with "run_code_", so that they hide none of VAR.)
run_code() {
  local run_code_var=$1 run_code_status=0
  shift
  "$@" || run_code_status=$?
  printf -v "$run_code_var" '%d' "$run_code_status"
}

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
    code=0
    got=$(env "$@" "$program" "$file" arj zip gif) || code=$?
    run_code tolve_code "$tolve_program" "$file" arj zip gif >/dev/null
    echo "  $(basename "$program") $file arj zip gif: $got (exit $code; tolve: $tolve_code)"
    [ "$got" = "$want" ] || fail "$program $file: printed '$got', expected '$want'"
    [ "$code" -eq "$tolve_code" ] || fail "$program $file: exit $code, tolve exits $tolve_code"
  done
}

# check_version_macros PROGRAM [ENV...]: a C program built against the
# installed headers gives the project's version in the header's macros and
# from the library it runs with.
check_version_macros() {
  local program=$1
  shift
  local got
  got=$(env "$@" "$program")
  echo "  $(basename "$program"): $got"
  [ "$got" = "$version $version_number $version_number $version" ] ||
    fail "$program printed '$got', expected '$version $version_number $version_number $version'"
}

# build_c_programs DIR: the C consumer and the version program, C99,
# through pkg-config as PKG_CONFIG_PATH and PKG_CONFIG_SYSROOT_DIR find it.
build_c_programs() {
  local dir=$1 flags
  read -r -a flags <<<"$(pkg-config --cflags --libs tolve)"
  gcc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$dir/c_consumer" tests/c_consumer/main.c \
    "${flags[@]}"
  cat >"$dir/version.c" <<'EOF'
#include <stdio.h>
#include <tolve/tolve.h>
int main(void) {
  printf("%s %d %d %s\n", TOLVE_VERSION_STRING, TOLVE_VERSION_NUMBER, tolve_version_number(),
         tolve_version());
  return 0;
}
EOF
  gcc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$dir/version" "$dir/version.c" "${flags[@]}"
  readelf -d "$dir/c_consumer" | grep -q 'NEEDED.*\[libtolve\.so\.1\]' ||
    fail "the C consumer is not linked with libtolve.so.1"
}

# check_python PYTHONPATH [ENV...]: python3 -c "import tolve; ..." on the
# test files.
check_python() {
  local path=$1
  shift
  env PYTHONPATH="$path" PYTHONDONTWRITEBYTECODE=1 "$@" /usr/bin/python3 -c '
import sys, tolve
version, zip_file, gif, text, absent, folder = sys.argv[1:]
assert tolve.__version__ == version, (tolve.__version__, version)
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
' "$version" "$zip_file" "$files/picture.bin" "$files/notes.zip" "$files/absent.zip" \
    "$files/folder.zip" || fail "the Python module failed"
}

# --- The stages -----------------------------------------------------------

stage_build() {
  echo "== build ($build)"
  need_build
  echo "version $version ($version_number), Debian version $deb_version"
}

stage_staged_tree() {
  need_stage
  echo "== staged install (DESTDIR=$stage, prefix $prefix)"
  local expected actual f
  expected="\
.$prefix/bin/tolve
.$prefix/bin/tolve-batch
.$prefix/include/tolve/identify.h
.$prefix/include/tolve/tolve.h
.$prefix/include/tolve/tolve_version.h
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
.$prefix/$libdir/libtolve.so.$version
.$prefix/$libdir/pkgconfig/tolve.pc
.$prefix/share/doc/tolve/LICENSE
.$prefix/share/doc/tolve/README.md
.$prefix/share/man/man1/tolve-batch.1
.$prefix/share/man/man1/tolve.1
.$prefix/share/man/man3/tolve.3
$(map_functions | sed "s|@@.*|.3|; s|^|.$prefix/share/man/man3/|")"
  expected=$(LC_ALL=C sort <<<"$expected")
  actual=$(cd "$stage" && find . \( -type f -o -type l \) | LC_ALL=C sort)
  if [ "$actual" != "$expected" ]; then
    diff <(echo "$expected") <(echo "$actual") >&2 || true
    fail "staged tree differs from the expected one (< expected, > staged)"
  fi
  [ -x "$sp/bin/tolve" ] || fail "staged tolve is not executable"
  [ -x "$sp/bin/tolve-batch" ] || fail "staged tolve-batch is not executable"
  for f in man/tolve.1:share/man/man1/tolve.1 man/tolve-batch.1:share/man/man1/tolve-batch.1 \
    man/tolve.3:share/man/man3/tolve.3 README.md:share/doc/tolve/README.md \
    LICENSE:share/doc/tolve/LICENSE include/tolve/tolve.h:include/tolve/tolve.h \
    include/tolve/identify.h:include/tolve/identify.h \
    "$version_header:include/tolve/tolve_version.h" \
    python/tolve/__init__.py:lib/python3/dist-packages/tolve/__init__.py; do
    cmp -s "${f%%:*}" "$sp/${f#*:}" || fail "staged ${f#*:} differs from ${f%%:*}"
  done
  for f in $(map_functions | sed 's/@@.*//'); do
    [ "$(readlink "$sp/share/man/man3/$f.3")" = tolve.3 ] || fail "staged $f.3 is not a link to tolve.3"
  done
  [ "$(readlink "$sp/$libdir/libtolve.so")" = libtolve.so.1 ] ||
    fail "libtolve.so does not link to libtolve.so.1"
  [ "$(readlink "$sp/$libdir/libtolve.so.1")" = "libtolve.so.$version" ] ||
    fail "libtolve.so.1 does not link to libtolve.so.$version"
  grep -qxF "prefix=$prefix" "$sp/$libdir/pkgconfig/tolve.pc" ||
    fail "tolve.pc does not name prefix $prefix"
  grep -qxF "Version: $version" "$sp/$libdir/pkgconfig/tolve.pc" ||
    fail "tolve.pc does not give version $version"
  grep -qxF "LIBRARY = \"$prefix/$libdir/libtolve.so.1\"" \
    "$sp/lib/python3/dist-packages/tolve/_library.py" ||
    fail "_library.py does not name $prefix/$libdir/libtolve.so.1"
  echo "$actual"
}

# The exported symbols are the functions of the version script, each under
# its node, and the nodes themselves; tolve.h declares the same functions,
# each with the release and the node that brought it, and the Debian
# symbols file lists the same symbols with the same releases.
stage_symbols() {
  need_stage
  echo "== exported symbols of libtolve.so.1"
  local so=$sp/$libdir/libtolve.so.$version
  local soname needed interface exported want declared since symbols from_symbols
  soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = libtolve.so.1 ] || fail "SONAME is '$soname', expected libtolve.so.1"
  needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd' ')
  [ "$needed" = libc.so.6 ] || fail "libtolve.so.1 needs '$needed', expected libc.so.6 only"

  interface=$(map_functions | sed 's/@@.*//' | LC_ALL=C sort)
  exported=$(nm -D --defined-only "$so" | awk '{print $3}' | LC_ALL=C sort)
  want=$( (map_nodes; map_functions) | LC_ALL=C sort)
  if [ "$exported" != "$want" ]; then
    diff <(echo "$want") <(echo "$exported") >&2 || true
    fail "libtolve.so.1 exports other symbols than the version script's (< expected, > exported)"
  fi
  declared=$(sed -n 's/^TOLVE_API [^(]*[ *]\(tolve_[a-z_]*\)(.*/\1/p' include/tolve/tolve.h |
    LC_ALL=C sort)
  [ "$declared" = "$interface" ] ||
    fail "tolve.h declares '$declared', the version script exports '$interface'"

  # NAME@NODE VERSION, from the symbols file and from tolve.h's "Since
  # VERSION (NODE)." in the comment above each declaration (one comment may
  # stand for several declarations that follow it).
  symbols=$(sed -n 's/^ \([^ ]*\) \([^ ]*\)$/\1 \2/p' cmake/deb/libtolve1/symbols | LC_ALL=C sort)
  [ "$(cut -d' ' -f1 <<<"$symbols" | LC_ALL=C sort)" = "$(sed 's/^\(TOLVE_[0-9.]*\)$/\1@\1/; s/@@/@/' <<<"$want" |
    LC_ALL=C sort)" ] || fail "cmake/deb/libtolve1/symbols does not list the exported symbols"
  since=$(awk '
    /^\/\*/ { since = "" }
    match($0, /Since [0-9]+\.[0-9]+\.[0-9]+ \(TOLVE_[0-9.]+\)/) {
      split(substr($0, RSTART + 6, RLENGTH - 7), s, " [(]"); since = s[2] " " s[1]
    }
    /^TOLVE_API / {
      match($0, /tolve_[a-z_]+\(/)
      print substr($0, RSTART, RLENGTH - 1) "@" (since == "" ? "? -" : since)
    }' include/tolve/tolve.h | LC_ALL=C sort)
  from_symbols=$(grep -v '^TOLVE_' <<<"$symbols")
  if [ "$since" != "$from_symbols" ]; then
    diff <(echo "$from_symbols") <(echo "$since") >&2 || true
    fail "tolve.h's \"Since VERSION (NODE).\" lines differ from the symbols file (< symbols, > tolve.h)"
  fi
  # One release per node, later nodes from later releases, none after this one.
  local node release previous=
  for node in $(map_nodes); do
    release=$(awk -v n="$node" '$1 ~ "@" n "$" { print $2 }' <<<"$symbols" | LC_ALL=C sort -u)
    [ -n "$release" ] || fail "the symbols file lists nothing of $node"
    [ "$(wc -l <<<"$release")" -eq 1 ] || fail "symbols of $node come from releases: $release"
    [ -z "$previous" ] || dpkg --compare-versions "$previous" lt "$release" ||
      fail "$node comes from $release, not after the node before it ($previous)"
    dpkg --compare-versions "$release" le "$version" || fail "$node comes from $release, after $version"
    echo "  $node ($release): $(awk -v n="$node" '$1 ~ "^tolve_.*@" n "$" { sub(/@.*/, "", $1);
      printf "%s ", $1 }' <<<"$symbols")"
    previous=$release
  done
}

stage_man_pages() {
  echo "== manual page lint"
  local page lint
  for page in man/*.[1-9]; do
    lint=$(groff -ww -z -man "$page" 2>&1) || fail "groff $page failed: $lint"
    [ -z "$lint" ] || fail "groff warnings in $page:"$'\n'"$lint"
    lint=$(mandoc -T lint -W style "$page" 2>&1) || fail "mandoc -T lint $page:"$'\n'"$lint"
    [ -z "$lint" ] || fail "mandoc -T lint $page:"$'\n'"$lint"
    echo "$page: groff -ww -z -man clean; mandoc -T lint -W style clean"
  done
  # The three pages name each other under SEE ALSO.
  local other see_also
  for page in man/tolve.1 man/tolve-batch.1 man/tolve.3; do
    see_also=$(sed -n '/^\.SH SEE ALSO/,/^\.SH /p' "$page")
    for other in 'tolve (1)' 'tolve\-batch (1)' 'tolve (3)'; do
      case $page:$other in
        man/tolve.1:'tolve (1)' | man/tolve-batch.1:'tolve\-batch (1)' | man/tolve.3:'tolve (3)') ;;
        *) grep -qxF ".BR $other," <<<"$see_also" || grep -qxF ".BR $other" <<<"$see_also" ||
          fail "$page: SEE ALSO does not name $other" ;;
      esac
    done
  done
  echo "man pages: tolve(1), tolve-batch(1) and tolve(3) name each other"
}

stage_c_consumer() {
  need_stage
  need_files
  echo "== C99 consumer through pkg-config, against the staged tree"
  local modversion
  modversion=$(PKG_CONFIG_PATH=$sp/$libdir/pkgconfig pkg-config --modversion tolve)
  [ "$modversion" = "$version" ] || fail "pkg-config tolve --modversion: $modversion"
  mkdir -p "$work/staged-c"
  PKG_CONFIG_PATH=$sp/$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$stage build_c_programs "$work/staged-c"
  echo "  pkg-config --cflags --libs tolve: $(PKG_CONFIG_PATH=$sp/$libdir/pkgconfig \
    PKG_CONFIG_SYSROOT_DIR=$stage pkg-config --cflags --libs tolve)"
  check_version_macros "$work/staged-c/version" LD_LIBRARY_PATH="$sp/$libdir"
  check_c_consumer "$work/staged-c/c_consumer" "$sp/bin/tolve" LD_LIBRARY_PATH="$sp/$libdir"
}

stage_python() {
  need_stage
  need_files
  echo "== Python module, against the staged tree"
  check_python "$sp/lib/python3/dist-packages" LD_LIBRARY_PATH="$sp/$libdir"
}

stage_cmake_consumer() {
  need_stage
  need_files
  echo "== CMake consumer of the staged libraries"
  local consumer=$build/consumer found program c file want want_code got code
  rm -rf "$consumer"
  cmake -S tests/consumer -B "$consumer" -DCMAKE_PREFIX_PATH="$sp" >/dev/null
  found=$(sed -n 's/^tolve_DIR:PATH=//p' "$consumer/CMakeCache.txt")
  [ "$found" = "$sp/$libdir/cmake/tolve" ] || fail "consumer found tolve in '$found'"
  cmake --build "$consumer" >/dev/null
  if readelf -d "$consumer/tolve_consumer" | grep -q 'NEEDED.*libtolve'; then
    fail "tolve_consumer (tolve::identify) needs the shared library"
  fi
  readelf -d "$consumer/tolve_consumer_shared" | grep -q 'NEEDED.*\[libtolve\.so\.1\]' ||
    fail "tolve_consumer_shared (tolve::shared) does not need libtolve.so.1"
  # file | expected output | expected exit code
  local cases=(
    "$zip_file|7 ZIP|0"
    "$files/picture.bin|89 GIF|0"
    "$files/notes.zip|-1 -|0"
    "$files/absent.zip|200 -|1"
    "$files/folder.zip|200 -|1"
  )
  for program in tolve_consumer tolve_consumer_shared; do
    for c in "${cases[@]}"; do
      IFS='|' read -r file want want_code <<<"$c"
      code=0
      got=$(LD_LIBRARY_PATH="$sp/$libdir" "$consumer/$program" "$file") || code=$?
      echo "  $program $file: $got (exit $code)"
      if [ "$got" != "$want" ] || [ "$code" -ne "$want_code" ]; then
        fail "$program $file: got '$got' exit $code, expected '$want' exit $want_code"
      fi
    done
  done
}

stage_deb_fields() {
  need_debs
  echo "== Debian packages' fields"
  local c p section arch
  # package | section | architecture (any: the machine's, dpkg --print-architecture)
  for c in tolve:utils:any libtolve1:libs:any libtolve-dev:libdevel:any python3-tolve:python:all; do
    IFS=: read -r p section arch <<<"$c"
    [ "$arch" = all ] || arch=$(dpkg --print-architecture)
    [ "$(field "$p" Package)" = "$p" ] || fail "$p: Package is '$(field "$p" Package)'"
    [ "$(field "$p" Version)" = "$deb_version" ] || fail "$p: Version is '$(field "$p" Version)'"
    [ "$(field "$p" Section)" = "$section" ] || fail "$p: Section is '$(field "$p" Section)'"
    [ "$(field "$p" Architecture)" = "$arch" ] || fail "$p: Architecture is '$(field "$p" Architecture)'"
    [[ "$(field "$p" Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] ||
      fail "$p: Maintainer '$(field "$p" Maintainer)' is not 'Name <address>'"
  done
  dpkg-deb -I "${deb[tolve]}"
  [[ "$(field libtolve1 Depends)" =~ ^libc6 ]] || fail "libtolve1 Depends: '$(field libtolve1 Depends)'"
  [ "$(field libtolve-dev Depends)" = "libtolve1 (= $deb_version)" ] ||
    fail "libtolve-dev Depends: '$(field libtolve-dev Depends)'"
  [ "$(field python3-tolve Depends)" = "python3:any, libtolve1 (>= $deb_version)" ] ||
    fail "python3-tolve Depends: '$(field python3-tolve Depends)'"
  [ -z "$(field tolve Depends)" ] || fail "the static tolve depends on '$(field tolve Depends)'"
}

# expected_contents PACKAGE: its files, one a line.
expected_contents() {
  local doc="./usr/share/doc/$1"
  case $1 in
    tolve)
      printf '%s\n' ./usr/bin/tolve ./usr/bin/tolve-batch "$doc/LICENSE" "$doc/README.md" \
        ./usr/share/man/man1/tolve-batch.1.gz ./usr/share/man/man1/tolve.1.gz
      ;;
    libtolve1) printf '%s\n' "./usr/$libdir/libtolve.so.1" "./usr/$libdir/libtolve.so.$version" ;;
    libtolve-dev)
      printf '%s\n' ./usr/include/tolve/identify.h ./usr/include/tolve/tolve.h \
        ./usr/include/tolve/tolve_version.h \
        "./usr/$libdir/cmake/tolve/tolveConfig.cmake" "./usr/$libdir/cmake/tolve/tolveConfigVersion.cmake" \
        "./usr/$libdir/cmake/tolve/tolveTargets-release.cmake" "./usr/$libdir/cmake/tolve/tolveTargets.cmake" \
        "./usr/$libdir/libtolve.a" "./usr/$libdir/libtolve.so" "./usr/$libdir/pkgconfig/tolve.pc" \
        ./usr/share/man/man3/tolve.3.gz
      map_functions | sed 's|@@.*|.3.gz|; s|^|./usr/share/man/man3/|'
      ;;
    python3-tolve)
      printf '%s\n' ./usr/lib/python3/dist-packages/tolve/__init__.py \
        ./usr/lib/python3/dist-packages/tolve/_library.py ./usr/lib/python3/dist-packages/tolve/py.typed
      ;;
  esac
  printf '%s\n' "$doc/changelog.Debian.gz" "$doc/copyright" "./usr/share/lintian/overrides/$1"
}

stage_deb_contents() {
  need_extracted
  echo "== Debian packages' contents"
  local p contents want tree page f
  for p in "${packages[@]}"; do
    contents=$(dpkg-deb -c "${deb[$p]}" | awk '{print $6}' | grep -v '/$' | LC_ALL=C sort)
    want=$(expected_contents "$p" | LC_ALL=C sort)
    if [ "$contents" != "$want" ]; then
      diff <(echo "$want") <(echo "$contents") >&2 || true
      fail "$p: contents differ from the expected ones (< expected, > packaged)"
    fi
    tree=$work/deb-$p
    gzip -t "$tree/usr/share/doc/$p/changelog.Debian.gz" || fail "$p: changelog.Debian.gz is not gzip"
    gzip -dc "$tree/usr/share/doc/$p/changelog.Debian.gz" | head -1 | grep -qF "tolve ($deb_version) " ||
      fail "$p: changelog does not begin with version $deb_version"
    grep -q '^Copyright: .*TOLVE developers' "$tree/usr/share/doc/$p/copyright" ||
      fail "$p: no copyright holder"
    echo "  $p: $(wc -l <<<"$contents") files as expected"
  done
  for page in tolve.1 tolve-batch.1; do
    gzip -dc "$work/deb-tolve/usr/share/man/man1/$page.gz" | cmp -s - "man/$page" ||
      fail "packaged $page is not man/$page gzipped"
  done
  gzip -dc "$work/deb-libtolve-dev/usr/share/man/man3/tolve.3.gz" | cmp -s - man/tolve.3 ||
    fail "packaged tolve.3 is not man/tolve.3 gzipped"
  cmp -s "$work/deb-libtolve-dev/usr/include/tolve/tolve_version.h" "$version_header" ||
    fail "packaged tolve_version.h is not $version_header"
  for f in $(map_functions | sed 's/@@.*//'); do
    [ "$(readlink "$work/deb-libtolve-dev/usr/share/man/man3/$f.3.gz")" = tolve.3.gz ] ||
      fail "packaged $f.3.gz is not a link to tolve.3.gz"
  done
  dpkg-deb -e "${deb[libtolve1]}" "$work/control-libtolve1"
  [ "$(cat "$work/control-libtolve1/triggers")" = "activate-noawait ldconfig" ] ||
    fail "libtolve1: no ldconfig trigger"
  grep -qxF "libtolve 1 libtolve1 (>= $deb_version)" "$work/control-libtolve1/shlibs" ||
    fail "libtolve1: wrong shlibs"
  cmp -s "$work/control-libtolve1/symbols" cmake/deb/libtolve1/symbols ||
    fail "libtolve1: its symbols file is not cmake/deb/libtolve1/symbols"
}

stage_lintian() {
  need_debs
  echo "== lintian"
  local lint status
  # Errors are told by their tags, "E: ...", not by the exit status: an
  # overridden error would count there.  A status other than 0 is then
  # lintian's own failure.
  # -E shows the experimental tags too, among them exit-in-shared-library:
  # the library carries no process code.
  run_code status lintian --fail-on none --pedantic -I -E --show-overrides "${deb[@]}" \
    >"$work/lintian.txt" 2>&1
  lint=$(grep -v '^running with root privileges' "$work/lintian.txt" || true)
  echo "$lint"
  if grep -q '^E: ' <<<"$lint"; then fail "lintian reports errors"; fi
  if grep -q 'exit-in-shared-library' <<<"$lint"; then fail "libtolve.so.1 calls exit or _exit"; fi
  [ "$status" -eq 0 ] || fail "lintian failed (exit $status)"
  echo "lintian: no errors"
}

stage_installed() {
  need_debs
  need_files
  echo "== installed packages"
  local debs=() p out code want f
  for p in "${packages[@]}"; do debs+=("$(realpath "${deb[$p]}")"); done
  "${sudo[@]}" apt-get install -y -qq "${debs[@]}" >/dev/null
  packages_installed=1
  for p in "${packages[@]}"; do
    [ "$(dpkg-query -W -f='${Status}' "$p")" = "install ok installed" ] || fail "$p not installed"
  done
  [ "$(command -v tolve)" = /usr/bin/tolve ] || fail "tolve on PATH is '$(command -v tolve)', not /usr/bin/tolve"
  code=0
  out=$(tolve "$zip_file" arj zip dat) || code=$?
  echo "$out"
  [ "$code" -eq 2 ] || fail "installed tolve on a ZIP with list 'arj zip dat' exited $code, expected 2"
  grep -qxF "File type is 'ZIP'...matched with extension #2 in list." <<<"$out" ||
    fail "installed tolve did not report the ZIP"
  run_code code tolve "$zip_file" zip >/dev/null
  [ "$code" -eq 1 ] || fail "installed tolve on a ZIP with list 'zip' exited $code, expected 1"
  echo "installed tolve: exit 2 for 'arj zip dat', exit 1 for 'zip'"
  [ "$(command -v tolve-batch)" = /usr/bin/tolve-batch ] ||
    fail "tolve-batch on PATH is '$(command -v tolve-batch)', not /usr/bin/tolve-batch"
  code=0
  out=$(printf '%s\n' "$zip_file" "$files/absent.zip" | tolve-batch arj zip dat) || code=$?
  echo "$out"
  want=$(printf '2\tZIP\t%s\n115\t-\t%s' "$zip_file" "$files/absent.zip")
  if [ "$code" -ne 1 ] || [ "$out" != "$want" ]; then
    fail "installed tolve-batch on a ZIP and a missing name: exit $code, records: $out"
  fi
  echo "installed tolve-batch: the records of tolve, exit 1 for the missing name"
  [ "$(tolve-batch --version)" = "tolve-batch (TOLVE) $version" ] ||
    fail "installed tolve-batch --version: $(tolve-batch --version)"
  # The C programs built with the system's pkg-config and the installed files.
  mkdir -p "$work/installed-c"
  build_c_programs "$work/installed-c"
  check_version_macros "$work/installed-c/version"
  check_c_consumer "$work/installed-c/c_consumer" /usr/bin/tolve
  check_python ""
  "${sudo[@]}" apt-get remove -y -qq "${packages[@]}" >/dev/null
  packages_installed=0
  for p in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      fail "$p still installed after apt-get remove"
    fi
  done
  for f in /usr/bin/tolve /usr/bin/tolve-batch "/usr/$libdir/libtolve.so.1" /usr/include/tolve/tolve.h \
    /usr/include/tolve/tolve_version.h /usr/lib/python3/dist-packages/tolve/__init__.py; do
    [ ! -e "$f" ] || fail "$f is still there after the packages' removal"
  done
  echo "removed"
}

main() {
  local chosen=("$@") s k known
  [ ${#chosen[@]} -gt 0 ] || chosen=("${stages[@]}")
  for s in "${chosen[@]}"; do
    known=0
    for k in "${stages[@]}"; do [ "$s" != "$k" ] || known=1; done
    [ "$known" -eq 1 ] || { echo "package.sh: no stage '$s' (${stages[*]})" >&2; exit 2; }
  done
  setup
  for s in "${chosen[@]}"; do "stage_$s"; done
  echo "package.sh: ${chosen[*]}: all packaging checks passed"
}

main "$@"
