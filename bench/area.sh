#!/usr/bin/env bash
# A file area of $FILES files (default 10200) made here: archives by the
# real archivers (zip, arj, arc, jlha), images (netpbm), text, and .EXE
# self-extractors written as bytes; then, warm cache, side by side in one
# run:
#
#   tolve-batch -j1            one process, one thread
#   tolve-batch -jN            one process, all cores (N = nproc)
#   tolve-batch                one process, its default thread count
#   limit                      bench/area_limit.c: only the system calls the work needs
#   N x limit                  N limit processes on disjoint parts of the list
#   file -b -f LIST            file(1) over the same names in one process
#   shell loop over tolve      one tolve process per name
#
# Figures: wall time per file (best of $RUNS runs; the shell loop runs
# once), files per second, instructions per file (callgrind, the
# single-thread programs), system calls per file (strace -f -c, all
# threads), and peak resident memory of tolve-batch with 1,000,000 names
# against 10,000 (/usr/bin/time %M).  Prints one table and the goals.
#
#   bench/area.sh                       (BUILD_DIR, default bench/build)
#   FILES=20000 RUNS=5 bench/area.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$here/build}
files=${FILES:-10200}
runs=${RUNS:-5}
cores=$(nproc)

source "$root/scripts/apt.sh"
# shellcheck source=bench/area_files.sh
source "$here/area_files.sh"
need_packages gcc g++ cmake make valgrind strace zip arj arc jlha-utils netpbm file time libc6-dev

if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "building into $build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTOLVE_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "$cores" --target tolve tolve-batch >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
gcc -O2 -static -Wall -Wextra -o "$tmp/area_limit" "$here/area_limit.c"
cp "$build/tolve" "$build/tolve-batch" "$tmp/"
limit=$tmp/area_limit
batch=$tmp/tolve-batch
tolve=$tmp/tolve
exts=(zip arj lzh arc rar gif jpg bmp exe txt)

# --- The area ----------------------------------------------------------------
mkdir "$tmp/base" "$tmp/area"
cd "$tmp/base"
make_area_base
per_dir=$(find . -mindepth 1 -maxdepth 1 | wc -l)
dirs=$(((files + per_dir - 1) / per_dir))
cd "$tmp/area"
for d in $(seq 1 "$dirs"); do cp -r ../base "d$d"; done
find . -type f | sed 's|^\./||' | sort | head -n "$files" >"$tmp/list"
files=$(wc -l <"$tmp/list")
for i in $(seq 1 $((1000000 / files + 1))); do cat "$tmp/list"; done | head -n 1000000 >"$tmp/list1m" || true
echo "area: $files files in $dirs directories ($(cd ../base && printf '%s ' *))"
list=$tmp/list

# Split the list into N disjoint parts for the N limit processes.
split -n "l/$cores" -d "$list" "$tmp/part."

now_ns() { date +%s%N; }
# best_ns CMD...: the best wall time of $runs runs, in ns.
best_ns() {
  local best=0 t0 t1 i
  for i in $(seq 1 "$runs"); do
    t0=$(now_ns)
    "$@"
    t1=$(now_ns)
    if [ "$best" -eq 0 ] || [ $((t1 - t0)) -lt "$best" ]; then best=$((t1 - t0)); fi
  done
  echo "$best"
}
run_batch1() { "$batch" -j 1 "${exts[@]}" <"$list" >/dev/null; }
run_batchn() { "$batch" -j "$cores" "${exts[@]}" <"$list" >/dev/null; }
run_batchd() { "$batch" "${exts[@]}" <"$list" >/dev/null; }
run_limit() { "$limit" <"$list" >/dev/null; }
run_limitn() {
  local p
  for p in "$tmp"/part.*; do "$limit" <"$p" >/dev/null & done
  wait
}
run_file() { file -b -f "$list" >/dev/null; }
run_loop() {
  local n
  while IFS= read -r n; do "$tolve" "$n" "${exts[@]}" >/dev/null || true; done <"$list"
}

# Warm cache, and the two programs agree on the number of records.
[ "$("$batch" -j 1 "${exts[@]}" <"$list" | wc -l)" -eq "$files" ]
[ "$("$limit" <"$list" | wc -l)" -eq "$files" ]
file -b -f "$list" >/dev/null

echo "load before the timed runs: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $cores cores"
declare -A wall
wall[batch1]=$(best_ns run_batch1)
wall[batchn]=$(best_ns run_batchn)
wall[batchd]=$(best_ns run_batchd)
wall[limit]=$(best_ns run_limit)
wall[limitn]=$(best_ns run_limitn)
wall[file]=$(best_ns run_file)
t0=$(now_ns); run_loop; wall[loop]=$(($(now_ns) - t0))
echo "load after the timed runs: $(cut -d' ' -f1-3 /proc/loadavg)"

# Instructions (user space, all of the process) per file.
ir() {
  valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.out" "$@" <"$list" >/dev/null 2>"$tmp/cg.err"
  sed -n 's/^summary: //p' "$tmp/cg.out"
}
declare -A instr
instr[batch1]=$(ir "$batch" -j 1 "${exts[@]}")
instr[limit]=$(ir "$limit")

# System calls per file, every thread counted.
sc() {
  strace -f -c -o "$tmp/sc.out" "$@" <"$list" >/dev/null 2>&1 || true
  awk '$NF == "total" { print $4 }' "$tmp/sc.out"
}
declare -A calls
calls[batch1]=$(sc "$batch" -j 1 "${exts[@]}")
calls[batchn]=$(sc "$batch" -j "$cores" "${exts[@]}")
calls[limit]=$(sc "$limit")
calls[file]=$(sc file -b -f /dev/stdin)

# Peak memory: 10,000 names against 1,000,000.
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
head -n 10000 "$list" >"$tmp/list10k"
mem10k_1=$(peak "$batch" -j 1 "${exts[@]}" <"$tmp/list10k")
mem1m_1=$(peak "$batch" -j 1 "${exts[@]}" <"$tmp/list1m")
mem10k_n=$(peak "$batch" -j "$cores" "${exts[@]}" <"$tmp/list10k")
mem1m_n=$(peak "$batch" -j "$cores" "${exts[@]}" <"$tmp/list1m")
mem10k_d=$(peak "$batch" "${exts[@]}" <"$tmp/list10k")
mem1m_d=$(peak "$batch" "${exts[@]}" <"$tmp/list1m")

# --- The table -----------------------------------------------------------------
us() { awk -v ns="$1" -v n="$files" 'BEGIN { printf "%.2f", ns / n / 1000 }'; }
fps() { awk -v ns="$1" -v n="$files" 'BEGIN { printf "%.0f", n / (ns / 1e9) }'; }
per() { [ -n "${1:-}" ] && awk -v c="$1" -v n="$files" 'BEGIN { printf "%.2f", c / n }' || echo "-"; }
per_ir() { [ -n "${1:-}" ] && awk -v c="$1" -v n="$files" 'BEGIN { printf "%.0f", c / n }' || echo "-"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo
echo "$files files, list: ${exts[*]}; best of $runs runs (shell loop: 1 run)"
printf '| %-30s | %10s | %12s | %12s | %10s |\n' program "µs/file" "files/s" "instr./file" "calls/file"
printf '|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..32})" "------------" "--------------" "--------------" "------------"
row() { printf '| %-30s | %10s | %12s | %12s | %10s |\n' "$1" "$(us "$2")" "$(fps "$2")" "$3" "$4"; }
row "tolve-batch -j1" "${wall[batch1]}" "$(per_ir "${instr[batch1]}")" "$(per "${calls[batch1]}")"
row "tolve-batch -j$cores" "${wall[batchn]}" "-" "$(per "${calls[batchn]}")"
row "tolve-batch (default -j)" "${wall[batchd]}" "-" "-"
row "limit" "${wall[limit]}" "$(per_ir "${instr[limit]}")" "$(per "${calls[limit]}")"
row "$cores x limit, disjoint names" "${wall[limitn]}" "-" "-"
row "file -b -f LIST" "${wall[file]}" "-" "$(per "${calls[file]}")"
row "shell loop over tolve" "${wall[loop]}" "-" "-"
echo
echo "peak memory (KiB): -j1 $mem10k_1 with 10,000 names, $mem1m_1 with 1,000,000;" \
  "-j$cores $mem10k_n and $mem1m_n; default -j $mem10k_d and $mem1m_d"
echo
echo "goals:"
echo "  -j1 wall time / limit's:                $(ratio "${wall[batch1]}" "${wall[limit]}")  (at most 1.2)"
echo "  -j1 instructions / limit's:             $(ratio "${instr[batch1]}" "${instr[limit]}")  (at most 1.5)"
echo "  -j$cores files/s / file -b's:             $(ratio "${wall[file]}" "${wall[batchn]}")  (at least 30)"
echo "  -j$cores files/s / $cores limit processes':   $(ratio "${wall[limitn]}" "${wall[batchn]}")  (at least 0.8)"
echo "  calls/file -j1 - limit's:               $(awk -v a="${calls[batch1]}" -v b="${calls[limit]}" -v n="$files" 'BEGIN { printf "%+.2f", (a - b) / n }')  (at most +1)"
echo "  calls/file -j$cores - limit's:              $(awk -v a="${calls[batchn]}" -v b="${calls[limit]}" -v n="$files" 'BEGIN { printf "%+.2f", (a - b) / n }')  (at most +1)"
echo "  peak memory 1M / 10k names, -j1:        $(ratio "$mem1m_1" "$mem10k_1")  (at most 1.2)"
echo "  peak memory 1M / 10k names, -j$cores:       $(ratio "$mem1m_n" "$mem10k_n")  (at most 1.2)"
echo "  peak memory 1M / 10k names, default -j: $(ratio "$mem1m_d" "$mem10k_d")  (at most 1.2)"
