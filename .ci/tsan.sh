#!/usr/bin/env bash
# CI: the threaded code under ThreadSanitizer.  The library's tests that
# call it from many threads at once or start threads of their own
# (c_api_tests, many_tests, posix_platform_tests), the engine growing its
# workers while their work waits (engine_tests),
# then tolve-batch at -j8 and -j32 over distinct names and over the same
# names many times each (the same file open in several workers at once),
# with one file held locked by another process and some names that reach
# nothing.  Every threaded run must give the records of -j1, and any
# report fails the run (exit 86, a code the programs never return).
#
#   bash .ci/tsan.sh                build dir build-tsan/
#   TOLVE_TSAN_BUILD=DIR bash .ci/tsan.sh
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/apt.sh
source scripts/apt.sh
# shellcheck disable=SC2046
need_packages $(grep -v '^#' scripts/test-packages.txt) util-linux

build=$(realpath -m "${TOLVE_TSAN_BUILD:-build-tsan}")
export TSAN_OPTIONS=halt_on_error=1:exitcode=86:second_deadlock_stack=1

echo "== ThreadSanitizer build in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVE_SANITIZE_THREAD=ON \
  -DTOLVE_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target tolve tolve-batch c_api_tests many_tests \
  posix_platform_tests engine_tests

failed=0
for t in c_api_tests many_tests posix_platform_tests engine_tests; do
  echo "== $t"
  if ! "$build/tests/$t" --gtest_brief=1; then
    echo "tsan FAILED: $t"
    failed=$((failed + 1))
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tolve-tsan-XXXXXX")
holder=
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
area=$work/area
mkdir "$area" "$area/dir.zip"
for i in $(seq 1 400); do
  printf 'PK\003\004\024\000\000\000\010\000zzzzzzzzzzzzzzzz' >"$area/a$i.zip"
  printf 'GIF89a\001\000\001\000\000\000\000;' >"$area/p$i.gif"
  printf 'plain text %s\n' "$i" >"$area/t$i.txt"
  { printf 'MZ'; head -c 498 /dev/zero; printf 'aRJsfX'; head -c 9000 /dev/zero; } >"$area/s$i.exe"
done
printf 'PK\003\004\024\000zzzzzzzzzzzzzzzz' >"$area/locked.zip"
# Another process holds locked.zip's lock for the whole run.
(
  exec 9<"$area/locked.zip" >/dev/null 2>&1
  flock -x 9
  exec sleep 600
) &
holder=$!
until [ "$(flock -n -x "$area/locked.zip" echo free 2>/dev/null)" != free ]; do sleep 0.1; done

(cd "$area" && ls -1 && printf '%s\n' missing.zip dir.zip/x) >"$work/distinct"
for _ in $(seq 1 8); do cat "$work/distinct"; done >"$work/duplicate"

for list in distinct duplicate; do
  set +e
  (cd "$area" && "$build/tolve-batch" -j1 zip arj gif txt <"$work/$list" >"$work/$list.j1")
  want=$?
  set -e
  if [ "$want" != 1 ] || ! grep -q $'^120\t-\tlocked.zip$' "$work/$list.j1"; then
    echo "tsan FAILED: tolve-batch -j1 over the $list names: exit $want, want 1 with locked.zip at 120"
    failed=$((failed + 1))
    continue
  fi
  for jobs in 8 32; do
    set +e
    (cd "$area" && "$build/tolve-batch" -j "$jobs" zip arj gif txt <"$work/$list" >"$work/$list.j$jobs")
    got=$?
    set -e
    if [ "$got" != "$want" ] || ! cmp -s "$work/$list.j1" "$work/$list.j$jobs"; then
      echo "tsan FAILED: tolve-batch -j$jobs over the $list names: exit $got, want $want and the records of -j1"
      failed=$((failed + 1))
    else
      echo "tsan ok: tolve-batch -j$jobs over $(wc -l <"$work/$list") $list names"
    fi
  done
done
echo "tsan: $failed failed"
[ "$failed" -eq 0 ]
