# shellcheck shell=bash
# make_sample_files: writes into the current directory the four files the
# one-file benchmarks measure: notes.txt (text), sample.zip (made by zip),
# pixel.gif (a 1x1 GIF89a written byte by byte) and SETUP.EXE.
#
# SETUP.EXE is 60000 bytes: "MZ" and 62 NULs, then the 256 byte values in
# the order (167*i + 13) mod 256, over and over.  Every byte value, the
# markers' first bytes included, comes once in 256 bytes, as in random
# data, but the byte after P is never K, after a never R, after ' never s,
# after R never S, and after S never Q, so no marker is anywhere and the
# self-extractor scan runs to its end.
make_sample_files() {
  cat >notes.txt <<'TEXT'
Minutes of the file-area meeting.  The upload checker runs once per file;
new uploads are moved to the inbound area and checked in the evening.
Nothing in this text is an archive header.
TEXT
  zip -q -X sample.zip notes.txt
  printf 'GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;' >pixel.gif
  local chunk='' i k
  for ((i = 0; i < 256; i++)); do chunk+=$(printf '\\0%03o' $(((167 * i + 13) & 255))); done
  {
    printf 'MZ'
    head -c 62 /dev/zero
    for ((k = 0; k < 235; k++)); do printf '%b' "$chunk"; done
  } | head -c 60000 >SETUP.EXE
}
