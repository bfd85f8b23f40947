#!/usr/bin/env python3
"""The shell pipelines that the README and tolve-batch(1) give, run verbatim
by bash over an upload area whose names hold blanks, tabs (inside, at the
start and at the end), newlines, backslashes and bytes that are not UTF-8,
once in a UTF-8 locale and once in C.  Each must see every name exactly.

    python3 tests/doc_pipelines_test.py TOLVE-BATCH README.md man/tolve-batch.1

Each pipeline below must stand, byte for byte, in the documents named: a
changed example fails here until the test follows it.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

MOVE_ZIPS = r"""mkdir -p zips
find /srv/upload -type f -print0 | tolve-batch -0 zip |
  grep -za $'^1\t' | cut -z -f3- | xargs -0 -r mv -t zips/
"""

TEST_EACH = r"""find /srv/upload -type f -print0 |
  tolve-batch -0 zip arj lzh rar |
  while LC_ALL=C IFS= read -r -d '' record; do
    code=${record%%$'\t'*} rest=${record#*$'\t'}
    format=${rest%%$'\t'*} name=${rest#*$'\t'}
    case $code in
      1) unzip -qq -t "$name" ;;
      2) arj t "$name" ;;
      3) lha t "$name" ;;
      4) unrar t "$name" ;;
      98) echo "not an archive ($format): $name" ;;
      *) echo "cannot read: $name" >&2 ;;
    esac
  done
"""

NOT_ZIP_AWK = r"""tolve-batch zip < list.txt | awk -F '\t' '$1 != 1 { print $3 }'"""

# The man page's three lines that give a plain record's name back; the
# README gives the last one.
UNESCAPE_READ = r"""LC_ALL=C IFS= read -r rec"""
UNESCAPE_SPLIT = r"""name=${rec#*$'\t'}; name=${name#*$'\t'}"""
UNESCAPE_CASE = r"""case $name in '\'*) printf -v name '%b' "${name#?}" ;; esac"""

CONTENT = {
    "zip": b"PK\x03\x04\x14\x00\x00\x00\x08\x00" + b"z" * 30,
    "arj": b"\x60\xea" + b"\x00" * 30,
    "lzh": b"\x24\x00-lh5-" + b"\x00" * 30,
    "rar": b"Rar!\x1a\x07\x00" + b"\x00" * 30,
    "txt": b"plain text, no archive\n",
}
TOOL = {"zip": "unzip", "arj": "arj", "lzh": "lha", "rar": "unrar"}

NAMES = [
    b"plain.zip", b"with blank.arj", b"tab\tinside.zip", b"trailing tab.zip\t",
    b"\tleading tab.lzh", b"two\t\ttabs", b"new\nline.zip", b"new\nline and tab\t",
    b"caf\xe9", b"caf\xe9.zip", b"\xe9\xe8\xff", b"back\\slash.rar",
    b"\\leading backslash", b"trailing backslash\\", b"\\n not a newline",
    b"-dash first", b"notes.txt", b"1\tZIP\tforged.zip",
]
KINDS = ["zip", "arj", "zip", "zip", "lzh", "txt", "zip", "rar", "zip", "txt", "arj",
         "rar", "zip", "txt", "lzh", "zip", "txt", "txt"]


def unescaped_man(text):
    return text.replace("\\(aq", "'").replace("\\-", "-").replace("\\e", "\\")


def check_documented(blocks, documents):
    failures = []
    for path, text in documents.items():
        for block in blocks.get(path, []):
            if block not in text:
                failures.append(f"{path} does not hold, verbatim:\n{block}")
    return failures


def make_area(top):
    area = os.path.join(top, b"upload")
    os.mkdir(area)
    for name, kind in zip(NAMES, KINDS):
        with open(os.path.join(area, name), "wb") as f:
            f.write(CONTENT[kind])
    return area


def bash(script, cwd, env, stdin=None):
    return subprocess.run(["bash", "-c", script], cwd=cwd, env=env, input=stdin,
                          capture_output=True, check=False)


def escaped(name):
    """A name as a plain record writes it."""
    if not any(c in name for c in b"\\\n\t"):
        return name
    return b"\\" + name.replace(b"\\", b"\\\\").replace(b"\n", b"\\n").replace(b"\t", b"\\t")


def run_all(batch_dir, locale):
    failures = []
    env = dict(os.environ, LC_ALL=locale, PATH=batch_dir + os.pathsep + os.environ["PATH"])
    env.pop("LANG", None)
    top = tempfile.mkdtemp(prefix="tolve-doc-").encode()
    try:
        # Every ZIP moved into zips/, nothing else.
        area = make_area(top)
        work = os.path.join(top, b"work1")
        os.mkdir(work)
        done = bash(MOVE_ZIPS.replace("/srv/upload", os.fsdecode(area)), work, env)
        moved = sorted(os.listdir(os.path.join(work, b"zips")))
        want = sorted(n for n, k in zip(NAMES, KINDS) if k == "zip")
        left = sorted(os.listdir(area))
        if done.returncode != 0 or moved != want or sorted(left + moved) != sorted(NAMES):
            failures.append(f"{locale}: moving the ZIPs: exit {done.returncode}, moved {moved}, "
                            f"want {want}; {done.stderr!r}")
        shutil.rmtree(area)

        # Each archive to its tool, each other file named once, in find's
        # order; the tools and echo are stood in for by functions that log.
        area = make_area(top)
        log = os.path.join(top, b"log")
        stand_ins = "".join(
            f"{tool}() {{ printf '{tool} %s\\0' \"${{@: -1}}\" >>'{os.fsdecode(log)}'; }}\n"
            for tool in TOOL.values())
        stand_ins += f"echo() {{ printf 'echo %s\\0' \"$*\" >>'{os.fsdecode(log)}'; }}\n"
        order = bash(f"find '{os.fsdecode(area)}' -type f -print0", top, env).stdout.split(b"\0")[:-1]
        done = bash(stand_ins + TEST_EACH.replace("/srv/upload", os.fsdecode(area)), top, env)
        kind_of = {os.path.join(area, n): k for n, k in zip(NAMES, KINDS)}
        want = b""
        for path in order:
            kind = kind_of[path]
            if kind == "txt":
                want += b"echo not an archive (-): " + path + b"\0"
            else:
                want += TOOL[kind].encode() + b" " + path + b"\0"
        got = open(log, "rb").read() if os.path.exists(log) else b""
        if done.returncode != 0 or got != want:
            failures.append(f"{locale}: testing each archive: exit {done.returncode}\n"
                            f"  got  {got!r}\n  want {want!r}\n  {done.stderr!r}")

        # The names that are not ZIPs, as the plain records write them.
        listed = [n for n in NAMES if b"\n" not in n]
        with open(os.path.join(area, b"list.txt"), "wb") as f:
            f.write(b"".join(n + b"\n" for n in listed))
        done = bash(NOT_ZIP_AWK, area, env)
        want = b"".join(escaped(n) + b"\n" for n, k in zip(NAMES, KINDS)
                        if b"\n" not in n and k != "zip")
        if done.returncode != 0 or done.stdout != want:
            failures.append(f"{locale}: the awk example: got {done.stdout!r}, want {want!r}")

        # Plain records of every name, newlines included, given back exact.
        loop = (f"tolve-batch zip arj -- \"$@\" | while {UNESCAPE_READ}; do {UNESCAPE_SPLIT}\n"
                f"{UNESCAPE_CASE}\nprintf '%s\\0' \"$name\"; done")
        done = subprocess.run(["bash", "-c", loop, "bash"] + NAMES, cwd=area, env=env,
                              capture_output=True, check=False)
        want = b"".join(n + b"\0" for n in NAMES)
        if done.stdout != want:
            failures.append(f"{locale}: names given back from plain records: got {done.stdout!r}, "
                            f"want {want!r}; {done.stderr!r}")
    finally:
        shutil.rmtree(top)
    return failures


def main():
    if len(sys.argv) != 4:
        print(__doc__.strip().splitlines()[-4], file=sys.stderr)
        return 2
    batch, readme, man = sys.argv[1:]
    documents = {readme: open(readme, encoding="utf-8").read(),
                 man: unescaped_man(open(man, encoding="utf-8").read())}
    failures = check_documented({
        readme: [MOVE_ZIPS, TEST_EACH, UNESCAPE_CASE],
        man: [MOVE_ZIPS, TEST_EACH, NOT_ZIP_AWK, UNESCAPE_READ, UNESCAPE_SPLIT, UNESCAPE_CASE],
    }, documents)
    locales = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    utf8 = next((l for l in locales if re.fullmatch(r"C\.(utf8|UTF-8)", l)), None)
    if utf8 is None:
        failures.append("no C.UTF-8 locale to run the pipelines in")
    batch_dir = os.path.dirname(os.path.abspath(batch))
    for locale in [l for l in (utf8, "C") if l]:
        failures += run_all(batch_dir, locale)
    for f in failures:
        print("FAIL", f)
    print(f"documented pipelines: {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
