#!/usr/bin/env bash
# tolve and tolve-batch in everyday Linux use, on real processes:
#   1. other readers of the same file (concurrent runs, two tolve-batch
#      processes, holders of flock -s and flock -x);
#   2. dots in directory names (a self-extractor reached as x.exe, ./x.exe,
#      d.v1/x.exe and by its absolute path; find . -print0 | tolve-batch -0;
#      v1.2/readme.txt);
#   3. names with control bytes echoed to a pseudo-terminal and to a pipe;
#   4. a name that a renaming loop keeps swapping between a regular file and
#      a FIFO with a waiting writer: the FIFO must never be opened.
#
#   bash tests/everyday_use_test.sh PATH-TO-tolve PATH-TO-tolve-batch
#
# Needs flock (util-linux), zip, unzip, jlha, python3.  A case whose tool is
# missing is skipped with a note, except under CI=true, where it is a
# failure.  Exits 1 when any check failed.
set -u

if [ $# -ne 2 ] || [ ! -x "$1" ] || [ ! -x "$2" ]; then
  echo "usage: bash tests/everyday_use_test.sh PATH-TO-tolve PATH-TO-tolve-batch" >&2
  exit 2
fi
tolve=$(realpath "$1")
batch=$(realpath "$2")

work=$(mktemp -d "${TMPDIR:-/tmp}/tolve-everyday-XXXXXX") || exit 2
holder=
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 2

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
expect() { # expect WHAT WANT GOT
  if [ "$2" = "$3" ]; then ok "$1"; else fail "$1: expected '$2', got '$3'"; fi
}
code() { # code CMD...: the exit code
  "$@" >/dev/null 2>&1
  echo $?
}

# hold MODE FILE: a process that holds an flock of MODE (-s or -x) on FILE
# until stop_holder; the holder is the sleep itself.
# It says through a FIFO once it holds the lock (or could not take it).
hold() {
  rm -f hold.fifo && mkfifo hold.fifo
  (exec 9<"$2" && flock "$1" 9; echo "$?" >hold.fifo; exec sleep 600) </dev/null >/dev/null 2>&1 &
  holder=$!
  local status
  read -r status <hold.fifo
  [ "$status" = 0 ] || fail "the $1 lock on $2 was never taken"
}
stop_holder() {
  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  holder=
}

for i in $(seq 1 30); do echo "line $i of a text file"; done >text.txt
have zip && zip -q t.zip text.txt

# ---------------------------------------------------------------- 1. other readers
if have zip && have flock; then
  # 15 runs at a time, 6000 in all, on one file.
  # shellcheck disable=SC2016 # the inner shell expands them
  codes=$(yes t.zip | head -n 6000 |
    xargs -P15 -I{} sh -c '"$0" "$1" zip >/dev/null; echo $?' "$tolve" {} | sort | uniq -c | tr -s ' ')
  expect "6000 runs of tolve, 15 at a time, on one file all match" " 6000 1" "$codes"

  # Two tolve-batch processes over one name listed 100,000 times each.
  yes t.zip | head -n 100000 >same.txt
  "$batch" -j4 zip <same.txt >b1.txt &
  p1=$!
  "$batch" -j4 zip <same.txt >b2.txt &
  p2=$!
  wait "$p1"
  s1=$?
  wait "$p2"
  s2=$?
  got=$(cut -f1 b1.txt b2.txt | sort | uniq -c | tr -s ' ')
  expect "two tolve-batch -j4 processes, one name 100,000 times each: all match" \
    " 200000 1|0 0" "$got|$s1 $s2"

  hold -s t.zip
  expect "tolve while another process holds flock -s" 1 "$(code "$tolve" t.zip zip)"
  expect "tolve-batch while another process holds flock -s" "1	ZIP	t.zip" \
    "$(echo t.zip | "$batch" zip)"
  stop_holder
  hold -x t.zip
  expect "tolve while a writer holds flock -x" 120 "$(code "$tolve" t.zip zip)"
  expect "tolve-batch while a writer holds flock -x" '{"name":"t.zip","code":120,"format":null,"reason":"locked"}' \
    "$(echo t.zip | "$batch" --json zip)"
  expect "tolve-batch -j4 while a writer holds flock -x: each of 50 names locked" " 50 120" \
    "$(yes t.zip | head -n 50 | "$batch" -j4 zip | cut -f1 | uniq -c | tr -s ' ')"
  stop_holder
else skip "other readers: zip or flock missing"; fi

# ---------------------------------------------------------------- 2. dots in directory names
# A ZIP self-extractor (a shell stub that runs unzip on itself, the archive
# behind it, its offsets set by zip -A), and an LZH self-extractor made of
# an "MZ" stub that carries LHA's SFX text and a real LZH archive behind it.
sfx=()
if have zip && have unzip; then
  # shellcheck disable=SC2016 # the stub's own $0 and $@
  printf '#!/bin/sh\nexec unzip -o "$0" "$@"\n' >zipsfx.exe
  cat t.zip >>zipsfx.exe
  zip -q -A zipsfx.exe && sfx+=("zipsfx.exe 1")
else skip "ZIP self-extractor: zip or unzip missing"; fi
if have jlha; then
  if jlha cq payload.lzh text.txt >/dev/null 2>&1; then
    { printf 'MZ'; head -c 30 /dev/zero; printf "LHa's SFX 2.13S (c) Yoshi"; head -c 200 /dev/zero
      cat payload.lzh; } >lzhsfx.exe
    sfx+=("lzhsfx.exe 3")
  else fail "jlha could not make payload.lzh"; fi
else skip "LZH self-extractor: jlha missing"; fi

mkdir -p d.v1 v1.2
for s in "${sfx[@]}"; do
  read -r f want <<<"$s"
  cp "$f" "d.v1/$f"
  got=
  for name in "$f" "./$f" "d.v1/$f" "$work/$f" "$work/d.v1/$f"; do
    got="$got $(code "$tolve" "$name" zip arj lzh rar)"
  done
  expect "$f reached five ways (bare, ./, d.v1/, absolute twice)" " $want $want $want $want $want" "$got"
  got=$(printf '%s\n' "$f" "./$f" "d.v1/$f" "$work/d.v1/$f" | "$batch" zip arj lzh rar | cut -f1 | tr '\n' ' ')
  expect "tolve-batch: $f reached four ways" "$want $want $want $want " "$got"
done
if [ ${#sfx[@]} -gt 0 ]; then
  # The most natural call: every record gives what tolve gives from inside
  # the directory, by the bare name.
  bad=0
  while IFS= read -r -d '' record; do
    rest=${record#*	}
    name=${rest#*	}
    [ -f "$name" ] || continue
    want=$(cd "$(dirname "$name")" && code "$tolve" "$(basename "$name")" zip arj lzh rar)
    [ "${record%%	*}" = "$want" ] || { bad=$((bad + 1)); echo "  $record: tolve gives $want"; }
  done < <(find . -print0 | "$batch" -0 zip arj lzh rar)
  expect "find . -print0 | tolve-batch -0: every record as tolve by the bare name" 0 "$bad"
fi

cp text.txt v1.2/readme.txt
expect "v1.2/readme.txt with txt" 1 "$(code "$tolve" v1.2/readme.txt txt)"
expect "tolve-batch: v1.2/readme.txt with txt" "1	-	v1.2/readme.txt" "$(echo v1.2/readme.txt | "$batch" txt)"
cp text.txt v1.2/README
expect "v1.2/README (no dot in the last component) with 2" 98 "$(code "$tolve" v1.2/README 2 txt)"
# A name without a "/" keeps its dots: ".\TEST.EXE" is one component, whose
# extension step sees "\TEST.EXE" and whose token is EXE.
cp text.txt '.\TEST.EXE'
expect '.\TEST.EXE (no "/", one component) with zip exe' 2 "$(code "$tolve" '.\TEST.EXE' zip exe)"

# ---------------------------------------------------------------- 3. names on a terminal
# on_pty CMD...: runs CMD with standard output on a pseudo-terminal in raw
# mode (no line-end translation) and writes what came through.
on_pty() {
  python3 - "$@" <<'EOF'
import os, subprocess, sys, tty
master, slave = os.openpty()
tty.setraw(slave)
child = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=slave,
                         stderr=subprocess.DEVNULL)
os.close(slave)
out = b""
while True:
    try:
        part = os.read(master, 65536)
    except OSError:  # EIO once the child has closed the terminal
        break
    if not part:
        break
    out += part
child.wait()
sys.stdout.buffer.write(out)
EOF
}
# visible TEXT: TEXT with every control byte written as \ooo (tolve's echo).
visible() {
  python3 -c 'import sys; sys.stdout.buffer.write(bytes(b for c in sys.argv[1].encode("latin-1", "surrogateescape") for b in (("\\%03o" % c).encode() if c < 32 or c == 127 else bytes([c]))))' "$1"
}
if have python3 && have zip; then
  evil=$'x\033[2Jy\033]0;owned\007\t\177 \037.zip'
  EVIL=$'X\033[2JY\033]0;OWNED\007\t\177 \037.ZIP'
  cp t.zip "$evil"
  entry=$'z\033[31mip'
  ENTRY=$'Z\033[31MIP'
  "$tolve" "$evil" "$entry" zip >pipe.out
  on_pty "$tolve" "$evil" "$entry" zip >pty.out
  python3 - "$EVIL" "$(visible "$EVIL")" "$ENTRY" "$(visible "$ENTRY")" <<'EOF' >want.out
import sys
args = [a.encode("latin-1", "surrogateescape") for a in sys.argv[1:]]
sys.stdout.buffer.write(open("pipe.out", "rb").read().replace(args[0], args[1]).replace(args[2], args[3]))
EOF
  if grep -q $'\033' pipe.out && cmp -s pty.out want.out; then
    ok "tolve: control bytes of the name and an entry as \\ooo on a terminal, raw to a pipe"
  else
    fail "tolve on a terminal: $(od -c pty.out | head -n 12)"
  fi
  missing=$'gone\033[2J.zip'
  on_pty "$tolve" "$missing" zip >pty.out
  expect "tolve: a missing name on a terminal" "ERROR: Invalid filename 'GONE\\033[2J.ZIP'" \
    "$(grep -a ERROR pty.out)"
  "$tolve" "$missing" zip >pipe.out
  expect "tolve: a missing name to a pipe" "ERROR: Invalid filename '"$'GONE\033[2J.ZIP'"'" \
    "$(grep -a ERROR pipe.out)"

  # tolve-batch writes a name that holds a tab, a newline or a backslash
  # escaped ("\" first, then \t, \n, \\); on a terminal also one that
  # holds any other control byte, which shows as \ooo.
  batch_form() { # batch_form terminal|pipe NAME
    python3 -c '
import sys
on_terminal, name = sys.argv[1] == "terminal", sys.argv[2].encode("latin-1", "surrogateescape")
special = {9: b"\\t", 10: b"\\n", 92: b"\\\\"}
def shown(c):
    if c in special:
        return special[c]
    if on_terminal and (c < 32 or c == 127):
        return b"\\%03o" % c
    return bytes([c])
if any(c in special or (on_terminal and (c < 32 or c == 127)) for c in name):
    name = b"\\" + b"".join(shown(c) for c in name)
sys.stdout.buffer.write(name)' "$@"
  }
  printf '%s\n' "$evil" t.zip | "$batch" zip >pipe.out
  printf '%s\n' "$evil" t.zip >names.txt
  on_pty "$batch" --files-from=names.txt zip >pty.out
  expect "tolve-batch: a name's control bytes as \\ooo on a terminal, separators kept" \
    "1	ZIP	$(batch_form terminal "$evil")
1	ZIP	t.zip" "$(cat pty.out)"
  if grep -q $'\033' pty.out; then fail "tolve-batch on a terminal wrote an ESC byte"; fi
  expect "tolve-batch: the same records to a pipe, ESC bytes as they are" \
    "1	ZIP	$(batch_form pipe "$evil")
1	ZIP	t.zip" "$(cat pipe.out)"
  cp t.zip $'bell\007.zip'
  cp t.zip $'new\nline.zip'
  printf '%s\0' "$evil" $'bell\007.zip' $'new\nline.zip' t.zip >names0.txt
  on_pty "$batch" -0 --files-from=names0.txt zip >pty.out
  expect "tolve-batch -0 on a terminal: escaped names, NUL ends kept" \
    "1	ZIP	$(batch_form terminal "$evil")|1	ZIP	\\bell\\007.zip|1	ZIP	\\new\\nline.zip|1	ZIP	t.zip|" \
    "$(tr '\0' '|' <pty.out)"
else skip "names on a terminal: python3 or zip missing"; fi

# ---------------------------------------------------------------- 4. swapped names
# A renaming loop puts a FIFO and a regular file over one name in turn,
# while a writer waits in a blocking open() of that FIFO (through a name of
# its own): each time anything opens the FIFO for reading, the writer
# wakes and counts one.  tolve runs over the name for a bounded time, then
# tolve-batch -j4 over 20,000 copies of it.
if have python3 && have zip; then
  race=$(python3 - "$tolve" "$batch" <<'EOF'
import os, subprocess, sys, threading, time
tolve, batch = sys.argv[1], sys.argv[2]
os.mkfifo("fifo")
os.link("t.zip", "regular")
os.link("t.zip", "race.zip")  # the name exists before the first swap
stop = threading.Event()
opened = [0]

def writer():
    while not stop.is_set():
        fd = os.open("fifo", os.O_WRONLY)  # blocks until a reader opens it
        if not stop.is_set():
            opened[0] += 1
        os.close(fd)
        time.sleep(0.001)  # lets the reader's close come first

def renamer():
    while not stop.is_set():
        for source in ("fifo", "regular"):
            try:
                os.link(source, "next")
                os.rename("next", "race.zip")
            except FileExistsError:
                os.unlink("next")

threads = [threading.Thread(target=writer), threading.Thread(target=renamer)]
for t in threads:
    t.start()
runs, codes = 1000, set()
for _ in range(runs):
    codes.add(subprocess.run([tolve, "race.zip", "zip"], stdout=subprocess.DEVNULL).returncode)
by_tolve = opened[0]
with open("race.txt", "w") as f:
    f.write("race.zip\n" * 20000)
out = subprocess.run([batch, "-j4", "--files-from=race.txt", "zip"], stdout=subprocess.PIPE).stdout
by_batch = opened[0] - by_tolve
batch_codes = sorted({line.split(b"\t")[0].decode() for line in out.splitlines()})
stop.set()
fd = os.open("fifo", os.O_RDONLY | os.O_NONBLOCK)  # wakes the writer a last time
for t in threads:
    t.join()
os.close(fd)
print("%d %d %d %s %s" % (runs, by_tolve, by_batch, ",".join(str(c) for c in sorted(codes)),
                           ",".join(batch_codes)))
EOF
  )
  read -r runs by_tolve by_batch tolve_codes batch_codes <<<"$race"
  # Which of the two each run met depends on the scheduling; that no FIFO
  # was opened, and that each answer is one of the two, does not.
  in_race_codes() { [[ ,$1, =~ ^(,1|,120)+,$ ]]; }
  expect "$runs runs of tolve while the name is swapped: FIFO openings" 0 "$by_tolve"
  expect "tolve-batch -j4 over 20,000 swapped names: FIFO openings" 0 "$by_batch"
  # shellcheck disable=SC2015  # ok only counts and prints
  in_race_codes "$tolve_codes" && in_race_codes "$batch_codes" &&
    ok "swapped names: every answer 1 (the file) or 120 (the FIFO): tolve $tolve_codes, tolve-batch $batch_codes" ||
    fail "swapped names: answers other than 1 and 120: tolve $tolve_codes, tolve-batch $batch_codes"
else skip "swapped names: python3 or zip missing"; fi

# With no descriptor free, the look itself fails: that says nothing about
# the name, which exists, so the answer is 120, not 115.  A sanitized
# build cannot start so: the loader needs a descriptor for the sanitizer's
# runtime.
if ldd "$tolve" 2>/dev/null | grep -q libasan; then
  echo "note  no descriptor free: not run in a sanitized build, whose runtime cannot be loaded without one"
elif have zip && have python3; then
  expect "no descriptor free: an existing file gives 120, a missing one 115" "120 115" \
    "$(python3 -c '
import resource, subprocess, sys
def few():
    resource.setrlimit(resource.RLIMIT_NOFILE, (3, 3))
print(*(subprocess.run([sys.argv[1], n, "zip"], stdout=subprocess.DEVNULL, preexec_fn=few).returncode
        for n in ("t.zip", "absent.zip")))' "$tolve")"
fi

# Without /proc (a tmpfs over it in a mount namespace of its own) the file
# is opened by its name again, as documented: the answers stay the same,
# also with standard input closed, where the file gets descriptor 0.
# Needs the right to make a mount namespace; without it, a note.  A
# sanitized build's leak check before the exit needs /proc: not tried there.
if ldd "$tolve" 2>/dev/null | grep -q libasan; then
  echo "note  without /proc: not run in a sanitized build, whose leak check reads /proc"
elif have zip && unshare -m true 2>/dev/null; then
  mkfifo noproc.zip
  # shellcheck disable=SC2016 # the inner shell expands them
  got=$(unshare -m sh -c 'mount -t tmpfs none /proc || exit 9
    "$1" t.zip zip >/dev/null; a=$?; "$1" noproc.zip zip >/dev/null; b=$?
    "$1" t.zip zip >/dev/null <&-; c=$?
    printf "%s\n" t.zip noproc.zip text.txt | "$2" -j2 zip txt | cut -f1 | tr "\n" " "
    echo "$a $b $c"' sh "$tolve" "$batch")
  expect "without /proc: tolve on a ZIP, a FIFO and the ZIP with standard input closed, tolve-batch -j2 on the first two and a text" \
    "1 120 2 1 120 1" "$got"
else echo "note  without /proc: cannot make a mount namespace here, not tried"; fi

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
