"""identify() on bytes, file objects and streams, ranges() and
identify_ranges(), each against identify() on a file that holds the same
bytes under the same name; what each source reads; pickling.

Run through ctest (tests/CMakeLists.txt), which names the build's library
in TOLVE_LIBRARY and its programs in TOLVE_BINARY and TOLVE_BATCH.
"""

from __future__ import annotations

import array
import ctypes
import errno
import io
import mmap
import os
import pathlib
import pickle
import subprocess
import threading
import tracemalloc

import pytest

from build_tree import LIBRARY

import tolve  # after build_tree, whose checks come first

ZIP_HEADER = b"PK\x03\x04\x14\x00"
ARC_NAME = b"\x1a\x08NOTES.TXT\x00"  # ARC method 8, a name ended by NUL


def pattern(size):
    """`size` bytes in which no self-extractor marker can stand (the byte
    after P is never K, after a never R, after ' never s, after R never S,
    after S never Q)."""
    block = bytes((167 * i + 13) & 255 for i in range(256))
    return (block * (size // 256 + 1))[:size]


def with_marker(size, offset, marker):
    data = bytearray(b"MZ" + pattern(size - 2))
    data[offset : offset + len(marker)] = marker
    return bytes(data)


def arc_like(size, second_to_last):
    data = bytearray(ARC_NAME + pattern(size - len(ARC_NAME)))
    data[-2] = second_to_last
    return bytes(data)


# name, content: every kind of decision, the tail byte, and the scan's
# windows from both sides of their edges.
CASES = [
    ("archive.zip", ZIP_HEADER + pattern(2000)),
    ("upload.dat", ZIP_HEADER + pattern(2000)),
    ("picture", b"GIF89a" + pattern(300)),
    ("photo.jpg", b"\xff\xd8\xff\xe0" + pattern(100)),
    ("image.bmp", b"BM\x36\x10\x00\x00" + pattern(4000)),
    ("notes.arc", arc_like(5000, 0x20)),
    ("notes.pak", arc_like(5000, 0xFE)),
    ("big.pak", arc_like(300000, 0xFE)),
    ("odd.arc", b"\x1a\x0a" + b"NAME\x00" + pattern(3000)),  # PAK only by its tail
    ("text.txt", b"plain text, no archive\n" * 40),
    ("empty", b""),
    ("one", b"\x1a"),
    ("two", b"\x1a\x08"),
    ("short.zip", b"PK\x03\x04"),
    ("setup.exe", with_marker(60000, 2000, ZIP_HEADER)),
    ("setup.bin", with_marker(60000, 2000, ZIP_HEADER)),  # not scanned
    ("early.exe", with_marker(60000, 1023, b"aRJsfX")),
    ("late.exe", with_marker(60000, 1024, b"aRJsfX")),
    ("lzh.exe", with_marker(30000, 99, b"'s SFX")),
    ("rar.EXE", with_marker(30000, 50, b"RSFX")),
    ("sqz.exe", with_marker(40000, 18021, b"SQZ1234SFX")),
    ("edge.exe", with_marker(60000, 20020, ZIP_HEADER)),
    ("gap.exe", with_marker(60000, 20021, ZIP_HEADER)),
    ("jump.exe", with_marker(60000, 45989, ZIP_HEADER)),
    ("last.exe", with_marker(60000, 48000, ZIP_HEADER)),
    ("past.exe", with_marker(60000, 48001, ZIP_HEADER)),
    ("near_end.exe", with_marker(46001, 45989, b"PK\x03\x04\x14")),
    ("plain.exe", b"MZ" + pattern(60000)),
    ("tiny.exe", b"MZ" + b"RSFX" + b"\0" * 6),  # 12 bytes: two positions
    ("setup.exe.zip", with_marker(60000, 2000, ZIP_HEADER)),
    ("setup.exec", with_marker(60000, 2000, ZIP_HEADER)),
]


@pytest.fixture(scope="module")
def cases(tmp_path_factory):
    """(name, content, what identify() says on a file of that name)."""
    d = tmp_path_factory.mktemp("cases")
    made = []
    for name, content in CASES:
        path = d / name
        path.write_bytes(content)
        made.append((name, content, tolve.identify(path)))
    # The table must reach every kind of answer, or it proves little.
    answers = {want for _, _, want in made}
    assert answers >= {"ZIP", "GIF", "JPG", "BMP", "ARC", "PAK", "ARJ", "LZH", "RAR", "SQZ", None}
    return made


class Counted(io.RawIOBase):
    """A seekable binary file over bytes that counts what is read."""

    def __init__(self, data, name=None, short=0):
        self.data = data
        self.pos = 0
        self.read_bytes = 0
        self.reads = []
        self.short = short  # answer at most this many bytes per read (0: all)
        if name is not None:
            self.name = name

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        base = {io.SEEK_SET: 0, io.SEEK_CUR: self.pos, io.SEEK_END: len(self.data)}[whence]
        self.pos = base + offset
        return self.pos

    def tell(self):
        return self.pos

    def readinto(self, buffer):
        n = max(0, min(len(buffer), len(self.data) - self.pos))
        if self.short:
            n = min(n, self.short)
        buffer[:n] = self.data[self.pos : self.pos + n]
        self.reads.append((self.pos, n))
        self.pos += n
        self.read_bytes += n
        return n


class Stream(io.RawIOBase):
    """A stream that cannot seek, `size` bytes made as they are read: the
    first bytes of `head`, then the pattern, then `tail` as the last."""

    def __init__(self, size, head=b"", tail=b"", piece=None):
        self.size = size
        self.head = head
        self.tail = tail
        self.pos = 0
        self.piece = piece  # at most this many bytes per read

    def readable(self):
        return True

    def readinto(self, buffer):
        n = min(len(buffer), self.size - self.pos)
        if self.piece:
            n = min(n, self.piece)
        out = bytearray(n)
        tail_start = self.size - len(self.tail)
        for i in range(n):  # only small streams go byte by byte
            at = self.pos + i
            if at < len(self.head):
                out[i] = self.head[at]
            elif at >= tail_start:
                out[i] = self.tail[at - tail_start]
            else:
                out[i] = (167 * (at % 256) + 13) & 255
        buffer[:n] = out
        self.pos += n
        return n


class FastStream(io.RawIOBase):
    """A large stream that cannot seek: `head`, zeros, then `tail`."""

    def __init__(self, size, head, tail):
        self.size, self.head, self.tail, self.pos = size, head, tail, 0
        self.zeros = bytes(1 << 16)

    def readable(self):
        return True

    def readinto(self, buffer):
        n = min(len(buffer), self.size - self.pos, len(self.zeros))
        view = memoryview(buffer).cast("B")
        view[:n] = self.zeros[:n]
        tail_start = self.size - len(self.tail)
        for i in range(n):
            at = self.pos + i
            if at < len(self.head):
                view[i] = self.head[at]
            elif at >= tail_start:
                view[i] = self.tail[at - tail_start]
            elif at >= len(self.head):
                break
        if self.pos + n > tail_start:  # the tail in this read
            for at in range(max(self.pos, tail_start), self.pos + n):
                view[at - self.pos] = self.tail[at - tail_start]
        self.pos += n
        return n


def test_every_source_answers_as_the_file(cases):
    wrong = []
    for name, content, want in cases:
        sources = {
            "bytes": (content, name),
            "bytearray": (bytearray(content), name),
            "memoryview": (memoryview(content), name),
            "memoryview slice": (memoryview(b"::" + content + b"::")[2 : 2 + len(content)], name),
            "array": (array.array("B", content), name),
            "BytesIO": (io.BytesIO(content), name),
            "file object, short reads": (Counted(content, short=7), name),
            "file object named": (Counted(content, name=name), None),
            "stream": (io.BufferedReader(Stream(len(content), content, b"", piece=997)), name),
        }
        for label, (source, given) in sources.items():
            got = tolve.identify(source, given) if given is not None else tolve.identify(source)
            if got != want:
                wrong.append((name, label, got, want))
        pieces = [(o, content[o : o + n]) for o, n in tolve.ranges(len(content), name)]
        got = tolve.identify_ranges(len(content), pieces, name)
        if got != want:
            wrong.append((name, "identify_ranges", got, want))
    assert wrong == []


def test_names_as_text_bytes_and_paths(cases, tmp_path, monkeypatch):
    content = dict((n, c) for n, c, _ in cases)["setup.exe"]
    for name in ("setup.exe", b"setup.exe", os.fsdecode(b"caf\xe9.exe")):
        assert tolve.identify(content, name) == "ZIP", name
    assert tolve.identify(content, pathlib.Path("x/setup.exe")) == "ZIP"
    # A name with directories plays the part of the same path.
    for name in ("dir.d/setup.exe", "d/setup.exe", "d.exe/setup", "d/v1.2.exe"):
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
        monkeypatch.chdir(tmp_path)
        assert tolve.identify(content, name) == tolve.identify(name), name
        assert tolve.identify(io.BytesIO(content), name) == tolve.identify(name), name
    # No name, or a name that is not an .EXE: no scan.
    assert tolve.identify(content) is None
    assert tolve.identify(content, "setup.zip") is None


def test_a_file_object_reads_only_the_ranges(cases):
    for name, content, want in cases:
        f = Counted(content)
        f.seek(5)
        assert tolve.identify(f, name) == want, name
        assert f.tell() == 5, name  # the position is put back
        allowed = tolve.ranges(len(content), name)
        for offset, n in f.reads:
            if n == 0:
                continue
            assert any(o <= offset and offset + n <= o + length for o, length in allowed), (
                name,
                (offset, n),
                allowed,
            )
        distinct = set()
        for offset, n in f.reads:
            distinct.update(range(offset, offset + n))
        assert len(distinct) <= sum(length for _, length in allowed), name


def test_what_a_file_object_reads_on_a_large_file():
    # 2 MiB: the header and the second-to-last byte, 17 bytes in all.
    content = arc_like(2 << 20, 0xFE)
    f = Counted(content)
    assert tolve.identify(f, "big.arc") == "PAK"
    assert f.read_bytes == 17
    f = Counted(b"MZ" + pattern(2 << 20))
    assert tolve.identify(f, "big.exe") is None
    assert f.read_bytes <= 16 + 1 + 48011
    f = Counted(ZIP_HEADER + pattern(2 << 20))
    assert tolve.identify(f, "big.zip") == "ZIP"
    assert f.read_bytes <= 17


def test_a_real_open_file(tmp_path, cases):
    for name, content, want in cases:
        path = tmp_path / name
        path.write_bytes(content)
        with open(path, "rb") as f:
            f.read(3)
            assert tolve.identify(f) == want, name  # its name from f.name
            assert f.tell() == min(3, len(content))
        with open(path, "rb", buffering=0) as f:
            assert tolve.identify(f, name) == want, name


def test_a_pipe_is_read_to_its_end(tmp_path):
    content = arc_like(300000, 0xFE)
    (tmp_path / "pak").write_bytes(content)
    with subprocess.Popen(["cat", str(tmp_path / "pak")], stdout=subprocess.PIPE) as cat:
        assert tolve.identify(cat.stdout, "upload.arc") == "PAK"
        assert cat.stdout.read() == b""  # consumed to its end
    with subprocess.Popen(["cat", str(tmp_path / "pak")], stdout=subprocess.PIPE, bufsize=0) as cat:
        assert tolve.identify(cat.stdout) == "PAK"


def test_a_stream_keeps_memory_bounded():
    # 64 MiB through the stream; what identify() holds stays far below.
    size = 64 << 20
    cases = [
        ("big.pak", ARC_NAME, b"\xfe\x00", "PAK"),
        ("big.arc", ARC_NAME, b"\x00\x00", "ARC"),
        ("big.exe", b"MZ", b"", None),
    ]
    for name, head, tail, want in cases:
        stream = FastStream(size, head, tail)
        tracemalloc.start()
        try:
            got = tolve.identify(stream, name)
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        assert got == want, name
        assert stream.pos == size, name
        assert peak < 512 * 1024, (name, peak)


def test_a_stream_with_the_marker_late_and_the_tail_byte(cases):
    # A stream is read in pieces; the scan's runs and the tail byte come
    # from wherever the pieces cut them.
    for piece in (1, 11, 4096, 65536):
        for name, content, want in cases:
            if len(content) > 70000 and piece < 4096:
                continue
            got = tolve.identify(Stream(len(content), content, piece=piece), name)
            assert got == want, (name, piece)


class Failing(io.RawIOBase):
    def __init__(self, error, seekable=True, after=0):
        self.error, self._seekable, self.after, self.pos = error, seekable, after, 0

    def readable(self):
        return True

    def seekable(self):
        return self._seekable

    def seek(self, offset, whence=io.SEEK_SET):
        self.pos = offset if whence == io.SEEK_SET else 100000
        return self.pos

    def tell(self):
        return self.pos

    def readinto(self, buffer):
        if self.after <= 0:
            raise self.error
        self.after -= 1
        buffer[:1] = b"M"
        return 1


def test_a_failing_read_raises_what_it_raised():
    class Broken(Exception):
        pass

    for seekable in (True, False):
        with pytest.raises(Broken):
            tolve.identify(Failing(Broken("gone"), seekable), "x.exe")
        with pytest.raises(OSError) as raised:
            tolve.identify(Failing(OSError(errno.EIO, "bad sector"), seekable, after=1), "x.exe")
        assert raised.value.errno == errno.EIO
        with pytest.raises(ConnectionResetError):
            tolve.identify(Failing(ConnectionResetError(errno.ECONNRESET, "reset"), seekable))


class Miscounting(io.RawIOBase):
    """A file object whose reads return a count that cannot be."""

    def __init__(self, count, seekable, method):
        self.count, self._seekable, self.pos = count, seekable, 0
        if method == "read":
            self.readinto = None

    def readable(self):
        return True

    def seekable(self):
        return self._seekable

    def seek(self, offset, whence=io.SEEK_SET):
        self.pos = offset if whence == io.SEEK_SET else 1000
        return self.pos

    def tell(self):
        return self.pos

    def readinto(self, buffer):
        return self.count(len(buffer))

    def read(self, n=-1):
        return b"x" * self.count(n)


@pytest.mark.parametrize("seekable", [True, False], ids=["file object", "stream"])
@pytest.mark.parametrize("method, count", [
    ("readinto", lambda asked: -1),
    ("readinto", lambda asked: -errno.EIO),
    ("readinto", lambda asked: asked + 1),
    ("read", lambda asked: asked + 1),
], ids=["readinto -1", "readinto -EIO", "readinto one more", "read one more"])
def test_a_count_that_cannot_be_fails_the_read(seekable, method, count):
    # In a thread with a deadline, so that a call that never ends fails the
    # test rather than hanging it.
    raised = []

    def call():
        try:
            tolve.identify(Miscounting(count, seekable, method), "a.exe")
        except BaseException as e:
            raised.append(e)

    thread = threading.Thread(target=call, daemon=True)
    thread.start()
    thread.join(timeout=120)
    assert not thread.is_alive(), "the call never ended"
    assert len(raised) == 1 and type(raised[0]) is OSError, raised
    assert raised[0].errno == errno.EIO


def test_a_non_blocking_object_without_bytes():
    class Empty(io.RawIOBase):
        def readable(self):
            return True

        def readinto(self, buffer):
            return None

    with pytest.raises(BlockingIOError):
        tolve.identify(Empty())


def test_read_only_objects_with_read_alone():
    class OnlyRead:
        def __init__(self, data):
            self.data = data

        def read(self, n=-1):
            out, self.data = self.data[:n], self.data[n:]
            return out

    assert tolve.identify(OnlyRead(b"GIF87a" + bytes(100))) == "GIF"
    assert tolve.identify(OnlyRead(with_marker(60000, 46000, ZIP_HEADER)), "a.exe") == "ZIP"


def test_a_bytearray_stays_exported_while_read():
    data = bytearray(b"GIF89a" + bytes(100))
    assert tolve.identify(data) == "GIF"
    data.extend(b"more")  # released again after the call
    with mmap.mmap(-1, 4096) as m:
        m[:6] = b"Rar!\x1a\x07"
        assert tolve.identify(m) == "RAR"
    # A memoryview with steps is read in order.
    assert tolve.identify(memoryview(b"GxIxFx8x9xax" + bytes(40))[::2]) == "GIF"


class ArrayFile(array.array):
    """Bytes of the buffer protocol that also read like a file."""

    pos = 0

    def seek(self, offset, whence=io.SEEK_SET):
        self.pos = offset
        return offset

    def tell(self):
        return self.pos

    def read(self, n=-1):
        end = len(self) if n < 0 else self.pos + n
        out, self.pos = self[self.pos : end].tobytes(), min(end, len(self))
        return out


@pytest.fixture
def zip_by_zip(tmp_path):
    """An archive made by zip, of more than 1000 bytes."""
    (tmp_path / "numbers.txt").write_text("".join(f"{i}\n" for i in range(3000)))
    subprocess.run(["zip", "-q", "-X", "numbers.zip", "numbers.txt"], cwd=tmp_path, check=True)
    path = tmp_path / "numbers.zip"
    assert path.stat().st_size > 2000 and tolve.identify(path) == "ZIP"
    return path


@pytest.mark.parametrize("kind", ["mmap", "array that reads"])
def test_bytes_that_read_like_a_file_are_used_in_place(zip_by_zip, kind):
    # Its position is neither where the bytes start nor moved.
    with open(zip_by_zip, "rb") as f:
        if kind == "mmap":
            source = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        else:
            source = ArrayFile("B", f.read())
    source.seek(1000)
    assert tolve.identify(source) == "ZIP"
    assert source.tell() == 1000
    assert tolve.explain(source).rule == "zip-header"
    assert source.tell() == 1000
    if kind == "mmap":
        source.close()


# --- Sources that deliver fewer bytes than asked ---------------------------
#
# Each ends where its bytes end, as the library's own reader ends an object
# (tolve_identify_reader, called here on the library file without the
# module): the same answer, whatever the call before it read.

_C = ctypes.CDLL(LIBRARY)
_C_READ_AT = ctypes.CFUNCTYPE(
    ctypes.c_long, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_void_p, ctypes.c_size_t
)


class _CResult(ctypes.Structure):
    _fields_ = [("outcome", ctypes.c_int), ("status", ctypes.c_int), ("error", ctypes.c_int),
                ("format", ctypes.c_char_p)]


_C.tolve_identify_reader.argtypes = [_C_READ_AT, ctypes.c_void_p, ctypes.c_uint64,
                                     ctypes.c_char_p, ctypes.POINTER(_CResult)]


def c_reader_answer(size, delivered, name):
    """What the library's reader gives for an object said to be `size`
    bytes whose reads deliver `delivered` and then nothing."""

    def read_at(_context, offset, buffer, count):
        n = max(0, min(count, len(delivered) - offset))
        ctypes.memmove(buffer, delivered[offset : offset + n], n)
        return n

    result = _CResult()
    _C.tolve_identify_reader(_C_READ_AT(read_at), None, size, os.fsencode(name),
                             ctypes.byref(result))
    assert result.status == 0
    return None if result.format is None else result.format.decode()


class Cut(io.RawIOBase):
    """A file object said to be `size` bytes (its end is there) whose
    reads deliver `data` and then nothing; a stream when not seekable."""

    def __init__(self, size, data, seekable=True):
        self.size, self.data, self.pos, self._seekable = size, data, 0, seekable

    def readable(self):
        return True

    def seekable(self):
        return self._seekable

    def seek(self, offset, whence=io.SEEK_SET):
        self.pos = {io.SEEK_SET: 0, io.SEEK_CUR: self.pos, io.SEEK_END: self.size}[whence] + offset
        return self.pos

    def tell(self):
        return self.pos

    def readinto(self, buffer):
        n = max(0, min(len(buffer), len(self.data) - self.pos, 5))  # short pieces
        buffer[:n] = self.data[self.pos : self.pos + n]
        self.pos += n
        return n


class ReadAlone:
    """A stream with read() alone, delivering `data`, then nothing."""

    def __init__(self, data):
        self.data = data

    def read(self, n=-1):
        out, self.data = self.data[: min(n, 3)], self.data[min(n, 3) :]
        return out


def truncated_file(directory, content, keep):
    """A real file of `content` whose size is taken before it is cut to
    its first `keep` bytes: the cut falls between the size and the reads."""
    path = directory / "cut.arc"
    path.write_bytes(content)

    class Truncating(io.FileIO):
        def tell(self):
            at = super().tell()
            if at == len(content):  # the size was just taken at the end
                os.truncate(path, keep)
            return at

    return Truncating(path, "rb")


PAK = arc_like(5000, 0xFE)
EARLIER = {"GIF": b"GIF89a" + pattern(300), "PAK": PAK, "ZIP": ZIP_HEADER + pattern(2000)}


@pytest.mark.parametrize("earlier", sorted(EARLIER))
@pytest.mark.parametrize("source", ["reader", "stream", "read() alone", "truncated file"])
def test_a_source_that_delivers_less_ends_there(tmp_path, source, earlier):
    for keep in (0, 1, 4, 14, 15, 16, 200):
        # The call before reads another object through the same kind of
        # source, whole.
        before = EARLIER[earlier]
        if source == "truncated file":
            (tmp_path / "before.bin").write_bytes(before)
            with open(tmp_path / "before.bin", "rb", buffering=0) as f:
                assert tolve.identify(f, "before.arc") == earlier
            with truncated_file(tmp_path, PAK, keep) as f:
                got = tolve.identify(f)
            assert os.path.getsize(tmp_path / "cut.arc") == keep
            want = c_reader_answer(len(PAK), PAK[:keep], "cut.arc")
        elif source == "reader":
            assert tolve.identify(Cut(len(before), before), "before.arc") == earlier
            got = tolve.identify(Cut(len(PAK), PAK[:keep]), "cut.arc")
            want = c_reader_answer(len(PAK), PAK[:keep], "cut.arc")
        else:
            make = (lambda d: Cut(0, d, seekable=False)) if source == "stream" else ReadAlone
            assert tolve.identify(make(before), "before.arc") == earlier
            got = tolve.identify(make(PAK[:keep]), "cut.arc")
            # A stream is as long as what it delivered: as a file of those bytes.
            (tmp_path / "cut.arc").write_bytes(PAK[:keep])
            want = tolve.identify(tmp_path / "cut.arc")
            assert want == c_reader_answer(keep, PAK[:keep], "cut.arc")
        assert got == want, (keep, got, want)


def test_ranges():
    assert tolve.ranges(0) == []
    assert tolve.ranges(1) == [(0, 1)]
    assert tolve.ranges(100) == [(0, 16), (98, 1)]
    assert tolve.ranges(2 << 20, "a.zip") == [(0, 16), ((2 << 20) - 2, 1)]
    exe = tolve.ranges(2 << 20, "setup.exe")
    assert exe[0][0] == 0 and exe[-1] == ((2 << 20) - 2, 1)
    assert sum(n for _, n in exe) <= 16 + 1 + 48011
    assert max(o + n for o, n in exe[:-1]) <= 48011
    assert tolve.ranges(2 << 20, b"SETUP.EXE") == exe
    assert tolve.ranges(2 << 20, "d/setup.exe") == exe
    for o, n in tolve.ranges(30000, "a.exe"):
        assert o + n <= 30000
    with pytest.raises(ValueError):
        tolve.ranges(-1)
    with pytest.raises(OverflowError):
        tolve.ranges(2**63)
    with pytest.raises(TypeError):
        tolve.ranges(1.5)


def test_identify_ranges_needs_every_range():
    content = arc_like(100000, 0xFE)
    runs = tolve.ranges(len(content), "a.arc")
    pieces = {o: content[o : o + n] for o, n in runs}
    assert tolve.identify_ranges(len(content), pieces, "a.arc") == "PAK"
    # Overlapping and larger pieces in any order do as well.
    assert (
        tolve.identify_ranges(len(content), [(99000, content[99000:]), (0, content[:100])], "a.arc")
        == "PAK"
    )
    for missing in list(pieces):
        partial = {o: d for o, d in pieces.items() if o != missing}
        with pytest.raises(OSError) as raised:
            tolve.identify_ranges(len(content), partial, "a.arc")
        assert raised.value.errno == errno.ENODATA
    with pytest.raises(ValueError):
        tolve.identify_ranges(10, [(-1, b"x")])
    # An offset past what the library's offsets hold is no offset of 0.
    zip_header = b"PK\x03\x04\x14\x00" + bytes(10)
    for offset in (2**64, 2**64 + 2**70):
        with pytest.raises(OverflowError):
            tolve.identify_ranges(16, [(offset, zip_header)])


def test_bad_sources():
    for bad in (None, 7, 1.5, ["a.zip"], object()):
        with pytest.raises(TypeError):
            tolve.identify(bad)
    with pytest.raises(TypeError):
        tolve.identify("a.zip", "b.zip")  # a path names itself
    with pytest.raises(ValueError):
        tolve.identify(b"GIF89a", "a\0.exe")


def test_results_and_functions_pickle(tmp_path):
    for function in (tolve.identify, tolve.ranges, tolve.identify_ranges, tolve.match):
        assert pickle.loads(pickle.dumps(function)) is function
    try:
        tolve.identify(tmp_path / "absent")
    except FileNotFoundError as e:
        again = pickle.loads(pickle.dumps(e))
        assert type(again) is FileNotFoundError and again.errno == errno.ENOENT


# The library's engine for many names comes with tolve_identify_many.
needs_many = pytest.mark.skipif(
    not hasattr(tolve._lib, "tolve_identify_many"),
    reason="this libtolve.so.1 has no tolve_identify_many",
)


@needs_many
def test_identify_many_answers_as_identify(tmp_path, cases):
    names = []
    for i, (name, content, _) in enumerate(cases):
        (tmp_path / f"{i}").mkdir()
        path = tmp_path / f"{i}" / name
        path.write_bytes(content)
        names.append(str(path))
    (tmp_path / "a directory.zip").mkdir()
    os.mkfifo(tmp_path / "fifo")
    absent = tmp_path / "absent.zip"
    names += [str(tmp_path / "a directory.zip"), str(absent), str(tmp_path / "fifo"), names[0]]
    names = names * 7  # many chunks, and each name many times
    for jobs in (None, 1, 3, 64):
        results = tolve.identify_many(names, jobs=jobs)
        assert len(results) == len(names)
        for name, result in zip(names, results):
            try:
                want = tolve.identify(name)
            except OSError as e:
                assert not result.read and result.error == e.errno, name
                assert type(result.exception(name)) is type(e), name
                assert result.format is None and result.outcome == 200
            else:
                assert result.read and result.format == want and result.error == 0, name
                assert result.exception(name) is None
            for extensions in (["zip"], ["exe", "gif", "arc"], ["dat"]):
                assert result.code(name, extensions) == tolve.match(name, extensions), name
    assert tolve.identify_many([]) == []
    assert tolve.identify_many(iter([pathlib.Path(names[0])]))[0].format == "ZIP"


@needs_many
def test_identify_many_refuses_before_reading(tmp_path):
    for bad in ([7], ["a\0b"], [b"x", None]):
        with pytest.raises((TypeError, ValueError)):
            tolve.identify_many(bad)
    for jobs in (0, -1):
        with pytest.raises(ValueError):
            tolve.identify_many(["x"], jobs=jobs)
    with pytest.raises(TypeError):
        tolve.identify_many(["x"], jobs=1.5)


@needs_many
def test_many_results_pickle(tmp_path):
    (tmp_path / "a.gif").write_bytes(b"GIF89a" + bytes(20))
    results = tolve.identify_many([tmp_path / "a.gif", tmp_path / "absent"])
    assert pickle.loads(pickle.dumps(results)) == results
    assert results[0] == tolve.Result("GIF", 89, 0, 0)
    assert results[1].status != 0 and results[1].error == errno.ENOENT
    for function in (tolve.identify_many, tolve.Result.code):
        assert pickle.loads(pickle.dumps(function)) is function
