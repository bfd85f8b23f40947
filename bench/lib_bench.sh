#!/usr/bin/env bash
# In-process cost per file of the library, next to libmagic, on the same
# files in one run:
#   C:      tolve_identify() (libtolve.so.1) against magic_file() (libmagic,
#           database loaded once, outside the measured loops): wall time
#           per file, and instructions per file (callgrind, user space, the
#           measured loop only: --toggle-collect);
#   Python: tolve.identify() against python-magic's magic.from_file().
#
#   bench/lib_bench.sh
#
# Builds libtolve.so.1 with CMake (Release, no tests) into $BUILD_DIR
# (default bench/build-lib), compiles lib_bench.c, makes $FILES files of
# each kind in a temporary directory (a ZIP made by zip, a GIF, a text, and
# a 60000-byte .EXE without self-extractor markers, which takes the whole
# scan), then measures.  Wall times are medians of $ROUNDS rounds (default
# 15), each round timing tolve and then libmagic over all files of a kind,
# after a warm-up pass of each (warm page cache).  callgrind runs over the
# first $CG_FILES (default 200) files of each kind.  Installs what it needs
# from Debian (gcc, cmake, libmagic-dev, python3-magic, valgrind, zip).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$here/build-lib}
files=${FILES:-1000}
rounds=${ROUNDS:-15}
cg_files=${CG_FILES:-200}

source "$root/scripts/apt.sh"
# shellcheck source=bench/sample_files.sh
source "$here/sample_files.sh"
need_packages gcc cmake make libmagic-dev libmagic1 python3 python3-magic valgrind zip

if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "building libtolve.so.1 into $build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTOLVE_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j 6 --target tolve_shared >/dev/null
library=$build/libtolve.so.1

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
gcc -std=c99 -O2 -g -Wall -Wextra -I"$root/include" -I"$build/include" -o "$tmp/lib_bench" "$here/lib_bench.c" \
  -L"$build" -ltolve -lmagic -Wl,-rpath,"$build"

# --- The input files -------------------------------------------------------
cd "$tmp"
mkdir files
make_sample_files

# kind | source file | name pattern | what tolve.identify must say
kinds=(
  "ZIP|sample.zip|sample%05d.zip|ZIP"
  "GIF|pixel.gif|pixel%05d.gif|GIF"
  "text|notes.txt|notes%05d.txt|None"
  "EXE|SETUP.EXE|SETUP%05d.EXE|None"
)
# The names are given relative to files/, where everything runs: tolve
# scans an .EXE only when the text after the first "." of the name given
# begins with EXE, and a "." in a directory above would hide it.
lists=()
for k in "${kinds[@]}"; do
  IFS='|' read -r kind src pattern want <<<"$k"
  for ((i = 0; i < files; i++)); do
    # shellcheck disable=SC2059
    name=$(printf "$pattern" "$i")
    cp "$src" "files/$name"
    echo "$name"
  done >"$kind.list"
  head -n "$cg_files" "$kind.list" >"$kind.cg.list"
  lists+=("$tmp/$kind.list")
done
# The same .EXE with a ZIP self-extractor's local header at offset 46000,
# named the same way: tolve must find it, which shows that the names above
# get the whole scan.
cp SETUP.EXE files/SFXCHECK.EXE
printf 'PK\x03\x04\x14\x00' | dd of=files/SFXCHECK.EXE bs=1 seek=46000 conv=notrunc status=none
cd files

export PYTHONPATH=$root/python TOLVE_LIBRARY=$library PYTHONDONTWRITEBYTECODE=1
echo "what each says about the first file of each kind:"
for k in "${kinds[@]}"; do
  IFS='|' read -r kind src pattern want <<<"$k"
  first=$(head -n 1 "$tmp/$kind.list")
  /usr/bin/python3 - "$first" "$want" "$kind" <<'PY'
import sys, magic, tolve
name, want, kind = sys.argv[1:]
got = tolve.identify(name)
if str(got) != want:
    raise SystemExit(f"tolve.identify({name}) is {got}, expected {want}")
print(f"  {kind:5} tolve: {got!s:5} libmagic: {magic.from_file(name)[:60]}")
PY
done
/usr/bin/python3 -c 'import tolve, sys; sys.exit(tolve.identify("SFXCHECK.EXE") != "ZIP")' ||
  { echo "the scan did not find the marker in SFXCHECK.EXE" >&2; exit 1; }
echo "  SFXCHECK.EXE (SETUP.EXE with a ZIP marker at 46000): ZIP, so the .EXE files are scanned"
echo

# --- Measures ----------------------------------------------------------------
mapfile -t c_walls < <("$tmp/lib_bench" "$rounds" "${lists[@]}")
mapfile -t py_walls < <(/usr/bin/python3 "$here/lib_bench.py" "$rounds" "${lists[@]}")

instructions() {  # FUNCTION MODE LIST: instructions per file in FUNCTION
  local out=$tmp/cg.out n
  n=$(wc -l <"$3")
  valgrind --tool=callgrind --collect-atstart=no --toggle-collect="$1" \
    --callgrind-out-file="$out" "$tmp/lib_bench" "$2" "$3" >/dev/null 2>&1
  awk -v n="$n" '/^totals:/ { printf "%.0f", $2 / n }' "$out"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a / b }'; }
per_second() { awk -v us="$1" 'BEGIN { printf "%.0f", 1e6 / us }'; }

echo "libtolve: $library ($(/usr/bin/python3 -c 'import tolve; print(tolve.__version__)'))"
echo "libmagic: $(dpkg-query -W -f='${Package} ${Version}' libmagic1), python-magic:" \
  "$(dpkg-query -W -f='${Version}' python3-magic)"
echo "$files files of each kind, warm cache; wall: median of $rounds rounds per file;" \
  "instructions: callgrind over $cg_files files, the measured loop only (user space)"
echo
printf '| %-5s | %9s | %9s | %6s | %9s | %9s | %6s | %11s | %11s | %6s |\n' \
  file "C tolve" "C magic" "x" "tolve Ir" "magic Ir" "x" "Py tolve" "Py magic" "x"
printf '| %-5s | %9s | %9s | %6s | %9s | %9s | %6s | %11s | %11s | %6s |\n' \
  "" "us/file" "us/file" "" "/file" "/file" "" "us/file" "us/file" ""
printf '|-------|-----------|-----------|--------|-----------|-----------|--------|-------------|-------------|--------|\n'
sum_ct=0 sum_cm=0 sum_it=0 sum_im=0 sum_pt=0 sum_pm=0
for i in "${!kinds[@]}"; do
  IFS='|' read -r kind _ <<<"${kinds[$i]}"
  read -r _ ct cm <<<"${c_walls[$i]}"
  read -r _ pt pm <<<"${py_walls[$i]}"
  it=$(instructions run_tolve tolve "$tmp/$kind.cg.list")
  im=$(instructions run_magic magic "$tmp/$kind.cg.list")
  printf '| %-5s | %9s | %9s | %6s | %9s | %9s | %6s | %11s | %11s | %6s |\n' \
    "$kind" "$ct" "$cm" "$(ratio "$cm" "$ct")" "$it" "$im" "$(ratio "$im" "$it")" \
    "$pt" "$pm" "$(ratio "$pm" "$pt")"
  read -r sum_ct sum_cm sum_it sum_im sum_pt sum_pm < <(awk -v a="$sum_ct" -v b="$sum_cm" \
    -v c="$sum_it" -v d="$sum_im" -v e="$sum_pt" -v f="$sum_pm" \
    -v g="$ct" -v h="$cm" -v j="$it" -v k="$im" -v l="$pt" -v m="$pm" \
    'BEGIN { print a+g, b+h, c+j, d+k, e+l, f+m }')
done
n=${#kinds[@]}
avg() { awk -v s="$1" -v n="$n" 'BEGIN { printf "%.3f", s / n }'; }
act=$(avg "$sum_ct") acm=$(avg "$sum_cm") apt=$(avg "$sum_pt") apm=$(avg "$sum_pm")
ait=$(awk -v s="$sum_it" -v n="$n" 'BEGIN { printf "%.0f", s / n }')
aim=$(awk -v s="$sum_im" -v n="$n" 'BEGIN { printf "%.0f", s / n }')
printf '| %-5s | %9s | %9s | %6s | %9s | %9s | %6s | %11s | %11s | %6s |\n' \
  "mean" "$act" "$acm" "$(ratio "$acm" "$act")" "$ait" "$aim" "$(ratio "$aim" "$ait")" \
  "$apt" "$apm" "$(ratio "$apm" "$apt")"
echo
echo "files per second over the four kinds (mean cost per file):"
echo "  C:      tolve_identify $(per_second "$act"), magic_file $(per_second "$acm")"
echo "  Python: tolve.identify $(per_second "$apt"), magic.from_file $(per_second "$apm")"
