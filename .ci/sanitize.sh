#!/usr/bin/env bash
# CI: the whole test suite (unit, end-to-end, bad-input and real-file tests)
# on a build with AddressSanitizer and UndefinedBehaviorSanitizer, then a
# few runs of the program under valgrind memcheck on a dynamically linked
# build without sanitizers.
#
#   bash .ci/sanitize.sh            build dirs build-asan/ and build-valgrind/
#   TOLVE_ASAN_BUILD=DIR TOLVE_VALGRIND_BUILD=DIR bash .ci/sanitize.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/apt.sh
need_listed_packages scripts/test-packages.txt valgrind

asan_build=${TOLVE_ASAN_BUILD:-build-asan}
valgrind_build=${TOLVE_VALGRIND_BUILD:-build-valgrind}
jobs=$(nproc)

# A sanitizer report ends the process with 86, a code the program never
# returns, so that no report can pass for a list position.  Leaks are
# checked where the programs end (through _exit, which skips the check at
# exit; the test leak_check_at_exit shows a leak fails the run); under
# strace, where LeakSanitizer cannot work, the tests turn it off.
export ASAN_OPTIONS=detect_leaks=1:exitcode=86:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=86

echo "== sanitized build (address, undefined) in $asan_build"
cmake -S . -B "$asan_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVE_SANITIZE=ON -DTOLVE_TESTS=ON >/dev/null
cmake --build "$asan_build" -j "$jobs"
ctest --test-dir "$asan_build" --output-on-failure -j "$jobs"

echo "== valgrind memcheck on a dynamically linked build in $valgrind_build"
cmake -S . -B "$valgrind_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVE_STATIC=OFF -DTOLVE_TESTS=OFF >/dev/null
cmake --build "$valgrind_build" -j "$jobs" --target tolve
tolve=$valgrind_build/tolve

work=$(mktemp -d "${TMPDIR:-/tmp}/tolve-valgrind-XXXXXX")
trap 'rm -rf "$work"' EXIT
printf 'PK\003\004\024\000\000\000\010\000zzzzzzzzzzzzzzzzzzzz' >"$work/test.zip"
printf 'Just some text.\n' >"$work/readme.txt"
: >"$work/empty.txt"
{ printf 'MZ'; head -c 698 /dev/zero; printf 'aRJsfX'; head -c 60000 /dev/zero; } >"$work/setup.exe"
{ printf 'MZ'; head -c 46998 /dev/zero; printf 'SQZ\000\000\000\000SFX'; head -c 20000 /dev/zero; } >"$work/late.exe"
long_list=()
for i in $(seq 1 300); do long_list+=("x$i"); done

# Each case: the exit code the program must give, then its arguments.
# valgrind's own error code is 1, so no case expects a match at position 1;
# the log's error summary is checked as well.
cases=(
  "2|$work/test.zip arj zip"
  "98|$work/test.zip arj"
  "2|$work/readme.txt zip txt"
  "2|$work/empty.txt zip txt"
  "3|$work/setup.exe zip exe arj"
  "2|$work/late.exe zip sqz"
  "115|$work/missing.zip zip"
  "120|$work dat"
  "99|$work/test.zip"
  "121|$work/test.zip ${long_list[*]} zip"
)
failed=0
for c in "${cases[@]}"; do
  want=${c%%|*}
  read -r -a args <<<"${c#*|}"
  log=$work/valgrind.log
  set +e
  valgrind --error-exitcode=1 --leak-check=full --log-file="$log" "$tolve" "${args[@]}" >/dev/null </dev/null
  got=$?
  set -e
  summary=$(grep -o 'ERROR SUMMARY: .*' "$log" || true)
  if [ "$got" != "$want" ] || ! grep -q 'ERROR SUMMARY: 0 errors from 0 contexts' "$log"; then
    echo "valgrind FAILED: tolve ${args[0]} ... (exit $got, want $want)"
    cat "$log"
    failed=$((failed + 1))
  else
    echo "valgrind ok: tolve ${args[0]##*/} with ${#args[@]} arguments: exit $got, $summary"
  fi
done
echo "valgrind: $(( ${#cases[@]} - failed )) passed, $failed failed"
[ "$failed" -eq 0 ]
