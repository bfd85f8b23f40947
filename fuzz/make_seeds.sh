#!/usr/bin/env bash
# Writes the seed corpus of fuzz/identify_fuzz into the directory given as
# the argument: one small input per format the program knows, self-extractor
# .EXE files with a marker in each window, and the odd cases (huge sparse
# file, failing reads, file that cannot be opened, small model blocks).
# The layout of an input is described at the top of fuzz/identify_fuzz.cc.
#
#   fuzz/make_seeds.sh DIR
set -euo pipefail
export LC_ALL=C
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1
mkdir -p "$dir"

# A byte and each PIECE below are printf formats of escapes by design.
# shellcheck disable=SC2059
byte() { printf "\\x$(printf %02x $(($1 & 255)))"; }
u16() { byte $(($1 & 255)); byte $((($1 >> 8) & 255)); }

# Flags A: name form (0 as given, 1 + ".EXE", 2 + ".exe", 3 "SFX.EXE" +
# name), size form shifted by 2, second part at OFFSET (16), model block
# size (32), the name behind the directory "V1.2/" (64).
NAME_RAW=0 NAME_EXE=1 NAME_exe=2 NAME_SFX=3
SIZE_EXACT=0 SIZE_PLUS=4 SIZE_40000=8 SIZE_HUGE=12
AT_OFFSET=16 ODD_BLOCK=32 DOTTED_DIR=64
# Flags B.
READS_FAIL=3 NO_OPEN=12 TABLE=16

# seed FILE A B EXTRA OFFSET SPLIT BLOCK TABLE_COUNT CONTENT_ONLY NAME ENTRIES PIECE...
# ENTRIES is a space-separated list; each PIECE is a printf format or
# "zeros:N" for N zero bytes.
seed() {
  local out=$dir/$1 a=$2 b=$3 extra=$4 offset=$5 split=$6 block=$7 count=$8 only=$9
  local name=${10} entries=${11}
  shift 11
  local list
  read -r -a list <<<"$entries"
  {
    byte "$a"; byte "$b"; u16 "$extra"; u16 "$offset"; u16 "$split"; u16 "$block"
    byte "$count"; byte "$only"
    byte ${#name}; printf '%s' "$name"
    byte ${#list[@]}
    local e
    for e in "${list[@]}"; do byte ${#e}; printf '%s' "$e"; done
    local piece
    for piece in "$@"; do
      # shellcheck disable=SC2059
      case $piece in
        zeros:*) head -c "${piece#zeros:}" /dev/zero ;;
        *) printf "$piece" ;;
      esac
    done
  } >"$out"
}

# plain NAME ENTRIES PIECE...: a file of exactly its content, header rules only.
plain() { local f=$1 n=$2 e=$3; shift 3; seed "$f" $NAME_RAW 0 0 0 0 0 0 0 "$n" "$e" "$@"; }

# Archives and images: the header, then a little body.
plain zip     test.zip      "arj zip"     'PK\x03\x04\x14\x00\x00\x00\x08\x00' zeros:40
plain zip-v0  test.zip      "zip"         'PK\x03\x04\x00\x00\x00\x00\x08\x00' zeros:40
plain arj     test.arj      "arj"         '\x60\xea\x26\x00\x1e\x06\x01\x00\x10\x00\x02\x00' zeros:40
plain lzh     test.lzh      "lzh"         '\x25\x1a-lh5-\x10\x00\x00\x00\x20\x00\x00\x00' zeros:40
plain rar     test.rar      "rar"         'Rar!\x1a\x07\x00\xcf\x90\x73\x00\x00\x0d\x00' zeros:40
plain arc     test.arc      "arc pak"     '\x1a\x08README.TXT\x00\x10\x00\x00\x00' zeros:40 '\x1a\x00'
plain pak     test.pak      "arc pak"     '\x1a\x0aREADME.TXT\x00\x10\x00\x00\x00' zeros:40 '\xfe\x00'
plain pak-arc test.arc      "pak"         '\x1a\x03NAME\x00' zeros:20 '\xfe\x00'
plain hyp-hp  test.hyp      "hyp"         '\x1aHP\x25\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b' zeros:20
plain hyp-st  test.hyp      "hyp"         '\x1aST\x25\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b' zeros:20
plain zoo     test.zoo      "zoo"         'ZOO 2.10 Archive.\x1a\x00\x00\xdc\xa7\xc4\xfd' zeros:20
plain sqz     test.sqz      "sqz"         'HLSQZ1\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' zeros:20
plain gif87a  pic.gif       "gif jpg bmp" 'GIF87a\x10\x00\x10\x00\x80\x00\x00' zeros:20
plain gif89a  pic.gif       "gif jpg bmp" 'GIF89a\x10\x00\x10\x00\x80\x00\x00' zeros:20
plain jpg     pic.jpg       "gif jpg bmp" '\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00' zeros:20
plain jpg3    pic.jpg       "jpg"         '\xff\xd8\xff'
plain bmp     pic.bmp       "gif jpg bmp" 'BM\x46\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00' zeros:40
plain bm2     pic.bmp       "bmp"         'BM'
plain text    readme.txt    "zip txt"     'Just some text.\n'
plain broken  broken.zip    "zip"         'Just some text.\n'
plain empty   empty.dat     "dat"
plain one     one.arc       "arc"         '\x1a'
plain dotted  a.b/file.zip  "b/f zip"     'PK\x03\x04'
plain high    $'caf\xe9.\xe9xe' $'\xe9XE zip' 'abc'

# Self-extractors: "MZ" at 0, the marker at OFFSET, size padded by EXTRA.
# The counter lags the offset by 10 per block after the first, so a marker
# at offset o < 8181 sits at counter o.
sfx() {
  local f=$1 a=$2 extra=$3 offset=$4 name=$5; shift 5
  seed "$f" $((a | AT_OFFSET)) 0 "$extra" "$offset" 2 0 0 0 "$name" "zip arj lzh rar sqz exe" 'MZ' "$@"
}
# A marker on each side of every window's edges.  Blocks 0, 1 and 2 start
# at offsets 0, 8181 and 16362 with counters 0, 8171 and 16342; after the
# jump the offset and the counter are equal again (45989 onwards).
ZIP='PK\x03\x04\x14\x00\x00\x00' SQZ='SQZ\x00\x00\x00\x00SFX'
for edge in "zip 3499 $ZIP" "zip 3500 $ZIP" "zip 9510 $ZIP" "zip 9511 $ZIP" \
            "arj 1023 aRJsfX" "arj 1024 aRJsfX" "lzh 99 'sSFX" "lzh 100 'sSFX" \
            "rar 99 RSFX" "rar 100 RSFX" "sqz 18020 $SQZ" "sqz 18021 $SQZ" \
            "sqz 20020 $SQZ" "sqz 20021 $SQZ" "zip 45989 $ZIP" "zip 48000 $ZIP" "zip 48001 $ZIP" \
            "zip 8181 $ZIP" "zip 8182 $ZIP" "zip 16362 $ZIP"; do
  read -r kind offset marker <<<"$edge"
  [ "$marker" = "'sSFX" ] && marker="'s SFX"
  sfx "sfx-$kind-$offset" $((NAME_EXE | SIZE_40000)) 20000 "$offset" SETUP "$marker"
done
sfx sfx-zip-gap     $((NAME_exe | SIZE_PLUS))  30000 5000  setup "$ZIP"
sfx sfx-rar-name    $((NAME_SFX | SIZE_PLUS))  30000 50    ""    'RSFX'
sfx sfx-dotted-dir  $((NAME_exe | SIZE_PLUS | DOTTED_DIR)) 30000 500 setup 'aRJsfX'
sfx sfx-dir-only    $((NAME_SFX | SIZE_PLUS))  30000 50    "/setup" 'RSFX'
sfx sfx-short-tail  $((NAME_EXE | SIZE_EXACT)) 0     46100 SETUP "$SQZ"
sfx sfx-short-block $((NAME_EXE | SIZE_EXACT)) 0     19000 SETUP "$SQZ"
sfx sfx-huge        $((NAME_EXE | SIZE_HUGE))  0     47000 SETUP "$ZIP"
sfx sfx-none        $((NAME_EXE | SIZE_HUGE))  100   100   SETUP 'no marker'
sfx sfx-small-block $((NAME_EXE | SIZE_PLUS | ODD_BLOCK)) 2000 300 SETUP 'PK\x03\x04\x14\x00\x00\x00'
# An .EXE whose header already decides, and an ARC-family one that reads its tail.
seed sfx-header $((NAME_EXE | SIZE_PLUS | AT_OFFSET)) 0 30000 700 6 0 0 0 SETUP "zip arj" \
  'PK\x03\x04\x14\x00' 'aRJsfX'
seed sfx-arc-tail $((NAME_EXE | SIZE_PLUS | AT_OFFSET)) 0 30000 700 4 0 0 0 SETUP "arc arj" \
  '\x1a\x0a\x00\x00' 'aRJsfX'

# Small model blocks: the counter falls at each block and goes below zero.
seed block-16 $((NAME_EXE | ODD_BLOCK)) 0 0 0 0 4 0 0 SETUP "zip" 'MZ' zeros:30 'PK\x03\x04\x14\x00' zeros:200
seed block-20 $((NAME_EXE | ODD_BLOCK)) 0 0 0 0 8 0 0 SETUP "sqz" 'MZ' zeros:60 'SQZ\x00\x00\x00\x00SFX' zeros:200

# Failing reads, a file that cannot be opened, a varied format table.
seed reads-fail $NAME_EXE $READS_FAIL 0 0 0 0 0 0 SETUP "zip exe" 'PK\x03\x04\x14\x00'
seed no-open    $NAME_RAW $NO_OPEN    0 0 0 0 0 0 test.zip "zip" 'PK\x03\x04\x14\x00'
seed table      $NAME_RAW $TABLE      0 0 0 0 9 255 damaged.zip "arj zip" 'garbage'
seed table-exe  $NAME_RAW $((TABLE | 32)) 0 0 0 0 9 0 x.zoo "zoo exe" 'garbage'

# A long list of entries, high bytes and empty ones.
seed list $NAME_RAW 0 0 0 0 0 0 0 pic.gif $'a bb ccc dddd \xff\xfe zip arj gif' 'GIF89a' zeros:10

echo "seeds: $(find "$dir" -type f | wc -l) files in $dir"
