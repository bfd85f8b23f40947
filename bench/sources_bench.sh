#!/usr/bin/env bash
# Objects that are not named files: what the library reads of each, and how
# fast it answers from memory, next to libmagic and python-magic on the
# same objects, in one run:
#
#   bytes read per object   from memory (tolve_identify_memory's reads,
#                           counted through a reader over the same bytes;
#                           magic_buffer is handed the object, up to its
#                           7 MiB "bytes" limit), from a descriptor (strace:
#                           tolve_identify_descriptor, magic_descriptor),
#                           from a Python file object (tolve.identify on
#                           open(..., "rb"), every readinto counted;
#                           python-magic's from_descriptor, strace), and over
#                           HTTP from nginx on a loopback port (its access
#                           log: tolve fetches tolve.ranges() in one request,
#                           python-magic the object for from_buffer)
#   files per second        from memory: tolve_identify_memory against
#                           magic_buffer (C), tolve.identify(bytes) against
#                           magic.from_buffer (Python); medians of $ROUNDS
#   identify_many           over $MANY names (copies of the files) on all
#                           cores, against a Python loop over identify(),
#                           tolve-batch over the same list, and
#                           magic.from_file in a multiprocessing.Pool of
#                           the same width
#
#   bench/sources_bench.sh              (BUILD_DIR, default bench/build-lib)
#   ROUNDS=15 COPIES=500 MANY=20000 bench/sources_bench.sh
#
# The files are made here: a ZIP by zip, a GIF, a text and a 60000-byte
# .EXE without markers (bench/sample_files.sh), and files of 2 MiB: a ZIP
# by zip -0 and an ARC archive by arc over random bytes (its second-to-last
# byte is read), a text, and an .EXE without markers (the whole scan).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$here/build-lib}
rounds=${ROUNDS:-15}
copies=${COPIES:-500}
many=${MANY:-20000}
cores=$(nproc)

source "$root/scripts/apt.sh"
# shellcheck source=bench/sample_files.sh
source "$here/sample_files.sh"
need_packages gcc cmake make libmagic-dev libmagic1 python3 python3-magic zip arc nginx strace

if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "building libtolve.so.1 and tolve-batch into $build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTOLVE_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "$cores" --target tolve_shared tolve-batch >/dev/null
library=$build/libtolve.so.1

tmp=$(mktemp -d)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
gcc -std=c99 -O2 -Wall -Wextra -I"$root/include" -I"$build/include" -o "$tmp/sources_bench" "$here/sources_bench.c" \
  -L"$build" -ltolve -lmagic -Wl,-rpath,"$build"
bench=$tmp/sources_bench
export PYTHONPATH=$root/python TOLVE_LIBRARY=$library PYTHONDONTWRITEBYTECODE=1
py=(/usr/bin/python3 "$here/sources_bench.py")

# --- The files ---------------------------------------------------------------
mkdir "$tmp/files"
cd "$tmp/files"
make_sample_files
head -c 2097152 /dev/urandom >random.bin
zip -q -X -0 big.zip random.bin
arc a big.arc random.bin >/dev/null 2>&1
rm random.bin
for _ in $(seq 1 36); do cat SETUP.EXE; done >long.bin
head -c 2097152 long.bin >big.exe
for _ in $(seq 1 12000); do cat notes.txt; done >long.bin
head -c 2097152 long.bin >big.txt
rm long.bin
small=(sample.zip pixel.gif notes.txt SETUP.EXE)
large=(big.zip big.arc big.txt big.exe)
files=("${small[@]}" "${large[@]}")
echo "files: $(for f in "${files[@]}"; do printf '%s (%s bytes, %s) ' "$f" "$(stat -c %s "$f")" \
  "$(/usr/bin/python3 -c 'import sys, tolve; print(tolve.identify(sys.argv[1]))' "$f")"; done)"

# --- Bytes read per object ---------------------------------------------------
declare -A size mem_t mem_m desc_t desc_m obj_t obj_m
while read -r f s t _ m; do size[$f]=$s mem_t[$f]=$t mem_m[$f]=$m; done < <("$bench" read "${files[@]}")
while read -r f t _; do obj_t[$f]=$t; done < <("${py[@]}" read "${files[@]}")
trace() { # LABEL CMD...: bytes per file read through descriptors, into trace_out
  strace -f -qq -s 0 -e trace=openat,read,pread64,close -o "$tmp/$1.strace" "${@:2}" >/dev/null
  "${py[@]}" strace "$tmp/$1.strace" "${files[@]}" >"$tmp/$1.bytes"
}
trace tolve_fd "$bench" descriptor tolve "${files[@]}"
trace magic_fd "$bench" descriptor magic "${files[@]}"
trace pymagic_fd "${py[@]}" descriptor "${files[@]}"
while read -r f b; do desc_t[$f]=$b; done <"$tmp/tolve_fd.bytes"
while read -r f b; do desc_m[$f]=$b; done <"$tmp/magic_fd.bytes"
while read -r f b; do obj_m[$f]=$b; done <"$tmp/pymagic_fd.bytes"

# HTTP: nginx on a loopback port serves the files; its access log gives the
# bytes of each reply's body.
mkdir "$tmp/nginx" "$tmp/nginx/temp"
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
user=
[ "$(id -u)" -eq 0 ] && user="user root;"
cat >"$tmp/nginx/nginx.conf" <<EOF
$user
daemon off;
worker_processes 1;
pid $tmp/nginx/nginx.pid;
events { worker_connections 64; }
http {
  log_format sent '\$uri \$status \$body_bytes_sent';
  access_log $tmp/nginx/access.log sent;
  client_body_temp_path $tmp/nginx/temp;
  proxy_temp_path $tmp/nginx/temp;
  fastcgi_temp_path $tmp/nginx/temp;
  uwsgi_temp_path $tmp/nginx/temp;
  scgi_temp_path $tmp/nginx/temp;
  server { listen 127.0.0.1:$port; root $tmp/files; }
}
EOF
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" </dev/null &
nginx_pid=$!
for _ in $(seq 1 100); do
  /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
  sleep 0.1
done
"${py[@]}" http "$port" "${files[@]}" >/dev/null
kill -QUIT "$nginx_pid"
wait "$nginx_pid" || true
nginx_pid=
# Two requests per file in order: tolve's ranges, then python-magic's GET.
declare -A http_t http_m
while read -r uri _ sent; do
  f=${uri#/}
  if [ -z "${http_t[$f]:-}" ]; then http_t[$f]=$sent; else http_m[$f]=$sent; fi
done <"$tmp/nginx/access.log"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.0f", a / b }'; }
echo
echo "bytes read per object (memory: read through the library's file layer, and what magic_buffer"
echo "is handed; descriptor and file object: bytes the reads returned; HTTP: reply body bytes in"
echo "nginx's access log, one request per object each)"
printf '| %-10s | %8s | %7s | %8s | %7s | %8s | %7s | %8s | %7s | %8s | %7s | %8s |\n' \
  file size "memory" "magic_b" "fd" "magic_d" "file obj" "py-magic" "HTTP" "py-magic" "x min" "x >1 MiB"
printf '| %-10s | %8s | %7s | %8s | %7s | %8s | %7s | %8s | %7s | %8s | %7s | %8s |\n' \
  "" "" tolve "" tolve "" tolve "from_fd" tolve "GET" "" ""
printf '|------------|----------|---------|----------|---------|----------|---------|----------|---------|----------|---------|----------|\n'
for f in "${files[@]}"; do
  worst=$(printf '%s\n' "$(ratio "${mem_m[$f]}" "${mem_t[$f]}")" "$(ratio "${desc_m[$f]}" "${desc_t[$f]}")" \
    "$(ratio "${obj_m[$f]}" "${obj_t[$f]}")" | sort -n | head -n 1)
  big="-"
  [ "${size[$f]}" -gt 1048576 ] && big=$worst
  printf '| %-10s | %8s | %7s | %8s | %7s | %8s | %7s | %8s | %7s | %8s | %7s | %8s |\n' "$f" "${size[$f]}" \
    "${mem_t[$f]}" "${mem_m[$f]}" "${desc_t[$f]}" "${desc_m[$f]}" "${obj_t[$f]}" "${obj_m[$f]}" \
    "${http_t[$f]}" "${http_m[$f]}" "$worst" "$big"
done
echo "(x min: the least of magic's bytes / tolve's over memory, descriptor and file object;"
echo " HTTP bodies of several ranges hold multipart headers besides the bytes)"

# --- Files per second from memory ----------------------------------------------
echo
echo "files per second from memory ($copies objects of each small kind, 20 of each large one;"
echo "median of $rounds rounds, per file)"
printf '| %-10s | %10s | %10s | %7s | %12s | %12s | %7s |\n' file "C tolve" "C magic" "x" "Py tolve" "Py magic" "x"
printf '| %-10s | %10s | %10s | %7s | %12s | %12s | %7s |\n' "" "us/file" "us/file" "" "us/file" "us/file" ""
printf '|------------|------------|------------|---------|--------------|--------------|---------|\n'
mkdir "$tmp/copies"
for f in "${files[@]}"; do
  n=$copies
  [ "${size[$f]}" -gt 1048576 ] && n=20
  list=()
  for ((i = 0; i < n; i++)); do
    ln "$f" "$tmp/copies/$i.$f" 2>/dev/null || cp "$f" "$tmp/copies/$i.$f"
    list+=("$tmp/copies/$i.$f")
  done
  read -r ct cm < <("$bench" rate "$rounds" "${list[@]}")
  read -r pt pm < <("${py[@]}" rate "$rounds" "${list[@]}")
  printf '| %-10s | %10s | %10s | %7s | %12s | %12s | %7s |\n' "$f" "$ct" "$cm" \
    "$(awk -v a="$cm" -v b="$ct" 'BEGIN { printf "%.0f", a / b }')" "$pt" "$pm" \
    "$(awk -v a="$pm" -v b="$pt" 'BEGIN { printf "%.0f", a / b }')"
  rm -f "${list[@]}"
done

# --- identify_many -----------------------------------------------------------------
if /usr/bin/python3 -c 'import tolve, sys; sys.exit(not hasattr(tolve._lib, "tolve_identify_many"))'; then
  mkdir "$tmp/many"
  for ((i = 0; i < many; i++)); do
    f=${small[i % ${#small[@]}]}
    cp "$f" "$tmp/many/$i.$f"
    echo "$tmp/many/$i.$f"
  done >"$tmp/many.list"
  cat "$tmp/many/"* >/dev/null
  read -r t_many t_loop t_pool < <("${py[@]}" many "$rounds" "$cores" "$tmp/many.list")
  best=0
  for _ in $(seq 1 "$rounds"); do
    t0=$(date +%s%N)
    "$build/tolve-batch" zip gif exe <"$tmp/many.list" >/dev/null
    t=$(($(date +%s%N) - t0))
    if [ "$best" -eq 0 ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  t_batch=$(awk -v ns="$best" 'BEGIN { printf "%.4f", ns / 1e9 }')
  per() { awk -v s="$1" -v n="$many" 'BEGIN { printf "%.0f", n / s }'; }
  echo
  echo "$many names (the four small files, copied), warm cache, $cores cores; seconds (median of $rounds;"
  echo "tolve-batch: best of $rounds whole runs, start-up included)"
  printf '| %-40s | %9s | %11s |\n' "" seconds "files/s"
  printf '|------------------------------------------|-----------|-------------|\n'
  printf '| %-40s | %9s | %11s |\n' "tolve.identify_many(names)" "$t_many" "$(per "$t_many")"
  printf '| %-40s | %9s | %11s |\n' "tolve-batch zip gif exe < list" "$t_batch" "$(per "$t_batch")"
  printf '| %-40s | %9s | %11s |\n' "Python loop over tolve.identify" "$t_loop" "$(per "$t_loop")"
  printf '| %-40s | %9s | %11s |\n' "magic.from_file, Pool($cores)" "$t_pool" "$(per "$t_pool")"
  echo
  echo "goals: identify_many / tolve-batch files/s $(awk -v a="$t_batch" -v b="$t_many" 'BEGIN { printf "%.2f", a / b }') (at least 0.8);" \
    "identify_many / loop $(awk -v a="$t_loop" -v b="$t_many" 'BEGIN { printf "%.1f", a / b }') (at least 10)"
fi
