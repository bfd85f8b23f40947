"""The answer explained, over one table of files: archives and images made
here by Debian's archivers and image tools, self-extractors made with a
shell-script stub and zip -A, and, for the formats and markers that no
Debian tool writes, files written as bytes.  Each row gives the media type,
the rule and where it stood, and the name against the content; the table is
checked through tolve.explain() and through tolve-batch --json, --mismatch
and --only-content.

Run through ctest (tests/CMakeLists.txt), which names the build's library in
TOLVE_LIBRARY and its tolve-batch in TOLVE_BATCH.  A row whose tool is
missing is skipped, except under CI=true, where that is a failure.
"""

from __future__ import annotations

import dataclasses
import json
import mmap
import os
import pathlib
import shutil
import subprocess
import tracemalloc
from typing import Callable, Dict, List, Optional

import pytest

from build_tree import BATCH

import tolve  # after build_tree, whose checks come first

CONVERT = "/usr/bin/convert"  # ImageMagick itself, not a wrapper on PATH
EXTENSIONS = ["zip", "arj", "lzh", "arc", "pak", "gif", "jpg", "bmp", "exe", "txt"]

TEXT = "".join(f"line {i}: nothing packed in this text\n" for i in range(40))

# Where each rule's bytes stand, and what they begin with.
SIGNATURES = {
    "zip-header": b"PK\x03\x04",
    "arj-header": b"\x60\xea",
    "lzh-header": b"-lh",
    "rar-header": b"Rar!\x1a\x07",
    "pak-tail": b"\x1a",
    "arc-name": b"\x1a",
    "hyp-header": b"\x1a",
    "zoo-header": b"ZOO 2.",
    "sqz-header": b"HLSQZ",
    "gif-header": b"GIF8",
    "jpg-header": b"\xff\xd8\xff",
    "bmp-header": b"BM",
    "sfx-zip": b"PK\x03\x04",
    "sfx-arj": b"aRJsfX",
    "sfx-lzh": b"'s SFX",
    "sfx-rar": b"RSFX",
    "sfx-sqz": b"SQZ",
}


def run(*args: str, cwd: pathlib.Path, stdout=subprocess.DEVNULL) -> bytes:
    done = subprocess.run(
        list(args), cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout,
        stderr=subprocess.PIPE, timeout=120, check=False,
    )
    if done.returncode != 0:
        raise AssertionError(f"{args}: {done.stderr.decode(errors='replace')}")
    return done.stdout or b""


def tool_missing(*tools: str) -> Optional[str]:
    missing = [t for t in tools if shutil.which(t) is None]
    return " ".join(missing) or None


# ----------------------------------------------------------------- makers
# Each writes the file `name` in directory d.

def with_tool(*tools: str) -> Callable[[Callable[[pathlib.Path, str], None]], Callable]:
    def wrap(make: Callable[[pathlib.Path, str], None]) -> Callable:
        make.tools = tools  # type: ignore[attr-defined]
        return make
    return wrap


@with_tool("zip")
def zip_of_text(d, name):
    run("zip", "-q", "-X", "made.zip", "text.txt", cwd=d)
    os.rename(d / "made.zip", d / name)


@with_tool("arj")
def arj_of_text(d, name):
    run("arj", "a", "-y", "made.arj", "text.txt", cwd=d)
    os.rename(d / "made.arj", d / name)


@with_tool("jlha")
def lzh_of_text(d, name):
    run("jlha", "cq", "made.lzh", "text.txt", cwd=d)
    os.rename(d / "made.lzh", d / name)


@with_tool("arc")
def arc_of_text(d, name):
    run("arc", "a", "made.arc", "text.txt", cwd=d)
    os.rename(d / "made.arc", d / name)


@with_tool("arc")
def arc_with_pak_end(d, name):
    """An ARC archive ended as PAK ends one: FE 00."""
    arc_of_text(d, name)
    with open(d / name, "ab") as f:
        f.write(b"\xfe\x00")


def netpbm(program: str, *options: str):
    @with_tool("ppmmake", program)
    def make(d, name):
        if not (d / "pic.ppm").exists():
            (d / "pic.ppm").write_bytes(run("ppmmake", "rgb:20/80/c0", "40", "30", cwd=d,
                                            stdout=subprocess.PIPE))
        (d / name).write_bytes(run(program, *options, "pic.ppm", cwd=d, stdout=subprocess.PIPE))
    return make


def magick(kind: str):
    @with_tool(CONVERT)
    def make(d, name):
        run(CONVERT, "-size", "40x30", "gradient:red-blue", f"{kind}:{name}", cwd=d)
    return make


@with_tool("zip")
def shell_stub_zip(d, name):
    """A shell-script stub padded so that the ZIP local header that zip -A
    fixes up stands at the offset in the name (sh40.exe: offset 40)."""
    at = int(name[2:name.index(".")])
    script = b'#!/bin/sh\nexec unzip -o "$0" "$@"\n'
    run("zip", "-q", "-X", "payload.zip", "text.txt", cwd=d)
    stub = script + b"#" * (at - len(script) - 1) + b"\n"
    (d / name).write_bytes(stub + (d / "payload.zip").read_bytes())
    run("zip", "-q", "-A", name, cwd=d)


def written(content: bytes):
    @with_tool()
    def make(d, name):
        (d / name).write_bytes(content)
    return make


def exe_with(size: int, at: int, marker: bytes) -> bytes:
    b = bytearray(b"MZ" + bytes(size - 2))
    b[at:at + len(marker)] = marker
    return bytes(b)


def copy_of(source: str, maker):
    @with_tool(*maker.tools)
    def make(d, name):
        if not (d / source).exists():
            maker(d, source)
        shutil.copy(d / source, d / name)
    return make


# ------------------------------------------------------------------ table

@dataclasses.dataclass(frozen=True)
class Row:
    name: str
    make: Callable
    mime: str
    rule: str
    offset: Optional[int]  # None: from the file (where the scan found it)
    name_agrees: Optional[bool]
    suggested: Optional[str]
    carried: Optional[str] = None  # a self-extractor's archive


def rows() -> List[Row]:
    zipm, arjm, lzhm = "application/zip", "application/x-arj", "application/x-lha"
    exe = "application/x-ms-dos-executable"
    return [
        # Real archivers and image tools.
        Row("deflate.zip", zip_of_text, zipm, "zip-header", 0, True, "zip"),
        Row("FILES.ZIP", arj_of_text, arjm, "arj-header", 0, False, "arj"),
        Row("method1.arj", arj_of_text, arjm, "arj-header", 0, True, "arj"),
        Row("lh5.lzh", lzh_of_text, lzhm, "lzh-header", 2, True, "lzh"),
        Row("lh5.LHA", copy_of("lh5.lzh", lzh_of_text), lzhm, "lzh-header", 2, True, "lzh"),
        Row("crunched.arc", arc_of_text, "application/x-arc", "arc-name", 0, True, "arc"),
        Row("tailfe.arc", arc_with_pak_end, "application/x-nogate-pak", "pak-tail", 0, False,
            "pak"),
        Row("netpbm87.gif", netpbm("ppmtogif"), "image/gif", "gif-header", 0, True, "gif"),
        Row("magick89.gif", magick("GIF"), "image/gif", "gif-header", 0, True, "gif"),
        Row("netpbm.jpg", netpbm("pnmtojpeg"), "image/jpeg", "jpg-header", 0, True, "jpg"),
        Row("magick.jpeg", magick("JPEG"), "image/jpeg", "jpg-header", 0, True, "jpg"),
        Row("photo.gif", copy_of("netpbm.jpg", netpbm("pnmtojpeg")), "image/jpeg", "jpg-header",
            0, False, "jpg"),
        Row("netpbm.bmp", netpbm("ppmtobmp", "-windows"), "image/bmp", "bmp-header", 0, True,
            "bmp"),
        Row("magick3.bmp", magick("BMP3"), "image/bmp", "bmp-header", 0, True, "bmp"),
        Row("archive", copy_of("deflate.zip", zip_of_text), zipm, "zip-header", 0, False, "zip"),
        Row("magick.png", magick("PNG"), "application/octet-stream", "none", None, None, None),
        Row("sh40.exe", shell_stub_zip, exe, "sfx-zip", 40, True, "exe", zipm),
        Row("sh9511.exe", shell_stub_zip, exe, "sfx-zip", 9511, True, "exe", zipm),
        Row("sh45989.exe", shell_stub_zip, exe, "sfx-zip", 45989, True, "exe", zipm),
        Row("sh40.bin", copy_of("sh40.exe", shell_stub_zip), "application/octet-stream", "none",
            None, None, None),
        # Text under names that claim a format, and under its own.
        Row("photo.jpg", written(b'<?php system($_GET["c"]); ?>\n'),
            "application/octet-stream", "none", None, False, None),
        Row("notes.txt", written(TEXT.encode()), "application/octet-stream", "none", None, None,
            None),
        # Written as bytes: no Debian tool writes these formats or stubs.
        Row("old.hyp", written(b"\x1aHP%\x08\x00\x00\x00" + bytes(40)), "application/x-hyp",
            "hyp-header", 0, True, "hyp"),
        Row("st.hyp", written(b"\x1aST%\x08\x00\x00\x00" + bytes(40)), "application/x-hyp",
            "hyp-header", 0, True, "hyp"),
        Row("old.sqz", written(b"HLSQZ1" + bytes(40)), "application/x-sqz", "sqz-header", 0, True,
            "sqz"),
        Row("old.zoo", written(b"ZOO 2.10 Archive.\x1a\x00\x00\xdc\xa7\xc4\xfd" + bytes(40)),
            "application/x-zoo", "zoo-header", 0, True, "zoo"),
        Row("new.rar", written(b"Rar!\x1a\x07\x01\x00" + bytes(40)), "application/vnd.rar",
            "rar-header", 0, True, "rar"),
        Row("crushed.pak", written(b"\x1a\x0aFILE.TXT\x00" + bytes(40) + b"\xfe\x00"),
            "application/x-nogate-pak", "pak-tail", 0, True, "pak"),
        Row("arjsfx.exe", written(exe_with(4000, 500, b"aRJsfX")), exe, "sfx-arj", 500, True,
            "exe", arjm),
        Row("lhasfx.exe", written(exe_with(4000, 60, b"'s SFX")), exe, "sfx-lzh", 60, True, "exe",
            lzhm),
        Row("rarsfx.exe", written(exe_with(4000, 48, b"RSFX")), exe, "sfx-rar", 48, True, "exe",
            "application/vnd.rar"),
        Row("sqzsfx.exe", written(exe_with(30000, 18021, b"SQZ\x01\x02\x03\x04SFX")), exe,
            "sfx-sqz", 18021, True, "exe", "application/x-sqz"),
        Row("plain.exe", written(exe_with(60000, 0, b"MZ")), "application/octet-stream", "none",
            None, None, None),
    ]


ROWS = rows()


@pytest.fixture(scope="module")
def area(tmp_path_factory) -> Dict[str, pathlib.Path]:
    """The table's files that could be made, by name."""
    d = tmp_path_factory.mktemp("explain")
    (d / "text.txt").write_text(TEXT)
    made: Dict[str, pathlib.Path] = {}
    missing = []
    for row in ROWS:
        lacking = tool_missing(*row.make.tools)
        if lacking:
            missing.append(f"{row.name}: {lacking}")
            continue
        row.make(d, row.name)
        made[row.name] = d / row.name
    if missing and os.environ.get("CI") == "true":
        pytest.fail("tools missing (CI=true): " + "; ".join(missing))
    return made


def ids(row: Row) -> str:
    return row.name


def check_evidence(row: Row, path: pathlib.Path, offset: Optional[int], matched: bytes) -> None:
    """The rule's bytes are the file's bytes at the offset, and begin as the
    rule's signature does."""
    if row.rule == "none":
        assert offset is None and matched == b""
        return
    if row.offset is not None:
        assert offset == row.offset
    assert offset is not None
    content = path.read_bytes()
    assert content[offset:offset + len(matched)] == matched
    assert matched.startswith(SIGNATURES[row.rule])


@pytest.mark.parametrize("row", ROWS, ids=ids)
def test_explain_gives_the_tables_answer(area, row, monkeypatch):
    if row.name not in area:
        pytest.skip("its tool is missing")
    path = area[row.name]
    # By its bare name: the scan follows the extension of the name as given.
    monkeypatch.chdir(path.parent)
    e = tolve.explain(row.name)
    assert (e.mime, e.rule, e.name_agrees, e.suggested_extension) == (
        row.mime, row.rule, row.name_agrees, row.suggested)
    assert e.format == tolve.identify(path)
    check_evidence(row, path, e.offset, e.matched)
    assert e.carried_mime == row.carried
    assert e.container == ("exe" if row.carried else None)
    if row.rule == "pak-tail":
        assert e.tail_offset == path.stat().st_size - 2
        assert path.read_bytes()[e.tail_offset] == 0xFE
    else:
        assert e.tail_offset is None
    # The same bytes in memory under the same name: the same explanation.
    assert tolve.explain(path.read_bytes(), name=row.name) == e
    assert tolve.explain(bytearray(path.read_bytes()), name=row.name) == e
    if row.rule == "arc-name":
        # 1A, the method byte, the member's name and its NUL.
        assert e.matched[2:] == b"TEXT.TXT\x00" or e.matched[2:] == b"text.txt\x00"


def test_explain_refuses_what_it_cannot_read(tmp_path):
    with pytest.raises(FileNotFoundError):
        tolve.explain(tmp_path / "absent.zip")
    with pytest.raises(IsADirectoryError):
        tolve.explain(tmp_path)
    with pytest.raises(TypeError):
        tolve.explain(tmp_path / "a.zip", name="b.zip")
    with pytest.raises(TypeError):
        tolve.explain(12345)
    # Bytes without a name have no extension: nothing says the name agrees.
    e = tolve.explain(b"PK\x03\x04\x14\x00" + bytes(30))
    assert (e.format, e.name_agrees, e.suggested_extension) == ("ZIP", False, "zip")


def test_explain_reads_bytes_in_memory_in_place(tmp_path):
    # 64 MiB: what explain() allocates stays far below, as identify's.
    size = 64 << 20
    data = bytearray(size)
    data[:6] = b"GIF89a"
    tracemalloc.start()
    try:
        e = tolve.explain(data, name="big.gif")
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert (e.rule, e.name_agrees) == ("gif-header", True)
    assert peak < size // 64, peak
    data.extend(b"more")  # no longer exported once the call is over
    # Read-only buffers: a view, an mmap of a file opened for reading.
    path = tmp_path / "big.zip"
    path.write_bytes(b"PK\x03\x04\x14\x00" + bytes(size))
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        want = tolve.explain(path)
        assert tolve.explain(m, name="big.zip") == want
        assert tolve.explain(memoryview(m).toreadonly(), name="big.zip") == want
    # A view with steps is read in its order.
    stepped = memoryview(b"GxIxFx8x7xax" + bytes(40))[::2]
    assert tolve.explain(stepped).rule == "gif-header"


def test_every_rule_and_marker_is_in_the_table():
    assert {row.rule for row in ROWS} == set(SIGNATURES) | {"none"}


def batch(area, *options: str) -> subprocess.CompletedProcess:
    """tolve-batch over the table's files, by their bare names."""
    names = b"".join(os.fsencode(p.name) + b"\n" for p in area.values())
    return subprocess.run(
        [BATCH, *options, *EXTENSIONS], input=names, stdout=subprocess.PIPE, check=True,
        cwd=next(iter(area.values())).parent,
    )


def matched_by_name(row: Row) -> bool:
    """Unknown content, and the name's extension token is on the list."""
    token = row.name.split(".")[1][:3].lower() if "." in row.name else None
    return row.rule == "none" and token in EXTENSIONS


def test_batch_json_fields_are_the_tables(area):
    records = [json.loads(line) for line in batch(area, "--json").stdout.splitlines()]
    assert [r["name"] for r in records] == list(area)
    by_name = {r["name"]: r for r in records}
    for row in ROWS:
        if row.name not in by_name:
            continue
        r = by_name[row.name]
        path = area[row.name]
        assert (r["mime"], r["basis"]["rule"], r["name_agrees"], r["suggested_extension"]) == (
            row.mime, row.rule, row.name_agrees, row.suggested), row.name
        check_evidence(row, path, r["basis"].get("offset"),
                       bytes.fromhex(r["basis"].get("bytes", "")))
        assert r["basis"].get("carried_mime") == row.carried, row.name
        assert r["matched_by_name"] == matched_by_name(row), row.name
        assert (r["format"] is None) == (row.rule == "none"), row.name
        if row.rule in ("arc-name", "pak-tail"):
            assert r["basis"]["method"] == path.read_bytes()[1], row.name
        if row.rule == "pak-tail":
            assert r["basis"]["tail_offset"] == path.stat().st_size - 2, row.name


def test_batch_mismatch_lists_exactly_the_disagreeing_names(area):
    plain = batch(area).stdout.decode().splitlines()
    listed = batch(area, "--mismatch").stdout.decode().splitlines()
    want = {row.name for row in ROWS if row.name in area and
            (row.name_agrees is False or matched_by_name(row))}
    assert {pathlib.Path(line.split("\t")[2]).name for line in listed} == want
    # The records it keeps are the plain records, in their order.
    assert listed == [line for line in plain if line in set(listed)]
    assert "photo.jpg" in want and "FILES.ZIP" in want and "notes.txt" in want
    assert "deflate.zip" not in want
    json_listed = batch(area, "--mismatch", "--json").stdout.splitlines()
    assert {pathlib.Path(json.loads(r)["name"]).name for r in json_listed} == want


def test_batch_only_content_gives_no_code_for_a_name(area):
    plain = [line.split("\t") for line in batch(area).stdout.decode().splitlines()]
    strict = [line.split("\t") for line in batch(area, "--only-content").stdout.decode().splitlines()]
    rules = {row.name: row for row in ROWS}
    assert len(plain) == len(strict)
    for (code, fmt, name), (strict_code, strict_fmt, strict_name) in zip(plain, strict):
        row = rules[pathlib.Path(name).name]
        assert (strict_fmt, strict_name) == (fmt, name)
        if matched_by_name(row):
            assert code != "98" and strict_code == "98", name
        else:
            assert strict_code == code, name
