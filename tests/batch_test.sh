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
#   bash tests/batch_test.sh PATH-TO-tolve PATH-TO-tolve-batch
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

if [ $# -ne 2 ] || [ ! -x "$1" ] || [ ! -x "$2" ]; then
  echo "usage: bash tests/batch_test.sh PATH-TO-tolve PATH-TO-tolve-batch" >&2
  exit 2
fi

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
  # The lock's holder is the sleep itself, so that killing it frees the lock.
  (exec 9<locked.txt && flock -x 9 && exec sleep 600) </dev/null >/dev/null 2>&1 &
  holder=$!
  for _ in $(seq 1 100); do flock -n locked.txt true 2>/dev/null || break; sleep 0.05; done
  add locked.txt
else skip "locked file: flock missing"; fi

# --------------------------------------------------- record by record, -0
# contract LABEL EXT...: runs tolve-batch -0 over all names and tolve over
# each, and wants the same code and format for every name, in order.
nul_list() { printf '%s\0' "$@"; }
nul_list "${names[@]}" >names0

# tolve's format: the name in its file-type line, or "-".
tolve_format() {
  sed -n "s/^File type is '\([A-Z]*\)'.*/\1/p" <<<"$1" | grep . || echo -
}

contract() {
  local label=$1 jobs=$2 i rec code format name want_code want_format out bad=0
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
    if [ "$name" != "${names[$i]}" ] || [ "$code" != "$want_code" ] ||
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
  for i in $(seq 1 50); do ln -f deflate.zip "hard$i.zip"; done
  for i in $(seq 1 4000); do echo deflate.zip; echo "hard$((i % 50 + 1)).zip"; echo pack.exe; done >dups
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

# ---------------------------------------------------------- input forms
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
json_case $'tab\tname.txt' '{"name":"tab\tname.txt","code":2,"format":null,"mime":"application/octet-stream","basis":{"rule":"none"},"name_agrees":null,"suggested_extension":null,"matched_by_name":true}'
json_case $'new\nline.txt' '{"name":"new\nline.txt","code":2,"format":null,"mime":"application/octet-stream","basis":{"rule":"none"},"name_agrees":null,"suggested_extension":null,"matched_by_name":true}'
json_case 'q"b\s.zip' '{"name":"q\"b\\s.zip","code":115,"format":null,"reason":"no such file"}'
json_case $'caf\xc3\xa9.txt' $'{"name":"caf\xc3\xa9.txt","code":115,"format":null,"reason":"no such file"}'
json_case $'lat\xe9.txt' \
  "{\"name\":\"lat"$'\xef\xbf\xbd'".txt\",\"code\":2,\"format\":null,\"mime\":\"application/octet-stream\",\"basis\":{\"rule\":\"none\"},\"name_agrees\":null,\"suggested_extension\":null,\"matched_by_name\":true,\"name_base64\":\"$(printf 'lat\xe9.txt' | base64)\"}"
json_case $'\xed\xa0\x80.zip' \
  "{\"name\":\""$'\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd'".zip\",\"code\":115,\"format\":null,\"reason\":\"no such file\",\"name_base64\":\"$(printf '\xed\xa0\x80.zip' | base64)\"}"
[ "$unprivileged" -eq 1 ] && json_case secret.txt \
  '{"name":"secret.txt","code":120,"format":null,"reason":"permission denied"}'
[ -n "$holder" ] && json_case locked.txt '{"name":"locked.txt","code":120,"format":null,"reason":"locked"}'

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
status_case 2 "--files-from a missing file" "$batch" --files-from missing.list zip </dev/null
status_case 2 "--files-from a directory (read error)" "$batch" --files-from adir zip </dev/null
status_case 2 "--files-from with -- FILE..." "$batch" --files-from lines zip -- a.zip </dev/null
status_case 0 "--help" "$batch" --help
status_case 0 "--version" "$batch" --version
err=$("$batch" --frobnicate zip 2>&1 >/dev/null </dev/null)
[ "$(wc -l <<<"$err")" -eq 2 ] && grep -q "^tolve-batch: unknown option '--frobnicate'" <<<"$err" &&
  ok "usage error: message and hint on stderr" || fail "usage error message: $err"
"$batch" --help | grep -q '^Usage: tolve-batch' && ok "--help on stdout" || fail "--help output"
"$batch" --version | grep -qx 'tolve-batch (TOLVE) [0-9.]*' && ok "--version" || fail "--version output"
err=$(printf 'deflate.zip\nmissing.zip\nadir\n' | "$batch" zip 2>&1 >/dev/null)
[ -z "$err" ] && ok "nothing on stderr without --summary" || fail "stderr not empty: $err"
err=$(printf 'deflate.zip\nmissing.zip\nadir\ntext.txt\ndeflate.zip\n' | "$batch" --summary zip 2>&1 >/dev/null)
grep -q '^tolve-batch: 5 names, 3 read, 2 not read$' <<<"$err" &&
  grep -Eq '^  ZIP +2$' <<<"$err" && grep -Eq '^  unidentified +1$' <<<"$err" &&
  grep -Eq '^  115 missing: no such file +1$' <<<"$err" &&
  grep -Eq '^  120 not opened: a directory +1$' <<<"$err" &&
  ok "--summary counts" || fail "--summary: $err"

# ----------------------------------------------------------- output
# Records flow while the run goes on: the first comes before the input ends.
mkfifo out.fifo
{ echo deflate.zip; sleep 4; echo text.txt; } | "$batch" zip >out.fifo &
writer=$!
if IFS= read -r -t 3 first <out.fifo; then
  [ "$first" = $'1\tZIP\tdeflate.zip' ] && ok "a record is written before the input ends" ||
    fail "first record: $first"
else
  fail "no record within 3 s of the first name"
fi
wait "$writer" 2>/dev/null

# A closed pipe ends an endless run, quietly, with 2.
start=$SECONDS
yes deflate.zip | timeout 20 "$batch" -j 4 zip 2>err.txt | head -n 1 >/dev/null
code=${PIPESTATUS[1]}
[ "$code" -eq 2 ] && [ ! -s err.txt ] && [ $((SECONDS - start)) -lt 15 ] &&
  ok "| head -1 on an endless input: exit 2, quiet, ended by itself" ||
  fail "| head -1: exit $code ($(cat err.txt)), $((SECONDS - start)) s"
yes deflate.zip | timeout 20 "$batch" -j 1 zip 2>err.txt | head -n 1 >/dev/null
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
  err=$( (ulimit -f 8; "$batch" -j "$jobs" zip <many >limited.txt) 2>&1)
  code=$?
  [ "$code" -eq 2 ] && [ "$(wc -c <limited.txt)" -eq 8192 ] &&
    cmp -s limited.txt <(head -c 8192 full.txt) &&
    [ "$err" = "tolve-batch: cannot write the records: File too large" ] &&
    ok "8 KiB file-size limit mid-output, -j$jobs: the 8192 bytes before it intact, exit 2" ||
    fail "8 KiB limit -j$jobs: exit $code, $(wc -c <limited.txt) bytes, $err"
done

# A non-blocking pipe: a reader that starts late gets every byte; one that
# leaves half-way ends the run.
nonblocking() { perl -MFcntl -e 'fcntl(STDOUT, F_SETFL, fcntl(STDOUT, F_GETFL, 0) | O_NONBLOCK) or die; exec @ARGV or die' "$@"; }
if have perl; then
  seq -f 'name%g.zip' 1 40000 >more.txt
  "$batch" zip <more.txt >more_full.txt
  for jobs in 1 6; do
    nonblocking "$batch" -j "$jobs" zip <more.txt 2>err.txt | { sleep 0.5; cat; } >late.txt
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
else skip "non-blocking pipes: perl missing"; fi

# The files under test are never written.
if [ -f deflate.zip ]; then
  before=$(stat -c '%s %Y' deflate.zip huge.exe text.txt 2>/dev/null | md5sum)
  "$batch" zip -- deflate.zip huge.exe text.txt >/dev/null
  [ "$(stat -c '%s %Y' deflate.zip huge.exe text.txt 2>/dev/null | md5sum)" = "$before" ] &&
    ok "files under test unchanged" || fail "a file under test changed"
fi

echo "batch tests: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
