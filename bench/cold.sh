#!/usr/bin/env bash
# tolve-batch on a cold disk: the page cache dropped before every run, next
# to the least any program doing the same work must read (bench/cold_limit.c:
# the rules' reads and nothing else, with T threads) and next to file(1).
#
#   bench/cold.sh                       (root: it drops the page cache)
#   RUNS=5 BATCH_JOBS="16 64 128" LIMIT_THREADS="16 64 256" bench/cold.sh
#
# The area is made here, at bench time, in a new directory under $COLD_DIR
# (default /var/tmp, which must lie on a block device): $COPIES copies
# (default 725) of the 14 files of bench/area_files.sh (10,150 files), and
# 150 files of 2 MiB: 50 ZIPs made by zip -0 over random bytes, 50 ARC
# archives made by arc over random bytes (header 1A 02: the second-to-last
# byte is read, at the end of the file) and 50 .EXE programs without any
# self-extractor marker (the whole scan is read).  The list is shuffled
# once (a fixed seed), so that neighbours in the list are not neighbours
# on the disk.
#
# Before each run: sync, then echo 3 > /proc/sys/vm/drop_caches; the script
# stops with a message where that cannot be done (not root, or a container
# that forbids it).  Disk bytes are the sectors read (field 3 of
# /sys/dev/block/MAJ:MIN/stat, 512 bytes each) over the run, for the whole
# device: anything else reading the same disk meanwhile counts too, so the
# table gives the least of $RUNS runs (default 3) as well as the wall times'
# best and worst.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$here/build}
runs=${RUNS:-3}
copies=${COPIES:-725}
cores=$(nproc)
limit_threads=${LIMIT_THREADS:-"1 4 16 64 256"}
batch_jobs=${BATCH_JOBS:-"1 $cores $((cores * 4)) 64 128 256"}
with_file=${WITH_FILE:-1}

source "$root/scripts/apt.sh"
# shellcheck source=bench/area_files.sh
source "$here/area_files.sh"
# shellcheck source=bench/sample_files.sh
source "$here/sample_files.sh"
need_packages gcc g++ cmake make zip arj arc jlha-utils netpbm file libc6-dev

drop_cache() { sync && echo 3 >/proc/sys/vm/drop_caches; }
if ! drop_cache 2>/dev/null; then
  echo "cold.sh: cannot drop the page cache (echo 3 > /proc/sys/vm/drop_caches):" \
    "run it as root on a machine (not a container) that allows it" >&2
  exit 1
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "building into $build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTOLVE_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "$cores" --target tolve-batch >/dev/null

tmp=$(mktemp -d -p "${COLD_DIR:-/var/tmp}" tolve-cold.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
gcc -O2 -pthread -Wall -Wextra -o "$tmp/cold_limit" "$here/cold_limit.c"
cp "$build/tolve-batch" "$tmp/"
batch=$tmp/tolve-batch
limit=$tmp/cold_limit
exts=(zip arj lzh arc rar gif jpg bmp exe txt)

# The block device under the area: its sectors-read counter.
majmin=$(stat -c '%Hd:%Ld' "$tmp")
stat_file=/sys/dev/block/$majmin/stat
if [ ! -r "$stat_file" ]; then
  source_dev=$(findmnt -n -o SOURCE --target "$tmp" || true)
  stat_file=/sys/class/block/$(basename "${source_dev:-none}")/stat
fi
if [ ! -r "$stat_file" ]; then
  echo "cold.sh: $tmp lies on no block device with a /sys/.../stat (device $majmin);" \
    "set COLD_DIR to a directory on a disk" >&2
  exit 1
fi
sectors_read() { awk '{ print $3 }' "$stat_file"; }

# --- The area ----------------------------------------------------------------
mkdir "$tmp/base" "$tmp/area" "$tmp/area/big"
(cd "$tmp/base" && make_area_base)
for d in $(seq 1 "$copies"); do cp -r "$tmp/base" "$tmp/area/d$d"; done
cd "$tmp/area/big"
make_sample_files # for SETUP.EXE's marker-free byte pattern
for i in $(seq 1 50); do
  head -c 2097152 /dev/urandom >random.bin
  zip -q -X -0 "stored$i.zip" random.bin
  arc a "packed$i.arc" random.bin >/dev/null 2>&1
  for _ in $(seq 1 36); do cat SETUP.EXE; done >long.bin
  head -c 2097152 long.bin >"plain$i.exe"
done
rm -f random.bin long.bin notes.txt sample.zip pixel.gif SETUP.EXE
cd "$tmp/area"
find . -type f | sed 's|^\./||' | shuf --random-source=<(yes tolve) >"$tmp/list"
files=$(wc -l <"$tmp/list")
area_mib=$(du -sm . | cut -f1)
if [ "$(head -c 2 big/packed1.arc | od -An -tx1 | tr -d ' ')" != 1a02 ]; then
  echo "cold.sh: arc did not store the random bytes (header $(head -c 2 big/packed1.arc | od -An -tx1))" >&2
fi
echo "area: $files files, $area_mib MiB, in $tmp/area; disk counter $stat_file"
[ "$("$batch" -j "$cores" "${exts[@]}" <"$tmp/list" | wc -l)" -eq "$files" ]

# cold CMD...: runs CMD $runs times from a cold cache; prints the best and
# worst wall time in ns and the least disk bytes.
cold() {
  local i t0 t1 s0 s1 best=0 worst=0 bytes=-1 b
  for i in $(seq 1 "$runs"); do
    drop_cache
    s0=$(sectors_read)
    t0=$(date +%s%N)
    "$@" <"$tmp/list" >/dev/null
    t1=$(date +%s%N)
    s1=$(sectors_read)
    b=$(((s1 - s0) * 512))
    if [ "$best" -eq 0 ] || [ $((t1 - t0)) -lt "$best" ]; then best=$((t1 - t0)); fi
    if [ $((t1 - t0)) -gt "$worst" ]; then worst=$((t1 - t0)); fi
    if [ "$bytes" -lt 0 ] || [ "$b" -lt "$bytes" ]; then bytes=$b; fi
  done
  echo "$best $worst $bytes"
}
run_file() { file -b -f /dev/stdin; }

echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $cores cores"
declare -A result
rows=()
for t in $limit_threads; do
  result["limit $t"]=$(cold "$limit" "$t")
  rows+=("limit $t")
done
result["batch default"]=$(cold "$batch" "${exts[@]}")
rows+=("batch default")
for j in $batch_jobs; do
  result["batch $j"]=$(cold "$batch" -j "$j" "${exts[@]}")
  rows+=("batch $j")
done
if [ "$with_file" = 1 ]; then
  saved_runs=$runs runs=1
  result["file"]=$(cold run_file)
  runs=$saved_runs
  rows+=("file")
fi
echo "load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- The table -----------------------------------------------------------------
best_limit=
best_limit_ns=0
for t in $limit_threads; do
  read -r ns _ _ <<<"${result["limit $t"]}"
  if [ "$best_limit_ns" -eq 0 ] || [ "$ns" -lt "$best_limit_ns" ]; then
    best_limit_ns=$ns
    best_limit=$t
  fi
done
read -r _ _ limit_bytes <<<"${result["limit $best_limit"]}"

s() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
label() {
  case $1 in
    "limit "*) echo "limit, ${1#limit } threads" ;;
    "batch default") echo "tolve-batch (default -j)" ;;
    "batch "*) echo "tolve-batch -j${1#batch }" ;;
    file) echo "file -b -f LIST (1 run)" ;;
  esac
}
echo
echo "$files files ($area_mib MiB), list: ${exts[*]}; cache dropped before each of $runs runs"
printf '| %-28s | %9s | %9s | %10s | %9s | %9s |\n' program "best s" "worst s" "disk MiB" "/ limit s" "/ limit B"
printf '|%s|%s|%s|%s|%s|%s|\n' "------------------------------" "-----------" "-----------" "------------" "-----------" "-----------"
for r in "${rows[@]}"; do
  read -r best worst bytes <<<"${result[$r]}"
  printf '| %-28s | %9s | %9s | %10s | %9s | %9s |\n' "$(label "$r")" "$(s "$best")" "$(s "$worst")" \
    "$(mib "$bytes")" "$(ratio "$best" "$best_limit_ns")" "$(ratio "$bytes" "$limit_bytes")"
done
echo
read -r dbest _ dbytes <<<"${result["batch default"]}"
echo "goals (against the limit at its best thread count, $best_limit):"
echo "  default wall time / limit's:   $(ratio "$dbest" "$best_limit_ns")  (at most 1.1)"
echo "  default disk bytes / limit's:  $(ratio "$dbytes" "$limit_bytes")  (at most 1.1)"
