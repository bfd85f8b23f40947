#!/usr/bin/env bash
# tolve-batch against tolve: every record must be the answer that
# `tolve NAME EXT...` gives for that name, over real archives and images
# made here by Debian's archivers and image tools, .EXE fixtures written as
# bytes, and the bad inputs (missing names, directories, FIFOs, unreadable
# and locked files, a 10 GiB sparse .EXE, long names, empty lines, names
# with tabs and newlines, names that are not UTF-8).  Then: the same
# records whatever --jobs is (duplicates and hard links included), the
# input forms, JSON, the exit statuses, and the output's failure modes (a
# closed pipe, a file-size limit, a non-blocking pipe with a late or
# departing reader).
#
#   bash tests/batch_test.sh PATH-TO-tolve PATH-TO-tolve-batch [GROUP]
#
# GROUP runs one group of checks (records, forms, output, names, limits,
# signals_many, signals_one, misc) over the same fixtures; without it, all
# of them run, one after the other.
#
# Run as root, the programs run as the user nobody (setpriv), so that an
# unreadable file is one.  A case whose tool is missing is skipped with a
# note, except under CI=true, where it is a failure.  Exits 1 when any
# check failed.
#
# "CHECK && ok ... || fail ...": ok only counts and prints, so fail runs
# exactly when the check fails.
# shellcheck disable=SC2015
set -u

groups=(records forms output names limits signals_many signals_one misc)
if [ $# -lt 2 ] || [ $# -gt 3 ] || [ ! -x "$1" ] || [ ! -x "$2" ] ||
  { [ $# -eq 3 ] && [[ " ${groups[*]} " != *" $3 "* ]]; }; then
  echo "usage: bash tests/batch_test.sh PATH-TO-tolve PATH-TO-tolve-batch [GROUP]" >&2
  echo "groups: ${groups[*]}" >&2
  exit 2
fi
[ $# -eq 3 ] && groups=("$3")

work=$(mktemp -d "${TMPDIR:-/tmp}/tolve-batch-XXXXXX") || exit 2
holder=
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  chmod -R u+rwx "$work" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
mkdir "$work/bin" "$work/area"
cp "$1" "$work/bin/tolve"
cp "$2" "$work/bin/tolve-batch"
chmod 755 "$work/bin" "$work/bin/"*
tolve=$work/bin/tolve
batch=$work/bin/tolve-batch
cd "$work/area" || exit 2

passed=0
failed=0
skipped=0
ok() { passed=$((passed + 1)); printf 'ok    %s\n' "$*"; }
fail() { failed=$((failed + 1)); printf 'FAIL  %s\n' "$*"; }
skip() {
  if [ "${CI:-}" = true ]; then
    fail "$* (CI=true: may not be skipped)"
  else
    skipped=$((skipped + 1))
    printf 'SKIP  %s\n' "$*"
  fi
}
have() { command -v "$1" >/dev/null 2>&1; }

# Waiting for what a process did, never for a time: until CMD... succeeds,
# looked at every 10 ms.  The 60 s bound only keeps a hung program from
# holding up the suite; no working program comes near it.
wait_until() {
  local i
  for ((i = 0; i < 6000; i++)); do "$@" && return 0; sleep 0.01; done
  return 1
}
# lines_in FILE N: FILE holds N lines or more.
lines_in() { [ -f "$1" ] && [ "$(wc -l <"$1")" -ge "$2" ]; }

# A run fed through a FIFO: feed_start OUT CMD... starts CMD in the
# background with its names coming from descriptor 9 and its records going
# to the file OUT; feed NAME... writes names, each on its line, in one write;
# fed OUT N waits until N records have come out; feed_end closes the names
# and waits for the run, whose exit status it returns.
feed_start() {
  local out=$1
  shift
  rm -f feed.fifo && mkfifo feed.fifo
  : >"$out"
  "$@" <feed.fifo >"$out" &
  feed_pid=$!
  exec 9>feed.fifo
}
feed() { printf '%s\n' "$@" >&9; }
fed() { wait_until lines_in "$1" "$2"; }
feed_end() {
  exec 9>&-
  wait "$feed_pid"
}

# The programs run as `as_user PROGRAM ARG...`: as nobody when this is root.
as_user=()
unprivileged=1
if [ "$(id -u)" -eq 0 ]; then
  if have setpriv && setpriv --reuid=nobody --regid=nogroup --clear-groups true 2>/dev/null; then
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  else
    unprivileged=0
  fi
fi

# mk CMD ARG...: makes a fixture with a real tool; a failure is a failure.
mk() {
  if timeout 120 "$@" </dev/null >/dev/null 2>tool.err; then return 0; fi
  fail "could not make a fixture: $* ($(tail -n 1 tool.err))"
  return 1
}

# ---------------------------------------------------------------- fixtures
names=()
add() { names+=("$@"); }

for i in $(seq 1 30); do echo "line $i of a text file for the batch tests"; done >text.txt
cp text.txt notes.dat
cp text.txt broken.zip
: >empty.txt
mkdir sub && echo "inside" >sub/inner.txt
add text.txt notes.dat broken.zip empty.txt sub/inner.txt ./text.txt

if have zip; then
  mk zip -q deflate.zip text.txt && cp deflate.zip upload.dat && cp deflate.zip pack.exe
  add deflate.zip upload.dat pack.exe
else skip "ZIP archives: zip missing"; fi
if have arj; then
  mk arj a -y method1.arj text.txt && add method1.arj
else skip "ARJ archives: arj missing"; fi
if have arc; then
  mk arc a crunched.arc text.txt && add crunched.arc
  cp crunched.arc tailfe.arc && printf '\xfe\x00' >>tailfe.arc && add tailfe.arc
else skip "ARC archives: arc missing"; fi
if have jlha; then
  mk jlha cq lh5.lzh text.txt && add lh5.lzh
else skip "LZH archives: jlha missing"; fi
if have ppmmake && have ppmtogif && have pnmtojpeg && have ppmtobmp; then
  ppmmake rgb:20/80/c0 8 6 >pic.ppm 2>/dev/null
  ppmtogif pic.ppm >pic.gif 2>/dev/null
  pnmtojpeg pic.ppm >pic.jpg 2>/dev/null
  ppmtobmp pic.ppm >pic.bmp 2>/dev/null
  add pic.gif pic.jpg pic.bmp pic.ppm
else skip "images: netpbm missing"; fi
if have convert; then
  mk convert -size 8x6 gradient:red-blue GIF:magick.gif && add magick.gif
else skip "ImageMagick images: convert missing"; fi

# Self-extractors as bytes: an "MZ" program with an archive marker inside
# the scan's windows, and one with none.
pad() { head -c "$1" /dev/zero; }
{ printf 'MZ'; pad 98; printf 'PK\x03\x04\x14\x00'; pad 200; } >sfxzip.exe
{ printf 'MZ'; pad 498; printf 'aRJsfX'; pad 200; } >sfxarj.exe
{ printf 'MZ'; pad 48; printf 'RSFX'; pad 200; } >sfxrar.exe
{ printf 'MZ'; pad 60000; } >plain.exe
cp sfxzip.exe SFXZIP.EXE
add sfxzip.exe sfxarj.exe sfxrar.exe plain.exe SFXZIP.EXE
# 10 GiB, nearly all a hole: the scan reads at most five blocks of it.
if { printf 'MZ'; pad 62; } >huge.exe && truncate -s 10G huge.exe 2>/dev/null; then
  add huge.exe
else skip "10 GiB sparse .EXE: truncate failed here"; fi

# The bad inputs.
mkdir adir
mkfifo fifo.zip
ln -s deflate.zip link.zip
ln -s nowhere.zip dangling.zip
ln -s loop1 loop2 && ln -s loop2 loop1
add "" missing.zip adir fifo.zip link.zip dangling.zip loop1 "deflate.zip/" "nodir/x.zip"
long_part=$(printf 'n%.0s' $(seq 1 300))                  # one component over 255 bytes
long_path=$(printf 'sub/%.0s' $(seq 1 1100))inner.txt    # over PATH_MAX
add "$long_part.zip" "$long_path"
# Names that lines could not carry, and a name ending in CR.
cp text.txt $'tab\tname.txt'
cp text.txt $'new\nline.txt'
cp text.txt $'cr.txt\r'
cp text.txt $'lat\xe9.txt'
add $'tab\tname.txt' $'new\nline.txt' $'cr.txt\r' $'lat\xe9.txt' $'caf\xc3\xa9.txt'

# Every fixture readable (arc makes its archives private), then the
# unreadable ones.
chmod -R a+rX . 2>/dev/null
if [ "$unprivileged" -eq 1 ]; then
  cp text.txt secret.txt && chmod 000 secret.txt
  mkdir closed && cp text.txt closed/in.txt && chmod 000 closed
  add secret.txt closed/in.txt
else
  skip "unreadable files: running as root without setpriv"
fi
if have flock; then
  cp text.txt locked.txt
  # The lock's holder is the sleep itself, so that killing it frees the lock;
  # it says through a FIFO when it holds the lock.
  mkfifo lock.fifo
  (exec 9<locked.txt && flock -x 9; echo "$?" >lock.fifo; exec sleep 600) </dev/null >/dev/null 2>&1 &
  holder=$!
  read -r held <lock.fifo
  [ "$held" = 0 ] || fail "the lock holder could not take its lock"
  add locked.txt
else skip "locked file: flock missing"; fi

# One file under many names: listed again and again, and hard links to it.
if [ -f deflate.zip ]; then
  for i in $(seq 1 50); do ln -f deflate.zip "hard$i.zip"; done
  for i in $(seq 1 4000); do echo deflate.zip; echo "hard$((i % 50 + 1)).zip"; echo pack.exe; done >dups
fi

nul_list() { printf '%s\0' "$@"; }
nul_list "${names[@]}" >names0

# --------------------------------------------------- record by record, -0
group_records() {
# contract LABEL EXT...: runs tolve-batch -0 over all names and tolve over
# each, and wants the same code and format for every name, in order.

# tolve's format: the name in its file-type line, or "-".
tolve_format() {
  sed -n "s/^File type is '\([A-Z]*\)'.*/\1/p" <<<"$1" | grep . || echo -
}

contract() {
  local label=$1 jobs=$2 i rec code format name want_code want_format want_name out bad=0
  shift 2
  local recs=()
  mapfile -d '' recs < <("${as_user[@]}" "$batch" -0 -j "$jobs" "$@" <names0)
  if [ ${#recs[@]} -ne ${#names[@]} ]; then
    fail "$label: ${#recs[@]} records for ${#names[@]} names"
    return
  fi
  for i in "${!names[@]}"; do
    rec=${recs[$i]}
    code=${rec%%$'\t'*}
    rec=${rec#*$'\t'}
    format=${rec%%$'\t'*}
    name=${rec#*$'\t'}
    out=$("${as_user[@]}" "$tolve" "${names[$i]}" "$@" </dev/null)
    want_code=$?
    want_format=$(tolve_format "$out")
    # A name too long for any file is shown by its first 4096 bytes.
    want_name=$(LC_ALL=C; printf '%s' "${names[$i]:0:4096}")
    if [ "$name" != "$want_name" ] || [ "$code" != "$want_code" ] ||
      [ "$format" != "$want_format" ]; then
      fail "$label: record $i for $(printf '%q' "${names[$i]}"): got $code $format $(printf '%q' "$name"), tolve says $want_code $want_format"
      bad=1
    fi
  done
  [ "$bad" -eq 0 ] && ok "$label: ${#names[@]} records match tolve's exit codes and formats"
}

contract "list zip arj lzh arc pak gif jpg bmp exe txt, -j1" 1 zip arj lzh arc pak gif jpg bmp exe txt
contract "list zip arj lzh arc pak gif jpg bmp exe txt, -j8" 8 zip arj lzh arc pak gif jpg bmp exe txt
contract "list Txt DAT rar, -j3" 3 Txt DAT rar
long_list=()
for i in $(seq 1 299); do long_list+=("x$i"); done
contract "300 entries, matches above 255 give 121" 4 "${long_list[@]}" ZIP txt

# What some of those names got, for the record of this run.
"${as_user[@]}" "$batch" --json -0 zip arj lzh arc gif jpg bmp exe txt <names0 2>/dev/null |
  grep -E '"code":1(15|20)|huge|sfx|"format":null' | sed 's/^/      /' | cut -c1-150

# ------------------------------------------------ results do not hang on -j
# One file under many names: listed again and again, and hard links to it.
if [ -f deflate.zip ]; then
  one=$("${as_user[@]}" "$batch" -j 1 zip <dups | md5sum)
  eight=$("${as_user[@]}" "$batch" -j 8 zip <dups | md5sum)
  many=$("${as_user[@]}" "$batch" -j 32 zip <dups | md5sum)
  codes=$("${as_user[@]}" "$batch" -j 8 zip <dups | cut -f1 | sort | uniq -c | tr -s ' ' | paste -sd,)
  if [ "$one" = "$eight" ] && [ "$one" = "$many" ] && [ "$codes" = " 12000 1" ]; then
    ok "12000 names for one file (duplicates, hard links): -j1, -j8, -j32 identical, all 1"
  else
    fail "one file under many names: -j1 $one, -j8 $eight, -j32 $many; codes at -j8: $codes"
  fi
fi

}

# ---------------------------------------------------------- input forms
group_forms() {
# Names that lines can carry: lines, a last line without newline, --files-from,
# -- FILE..., and -0 must all give the same records.
line_names=(deflate.zip text.txt missing.zip "" adir $'cr.txt\r' sfxzip.exe "a b.zip")
printf '%s\n' "${line_names[@]}" >lines
printf '%s\n' "${line_names[@]}" | head -c -1 >lines_noeol   # the last name without newline
want=$("${as_user[@]}" "$batch" zip txt exe <lines)
check_form() {
  local label=$1 got=$2
  if [ "$got" = "$want" ]; then ok "input form: $label"; else
    fail "input form: $label"$'\n'"$(diff <(echo "$want") <(echo "$got") | head -5)"
  fi
}
check_form "a last line without newline" "$("${as_user[@]}" "$batch" zip txt exe <lines_noeol)"
check_form "--files-from FILE" "$("${as_user[@]}" "$batch" --files-from lines zip txt exe </dev/null)"
# With standard input closed the list opens as descriptor 0.
check_form "--files-from FILE, no standard input" \
  "$("${as_user[@]}" "$batch" --files-from lines zip txt exe <&-)"
check_form "--files-from FILE last" "$("${as_user[@]}" "$batch" zip txt exe --files-from lines </dev/null)"
check_form "--files-from=-" "$("${as_user[@]}" "$batch" --files-from=- zip txt exe <lines)"
check_form "-- FILE..." "$("${as_user[@]}" "$batch" zip txt exe -- "${line_names[@]}" </dev/null)"
check_form "-0, records ended by NUL" \
  "$(nul_list "${line_names[@]}" | "${as_user[@]}" "$batch" -0 zip txt exe | tr '\0' '\n')"
got=$(printf 'deflate.zip\n' | "${as_user[@]}" "$batch" -- -x zip)
[ "$got" = $'2\tZIP\tdeflate.zip' ] && ok "'--' before the extensions: an extension may begin with '-'" ||
  fail "'--' before the extensions: got $got"
[ "$(printf '%s\r\n' deflate.zip | "${as_user[@]}" "$batch" zip | od -An -c | tr -s ' ')" = \
  "$(printf '115\t-\tdeflate.zip\r\n' | od -An -c | tr -s ' ')" ] &&
  ok "a line ending in CR: the CR is part of the name" || fail "a line ending in CR"
got=$(printf 'dfl\0ate.zip\n' | "${as_user[@]}" "$batch" --json zip)
[ "$got" = '{"name":"dfl\u0000ate.zip","code":115,"format":null,"reason":"name holds a NUL byte"}' ] &&
  ok "a line holding a NUL byte names no file" || fail "a line holding a NUL byte: $got"

# ----------------------------------------------------------------- JSON
json_case() {
  local name=$1 want=$2 got
  got=$(printf '%s\0' "$name" | "${as_user[@]}" "$batch" -0 --json zip txt)
  if [ "$got" = "$want" ]; then ok "JSON for $(printf '%q' "$name")"; else
    fail "JSON for $(printf '%q' "$name"): got $got, want $want"; fi
}
json_case deflate.zip '{"name":"deflate.zip","code":1,"format":"ZIP","mime":"application/zip","basis":{"rule":"zip-header","offset":0,"bytes":"504b03041400"},"name_agrees":true,"suggested_extension":"zip","matched_by_name":false}'
json_case text.txt '{"name":"text.txt","code":2,"format":null,"mime":"application/octet-stream","basis":{"rule":"none"},"name_agrees":null,"suggested_extension":null,"matched_by_name":true}'
json_case missing.zip '{"name":"missing.zip","code":115,"format":null,"reason":"no such file"}'
json_case adir '{"name":"adir","code":120,"format":null,"reason":"a directory"}'
json_case fifo.zip '{"name":"fifo.zip","code":120,"format":null,"reason":"not a regular file"}'
# Each reason an open can fail with, in its own words.
ln -s loop.b loop.a && ln -s loop.a loop.b
json_case text.txt/x '{"name":"text.txt/x","code":115,"format":null,"reason":"a directory in the name is not one"}'
json_case loop.a '{"name":"loop.a","code":115,"format":null,"reason":"too many symbolic links"}'
json_case "$(printf 'n%.0s' {1..300}).zip" "{\"name\":\"$(printf 'n%.0s' {1..300}).zip\",\"code\":115,\"format\":null,\"reason\":\"name too long\"}"
# No descriptor left: the limit is lowered once the program has given the
# record of a first name, so it is running (a dynamically linked one needs a
# descriptor to load its libraries) and waits for the next.  A sanitized
# build opens files of its own at the exit: the plain build only.
if [ "$sanitized" -eq 0 ]; then
  feed_start nofile.out "${as_user[@]}" "$batch" -j 1 --json zip
  feed deflate.zip
  fed nofile.out 1
  "${as_user[@]}" prlimit --pid "$feed_pid" --nofile=3:3
  feed text.txt
  feed_end
  got=$(sed -n 2p nofile.out)
  [ "$got" = '{"name":"text.txt","code":120,"format":null,"reason":"too many open files"}' ] &&
    ok "JSON for a name when no descriptor is left" || fail "JSON when no descriptor is left: $got"
else note "no descriptor left: not with a sanitized build"; fi
# Another process's mapped files: not for a user without CAP_SYS_ADMIN.
if [ "$unprivileged" -eq 1 ]; then
  # The process says it is running once it runs the program whose maps are
  # looked at: no exec comes after.
  mkfifo sleeper.fifo
  "${as_user[@]}" perl -e 'print "up\n"; close(STDOUT); sleep 600' </dev/null >sleeper.fifo 2>/dev/null &
  sleeper=$!
  read -r _ <sleeper.fifo
  mapped=/proc/$sleeper/map_files/$(head -n 1 "/proc/$sleeper/maps" | cut -d' ' -f1)
  json_case "$mapped" "{\"name\":\"$mapped\",\"code\":115,\"format\":null,\"reason\":\"operation not permitted\"}"
  kill "$sleeper" && wait "$sleeper" 2>/dev/null
else skip "EPERM: no unprivileged user"; fi
json_case $'tab\tname.txt' '{"name":"tab\tname.txt","code":2,"format":null,"mime":"application/octet-stream","basis":{"rule":"none"},"name_agrees":null,"suggested_extension":null,"matched_by_name":true}'
json_case $'new\nline.txt' '{"name":"new\nline.txt","code":2,"format":null,"mime":"application/octet-stream","basis":{"rule":"none"},"name_agrees":null,"suggested_extension":null,"matched_by_name":true}'
json_case $'c\r\b\f\x01\x0e\x10\x1f\x7f.zip' '{"name":"c\r\b\f\u0001\u000e\u0010\u001f'$'\x7f''.zip","code":115,"format":null,"reason":"no such file"}'
json_case 'q"b\s.zip' '{"name":"q\"b\\s.zip","code":115,"format":null,"reason":"no such file"}'
json_case $'caf\xc3\xa9.txt' $'{"name":"caf\xc3\xa9.txt","code":115,"format":null,"reason":"no such file"}'
json_case $'lat\xe9.txt' \
  "{\"name\":\"lat"$'\xef\xbf\xbd'".txt\",\"code\":2,\"format\":null,\"mime\":\"application/octet-stream\",\"basis\":{\"rule\":\"none\"},\"name_agrees\":null,\"suggested_extension\":null,\"matched_by_name\":true,\"name_base64\":\"$(printf 'lat\xe9.txt' | base64)\"}"
json_case $'\xed\xa0\x80.zip' \
  "{\"name\":\""$'\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd'".zip\",\"code\":115,\"format\":null,\"reason\":\"no such file\",\"name_base64\":\"$(printf '\xed\xa0\x80.zip' | base64)\"}"
# UTF-8 at the edges of each lead byte's range and of each continuation
# byte, within a name and at its end: well-formed sequences are kept as
# they are (k); a byte outside them makes the name inexact (r): U+FFFD in
# "name", and the bytes in "name_base64".  One run, one record per name.
edges=(k:c280 k:c2bf k:dfbf k:e0a080 k:e0bfbf k:e18080 k:efbfbf k:ed8080 k:ed9fbf
  k:f0908080 k:f0bfbfbf k:f1808080 k:f3bfbfbf k:f4808080 k:f48fbfbf
  r:80 r:bf r:c0 r:c1bf r:f5808080 r:ff r:c27f r:c2c0 r:c2 r:e0a0 r:e180 r:f09080
  r:e09fbf r:e0c080 r:e0a07f r:e0a0c0 r:e17f80 r:e1c080 r:e1807f r:e180c0
  r:ed7f80 r:eda080 r:ed807f r:ed80c0
  r:f08fbfbf r:f0c08080 r:f0907f80 r:f090c080 r:f090807f r:f09080c0
  r:f17f8080 r:f1c08080 r:f1807f80 r:f180c080 r:f180807f r:f18080c0
  r:f47f8080 r:f4908080 r:f4807f80 r:f480c080 r:f480807f r:f48080c0)
edge_names=()
for edge in "${edges[@]}"; do
  hex=${edge#*:} escaped=
  while [ -n "$hex" ]; do escaped+="\\x${hex:0:2}" hex=${hex:2}; done
  bytes=$(printf '%b' "$escaped")
  edge_names+=("u$bytes.zip" "u$bytes")
done
mapfile -t records < <(printf '%s\0' "${edge_names[@]}" | "${as_user[@]}" "$batch" -0 --json zip)
edge_bad=()
for i in "${!edge_names[@]}"; do
  name=${edge_names[i]} got=${records[i]-} edge=${edges[i / 2]}
  if [ "${edge%%:*}" = k ]; then
    [ "$got" = "{\"name\":\"$name\",\"code\":115,\"format\":null,\"reason\":\"no such file\"}" ]
  else
    case $got in *'"name":"u'$'\xef\xbf\xbd'*'"name_base64":"'"$(printf '%s' "$name" | base64)"'"}') true ;; *) false ;; esac
  fi || edge_bad+=("${edge/:/ } in $(printf '%q' "$name"): $(printf '%q' "$got")")
done
[ "${#records[@]}" -eq "${#edge_names[@]}" ] && [ "${#edge_bad[@]}" -eq 0 ] &&
  ok "UTF-8 at the edges of every range: ${#edge_names[@]} names" ||
  fail "UTF-8 at the edges: ${#records[@]} records for ${#edge_names[@]} names; ${edge_bad[*]:0:3}"
[ "$unprivileged" -eq 1 ] && json_case secret.txt \
  '{"name":"secret.txt","code":120,"format":null,"reason":"permission denied"}'
[ -n "$holder" ] && json_case locked.txt '{"name":"locked.txt","code":120,"format":null,"reason":"locked"}'
# A regular file that opens but whose read fails (EIO at offset 0): a
# failure with its reason, not an unidentified file that was read.
if [ -r /proc/self/mem ]; then
  json_case /proc/self/mem \
    '{"name":"/proc/self/mem","code":120,"format":null,"reason":"read failed: input/output error"}'
else skip "read failure: no /proc/self/mem"; fi

# ------------------------------------------------------- exit statuses
# status_case WANT LABEL CMD...: exit status, and whether stderr is empty.
status_case() {
  local want=$1 label=$2 code err
  shift 2
  err=$("$@" 2>&1 >/dev/null)
  code=$?
  if [ "$code" -eq "$want" ]; then ok "exit $want: $label"; else fail "$label: exit $code, want $want ($err)"; fi
}
status_case 0 "every name read (98 and 121 included)" "$batch" zip -- deflate.zip text.txt
status_case 1 "a name missing" "$batch" zip -- deflate.zip missing.zip
status_case 1 "a directory" "$batch" zip -- adir deflate.zip
status_case 0 "no names at all" "$batch" zip </dev/null
status_case 2 "no extension" "$batch" </dev/null
status_case 2 "only options" "$batch" -0 --json </dev/null
status_case 2 "unknown option" "$batch" --frobnicate zip </dev/null
status_case 2 "-j 0" "$batch" -j 0 zip </dev/null
status_case 2 "-j x" "$batch" -jx zip </dev/null
# Job counts: 1 to 1024 in decimal digits, each digit 0 to 9.
status_case 0 "-j 9" "$batch" -j 9 zip </dev/null
status_case 0 "-j 1024" "$batch" -j 1024 zip </dev/null
status_case 0 "--jobs=1009" "$batch" --jobs=1009 zip </dev/null
status_case 2 "-j 1025" "$batch" -j 1025 zip </dev/null
status_case 2 "--jobs=1090" "$batch" --jobs=1090 zip </dev/null
status_case 2 "-j of 20 digits" "$batch" -j 99999999999999999999 zip </dev/null
status_case 2 "-j '' (empty)" "$batch" -j '' zip </dev/null
status_case 2 "--jobs= (empty)" "$batch" --jobs= zip </dev/null
status_case 0 "-j N last" "$batch" zip -j 3 </dev/null
status_case 2 "-j last, without its number" "$batch" zip -j </dev/null
status_case 2 "--jobs last, without its number" "$batch" zip --jobs </dev/null
status_case 2 "--files-from last, without its name" "$batch" zip --files-from </dev/null
# Usage errors and failed reads of the names: exit 2, and a first line that
# names what is wrong (at most 100 bytes of an unknown option).
error_case() {  # MESSAGE ARG...
  local want=$1 code
  shift
  "$batch" "$@" </dev/null >/dev/null 2>error_err.txt
  code=$?
  [ "$code" -eq 2 ] && [ "$(head -n 1 error_err.txt)" = "tolve-batch: $want" ] && ok "exit 2: $want" ||
    fail "error of $*: exit $code, $(head -n 1 error_err.txt)"
}
long_option=--$(printf 'o%.0s' {1..150})
error_case "unknown option '${long_option:0:100}'" "$long_option" zip
for flag in help version null json summary mismatch only-content; do
  error_case "unknown option '--$flag=x'" "--$flag=x" zip
done
error_case "unknown option '-q'" -0qx zip
error_case "--files-from given twice" --files-from lines --files-from lines zip
error_case "--files-from needs a file name" --files-from= zip
error_case "--jobs needs a number from 1 to 1024" --jobs=x zip
error_case "-j needs a number from 1 to 1024" -0j zip
error_case "no extension given" -0
error_case "--files-from and names after \"--\" exclude each other" --files-from lines zip -- a.zip
status_case 2 "--files-from a missing file" "$batch" --files-from missing.list zip </dev/null
error_case "cannot read the names from 'adir': Is a directory" --files-from adir zip
status_case 2 "--files-from with -- FILE..." "$batch" --files-from lines zip -- a.zip </dev/null
# A message is one line of at most 1 KiB, cut there: its last byte the newline.
long_message_list=$(printf 'm%.0s' {1..2000})
"$batch" --files-from "$long_message_list" zip </dev/null 2>long_err.txt >/dev/null
[ "$(wc -c <long_err.txt)" -eq 1024 ] && [ "$(tail -c 1 long_err.txt | od -An -c | tr -d ' ')" = '\n' ] &&
  [ "$(head -c 1023 long_err.txt)" = "tolve-batch: cannot open '${long_message_list:0:997}" ] &&
  ok "a message cut at 1 KiB, newline last" || fail "a long message: $(wc -c <long_err.txt) bytes: $(head -c 60 long_err.txt)"
status_case 0 "--help" "$batch" --help
status_case 0 "--version" "$batch" --version
err=$("$batch" --frobnicate zip 2>&1 >/dev/null </dev/null)
[ "$(wc -l <<<"$err")" -eq 2 ] && grep -q "^tolve-batch: unknown option '--frobnicate'" <<<"$err" &&
  ok "usage error: message and hint on stderr" || fail "usage error message: $err"
# --help and --version: their text on stdout, a newline last and no NUL.
"$batch" --help >help.txt
head -n 1 help.txt | grep -q '^Usage: tolve-batch' &&
  [ "$(tail -c 1 help.txt | od -An -c | tr -d ' ')" = '\n' ] &&
  [ "$(tr -d '\000' <help.txt | wc -c)" -eq "$(wc -c <help.txt)" ] &&
  ok "--help on stdout" || fail "--help output: $(tail -c 20 help.txt | od -An -c)"
"$batch" --version >version.txt
version=$(sed -n '1s/^tolve-batch (TOLVE) \([0-9][0-9.]*\)$/\1/p' version.txt)
[ -n "$version" ] && printf 'tolve-batch (TOLVE) %s\n' "$version" | cmp -s - version.txt &&
  ok "--version" || fail "--version output: $(od -An -c version.txt)"
err=$(printf 'deflate.zip\nmissing.zip\nadir\n' | "$batch" zip 2>&1 >/dev/null)
[ -z "$err" ] && ok "nothing on stderr without --summary" || fail "stderr not empty: $err"
err=$(printf 'deflate.zip\nmissing.zip\nadir\ntext.txt\ndeflate.zip\n' | "$batch" --summary zip 2>&1 >/dev/null)
grep -q '^tolve-batch: 5 names, 3 read, 2 not read$' <<<"$err" &&
  grep -Eq '^  ZIP +2$' <<<"$err" && grep -Eq '^  unidentified +1$' <<<"$err" &&
  grep -Eq '^  115 missing: no such file +1$' <<<"$err" &&
  grep -Eq '^  120 not opened: a directory +1$' <<<"$err" &&
  ok "--summary counts" || fail "--summary: $err"

}

# ----------------------------------------------------------- output
group_output() {
# Records flow while the run goes on: the first comes out while the input
# is still open, from the workers and from the one thread of -j 1.
# first_record LABEL WANT: the first record of the run that feed_start
# began is WANT, and came before its input ended.
first_record() {
  local first
  if fed flow.txt 1; then
    first=$(head -n 1 flow.txt)
    [ "$first" = "$2" ] && ok "$1" || fail "$1: first record: $first"
  else
    fail "$1: no record while the input stays open"
  fi
  feed_end
}
for jobs in 4 1; do
  feed_start flow.txt "$batch" -j "$jobs" zip
  feed deflate.zip
  first_record "-j $jobs: a record is written before the input ends" $'1\tZIP\tdeflate.zip'
done

# -j 1 writes the records once it has taken every name at hand, and not
# before: 64 names in one write (of cat) fill a chunk exactly, and their
# records come before the input ends; 256 names read at once go out in one
# write.
printf 'n%02d\n' $(seq 1 64) >names64.txt
feed_start flow.txt "$batch" -j 1 zip
cat names64.txt >&9
first_record "-j 1: 64 names at hand, a full chunk: records before the input ends" $'115\t-\tn01'
if have strace && strace -qq -o /dev/null true 2>/dev/null; then
  printf 'n%03d\n' $(seq 1 256) >names256.txt
  env ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -qq -e trace=write -o writes.txt \
    "$batch" -j 1 zip <names256.txt >records256.txt
  writes=$(grep -c '^write(1,' writes.txt)
  [ "$writes" -eq 1 ] && [ "$(wc -l <records256.txt)" -eq 256 ] &&
    ok "-j 1: 256 names read at once, their records in one write" ||
    fail "-j 1: 256 names read at once: $writes writes, $(wc -l <records256.txt) records"
else
  skip "-j 1: records in one write: strace cannot run"
fi

# A closed pipe ends an endless run, quietly, with 2 (timeout's 124 would
# be a run that went on).
yes deflate.zip | timeout 60 "$batch" -j 4 zip 2>err.txt | head -n 1 >/dev/null
code=${PIPESTATUS[1]}
[ "$code" -eq 2 ] && [ ! -s err.txt ] &&
  ok "| head -1 on an endless input: exit 2, quiet, ended by itself" ||
  fail "| head -1: exit $code ($(cat err.txt))"
yes deflate.zip | timeout 60 "$batch" -j 1 zip 2>err.txt | head -n 1 >/dev/null
code=${PIPESTATUS[1]}
[ "$code" -eq 2 ] && [ ! -s err.txt ] && ok "| head -1 with -j1: exit 2, quiet" || fail "| head -1 -j1: exit $code"

# A file-size limit: nothing, or the bytes up to the limit, then exit 2 and one line.
seq -f 'name%g.zip' 1 3000 >many
"$batch" zip <many >full.txt
for jobs in 1 6; do
  # Standard error goes to a pipe: a file there would meet the limit too.
  err=$( (ulimit -f 0; "$batch" -j "$jobs" zip <many >limited.txt) 2>&1)
  code=$?
  [ "$code" -eq 2 ] && [ ! -s limited.txt ] &&
    [ "$err" = "tolve-batch: cannot write the records: File too large" ] &&
    ok "ulimit -f 0, -j$jobs: exit 2, one line on stderr" || fail "ulimit -f 0 -j$jobs: exit $code, $err"
  # The limit falls inside a record: the file is cut back to the record before it.
  for kib in 1 3 8; do
    err=$( (ulimit -f "$kib"; "$batch" -j "$jobs" zip <many >limited.txt) 2>&1)
    code=$?
    size=$(wc -c <limited.txt)
    [ "$code" -eq 2 ] && [ "$size" -le $((kib * 1024)) ] && [ "$size" -gt $((kib * 1024 - 32)) ] &&
      cmp -s limited.txt <(head -c "$size" full.txt) && [ "$(tail -c 1 limited.txt | od -An -c)" = '  \n' ] &&
      [ "$err" = "tolve-batch: cannot write the records: File too large" ] &&
      ok "$kib KiB file-size limit mid-record, -j$jobs: $size bytes, whole records only, exit 2" ||
      fail "$kib KiB limit -j$jobs: exit $code, $size bytes ending in $(tail -c 12 limited.txt | od -An -c), $err"
  done
done

# The first record alone is longer than the limit: nothing is left of it.
long_first=$(printf 'l%.0s' {1..2000}).zip
err=$( (ulimit -f 1; "$batch" zip -- "$long_first" deflate.zip >limited.txt) 2>&1)
code=$?
[ "$code" -eq 2 ] && [ ! -s limited.txt ] && [ "$err" = "tolve-batch: cannot write the records: File too large" ] &&
  ok "1 KiB limit within the first record: an empty file, exit 2" ||
  fail "1 KiB limit within the first record: exit $code, $(wc -c <limited.txt) bytes, $err"

# The limit falls one byte into the second record: that byte is taken back.
first_1023=$(printf 'o%.0s' {1..1012}).zip
err=$( (ulimit -f 1; "$batch" zip -- "$first_1023" deflate.zip >limited.txt) 2>&1)
code=$?
[ "$code" -eq 2 ] && [ "$(cat limited.txt)" = "115	-	$first_1023" ] && [ "$(wc -c <limited.txt)" -eq 1023 ] &&
  ok "1 KiB limit one byte into the second record: the first alone, exit 2" ||
  fail "1 KiB limit one byte into the second record: exit $code, $(wc -c <limited.txt) bytes, $err"

# A non-blocking pipe: a reader that starts late gets every byte; one that
# leaves half-way ends the run.
nonblocking() { perl -MFcntl -e 'fcntl(STDOUT, F_SETFL, fcntl(STDOUT, F_GETFL, 0) | O_NONBLOCK) or die; exec @ARGV or die' "$@"; }
# A reader that begins once the pipe it reads is full (the F_GETPIPE_SZ
# bytes it holds, FIONREAD), then copies it all.  A pipe fills page by page
# and may leave the end of a page unused, so the records the cases write
# make whole pages: each is 4,096 bytes, or the one record fills the pipe's
# last byte.
# shellcheck disable=SC2016  # Perl code, not the shell's
late_reader() {
  perl -e 'my $size = fcntl(STDIN, 1032, 0);
    for (1 .. 6000) { my $n = pack("L", 0); ioctl(STDIN, 0x541B, $n) or die;
      last if unpack("L", $n) >= $size; select(undef, undef, undef, 0.01) }
    while (sysread(STDIN, my $b, 65536)) { syswrite(STDOUT, $b) }'
}
if have perl; then
  # Records of 4,096 bytes: "115", two tabs, "-", a name of 4,089 bytes, the newline.
  for i in $(seq 1 200); do printf '%04d%s\n' "$i" "$(head -c 4085 /dev/zero | tr '\0' p)"; done >more.txt
  "$batch" zip <more.txt >more_full.txt
  for jobs in 1 6; do
    nonblocking "$batch" -j "$jobs" zip <more.txt 2>err.txt | late_reader >late.txt
    code=${PIPESTATUS[0]}
    [ "$(wc -c <more_full.txt)" -gt 200000 ] && cmp -s late.txt more_full.txt && [ ! -s err.txt ] &&
      ok "non-blocking pipe, late reader, -j$jobs: all $(wc -c <late.txt) bytes arrive" ||
      fail "non-blocking pipe, late reader, -j$jobs: $(wc -c <late.txt) of $(wc -c <more_full.txt) bytes, exit $code"
    yes deflate.zip | timeout 20 perl -MFcntl -e 'fcntl(STDOUT, F_SETFL, fcntl(STDOUT, F_GETFL, 0) | O_NONBLOCK) or die; exec @ARGV' \
      "$batch" -j "$jobs" zip 2>err.txt | { sleep 0.3; head -c 100000 >/dev/null; }
    code=${PIPESTATUS[1]}
    [ "$code" -eq 2 ] && [ ! -s err.txt ] && ok "non-blocking pipe, reader leaves half-way, -j$jobs: ends with 2" ||
      fail "non-blocking pipe, reader leaves, -j$jobs: exit $code $(cat err.txt)"
  done
  # A pipe one byte short of full: the first write of a record of more
  # than PIPE_BUF bytes takes that one byte alone, and the rest must follow
  # once the reader drains the pipe.  The name (4,090 bytes) reaches
  # nothing, so the run ends with 1.
  long_name=$(head -c 4090 /dev/zero | tr '\0' m)
  "$batch" zip -- "$long_name" >one_full.txt
  full_code=$?
  perl -MFcntl -e '
    fcntl(STDOUT, F_SETFL, fcntl(STDOUT, F_GETFL, 0) | O_NONBLOCK) or die;
    my $room = fcntl(STDOUT, 1032, 0) - 1;    # F_GETPIPE_SZ
    syswrite(STDOUT, "f" x $room) == $room or die;
    open(my $r, ">", "room.txt") or die; print $r $room; close($r);
    exec @ARGV or die' "$batch" zip -- "$long_name" 2>err.txt | late_reader >one_late.txt
  code=${PIPESTATUS[0]}
  room=$(cat room.txt 2>/dev/null || echo 0)
  [ "$full_code" -eq 1 ] && [ "$code" -eq 1 ] && [ ! -s err.txt ] && [ "$room" -gt 0 ] &&
    [ "$(wc -c <one_full.txt)" -gt 4096 ] &&
    [ "$(head -c "$room" one_late.txt | tr -d f | wc -c)" -eq 0 ] &&
    tail -c +"$((room + 1))" one_late.txt | cmp -s - one_full.txt &&
    ok "non-blocking pipe one byte short of full: the $(wc -c <one_full.txt)-byte record arrives whole" ||
    fail "non-blocking pipe one byte short of full: exit $code (want $full_code), $(($(wc -c <one_late.txt) - room)) of $(wc -c <one_full.txt) bytes, $(cat err.txt)"
else skip "non-blocking pipes: perl missing"; fi

}

# ------------------------------------------- hostile names, tight limits
# A sanitized build reserves terabytes of address space and counts memory
# its own way: the address-space and memory cases need the plain build.
sanitized=0
LC_ALL=C grep -qa '__asan_init\|__tsan_init' "$batch" && sanitized=1
note() { printf 'note  %s\n' "$*"; }

group_names() {

# Plain records: a name with a newline, a tab or a backslash is escaped,
# marked by a leading backslash; the man page's shell recipe undoes it.
unescape_records() {  # the recipe of tolve-batch(1), record by record
  local rec code rest format name
  while IFS= read -r rec; do
    code=${rec%%$'\t'*}; rest=${rec#*$'\t'}; format=${rest%%$'\t'*}; name=${rest#*$'\t'}
    case $name in \\*) printf -v name '%b' "${name#?}" ;; esac
    printf '%s %s %s\0' "$code" "$format" "$name"
  done
}
forged=(
  $'evil\n1\tZIP\tinjected.zip'   # a name that writes a second record
  $'tab\tand\ttabs.zip'
  'back\slash.zip'
  $'lit\\n-not-a-newline.zip'       # a backslash and an n
  '\leading.zip'
  $'ends-in-newline\n'
  $'\\\n\t\\'
  'plain name.zip'
)
for name in "${forged[@]}"; do cp deflate.zip "$name" 2>/dev/null; done
for name in "${forged[@]}"; do
  label=$(printf '%q' "$name")
  out=$("${as_user[@]}" "$batch" zip -- "$name"; echo .)
  out=${out%.}
  lines=$(printf '%s' "$out" | wc -l)
  got=$(printf '%s' "$out" | unescape_records | tr '\0' '\n'; echo .)
  want=$(printf '1 ZIP %s\n.' "$name")
  injected=$(printf '%s' "$out" | awk -F '\t' '$1 == 1 { print $3 }' | grep -c '^injected.zip$')
  if [ "$lines" -eq 1 ] && [ "$got" = "$want" ] && [ "$injected" -eq 0 ]; then
    ok "plain record of $label: one line, the recipe gives the name back"
  else
    fail "plain record of $label: $lines lines, $(printf '%q' "$out"), unescaped $(printf '%q' "$got")"
  fi
  # -0 and --json keep the name exact.
  got=$("${as_user[@]}" "$batch" -0 zip -- "$name" | od -An -c | tr -s ' \n' ' ')
  want=$(printf '1\tZIP\t%s\0' "$name" | od -An -c | tr -s ' \n' ' ')
  [ "$got" = "$want" ] && ok "-0 record of $label: the name as it is" || fail "-0 record of $label: $got"
done
want=$(printf '1 ZIP %s\0' "${forged[@]}" | od -An -c)
got=$("${as_user[@]}" "$batch" -j 4 zip -- "${forged[@]}" | unescape_records | od -An -c)
[ "$got" = "$want" ] && ok "all forged names at once, -j4: ${#forged[@]} records, each name given back" ||
  fail "forged names at once, -j4"

# Endless lines: a name longer than any file's gets its record at once;
# the rest of its line is skipped without being held.
if [ "$sanitized" -eq 0 ]; then
  got=$(timeout 5 prlimit --as=200000000 "$batch" zip </dev/zero 2>err.txt | head -c 6 | od -An -c | tr -s ' ')
  [ "$got" = ' 1 1 5 \t - \t' ] && [ ! -s err.txt ] &&
    ok "endless line (/dev/zero) under a 200 MB address-space limit: its 115 record at once" ||
    fail "endless line: got '$got' ($(head -c 200 err.txt))"
  { head -c 50000000 /dev/zero | tr '\0' a; printf '\ndeflate.zip\n'; } >longline
  for jobs in 1 8; do
    prlimit --as=100000000 "$batch" -j "$jobs" zip <longline >long.txt 2>err.txt
    code=$?
    first=$(head -n 1 long.txt)
    [ "$code" -eq 1 ] && [ "$(wc -l <long.txt)" -eq 2 ] &&
      [ "$first" = $'115\t-\t'"$(head -c 4096 longline)" ] &&
      [ "$(sed -n 2p long.txt)" = $'1\tZIP\tdeflate.zip' ] &&
      ok "a 50 MB line under a 100 MB limit, -j$jobs: 115 with its first 4096 bytes, then the next name" ||
      fail "a 50 MB line, -j$jobs: exit $code, $(wc -l <long.txt) records, $(head -c 200 err.txt)"
  done
else note "endless lines under address-space limits: not with a sanitized build"; fi

}

group_limits() {
# Tight memory: never an abort; fewer threads, or exit 2 with "out of
# memory" after whole records.  20,000 names, and 300 JSON records of
# 24 KB (names of 4,000 control bytes, written as \u0001).
seq -f 'deflate.zip%g' 1 20000 | sed 's/\.zip\([0-9]*[02468]\)$/.zip/' >names20k
python3 -c 'import sys
for i in range(300): sys.stdout.buffer.write(b"\x01" * 4000 + b"%d\n" % i)' >controls
if [ "$sanitized" -eq 0 ]; then
  for case in "names20k|zip gif txt" "controls|--json zip"; do
    input=${case%%|*}
    read -r -a args <<<"${case#*|}"
    "$batch" -j 1 "${args[@]}" <"$input" >ref.lim
    for limit in 2000000 2500000 4000000 6000000 10000000 20480000 40000000; do
      for jobs in 1 8 64; do
        prlimit --as=$limit "$batch" -j $jobs "${args[@]}" <"$input" >lim.txt 2>err.txt
        code=$?
        size=$(wc -c <lim.txt)
        label="$input, address space $limit, -j$jobs"
        if { [ "$code" -eq 1 ] && cmp -s lim.txt ref.lim && [ ! -s err.txt ]; } ||
          { [ "$code" -eq 2 ] && [ "$(cat err.txt)" = "tolve-batch: out of memory" ] &&
            cmp -s lim.txt <(head -c "$size" ref.lim) &&
            { [ "$size" -eq 0 ] || [ "$(tail -c 1 lim.txt | od -An -c)" = '  \n' ]; }; }; then
          ok "$label: exit $code, $size bytes of whole records"
        else
          fail "$label: exit $code, $size bytes, $(head -c 200 err.txt)"
        fi
      done
    done
  done
else note "address-space limits: not with a sanitized build"; fi
if [ "$sanitized" -eq 0 ]; then
  # Just above what the program needs to start, its first allocations
  # fail: "out of memory" and exit 2, no record; below, it cannot start at
  # all (the kernel kills it, or prlimit cannot execute it: 127), with
  # nothing written.  A scan in steps of 16 KiB.
  seen=0 bad=
  for limit in $(seq 700000 16384 3000000); do
    printf 'deflate.zip\n' | prlimit --as="$limit" "$batch" zip >lim.txt 2>err.txt
    code=$?
    case $code in
      0) [ "$(cat lim.txt)" = $'1\tZIP\tdeflate.zip' ] && [ ! -s err.txt ] ;;
      2) [ "$(cat err.txt)" = "tolve-batch: out of memory" ] && [ ! -s lim.txt ] && seen=$((seen + 1)) ;;
      127) [ ! -s lim.txt ] && ! grep -q tolve-batch: err.txt ;;
      *) [ "$code" -gt 128 ] && [ ! -s lim.txt ] && [ ! -s err.txt ] ;;
    esac || bad+=" $limit:$code"
  done
  [ -z "$bad" ] && [ "$seen" -gt 0 ] && ok "address space just enough to start: out of memory, exit 2 ($seen limits)" ||
    fail "address space just enough to start: out of memory seen $seen times; wrong at$bad"
fi

# Memory does not grow with -j: 300 names of 1 MiB, JSON.
if [ "$sanitized" -eq 0 ] && [ -x /usr/bin/time ]; then
  long=$(head -c 1048576 /dev/zero | tr '\0' b)
  for _ in $(seq 1 300); do printf '%s\n' "$long"; done >bignames
  peak() { /usr/bin/time -f %M "$batch" --json -j "$1" zip <bignames 2>&1 >/dev/null | tail -n 1; }
  one=$(peak 1)
  many=$(peak 64)
  [ "$one" -lt 20000 ] && [ "$many" -lt $((one + 64 * 160)) ] &&
    ok "300 names of 1 MiB, JSON: peak $one KiB at -j1, $many KiB at -j64" ||
    fail "300 names of 1 MiB: peak $one KiB at -j1, $many KiB at -j64"
else note "peak memory per -j: needs the plain build and GNU time"; fi

# No thread can start: the threads that did, down to this one, do the work.
if have prlimit; then
  # As root, under a user id of this run's own (other tests run as nobody):
  # 2 lets one thread start, 3 two.
  if [ "$(id -u)" -eq 0 ]; then
    limits="2 3"
    uid=$((61000 + $$ % 4000))
    as_own=(setpriv --reuid="$uid" --regid="$uid" --clear-groups --)
  else
    limits="1"
    as_own=()
  fi
  "$batch" -j 1 zip <dups >ref.dups
  for limit in $limits; do
    prlimit --nproc="$limit" "${as_own[@]}" "$batch" -j 64 zip <dups >nproc.txt 2>err.txt
    code=$?
    [ "$code" -eq 0 ] && cmp -s nproc.txt ref.dups && [ ! -s err.txt ] &&
      ok "at most $limit processes for the user, -j64: every record, exit 0" ||
      fail "nproc $limit, -j64: exit $code, $(wc -l <nproc.txt) of $(wc -l <ref.dups) records, $(head -c 200 err.txt)"
  done
fi

}

# SIGINT, SIGTERM, SIGHUP: the output ends with a whole record, and the
# program ends by that signal.  Long records into a slowly read pipe, so
# that the signal comes in the middle of one.
# Run in the background by this shell, a program would start with SIGINT
# ignored; this puts it back to its default in the program's own process.
# shellcheck disable=SC2016  # Perl code, not the shell's
with_signals=(perl -e '$SIG{INT} = $SIG{TERM} = $SIG{HUP} = "DEFAULT"; exec @ARGV or die')
# slow_reader SIG PID BYTES: reads the pipe 700 bytes at a time, a little
# slowly; once BYTES have come it sends SIG to PID, and reads on to the end.
# shellcheck disable=SC2016
slow_reader() {
  perl -e 'my ($sig, $pid, $after) = @ARGV; my $got = 0;
    while (my $n = sysread(STDIN, my $b, 700)) {
      syswrite(STDOUT, $b);
      kill($sig, $pid) if $got < $after && $got + $n >= $after;
      $got += $n;
      select(undef, undef, undef, 0.002) }' "$@"
}

# signal_cases SIG:STATUS:JOBS...: four rounds each, the signal sent after
# 1, 2, 3 and 4 KiB of the 1.2 MB of records have been read.
signal_cases() {
[ -p sig.fifo ] || {
  for i in $(seq 1 400); do printf 'missing-%04d-%s.zip\n' "$i" "$(printf 'm%.0s' $(seq 1 3000))"; done >signames
  mkfifo sig.fifo
}
for case in "$@"; do
  IFS=: read -r sig want jobs <<<"$case"
  bad=0
  for round in 1 2 3 4; do
    "${with_signals[@]}" "$batch" -j "$jobs" --json zip <signames >sig.fifo 2>/dev/null &
    pid=$!
    slow_reader "$sig" "$pid" $((round * 1024)) <sig.fifo >sig.out
    wait "$pid" 2>/dev/null
    code=$?
    last=$(tail -c 2 sig.out | od -An -c | tr -d ' ')
    size=$(wc -c <sig.out)
    whole=$(python3 -c 'import json, sys
lines = open("sig.out", "rb").read().split(b"\n")
print(all(json.loads(l) for l in lines[:-1]) and lines[-1] == b"")')
    if [ "$code" -ne "$want" ] || [ "$last" != '}\n' ] || [ "$whole" != True ] ||
      [ "$size" -lt $((round * 1024)) ] || [ "$size" -ge "$(wc -c <signames)" ]; then
      bad=1
      fail "SIG$sig, -j$jobs, round $round: exit $code, $size bytes ending in '$last', whole JSON lines: $whole"
    fi
  done
  [ "$bad" -eq 0 ] && ok "SIG$sig mid-record, -j$jobs, 4 rounds: whole records, then exit $want"
done
}

# A signal while the names are awaited ends the run too: once the record of
# a first name is out, the program waits for the next, and SIGTERM ends it
# while its input stays open; also when the input or the output was left
# non-blocking, where the waits are in poll().
# ended PID: waits for the run PID, a child, to end, and returns its status;
# a watchdog kills it after 60 s, a guard against a hang whose 137 no
# working run gives.
ended() {
  perl -e 'sleep 60; kill "KILL", $ARGV[0]' "$1" >/dev/null 2>&1 &
  local dog=$! status
  wait "$1"
  status=$?
  # SIGKILL: a watchdog that has not yet become perl runs no trap of this shell.
  kill -KILL "$dog" 2>/dev/null
  wait "$dog" 2>/dev/null
  return "$status"
}
# ended_by STATUS LABEL: the run that feed_start began ends by itself, with
# STATUS, while its input is still open.
ended_by() {
  local status
  ended "$feed_pid"
  status=$?
  exec 9>&-
  [ "$status" -eq "$1" ] && ok "$2: exit $1" || fail "$2: exit $status (137: it went on)"
}
nonblocking_input=(perl -MFcntl -e 'fcntl(STDIN, F_SETFL, fcntl(STDIN, F_GETFL, 0) | O_NONBLOCK) or die; exec @ARGV or die')
nonblocking_output=(perl -MFcntl -e 'fcntl(STDOUT, F_SETFL, fcntl(STDOUT, F_GETFL, 0) | O_NONBLOCK) or die; exec @ARGV or die')
signal_while_waiting() {
for jobs in "$@"; do
  for how in blocking non-blocking; do
    wrap=()
    [ "$how" = non-blocking ] && wrap=("${nonblocking_input[@]}")
    feed_start wait.txt "${with_signals[@]}" "${wrap[@]}" "$batch" -j "$jobs" zip
    feed deflate.zip
    fed wait.txt 1
    kill -s TERM "$feed_pid"
    ended_by 143 "SIGTERM while waiting for names, $how input, -j$jobs"
  done
done
}

# ... and when the records wait for a reader that reads nothing: the output
# left non-blocking, the pipe full at a record's end (records of 4,096
# bytes), the run ends by the signal without another byte read.
signal_while_output_waits() {
  local long
  long=$(head -c 4089 /dev/zero | tr '\0' w)
  for _ in $(seq 1 100); do printf '%s\n' "$long"; done >fullpipe.names
  rm -f full.fifo && mkfifo full.fifo
  for jobs in "$@"; do
    "${with_signals[@]}" "${nonblocking_output[@]}" "$batch" -j "$jobs" zip <fullpipe.names >full.fifo &
    pid=$!
    exec 8<full.fifo
    # Until the pipe is full; then nothing more is read until the run ends.
    perl -e 'my $size = fcntl(STDIN, 1032, 0) or die;
      for (1 .. 6000) { my $n = pack("L", 0); ioctl(STDIN, 0x541B, $n) or die;
        last if unpack("L", $n) >= $size; select(undef, undef, undef, 0.01) }' <&8
    kill -s TERM "$pid"
    ended "$pid"
    code=$?
    exec 8<&-
    [ "$code" -eq 143 ] && ok "SIGTERM while the records wait for room, non-blocking output, -j$jobs: exit 143" ||
      fail "SIGTERM while the records wait for room, -j$jobs: exit $code (137: it went on)"
  done
}

# The end is by the signal itself, as a wait status shows it (not an exit
# with 128 + the signal); a signal the parent left ignored stays ignored.
signal_status_and_ignored() {
  got=$(python3 - "$batch" <<'END'
import signal, subprocess, sys
p = subprocess.Popen([sys.argv[1], "zip"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     preexec_fn=lambda: signal.signal(signal.SIGTERM, signal.SIG_DFL))
p.stdin.write(b"deflate.zip\n")
p.stdin.flush()
p.stdout.readline()  # its record: the program runs, and waits for the next name
p.send_signal(signal.SIGTERM)
print(p.wait(timeout=60))
END
)
  [ "$got" = -15 ] && ok "SIGTERM: the process ends by the signal itself" ||
    fail "SIGTERM: wait status $got, want -15 (killed by SIGTERM)"
  # shellcheck disable=SC2016  # for the inner shell
  feed_start hup.out bash -c 'trap "" HUP; exec "$0" zip' "$batch"
  feed deflate.zip
  fed hup.out 1
  kill -s HUP "$feed_pid"
  feed deflate.zip
  fed hup.out 2
  feed_end
  code=$?
  [ "$code" -eq 0 ] && [ "$(cat hup.out)" = $'1\tZIP\tdeflate.zip\n1\tZIP\tdeflate.zip' ] &&
    ok "SIGHUP left ignored by the parent (nohup) stays ignored" ||
    fail "SIGHUP ignored by the parent: exit $code, $(cat hup.out)"
}

group_signals_many() {
  signal_cases INT:130:4 TERM:143:4 HUP:129:4
  signal_while_waiting 4
  signal_while_output_waits 4
}

group_signals_one() {
  signal_cases INT:130:1 TERM:143:1
  signal_while_waiting 1
  signal_while_output_waits 1
  signal_status_and_ignored
}

group_misc() {

# Options stand anywhere before "--", as in GNU tools.
opt_case() {  # LABEL WANT INPUT ARG...
  local label=$1 want=$2 input=$3 got
  shift 3
  got=$(printf '%b' "$input" | "${as_user[@]}" "$batch" "$@" 2>/dev/null | od -An -c | tr -s ' \n' ' ')
  want=$(printf '%b' "$want" | od -An -c | tr -s ' \n' ' ')
  [ "$got" = "$want" ] && ok "options: $label" || fail "options: $label: got $got"
}
opt_case "zip --json" '{"name":"deflate.zip","code":1,"format":"ZIP","mime":"application/zip","basis":{"rule":"zip-header","offset":0,"bytes":"504b03041400"},"name_agrees":true,"suggested_extension":"zip","matched_by_name":false}\n' 'deflate.zip\n' zip --json
opt_case "zip -0" '1\tZIP\tdeflate.zip\0' 'deflate.zip\0' zip -0
opt_case "zip --null" '1\tZIP\tdeflate.zip\0' 'deflate.zip\0' zip --null
opt_case "a lone '-' is an extension" '2\t-\ttext.txt\n' 'text.txt\n' - txt
opt_case "zip -0j2, a cluster" '1\tZIP\tdeflate.zip\0' 'deflate.zip\0' zip -0j2
opt_case "zip txt -j 2 -0 --json" '{"name":"text.txt","code":2,"format":null,"mime":"application/octet-stream","basis":{"rule":"none"},"name_agrees":null,"suggested_extension":null,"matched_by_name":true}\n' 'text.txt\0' zip txt -j 2 -0 --json
opt_case "-- -0 txt: '--' first makes -0 an extension" '2\t-\ttext.txt\n' '' -- -0 txt -- text.txt
opt_case "-- --json zip -- --json: names after '--'" '2\tZIP\tdeflate.zip\n' '' -- --json zip -- deflate.zip
err=$("$batch" zip --frobnicate </dev/null 2>&1 >/dev/null)
grep -q "^tolve-batch: unknown option '--frobnicate'" <<<"$err" && ok "options: an unknown option after the extensions" ||
  fail "options: unknown option after an extension: $err"
err=$("$batch" zip deflate.zip text.txt </dev/null 2>&1 >/dev/null)
[ "$(grep -c 'warning' <<<"$err")" -eq 1 ] && grep -q "'deflate.zip'" <<<"$err" && grep -q "'--'" <<<"$err" &&
  ok "options: file names given as extensions: one warning naming '--'" || fail "options: file-like extensions: $err"
err=$("$batch" zip -- a.zip </dev/null 2>&1 >/dev/null)
[ -z "$err" ] && ok "options: names after '--' draw no warning" || fail "options: warning without cause: $err"
if have script; then
  got=$( (sleep 0.5; printf 'deflate.zip\n'; sleep 0.5; printf '\004') | script -qec "$batch zip" /dev/null | tr -d '\r')
  grep -q '^tolve-batch: reading names from the terminal' <<<"$got" && grep -q $'^1\tZIP\tdeflate.zip$' <<<"$got" &&
    ok "names from a terminal: said on standard error before the wait" || fail "names from a terminal: $got"
else skip "names from a terminal: script missing"; fi
# JSON on a terminal shows DEL escaped, as it shows every other control
# byte; into a pipe it stays as it is (the JSON case above).
if have script; then
  printf 'd\177el.zip\n' >del.list
  got=$(script -qec "$batch --json --files-from del.list zip" /dev/null </dev/null | tr -d '\r')
  [ "$got" = '{"name":"d\u007fel.zip","code":115,"format":null,"reason":"no such file"}' ] &&
    ok "JSON on a terminal: DEL as \\u007f" || fail "JSON on a terminal: $(printf '%q' "$got")"
else skip "JSON on a terminal: script missing"; fi

# Progress, on a terminal's standard error only, once the run has lasted a
# second; its line is cleared at the end.  The scripts below run on a
# terminal (script(1)); each feeds its names through a FIFO and waits for
# the records.  The first record shows the run has begun, so a name sent
# 1.3 s after it comes when the run has lasted longer than a second,
# however slow the machine.
cat >feed.sh <<'END'
# start OUT CMD...: CMD with its names from descriptor 9, its records to OUT.
start() { out=$1; shift; rm -f "$out.fifo"; mkfifo "$out.fifo"; : >"$out"; "$@" <"$out.fifo" >"$out" & pid=$!; exec 9>"$out.fifo"; }
name() { printf 'deflate.zip\n' >&9; }
# records N: until N records are out (a bound of 60 s against a hang).
records() { local i; for ((i = 0; i < 6000; i++)); do [ "$(wc -l <"$out")" -ge "$1" ] && return 0; sleep 0.01; done; return 1; }
END
cat >progress.sh <<'END'
. ./feed.sh
start progress.txt "$1" -j 1 zip
name; records 1; sleep 1.3
name; records 2; sleep 0.4
name
exec 9>&-
wait "$pid"
END
records3=$(printf '1\tZIP\tdeflate.zip\n%.0s' 1 2 3)
if have script; then
  script -qec "bash progress.sh $batch" /dev/null </dev/null >progress_seen.txt
  grep -qzxP '(\rtolve-batch: [1-3] names, [0-9]+/s\e\[K)+\r\e\[K' progress_seen.txt &&
    [ "$(tr -d '\0' <progress_seen.txt | wc -c)" -eq "$(wc -c <progress_seen.txt)" ] &&
    [ "$(cat progress.txt)" = "$records3" ] &&
    ok "progress on a terminal after a second, cleared at the end" ||
    fail "progress on a terminal: $(od -c progress_seen.txt | head -5)"
else skip "progress on a terminal: script missing"; fi
# At most five updates a second: 50 names 10 ms apart after the first
# second, each its own chunk, are not 50 lines.  The bound is on the time
# the whole script took, which a busy machine only makes longer.
cat >progress_many.sh <<'END'
. ./feed.sh
start progress_many.txt "$1" -j 1 zip
name; records 1; sleep 1.1
for _ in $(seq 1 50); do name; sleep 0.01; done
exec 9>&-
wait "$pid"
END
if have script; then
  started=$(date +%s%N)
  script -qec "bash progress_many.sh $batch" /dev/null </dev/null >progress_many.seen
  took_ms=$((($(date +%s%N) - started) / 1000000))
  updates=$(grep -ao $'\rtolve-batch: [0-9]* names' progress_many.seen | wc -l)
  [ "$updates" -ge 1 ] && [ "$updates" -le $((2 + (took_ms - 1000) / 200)) ] &&
    [ "$(wc -l <progress_many.txt)" -eq 51 ] &&
    ok "progress: $updates updates in $took_ms ms" || fail "progress: $updates updates in $took_ms ms"
fi
# on_terminal SCRIPT PATTERN LABEL: runs `bash SCRIPT $batch` on a terminal
# (script(1)); all that shows there must match PATTERN (grep -zxP).
on_terminal() {
  if ! have script; then skip "$3: script missing"; return; fi
  script -qec "bash $1 $batch" /dev/null </dev/null >"$1.seen"
  grep -qzxP "$2" "$1.seen" && ok "$3" || fail "$3: $(od -c "$1.seen" | tail -n 3)"
}
# A signal that ends the run clears the progress line too; the last
# update counted both names.
cat >progress_signal.sh <<'END'
. ./feed.sh
start progress_signal.txt "$1" -j 1 zip
name; records 1; sleep 1.3
name; records 2
kill -s TERM "$pid"
wait "$pid"
END
on_terminal progress_signal.sh '(\rtolve-batch: [12] names, [0-9]+/s\e\[K)*\rtolve-batch: 2 names, [0-9]+/s\e\[K\r\e\[K' \
  "progress cleared when a signal ends the run"
# A failed write clears the progress line before the program ends: the
# reader takes a byte of the first record and leaves; the next name's
# record, 1.3 s later, finds no reader.
cat >progress_failed.sh <<'END'
rm -f failed.fifo failed.gone && mkfifo failed.fifo failed.gone
"$1" -j 1 zip <failed.fifo | { head -c 1 >/dev/null; exec 0<&-; echo gone >failed.gone; } &
exec 9>failed.fifo
printf 'deflate.zip\n' >&9
read -r _ <failed.gone
sleep 1.3
printf 'deflate.zip\n' >&9
wait
END
on_terminal progress_failed.sh '(\rtolve-batch: [1-3] names, [0-9]+/s\e\[K)+\r\e\[K' "progress cleared when a write fails"
bash progress.sh "$batch" 2>progress_err.txt
[ ! -s progress_err.txt ] && [ "$(cat progress.txt)" = "$records3" ] &&
  ok "no progress when standard error is no terminal" || fail "progress without a terminal: $(od -c progress_err.txt | head -3)"

# --summary: the counts stand in one column, whatever the labels.
err=$(printf 'deflate.zip\ndeflate.zip/x\nmissing.zip\ntext.txt\nadir\n' | "$batch" --summary zip 2>&1 >/dev/null)
columns=$(tail -n +2 <<<"$err" | head -n -1 | awk '{ match($0, / [0-9]+$/); print RSTART }' | sort -u | wc -l)
[ "$columns" -eq 1 ] && [ "$(tail -n +2 <<<"$err" | head -n -1 | wc -l)" -eq 5 ] &&
  ok "--summary: the counts of 5 rows in one column" || fail "--summary columns:"$'\n'"$err"

# The threads that identified the files, as --summary tells them: with -j N,
# N, whatever the storage (from 2 up to the most, 1024); -j 1 runs on the
# main thread alone.  Without -j, one worker per usable processor, two
# under taskset -c 0,1, which may grow to four per processor while reads
# wait for the disk, and no further.
threads_of() {  # ARG...: the threads of a --summary run over deflate.zip
  "$@" --summary zip -- deflate.zip 2>&1 >/dev/null | sed -n 's/^tolve-batch: identified with \([0-9]*\) threads\{0,1\}$/\1/p'
}
for jobs in 1 2 3 1024; do
  got=$(threads_of "$batch" -j "$jobs")
  [ "$got" = "$jobs" ] && ok "-j $jobs: $jobs thread(s) identify the files" ||
    fail "-j $jobs: ${got:-no} threads in the summary"
done
if have taskset && [ "$(nproc)" -ge 2 ]; then
  got=$(threads_of taskset -c 0,1 "$batch")
  [ -n "$got" ] && [ "$got" -ge 2 ] && [ "$got" -le 8 ] && ok "no -j, two processors: $got threads (2 to 8)" ||
    fail "no -j, two processors: ${got:-no} threads in the summary, want 2 to 8"
else note "no -j on two processors: needs taskset and two processors"; fi

# Without -j, on one processor, the workers may grow while their reads wait
# for the disk: 2,000 files put out of the page cache (posix_fadvise), and
# read again from the cache.  However fast the disk, never more than four,
# and with -j 3 exactly three.  (Whether the reads wait is the disk's
# affair; the growth itself is the engine's, tested with work that waits.)
if have taskset && have python3; then
  mkdir cold
  python3 -c '
import os
for i in range(2000):
    with open("cold/f%04d.zip" % i, "wb") as f:
        f.write(b"PK\x03\x04" + os.urandom(4000))
        os.fsync(f.fileno())
'
  find cold -name '*.zip' >cold.list
  # Pages still being written back stay in the cache: the file system's
  # sync first.
  uncache() {
    sync -f cold
    python3 -c '
import os, sys
for n in sys.argv[1:]:
    fd = os.open(n, os.O_RDONLY)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
' cold/*.zip
  }
  cold_threads() {  # ARG...: the threads of a run over cold.list on one processor
    taskset -c 0 "$batch" "$@" --summary zip <cold.list 2>&1 >/dev/null |
      sed -n 's/^tolve-batch: identified with \([0-9]*\) threads\{0,1\}$/\1/p'
  }
  uncache
  cold=$(cold_threads)
  warm=$(cold_threads)
  uncache
  three=$(cold_threads -j 3)
  [ -n "$cold" ] && [ "$cold" -ge 1 ] && [ "$cold" -le 4 ] && [ -n "$warm" ] && [ "$warm" -ge 1 ] &&
    [ "$warm" -le 4 ] && [ "$three" = 3 ] &&
    ok "no -j, one processor: $cold threads from the disk, $warm from the cache (1 to 4); -j 3: 3" ||
    fail "one processor: ${cold:-no} threads from the disk, ${warm:-no} from the cache (1 to 4), ${three:-no} with -j 3 (3)"
else
  note "workers over files out of the cache: needs taskset and python3"
fi

# --summary byte for byte: one name and two, a column as wide as the
# longest label and two spaces, the first label met the longest.
summary_case() {  # WANT NAME...
  local want=$1 got
  shift
  got=$("$batch" -j 2 --summary zip -- "$@" 2>&1 >/dev/null)
  [ "$got" = "$want" ] && ok "--summary of $*" ||
    fail "--summary of $*:"$'\n'"$got"$'\n'"want:"$'\n'"$want"
}
summary_case $'tolve-batch: 1 name, 1 read, 0 not read\n  ZIP  1\ntolve-batch: identified with 2 threads' deflate.zip
summary_case $'tolve-batch: 2 names, 2 read, 0 not read\n  ZIP  2\ntolve-batch: identified with 2 threads' deflate.zip deflate.zip
summary_case "tolve-batch: 3 names, 2 read, 1 not read
$(printf '  %-27s1\n' ZIP unidentified '115 missing: no such file')
tolve-batch: identified with 2 threads" missing.zip deflate.zip text.txt
# A file that opened and whose read failed is not "not opened".
if [ -r /proc/self/mem ]; then
  summary_case $'tolve-batch: 1 name, 0 read, 1 not read\n  120 read failed: input/output error  1\ntolve-batch: identified with 2 threads' /proc/self/mem
else skip "--summary of a failed read: no /proc/self/mem"; fi

# Names of one byte, and names cut between two reads of the input so that
# one read ends one byte into a name or one byte before its end: each is
# whole in its record.
printf 'PK\003\004\024\000zzzzzzzzzzzzzzzz' >q
cp q split.zip
want=$(printf '1\tZIP\tq\n115\t-\tr\n1\tZIP\tsplit.zip\n1\tZIP\tsplit.zip\n')
# Each part goes in one write, and the next only once the records of the
# names it completed are out: the program has read it by then.
feed_start cut.txt "$batch" -j 1 zip
printf 'q\nr\ns' >&9
fed cut.txt 2
printf 'plit.zip\nsplit.zi' >&9
fed cut.txt 3
printf 'p\n' >&9
feed_end
got=$(cat cut.txt)
[ "$got" = "$want" ] && ok "one-byte names and names cut one byte from either end between reads" ||
  fail "names cut between reads: got $(printf '%q' "$got")"
got=$("$batch" zip -- q r split.zip split.zip)
[ "$got" = "$want" ] && ok "one-byte names on the command line" ||
  fail "one-byte names on the command line: got $(printf '%q' "$got")"

# A last name of one byte without its newline: its record, byte for byte.
printf 'q\nq' | "$batch" -j 1 zip >last.txt
printf '1\tZIP\tq\n1\tZIP\tq\n' >last_want.txt
cmp -s last.txt last_want.txt && ok "a last name of one byte without newline" ||
  fail "a last name of one byte without newline: got $(od -c last.txt | head -3)"

# A non-blocking input whose writer is slow: the read waits for the names.
if have perl; then
  got=$({ sleep 0.5; printf 'q\n'; } |
    perl -MFcntl -e 'fcntl(STDIN, F_SETFL, fcntl(STDIN, F_GETFL, 0) | O_NONBLOCK) or die; exec @ARGV or die' \
      "$batch" -j 1 zip 2>err.txt)
  code=$?
  [ "$code" -eq 0 ] && [ "$got" = "$(printf '1\tZIP\tq')" ] && [ ! -s err.txt ] &&
    ok "non-blocking input with a slow writer: the name is waited for" ||
    fail "non-blocking input: exit $code, got $(printf '%q' "$got"), $(cat err.txt)"
else skip "non-blocking input: perl missing"; fi

# The files under test are never written.
if [ -f deflate.zip ]; then
  before=$(stat -c '%s %Y' deflate.zip huge.exe text.txt 2>/dev/null | md5sum)
  "$batch" zip -- deflate.zip huge.exe text.txt >/dev/null
  [ "$(stat -c '%s %Y' deflate.zip huge.exe text.txt 2>/dev/null | md5sum)" = "$before" ] &&
    ok "files under test unchanged" || fail "a file under test changed"
fi

}

for group in "${groups[@]}"; do "group_$group"; done
echo "batch tests (${groups[*]}): $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
