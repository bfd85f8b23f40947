#!/usr/bin/env bash
# Real-file tests: archives and images made here and now by Debian's own
# archivers and image tools, each run through tolve with an extension list;
# the exit code and the report's file-type line are checked.
#
#   [TOLVE_FIXTURE_DIR=DIR] bash tests/real_files.sh PATH-TO-tolve
#
# A case whose tool is missing is skipped with a note, except under CI=true,
# where a missing tool is a failure.  Ends with a summary; exits 1 when any
# check failed.
set -u

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: [TOLVE_FIXTURE_DIR=DIR] bash tests/real_files.sh PATH-TO-tolve" >&2
  exit 2
fi
tolve=$(realpath "$1")

# tolve takes everything after the first "." of the whole path as the
# extension, so every file is given by its bare name from inside this
# directory.
# With TOLVE_FIXTURE_DIR set, the files are made there and kept, for other
# tests to use.
if [ -n "${TOLVE_FIXTURE_DIR:-}" ]; then
  mkdir -p "$TOLVE_FIXTURE_DIR" || exit 2
  work=$(realpath "$TOLVE_FIXTURE_DIR")
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/tolve-real-XXXXXX") || exit 2
  trap 'rm -rf "$work"' EXIT
fi
cd "$work" || exit 2

passed=0
failed=0
skipped=0

# ImageMagick itself: /usr/local/bin may hold a wrapper named convert.
convert=/usr/bin/convert

# need WHAT TOOL...: true when every tool is there.  Otherwise the cases of
# WHAT are skipped, or under CI=true count as one failure.
need() {
  local what=$1 tool missing=()
  shift
  for tool; do command -v "$tool" >/dev/null 2>&1 || missing+=("$tool"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "${CI:-}" = true ]; then
    echo "FAIL  $what: missing ${missing[*]} (CI=true)"
    failed=$((failed + 1))
  else
    echo "SKIP  $what: missing ${missing[*]}"
    skipped=$((skipped + 1))
  fi
  return 1
}

# mk [>FILE] CMD ARG...: runs one fixture-making command with stdin closed
# and at most two minutes (arc spins forever on some inputs); with >FILE
# first, its standard output becomes FILE.  A failed command is a failure.
mk() {
  local out=tool.out
  case $1 in '>'*) out=${1#>}; shift ;; esac
  if timeout 120 "$@" </dev/null >"$out" 2>tool.err; then return 0; fi
  echo "FAIL  could not make a fixture: $*"
  sed 's/^/      /' tool.err | tail -n 5
  failed=$((failed + 1))
  return 1
}

# head_is FILE OFFSET BYTES: the fixture holds BYTES (with \xHH escapes) at
# OFFSET, so that its case tests what it says; a failure otherwise.
head_is() {
  local want got
  want=$(printf '%b' "$3" | od -An -tx1 | tr -s ' \n' ' ')
  got=$(od -An -tx1 -j "$2" -N "$(printf '%b' "$3" | wc -c)" "$1" 2>/dev/null | tr -s ' \n' ' ')
  [ "$got" = "$want" ] && return 0
  echo "FAIL  fixture $1 holds${got:- nothing} at offset $2, the case wants$want"
  failed=$((failed + 1))
  return 1
}

# check FILE EXPECTED_EXIT EXPECTED_TYPE EXT...: runs tolve on FILE with the
# extension list and wants the exit code and the file-type line of the
# report.  EXPECTED_TYPE is a format name, or "unknown" for
# "Unknown archiving format...".
check() {
  local file=$1 want_exit=$2 want_type=$3 line out got
  shift 3
  if [ "$want_type" = unknown ]; then
    line="Unknown archiving format..."
  else
    line="File type is '$want_type'..."
  fi
  if [ "$want_exit" -eq 98 ]; then
    line+="no match in list."
  else
    line+="matched with extension #$want_exit in list."
  fi
  out=$("$tolve" "$file" "$@")
  got=$?
  if [ "$got" -eq "$want_exit" ] && grep -qxF -- "$line" <<<"$out"; then
    printf 'ok    %-14s %-22s %3d  %s\n' "$file" "$*" "$got" "$want_type"
    passed=$((passed + 1))
  else
    echo "FAIL  $file with list: $*"
    echo "      wanted exit $want_exit and: $line"
    echo "      got    exit $got and: $(grep -E "^(File type|Unknown|ERROR)" <<<"$out")"
    echo "      first bytes: $(od -An -tx1 -N16 "$file" 2>/dev/null)"
    failed=$((failed + 1))
  fi
}

# sfx_marker FILE: the format of the first self-extractor marker that the
# .EXE scan examines, from where the markers sit in FILE (file offsets):
#   ZIP "PK\3\4" + byte 4 non-zero + byte 5 below 0A: 0-3499, 9511-20020, 45989-48000
#   ARJ "aRJsfX": 0-1023        LZH "'s SFX", RAR "RSFX": 0-99
#   SQZ "SQZ" + "SFX" 7 bytes on: 18021-20020, 45989-48000
# and the scan looks at a position only with 10 more bytes behind it.
# Prints the format name and the offset, or "unknown".
sfx_marker() {
  local size format offset lo hi
  size=$(stat -c %s "$1")
  while read -r format offset; do
    [ $((offset + 11)) -le "$size" ] || continue
    case $format in
      ZIP)
        read -r lo hi < <(od -An -tu1 -j $((offset + 4)) -N 2 "$1")
        ((lo != 0 && hi < 10)) && ((offset <= 3499 || (offset >= 9511 && offset <= 20020) ||
          (offset >= 45989 && offset <= 48000))) ;;
      ARJ) ((offset <= 1023)) ;;
      LZH | RAR) ((offset <= 99)) ;;
      SQZ)
        [ "$(tail -c +$((offset + 8)) "$1" | head -c 3)" = SFX ] &&
          (((offset >= 18021 && offset <= 20020) || (offset >= 45989 && offset <= 48000))) ;;
    esac && { echo "$format $offset"; return; }
  done < <(
    for m in 'ZIP PK\x03\x04' 'ARJ aRJsfX' "LZH 's SFX" 'RAR RSFX' 'SQZ SQZ'; do
      LC_ALL=C grep -obaP -- "${m#* }" "$1" | cut -d: -f1 | sed "s/^/${m%% *} /"
    done | sort -k2,2n
  )
  echo unknown
}

# sfx_case FILE: checks a self-extractor made by a third-party stub against
# what sfx_marker finds in it, with the list zip arj lzh rar sqz exe.
sfx_case() {
  local format offset want
  read -r format offset < <(sfx_marker "$1")
  echo "      $1: $(stat -c %s "$1") bytes; ZIP local headers at:" \
    "$(LC_ALL=C grep -obaP 'PK\x03\x04' "$1" | cut -d: -f1 | paste -sd' ' | grep . || echo none);" \
    "first marker in a window: $format${offset:+ at $offset}"
  case $format in
    ZIP) want=1 ;; ARJ) want=2 ;; LZH) want=3 ;; RAR) want=4 ;; SQZ) want=5 ;; *) want=6 ;;
  esac
  check "$1" "$want" "$format" zip arj lzh rar sqz exe
}

# ---------------------------------------------------------------- inputs
{
  echo "A plain text file for the real-file tests."
  for i in $(seq 1 40); do echo "line $i: the quick brown fox jumps over the lazy dog"; done
} >text.txt
seq 1 6000 >numbers.txt                      # 28893 bytes
printf 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab' >runs.txt
for i in $(seq 1 20); do echo "$i" | md5sum; done | tr -d ' \n-' | head -c 300 >hex.txt
: >empty.txt
cp text.txt abcdefgh.txt                     # a full DOS 8.3 name, 12 characters
mkdir sub && echo "a file in a directory" >sub/inner.txt

# ---------------------------------------------------------------- ZIP
if need "ZIP archives" zip; then
  mk zip -q deflate.zip text.txt numbers.txt
  mk zip -q -0 stored.zip text.txt
  mk zip -q -r withdir.zip sub text.txt      # the first entry is the directory sub/
  mk zip -q -Z bzip2 bzip2.zip text.txt      # version needed 2E
  mk zip -q -P secret crypt.zip text.txt
  mk zip -q -fz zip64.zip text.txt           # version needed 2D
  mk '>piped.zip' bash -c 'zip -q - - <text.txt'
  mk zip -q empty.zip text.txt && mk zip -q -d empty.zip text.txt   # end record only
  mk zip -q -0 -s 64k onepart.zip numbers.txt   # a split archive of one part: PK 07 08
  seq 1 20000 >more.txt
  mk zip -q -0 -s 64k split.zip more.txt     # split.z01 and split.zip
  cp deflate.zip deflate.arj
  cp deflate.zip deflate.exe
  head_is withdir.zip 30 'sub/'
  head_is onepart.zip 0 'PK\x07\x08'
  head_is split.z01 0 'PK\x07\x08'
  head_is empty.zip 0 'PK\x05\x06'
  check deflate.zip 3 ZIP arj lzh zip
  check stored.zip 1 ZIP zip arj
  check withdir.zip 2 ZIP lzh Zip
  check bzip2.zip 1 ZIP zip
  check crypt.zip 2 ZIP arc zip
  check zip64.zip 1 ZIP zip
  check piped.zip 1 ZIP zip
  check deflate.arj 2 ZIP arj zip            # the content decides, not the name
  check deflate.exe 2 ZIP exe zip            # a header match is never scanned
  check deflate.zip 98 ZIP arj lzh
  check empty.zip 98 unknown zip             # ZIP is taken from content only
  check onepart.zip 98 unknown zip
  check split.z01 2 unknown zip z01
fi

# ---------------------------------------------------------------- ARJ
if need "ARJ archives" arj; then
  for m in 0 1 2 3 4; do mk arj a -y -m$m method$m.arj text.txt numbers.txt; done
  mk arj a -y -jm best.arj text.txt
  mk arj a -y -gsecret garbled.arj text.txt
  mk arj a -y -r paths.arj 'sub/*' text.txt
  mk arj a -y -m0 -v10k volume numbers.txt   # volume.arj, volume.a01, ...
  check method0.arj 2 ARJ zip arj
  check method1.arj 1 ARJ arj
  check method2.arj 3 ARJ lzh zip arj
  check method3.arj 1 ARJ arj zip
  check method4.arj 2 ARJ arc arj
  check best.arj 1 ARJ arj
  check garbled.arj 1 ARJ arj
  check paths.arj 1 ARJ arj
  check volume.a01 2 ARJ a01 arj             # a later volume opens with an ARJ header too
  check method0.arj 98 ARJ zip lzh arc
fi

# ---------------------------------------------------------------- ARC
# arc writes 1A, the method byte, the member name with its NUL at offset 2,
# and ends the archive with 1A 00, so its second-to-last byte is never FE.
# Stored, packed, squeezed, crunched and squashed are methods 02, 03, 04, 08
# and 09; it never writes 0A or 0B.  arc cuts archive names to 8.3.
if need "ARC archives" arc; then
  mk arc as stored.arc text.txt
  mk arc a packed.arc runs.txt
  mk arc a squeezed.arc hex.txt
  mk arc a crunched.arc text.txt
  mk arc a members.arc text.txt numbers.txt runs.txt   # arc keeps its members sorted
  mk arc aq squashed.arc text.txt
  mk arc agsecret crypt.arc text.txt
  mk arc a emptymbr.arc empty.txt
  mk arc a longname.arc abcdefgh.txt
  # The same archive with a PAK-style end: second-to-last byte FE.
  cp crunched.arc tailfe.arc && printf '\xfe\x00' >>tailfe.arc
  head_is stored.arc 0 '\x1a\x02text.txt\x00'
  head_is packed.arc 0 '\x1a\x03'
  head_is squeezed.arc 0 '\x1a\x04'
  head_is crunched.arc 0 '\x1a\x08'
  head_is squashed.arc 0 '\x1a\x09'
  head_is emptymbr.arc 0 '\x1a\x02empty.txt\x00'
  head_is longname.arc 2 'abcdefgh.txt\x00'   # the NUL at offset 14
  check stored.arc 1 ARC arc
  check packed.arc 2 ARC pak arc
  check squeezed.arc 1 ARC arc zip
  check crunched.arc 3 ARC zip arj arc
  check members.arc 1 ARC arc
  check squashed.arc 1 ARC arc
  check crypt.arc 1 ARC arc
  check emptymbr.arc 1 ARC arc
  check longname.arc 1 ARC arc
  check crunched.arc 98 ARC pak hyp
  check tailfe.arc 2 PAK arc pak
fi

# ---------------------------------------------------------------- LZH
# lhasa only extracts; jlha (jlha-utils) makes the archives, and lhasa, a
# second reader, tests that they hold text.txt.
if need "LZH archives" jlha lhasa; then
  mk jlha cq lh5.lzh text.txt
  mk jlha co6q lh6.lzh text.txt
  mk jlha co7q lh7.lzh text.txt
  mk jlha czq lh0.lzh text.txt
  mk jlha c0q level0.lzh text.txt
  mk jlha c1q level1.lzh text.txt
  mk jlha c2q level2.lzh text.txt
  mk jlha cq dir.lzh sub text.txt            # first entry -lhd-, a directory
  head_is lh5.lzh 2 '-lh5-'
  head_is lh6.lzh 2 '-lh6-'
  head_is lh7.lzh 2 '-lh7-'
  head_is lh0.lzh 2 '-lh0-'
  head_is dir.lzh 2 '-lhd-'
  for f in lh5 lh6 lh7 lh0 level0 level1 level2 dir; do
    timeout 60 lhasa t "$f.lzh" </dev/null 2>&1 | grep -q 'text\.txt.*Tested' ||
      { echo "FAIL  fixture $f.lzh: lhasa does not read text.txt from it"; failed=$((failed + 1)); }
  done
  check lh5.lzh 1 LZH lzh
  check lh6.lzh 2 LZH lha lzh
  check lh7.lzh 1 LZH lzh
  check lh0.lzh 3 LZH zip arj lzh
  check level0.lzh 1 LZH lzh
  check level1.lzh 1 LZH lzh
  check level2.lzh 1 LZH lzh
  check dir.lzh 1 LZH lzh
  check lh5.lzh 98 LZH lha
fi

# ---------------------------------------------------------------- images
if need "netpbm images" ppmmake ppmtogif pamtogif pnmtojpeg ppmtobmp; then
  mk '>pic.ppm' ppmmake rgb:20/80/c0 40 30
  mk '>netpbm87.gif' ppmtogif pic.ppm
  mk '>netpbm89.gif' pamtogif -comment made-by-netpbm pic.ppm   # a comment needs 89a
  mk '>netpbm.jpg' pnmtojpeg pic.ppm
  mk '>netpbm.bmp' ppmtobmp -windows pic.ppm
  mk '>netpbm24.bmp' ppmtobmp -windows -bpp 24 pic.ppm
  mk '>os2.bmp' ppmtobmp -os2 pic.ppm
  # Bytes 2 to 5 of a BMP are its size: from 16 MiB on, byte 5 is not zero.
  mk '>large.ppm' ppmmake rgb:10/20/30 2364 2364
  mk '>large.bmp' ppmtobmp -bpp 24 large.ppm   # 16765542 bytes
  mk '>huge.ppm' ppmmake rgb:10/20/30 2400 2400
  mk '>huge.bmp' ppmtobmp -bpp 24 huge.ppm     # 17280054 bytes
  cp huge.bmp huge.dat
  cp netpbm.jpg photo.gif
  head_is netpbm87.gif 0 'GIF87a'
  head_is netpbm89.gif 0 'GIF89a'
  head_is large.bmp 5 '\x00'
  head_is huge.bmp 5 '\x01'
  check netpbm87.gif 1 GIF gif jpg bmp
  check netpbm89.gif 1 GIF gif
  check netpbm.jpg 2 JPG gif jpg bmp
  check netpbm.bmp 3 BMP gif jpg bmp
  check netpbm24.bmp 1 BMP bmp
  check os2.bmp 1 BMP bmp
  check large.bmp 2 BMP zip bmp
  check huge.bmp 2 unknown zip bmp           # unidentified, then its name's BMP matches
  check huge.dat 98 unknown bmp
  check photo.gif 2 JPG gif jpg
  check netpbm.jpg 98 JPG jpeg gif           # only the first three letters count: JPE
fi

if need "ImageMagick images" "$convert"; then
  mk "$convert" -size 40x30 gradient:red-blue GIF87:magick87.gif
  mk "$convert" -size 40x30 gradient:red-blue GIF:magick89.gif
  mk "$convert" -delay 20 -size 16x16 xc:red xc:lime -loop 0 GIF:anim.gif
  mk "$convert" -size 40x30 gradient:red-blue -quality 85 JPEG:magick.jpg
  mk "$convert" -size 40x30 gradient:white-black -interlace Plane JPEG:progress.jpg
  mk "$convert" -size 40x30 gradient:red-blue BMP:magick4.bmp
  mk "$convert" -size 40x30 gradient:red-blue BMP3:magick3.bmp
  mk "$convert" -size 40x30 gradient:red-blue -type palette BMP2:magick2.bmp
  mk "$convert" -size 40x30 gradient:red-blue PNG:magick.png
  head_is magick87.gif 0 'GIF87a'
  head_is magick89.gif 0 'GIF89a'
  head_is anim.gif 0 'GIF89a'
  check magick87.gif 2 GIF jpg gif
  check magick89.gif 1 GIF gif
  check anim.gif 1 GIF gif
  check magick.jpg 1 JPG jpg
  check progress.jpg 1 JPG jpg
  check magick4.bmp 1 BMP bmp
  check magick3.bmp 2 BMP gif bmp
  check magick2.bmp 1 BMP bmp
  check magick.png 1 unknown png gif         # no PNG rule: its name decides
fi

# ---------------------------------------------------------------- not archives
if need "other files" gzip tar; then
  mk '>gzip.zip' gzip -9 -n -c text.txt
  mk tar -cf tar.zip text.txt
  mk tar -czf pack.tar.gz text.txt
  mk '>text.gz' gzip -c text.txt
  cp text.txt notes.lzh
  check gzip.zip 98 unknown zip arj lzh      # a ZIP name is no ZIP
  check tar.zip 98 unknown zip
  check pack.tar.gz 2 unknown gz tar         # the token is the second piece: TAR
  check text.gz 2 unknown zip gz
  check text.txt 2 unknown zip txt
  check notes.lzh 98 unknown lzh txt
fi

# ---------------------------------------------------------------- self-extractors
# Debian has no DOS stub of any kind.  arj -je writes a Linux ELF
# self-extractor without the "aRJsfX" mark; unzipsfx is an 85 KB ELF stub,
# so its archive starts past every ZIP window.  What tolve must report
# follows from where the markers sit.
if need "ARJ self-extractors" arj; then
  mk arj a -y -je arjsfx.exe text.txt
  mk arj a -y -je1 arjsfxjr.exe text.txt
  for f in arjsfx.exe arjsfxjr.exe; do
    head_is "$f" 0 '\x7fELF'
    sfx_case "$f"
  done
fi

if need "ZIP self-extractors" zip unzip unzipsfx; then
  mk zip -q payload.zip text.txt
  cat "$(command -v unzipsfx)" payload.zip >unzipsfx.exe && mk zip -q -A unzipsfx.exe
  mk unzip -tqq unzipsfx.exe
  sfx_case unzipsfx.exe

  # A shell-script stub ("exec unzip $0") padded to N bytes puts the ZIP
  # local header at offset N; zip -A fixes the archive's offsets.
  script=$'#!/bin/sh\nexec unzip -o "$0" "$@"\n'
  for case in 40:ZIP 3499:ZIP 3500:unknown 9510:unknown 9511:ZIP 16000:ZIP 20020:ZIP \
    20021:unknown 30000:unknown 45988:unknown 45989:ZIP 48000:ZIP 48001:unknown; do
    n=${case%%:*}
    f=sh$n.exe
    {
      printf '%s' "$script"
      head -c $((n - ${#script} - 1)) /dev/zero | tr '\0' '#'
      echo
    } >stub
    cat stub payload.zip >"$f" && mk zip -q -A "$f" && mk unzip -tqq "$f"
    head_is "$f" "$n" 'PK\x03\x04'
    if [ "${case#*:}" = ZIP ]; then
      check "$f" 1 ZIP zip exe
    else
      check "$f" 2 unknown zip exe
    fi
  done
  cp sh40.exe SH40.EXE
  cp sh40.exe sh40.bin
  check SH40.EXE 1 ZIP zip exe               # the scan follows the upper-cased name
  check sh40.bin 2 unknown zip bin           # no scan outside .EXE
fi

echo
echo "real files: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
