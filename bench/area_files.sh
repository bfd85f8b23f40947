# shellcheck shell=bash
# make_area_base: writes into the current directory the 14 files that the
# file-area benchmarks copy over and over: archives made by the real
# archivers (zip, arj, arc, jlha), images (netpbm), text, and two .EXE
# self-extractors written as bytes (an "MZ" program with the ZIP or ARJ
# marker in its first block).
make_area_base() {
  local i
  for i in $(seq 1 60); do echo "line $i: minutes of the file-area meeting, nothing packed here"; done >notes.txt
  seq 1 3000 >numbers.txt
  zip -q -X docs.zip notes.txt numbers.txt
  zip -q -X -0 stored.zip notes.txt
  arj a -y docs.arj notes.txt numbers.txt >/dev/null
  arc a docs.arc notes.txt >/dev/null 2>&1
  jlha cq docs.lzh notes.txt >/dev/null
  ppmmake rgb:20/80/c0 64 48 >pic.ppm 2>/dev/null
  ppmtogif pic.ppm >pic.gif 2>/dev/null
  pnmtojpeg pic.ppm >pic.jpg 2>/dev/null
  ppmtobmp pic.ppm >pic.bmp 2>/dev/null
  rm pic.ppm
  cp notes.txt readme.txt
  cp numbers.txt upload.dat
  { printf 'MZ'; head -c 398 /dev/zero; cat docs.zip; head -c 20000 /dev/zero; } >setup.exe
  { printf 'MZ'; head -c 698 /dev/zero; printf 'aRJsfX'; cat docs.arj; head -c 20000 /dev/zero; } >install.exe
  chmod -R a+r .
}
