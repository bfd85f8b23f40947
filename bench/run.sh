#!/usr/bin/env bash
# Whole-process cost of one tolve run, next to the least a program doing the
# same work must cost (bench/limit.c: the same file I/O and nothing else)
# and next to `file -b` on the same file.
#
#   bench/run.sh
#
# Builds tolve with CMake (Release, static, no tests) into $BUILD_DIR
# (default bench/build; configured on the first run), compiles limit.c
# and wall.c, makes the input files in a temporary directory, then measures
# for each file and program: instructions (callgrind, total Ir), system
# calls (strace -f -c, total calls), wall time (median of $RUNS runs taken
# in alternation limit, tolve, file, limit, ...) and peak resident memory
# (/usr/bin/time %M, median of 5 runs).  Prints one table, each figure with
# its ratio to the limit.  RUNS (default 500) and WARMUP (default 20) can be
# set in the environment.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$here/build}
runs=${RUNS:-500}
warmup=${WARMUP:-20}

source "$root/scripts/apt.sh"
# shellcheck source=bench/sample_files.sh
source "$here/sample_files.sh"
need_packages gcc g++ cmake make valgrind strace zip file time libc6-dev

# Configured once; the build step then only rebuilds what changed.
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "building tolve into $build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTOLVE_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target tolve >/dev/null
file_cmd=$(command -v file)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
gcc -O2 -Wall -Wextra -o "$tmp/wall" "$here/wall.c"
gcc -O2 -static -Wall -Wextra -I"$build/include" -o "$tmp/limit.out" "$here/limit.c"
# Both programs run as fresh copies written the same way in one directory:
# paths of the same length, and executables laid out alike in the page
# cache, whose pages make up most of a static program's resident memory.
cat "$tmp/limit.out" >"$tmp/limit"
cat "$build/tolve" >"$tmp/tolve"
chmod +x "$tmp/limit" "$tmp/tolve"
limit=$tmp/limit
tolve=$tmp/tolve

# --- The input files -------------------------------------------------------
cd "$tmp"
make_sample_files

# name, extension list, tolve's expected exit code
cases=(
  "sample.zip|zip|1"
  "pixel.gif|gif|1"
  "notes.txt|zip txt|2"
  "SETUP.EXE|zip arj|98"
)

# Each case must give tolve's expected answer, or the figures measure
# something else (the EXE, above all, must take the whole scan).
for c in "${cases[@]}"; do
  IFS='|' read -r name exts want <<<"$c"
  rc=0
  # shellcheck disable=SC2086
  "$tolve" "$name" $exts >/dev/null || rc=$?
  if [ "$rc" != "$want" ]; then
    echo "tolve $name $exts exited $rc, expected $want" >&2
    exit 1
  fi
done

# --- Measures ----------------------------------------------------------------
# Each prints one number for one run of the command given.
instructions() {
  local out=$tmp/cg.$RANDOM
  valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>&1 || true
  awk '/^totals:/ { print $2 }' "$out"
}
syscalls() {
  local out=$tmp/st.$RANDOM
  strace -f -c -o "$out" "$@" >/dev/null 2>&1 || true
  awk '$NF == "total" { print $4 }' "$out"
}
peak_kib() {
  local i out=$tmp/rss
  for i in 1 2 3 4 5; do
    /usr/bin/time -f %M -o "$out" "$@" >/dev/null 2>&1 || true
    tail -n 1 "$out"
  done | sort -n | sed -n 3p
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# The system calls tolve makes beyond the limit's, from full traces.
beyond_limit() {
  local name=$1 exts=$2
  # shellcheck disable=SC2086
  strace -f -o "$tmp/tr.limit" "$limit" "$name" $exts >/dev/null 2>&1 || true
  # shellcheck disable=SC2086
  strace -f -o "$tmp/tr.tolve" "$tolve" "$name" $exts >/dev/null 2>&1 || true
  names() { sed -E 's/^[0-9]+ +//; s/\(.*//; /^\+\+\+|^---/d' "$1" | LC_ALL=C sort | uniq -c; }
  LC_ALL=C join -1 2 -2 2 -a 2 -e 0 -o 0,1.1,2.1 <(names "$tmp/tr.limit") <(names "$tmp/tr.tolve") |
    while read -r call nl nt; do
      [ "$nt" -gt "$nl" ] || continue
      echo "    $call: $((nt - nl)) more (limit $nl, tolve $nt)"
    done
}

echo "tolve: $build/tolve"
echo "limit: bench/limit.c (gcc -O2 -static)"
echo "file:  $file_cmd -b ($("$file_cmd" --version 2>/dev/null | head -n 1))"
echo "locale: LANG=${LANG:-} LC_ALL=${LC_ALL:-} (as given; file -b depends on it)"
echo "wall:  median of $runs runs each after $warmup warm-up runs, in alternation"
echo "x:     ratio to the limit; (+n): system calls beyond the limit's"
echo

row() { printf '%-10s %-6s %11s %7s %6s %9s %9s %7s %8s %6s\n' "$@"; }
row file prog instr "x" calls "x (+n)" "wall us" "x" "RSS KiB" "x"
row ---------- ------ ----------- ------- ------ --------- --------- ------- -------- ------
for c in "${cases[@]}"; do
  IFS='|' read -r name exts want <<<"$c"
  # shellcheck disable=SC2206
  args=($exts)
  progs=(limit tolve file)
  declare -A cmdline=(
    [limit]="$limit $name ${args[*]}"
    [tolve]="$tolve $name ${args[*]}"
    [file]="$file_cmd -b $name"
  )
  # shellcheck disable=SC2086
  mapfile -t walls < <("$tmp/wall" "$runs" "$warmup" -- ${cmdline[limit]} -- ${cmdline[tolve]} -- ${cmdline[file]})
  declare -A ir sc wt rss
  for i in 0 1 2; do
    p=${progs[$i]}
    # shellcheck disable=SC2086
    ir[$p]=$(instructions ${cmdline[$p]})
    # shellcheck disable=SC2086
    sc[$p]=$(syscalls ${cmdline[$p]})
    wt[$p]=${walls[$i]%% *}
    # shellcheck disable=SC2086
    rss[$p]=$(peak_kib ${cmdline[$p]})
  done
  for p in "${progs[@]}"; do
    row "$name" "$p" "${ir[$p]}" "$(ratio "${ir[$p]}" "${ir[limit]}")" \
      "${sc[$p]}" "$(ratio "${sc[$p]}" "${sc[limit]}") ($((sc[$p] - sc[limit])))" \
      "${wt[$p]}" "$(ratio "${wt[$p]}" "${wt[limit]}")" \
      "${rss[$p]}" "$(ratio "${rss[$p]}" "${rss[limit]}")"
  done
  unset cmdline ir sc wt rss
done

echo
for c in "${cases[@]}"; do
  IFS='|' read -r name exts want <<<"$c"
  echo "system calls tolve makes beyond the limit on $name:"
  beyond_limit "$name" "$exts"
done
