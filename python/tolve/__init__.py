"""TOLVE's identification for Python: a file's archive or image format,
decided from its content alone, exactly as the tolve program decides it.

    >>> import tolve
    >>> tolve.identify("upload.bin")              # "ZIP", "GIF", ... or None
    'ZIP'
    >>> tolve.match("upload.bin", ["arj", "zip"])  # what tolve would exit with
    2
    >>> e = tolve.explain("upload.bin")           # why, and the name against it
    >>> e.mime, e.rule, e.offset, e.name_agrees
    ('application/zip', 'zip-header', 0, False)
    >>> tolve.identify_and_match("upload.bin", ["arj", "zip"])  # both, one read
    Match(format='ZIP', code=2)

A binding through ctypes of the C library libtolve.so.1 (see tolve(3)); the
module itself is pure Python.  The library is looked for, in this order, at
the path in the environment variable TOLVE_LIBRARY (a relative one, even a
bare file name, from the current directory: never searched for), at the
path where cmake --install put the library installed with the module
(_library.py), and by the dynamic loader's search; when TOLVE_LIBRARY is
set, that library alone is tried.  Importing the module raises
ImportError, naming the file and the reason, when the library cannot be
loaded, is not libtolve, or is of another major version than 1.  A
function that needs a newer library than the one loaded
(library_version_number, for one) raises NotImplementedError when it is
called, naming what it needs; the rest of the module works with the older
library.

identify() takes a path (str or os.PathLike), bytes in memory (bytes,
bytearray, memoryview or any buffer), a binary file object or a stream,
with an optional name; ranges() and identify_ranges() serve objects that
are fetched from afar by the byte ranges the rules read; identify_many()
identifies many paths on the library's own threads.  To match() and
identify_many(), names may be str, bytes or os.PathLike; a str name is
encoded as the os module encodes it (os.fsencode).  Only the last
component of a name (the text after its last "/") gives its extension, so
a dot in a directory name changes no answer.  Only a regular file is
opened, and only the object the name reached when it was looked at (a FIFO
or device renamed over it meanwhile is never opened), read-only, under a
shared flock(): other readers, threads or processes, never stop each other;
a writer's exclusive flock() does.  The calls keep no state and release
the interpreter lock while the library works, so threads may call them at
once, on the same file too.  Results and the functions pickle.
"""

from __future__ import annotations

import contextlib
import ctypes
import dataclasses
import errno
import io
import operator
import os
import struct
import sys
from typing import (
    Any,
    Callable,
    Dict,
    Iterable,
    Iterator,
    List,
    Mapping,
    NamedTuple,
    Optional,
    Protocol,
    Sequence,
    Tuple,
    Union,
)

__all__ = [
    "identify",
    "identify_many",
    "identify_ranges",
    "Result",
    "ranges",
    "match",
    "explain",
    "Explanation",
    "identify_and_match",
    "Match",
    "format_name",
    "library_version",
    "library_version_number",
    "__version__",
]

Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Extension = Union[str, bytes]
# Bytes in memory: bytes, bytearray, memoryview, and any other object of
# the buffer protocol (array.array, mmap.mmap).
Buffer = Union[bytes, bytearray, memoryview]


class Readable(Protocol):
    """A binary file object: what identify() needs of one is read() (or
    readinto()) and, to read only the ranges the rules need, seek()."""

    def read(self, __size: int) -> bytes: ...


Source = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", Buffer, Readable]
Piece = Tuple[int, Buffer]

# Status codes of <tolve/tolve.h>: any but _STATUS_READ means "not read".
_STATUS_READ = 0
_STATUS_READ_FAILED = 3


class _Result(ctypes.Structure):
    _fields_ = [
        ("outcome", ctypes.c_int),
        ("status", ctypes.c_int),
        ("error", ctypes.c_int),
        ("format", ctypes.c_char_p),
    ]


class _Range(ctypes.Structure):
    _fields_ = [
        ("offset", ctypes.c_uint64),
        ("length", ctypes.c_uint64),
        ("bytes", ctypes.c_void_p),
    ]


# long read_at(void *context, uint64_t offset, void *buffer, size_t count)
_READ_AT = ctypes.CFUNCTYPE(
    ctypes.c_long, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_void_p, ctypes.c_size_t
)


# The library's file name; its last number is the major version that this
# module is written for.
_SONAME = "libtolve.so.1"
_MAJOR = _SONAME.rsplit(".", 1)[1]


def _named_library(named: str) -> str:
    """The file TOLVE_LIBRARY names: a relative path is taken from the
    current directory, a name without "/" too (the loader would search its
    own path for it, and could load another libtolve.so.1 than the one
    named)."""
    if os.path.isabs(named):
        return named
    try:
        return os.path.join(os.getcwd(), named)
    except OSError as e:
        raise _refuse(
            named, f"TOLVE_LIBRARY is a relative path, and the current directory is gone ({e})"
        ) from None


def _library_candidates() -> List[str]:
    named = os.environ.get("TOLVE_LIBRARY")
    if named:
        # A library named on purpose is the only one tried: loading another
        # in its place would hide the mistake.
        return [_named_library(named)]
    candidates = []
    try:
        # written by cmake --install
        from tolve._library import LIBRARY  # type: ignore[import]
    except ImportError:
        pass
    else:
        candidates.append(str(LIBRARY))
    candidates.append(_SONAME)
    return candidates


def _refuse(candidate: str, reason: str) -> ImportError:
    return ImportError(f"tolve: cannot use {candidate}: {reason}", name="tolve", path=candidate)


def _bind(lib: ctypes.CDLL, candidate: str) -> None:
    try:
        lib.tolve_identify.argtypes = [ctypes.c_char_p, ctypes.POINTER(_Result)]
        lib.tolve_identify.restype = ctypes.c_int
        lib.tolve_match.argtypes = [
            ctypes.c_char_p,
            ctypes.POINTER(ctypes.c_char_p),
            ctypes.c_size_t,
        ]
        lib.tolve_match.restype = ctypes.c_int
        lib.tolve_match_result.argtypes = [
            ctypes.POINTER(_Result),
            ctypes.c_char_p,
            ctypes.POINTER(ctypes.c_char_p),
            ctypes.c_size_t,
        ]
        lib.tolve_match_result.restype = ctypes.c_int
        lib.tolve_format_name.argtypes = [ctypes.c_int]
        lib.tolve_format_name.restype = ctypes.c_char_p
        lib.tolve_version.argtypes = []
        lib.tolve_version.restype = ctypes.c_char_p
    except AttributeError as e:
        raise _refuse(candidate, f"not libtolve ({e})") from None
    version = lib.tolve_version()
    major = version.split(b".", 1)[0] if version is not None else b""
    if major != _MAJOR.encode("ascii"):
        shown = "no version" if version is None else "version " + version.decode("ascii", "replace")
        raise _refuse(candidate, f"libtolve of {shown}, this module needs major version {_MAJOR}")


def _load() -> ctypes.CDLL:
    named = os.environ.get("TOLVE_LIBRARY")
    failures = []
    for candidate in _library_candidates():
        try:
            lib = ctypes.CDLL(candidate)
        except OSError as e:
            if named:
                how = "" if os.path.isabs(named) else ", from the current directory"
                raise _refuse(candidate, f"{e} (named by TOLVE_LIBRARY={named!r}{how})") from None
            failures.append(str(e))
            continue
        _bind(lib, candidate)
        return lib
    raise ImportError(f"tolve: cannot load {_SONAME}: " + "; ".join(failures), name="tolve")


_lib = _load()


def _name(path: Path, what: str = "file name") -> bytes:
    name = os.fsencode(path)  # str, bytes and os.PathLike; TypeError otherwise
    if b"\0" in name:
        raise ValueError(f"embedded null byte in {what} {path!r}")
    return name


def identify(source: Source, name: Optional[Path] = None) -> Optional[str]:
    """The format of `source`: "ARC", "ARJ", "HYP", "LZH", "PAK", "RAR",
    "SQZ", "ZIP", "ZOO", "GIF", "JPG" or "BMP", or None when it was read
    but is none of these.  The answer is the one tolve gives on a file that
    holds the same bytes under the same name.

    `source` is one of:

      a path (str or os.PathLike)   the file it names, opened as tolve
                                    opens it (read-only, under a shared
                                    lock, regular files only: a FIFO or
                                    device renamed over the name while it
                                    is looked at is never opened); `name`
                                    must not be given
      bytes, bytearray, memoryview  bytes in memory (any object of the
                                    buffer protocol, such as mmap.mmap or
                                    array.array), used in place, not copied,
                                    from its first byte: an mmap's position
                                    is neither used nor moved
      a binary file object          read through seek() and readinto() (or
                                    read()), only the ranges that tolve's
                                    rules read (see ranges()), from offset
                                    0 whatever its position, which is put
                                    back afterwards: open(..., "rb"),
                                    io.BytesIO, a tarfile member, a web
                                    framework's upload stream
      a stream that cannot seek     (a pipe, a socket's file, a tarfile
                                    member in stream mode): read to its end,
                                    since the rules read its second-to-last
                                    byte, keeping only the bytes the rules
                                    can need (at most 48 KiB for an .EXE
                                    name, 16 bytes and the last two
                                    otherwise): memory does not grow with
                                    the stream

    `name` (str, bytes or os.PathLike) is the object's name or path, and
    plays the part a path plays for a file: an .EXE name sends content
    that the header leaves unidentified to the self-extractor scan.  Of a
    name or path only the last component (after its last "/") counts, so a
    dot in a directory name changes nothing.  For a
    file object without `name`, its `name` attribute is used when it is a
    text (open() sets it); bytes in memory without a name have none.  Give
    a name as bytes here, or as a path wrapped in os.fsdecode(); bytes as
    `source` are content, never a name.

    A path that was not read raises OSError, of the subclass that Python
    itself gives for its errno (as os.stat and open raise them), with
    `filename` set to `source`:

      FileNotFoundError   the name reaches nothing (ENOENT; tolve exits 115)
      NotADirectoryError  a component before the last is not a directory
                          (ENOTDIR; 115)
      PermissionError     a directory on the way may not be entered, or the
                          file may not be read (EACCES; 115 and 120)
      IsADirectoryError   a directory (EISDIR; 120)
      BlockingIOError     a file on which a writer holds an exclusive
                          flock() (EWOULDBLOCK; 120); another reader's
                          shared lock never stops the call
      OSError             any other errno, such as ENODEV for a FIFO,
                          socket or device (120), ELOOP for a loop of
                          symbolic links, ENAMETOOLONG (115)

    A caller that only needs "not read" catches OSError; the errno tells
    the cause (tolve.match gives tolve's exit code for it).
    A read of a file object or stream that fails raises what its read or
    seek raised; a readinto() that returns a count below 0 or above what
    it was asked for, or a read() that returns more, raises OSError with
    errno EIO (the library's reader fails so on such a count); a reader
    that is not readable raises TypeError.  An object of more than 2**63
    bytes raises OverflowError.
    """
    if type(source) is bytes:  # the most frequent case first, at the least cost
        if name is None:
            named = None
        elif type(name) is str:
            named = name.encode(_FS_ENCODING, _FS_ERRORS)
            if b"\0" in named:
                raise ValueError(f"embedded null byte in name {name!r}")
        else:
            named = _name(name, "name")
        result = _Result()
        (_memory_function or _identify_memory())(source, len(source), named, ctypes.byref(result))
        if result.status == _STATUS_READ:
            found = result.format
            return None if found is None else _FORMAT_TEXT.get(found) or found.decode("ascii")
        return _answer(result)
    if isinstance(source, (str, os.PathLike)):
        if name is not None:
            raise TypeError("identify: a path names itself; `name` is for bytes and streams")
        return _identify_path(source)
    named = None if name is None else _name(name, "name")
    if isinstance(source, (bytes, bytearray, memoryview)):
        return _identify_buffer(source, named)
    # An object of the buffer protocol is bytes in memory, even when it
    # reads like a file too (mmap.mmap): used in place, its position left
    # alone.
    try:
        view = memoryview(source)  # type: ignore[arg-type]
    except TypeError:
        view = None
    if view is not None:
        with view:
            return _identify_buffer(view, named)
    if hasattr(source, "read") or hasattr(source, "readinto"):
        if named is None:
            own = getattr(source, "name", None)
            if isinstance(own, (str, bytes)) and own:
                named = _name(own, "name")
        return _identify_file(source, named)
    raise TypeError(
        "identify: a path, bytes, or a binary file object, not " + type(source).__name__
    )


def _identify_path(path: Path) -> Optional[str]:
    name = _name(path)
    result = _Result()
    _lib.tolve_identify(name, ctypes.byref(result))
    return _answer(result, path)


def _answer(result: _Result, filename: object = None) -> Optional[str]:
    if result.status == _STATUS_READ:
        found = result.format
        return None if found is None else _FORMAT_TEXT.get(found) or found.decode("ascii")
    # Every other status (missing, not opened, read failed, and any the
    # library adds) means the file was not read; OSError() picks the
    # subclass.
    code = result.error
    if filename is None:
        raise OSError(code, os.strerror(code))
    raise OSError(code, os.strerror(code), filename)


# --- Functions of symbol version TOLVE_1.1 ---------------------------------
#
# Looked up when first called, so that an older libtolve.so.1 still loads
# for the functions it has.

_newer_functions: Dict[str, Any] = {}


def _newer(symbol: str, argtypes: List[Any], restype: Any) -> Callable[..., int]:
    found = _newer_functions.get(symbol)
    if found is None:
        try:
            found = getattr(_lib, symbol)
        except AttributeError:
            raise NotImplementedError(
                f"tolve: the loaded libtolve.so.1 ({library_version()}, {_lib._name}) has no"
                f" {symbol} (symbol version TOLVE_1.1): it is older than this module"
            ) from None
        found.argtypes = argtypes
        found.restype = restype
        _newer_functions[symbol] = found
    function: Callable[..., int] = found
    return function


_memory_function: Optional[Callable[..., int]] = None
_FS_ENCODING = sys.getfilesystemencoding()  # what os.fsencode uses
_FS_ERRORS = sys.getfilesystemencodeerrors()
# The library's format names, decoded once.
_FORMAT_TEXT = {
    n.encode("ascii"): n
    for n in ("ARC", "ARJ", "HYP", "LZH", "PAK", "RAR", "SQZ", "ZIP", "ZOO", "GIF", "JPG", "BMP")
}


def _identify_memory() -> Callable[..., int]:
    global _memory_function
    _memory_function = _newer(
        "tolve_identify_memory",
        [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.POINTER(_Result)],
        ctypes.c_int,
    )
    return _memory_function


class _PyBuffer(ctypes.Structure):
    # Py_buffer of <Python.h>
    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.c_void_p),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p),
        ("shape", ctypes.c_void_p),
        ("strides", ctypes.c_void_p),
        ("suboffsets", ctypes.c_void_p),
        ("internal", ctypes.c_void_p),
    ]


_get_buffer = ctypes.pythonapi.PyObject_GetBuffer
_get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(_PyBuffer), ctypes.c_int]
_get_buffer.restype = ctypes.c_int
_release_buffer = ctypes.pythonapi.PyBuffer_Release
_release_buffer.argtypes = [ctypes.POINTER(_PyBuffer)]
_release_buffer.restype = None
_PYBUF_SIMPLE = 0


@contextlib.contextmanager
def _in_place(data: object) -> Iterator[Tuple[Any, int]]:
    """The bytes of a buffer as the library reads them, in place: bytes
    as they are, any other buffer held exported while the library reads it
    without the interpreter lock (a bytearray cannot be resized meanwhile,
    an mmap not closed); only a buffer that is not contiguous (a memoryview
    with steps) is copied, into its bytes in order.  Raises TypeError for
    an object that is no buffer."""
    if type(data) is bytes:
        yield data, len(data)
        return
    view = _PyBuffer()
    try:
        _get_buffer(data, ctypes.byref(view), _PYBUF_SIMPLE)
    except BufferError:
        with memoryview(data) as stepped:  # type: ignore[arg-type]
            copy = stepped.tobytes()
        yield copy, len(copy)
        return
    try:
        yield view.buf, view.len
    finally:
        _release_buffer(ctypes.byref(view))


def _identify_buffer(data: object, name: Optional[bytes]) -> Optional[str]:
    result = _Result()
    with _in_place(data) as (address, size):
        _identify_memory()(address, size, name, ctypes.byref(result))
    return _answer(result)


def _ranges_function() -> Callable[..., int]:
    return _newer(
        "tolve_ranges",
        [ctypes.c_uint64, ctypes.c_char_p, ctypes.POINTER(_Range), ctypes.c_size_t],
        ctypes.c_size_t,
    )


def _size(size: int) -> int:
    size = operator.index(size)  # an int, or TypeError
    if size < 0:
        raise ValueError(f"size {size} is negative")
    if size >= 2**63:
        raise OverflowError(f"size {size} is 2**63 or more")
    return size


def ranges(size: int, name: Optional[Path] = None) -> List[Tuple[int, int]]:
    """The byte ranges that identify() may read on an object of `size`
    bytes named `name` (see identify), whatever its content, as a list of
    (offset, length) pairs in file order, none overlapping or touching
    another: the first 16 bytes, the second-to-last byte, and for an .EXE
    name the runs the self-extractor scan examines (within the first
    48,011 bytes); each clipped to the object.

    A caller that fetches the bytes from afar fetches these at once (one
    HTTP request with several ranges, fsspec's cat_ranges) and hands them
    to identify_ranges().  Raises ValueError for a negative size and
    OverflowError from 2**63 on.
    """
    size = _size(size)
    named = None if name is None else _name(name, "name")
    room = (_Range * 8)()
    count = _ranges_function()(size, named, room, len(room))
    if count > len(room):  # more runs than this module has room for
        room = (_Range * count)()
        count = _ranges_function()(size, named, room, len(room))
    return [(int(r.offset), int(r.length)) for r in room[:count]]


def identify_ranges(
    size: int,
    pieces: Union[Mapping[int, Buffer], Iterable[Piece]],
    name: Optional[Path] = None,
) -> Optional[str]:
    """The format of an object of `size` bytes named `name`, decided from
    `pieces` of its bytes alone: (offset, bytes) pairs, or a mapping from
    offset to bytes, in any order, overlapping or not, which together hold
    every range ranges(size, name) gives; the same answer identify() gives
    on the whole object.  When they do not hold them all, raises OSError
    with errno ENODATA and reads nothing.
    """
    size = _size(size)
    named = None if name is None else _name(name, "name")
    items = pieces.items() if isinstance(pieces, Mapping) else pieces
    runs: List[_Range] = []
    held: List[object] = []  # the buffers, exported while the library reads
    views: List[_PyBuffer] = []
    try:
        for offset, data in items:
            offset = operator.index(offset)
            if offset < 0:
                raise ValueError(f"piece at negative offset {offset}")
            if offset >= 2**64:
                raise OverflowError(f"piece at offset {offset}, 2**64 or more")
            view = _PyBuffer()
            _get_buffer(data, ctypes.byref(view), _PYBUF_SIMPLE)
            views.append(view)
            held.append(data)
            runs.append(_Range(offset, view.len, view.buf))
        array = (_Range * max(len(runs), 1))(*runs)
        result = _Result()
        _newer(
            "tolve_identify_ranges",
            [
                ctypes.c_uint64,
                ctypes.c_char_p,
                ctypes.POINTER(_Range),
                ctypes.c_size_t,
                ctypes.POINTER(_Result),
            ],
            ctypes.c_int,
        )(size, named, array, len(runs), ctypes.byref(result))
    finally:
        for view in views:
            _release_buffer(ctypes.byref(view))
    return _answer(result)


# --- File objects and streams -------------------------------------------------


def _reader_function() -> Callable[..., int]:
    return _newer(
        "tolve_identify_reader",
        [_READ_AT, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_char_p, ctypes.POINTER(_Result)],
        ctypes.c_int,
    )


def _seekable(f: object) -> bool:
    try:
        return bool(f.seekable())  # type: ignore[attr-defined]
    except (AttributeError, OSError, ValueError):
        # No seekable() (or one that fails, as a tarfile member in stream
        # mode does): a stream.
        return False


def _fill(f: object, view: memoryview) -> int:
    """Reads into `view` until it is full or the object ends; the count.
    A count that cannot be (below 0, above what was asked) fails the read
    with EIO, as the library's reader fails on one."""
    readinto = getattr(f, "readinto", None)
    got = 0
    while got < len(view):
        asked = len(view) - got
        if readinto is not None:
            n = readinto(view[got:])
            what = "readinto"
        else:
            data = f.read(asked)  # type: ignore[attr-defined]
            n = None if data is None else len(data)
            what = "read"
        if n is None:  # a non-blocking object with nothing at hand
            raise BlockingIOError(errno.EAGAIN, "the file object has no bytes at hand")
        if not 0 <= n <= asked:
            raise OSError(errno.EIO, f"{what}() of {asked} bytes returned {n}")
        if n == 0:
            break
        if readinto is None:
            view[got : got + n] = data
        got += n
    return got


def _identify_file(f: object, name: Optional[bytes]) -> Optional[str]:
    if not _seekable(f):
        return _identify_stream(f, name)
    seek = f.seek  # type: ignore[attr-defined]
    start = f.tell()  # type: ignore[attr-defined]
    failure: List[BaseException] = []

    def read_at(_context: object, offset: int, buffer: int, count: int) -> int:
        try:
            seek(offset)
            return _fill(f, memoryview((ctypes.c_ubyte * count).from_address(buffer)).cast("B"))
        except BaseException as e:  # handed on to the caller after the call
            failure.append(e)
            code = getattr(e, "errno", None)
            return -(code if isinstance(code, int) and code > 0 else errno.EIO)

    try:
        seek(0, io.SEEK_END)
        size = _size(f.tell())  # type: ignore[attr-defined]
        result = _Result()
        _reader_function()(_READ_AT(read_at), None, size, name, ctypes.byref(result))
    finally:
        seek(start)
    if failure:
        raise failure[0]
    return _answer(result)


def _stream_window(name: Optional[bytes]) -> Tuple[int, int]:
    """What a stream named `name` must keep: its first `head` bytes and
    its last `tail`.  Worked out from ranges() on two sizes too large to
    clip anything: a run at the same offset in both is counted from the
    start, one that moves with the size from the end."""
    big = 2**62
    head = tail = 0
    for (o1, n1), (o2, _) in zip(ranges(big, name), ranges(big + 1, name)):
        if o1 == o2:
            head = max(head, o1 + n1)
        else:
            tail = max(tail, big - o1)
    return head, tail


_CHUNK = 64 * 1024


def _identify_stream(f: object, name: Optional[bytes]) -> Optional[str]:
    head_size, tail_size = _stream_window(name)
    head = bytearray()
    tail = bytearray()
    chunk = bytearray(_CHUNK)
    view = memoryview(chunk)
    size = 0
    while True:
        n = _fill(f, view)
        if n == 0:
            break
        if len(head) < head_size:
            head += view[: min(n, head_size - len(head))]
        tail += view[max(0, n - tail_size) : n]
        del tail[: max(0, len(tail) - tail_size)]
        size += n
        if n < len(view):
            break
    view.release()
    return identify_ranges(size, [(0, head), (size - len(tail), tail)], name)


# --- Many names at once -----------------------------------------------------


class Result(NamedTuple):
    """What identify_many() found for one name: `format` as identify()
    gives it (None when the file was read and is none of the formats, or
    was not read), the library's `outcome` code, its `status` (0 read;
    any other value: not read, and `error` holds the errno).  A plain
    tuple: it pickles, compares and crosses process boundaries."""

    format: Optional[str]
    outcome: int
    status: int
    error: int

    @property
    def read(self) -> bool:
        """Whether the file was read (identify() would not raise)."""
        return self.status == _STATUS_READ

    def exception(self, name: object = None) -> Optional[OSError]:
        """The OSError that identify() raises for this name, or None when
        the file was read."""
        if self.status == _STATUS_READ:
            return None
        if name is None:
            return OSError(self.error, os.strerror(self.error))
        return OSError(self.error, os.strerror(self.error), name)

    def code(self, name: Path, extensions: Iterable[Extension]) -> int:
        """What match(name, extensions) gives for this result, without
        looking at the file again: the exit code of tolve and the CODE
        column of tolve-batch."""
        entries, count = _extensions(extensions)
        result = _Result(self.outcome, self.status, self.error, None)
        found: int = _lib.tolve_match_result(ctypes.byref(result), _name(name), entries, count)
        return found


# tolve_result as it lies in memory: three ints and a pointer, aligned as
# the C compiler aligns them.
_RESULT_LAYOUT = struct.Struct("@iiiP")
assert _RESULT_LAYOUT.size == ctypes.sizeof(_Result)


def _format_texts() -> Dict[int, Optional[str]]:
    # The library's format names are static texts: their addresses name
    # them.
    by_address = _lib["tolve_format_name"]  # a handle of its own, giving the address
    by_address.argtypes = [ctypes.c_int]
    by_address.restype = ctypes.c_void_p
    texts: Dict[int, Optional[str]] = {}
    for outcome in list(range(0, 9)) + [87, 89, 99, 100]:
        address = by_address(outcome)
        if address:
            texts[address] = format_name(outcome)
    return texts


def identify_many(names: Iterable[Path], jobs: Optional[int] = None) -> List[Result]:
    """identify() of each path of `names`, on the library's own threads
    (the engine tolve-batch runs on), without the interpreter lock: one
    Result per name, in the order of `names` (a name given twice is
    identified twice).  A name that is not read gives its Result with the
    errno, not an exception.

    `jobs` is the most threads to use: None for the library's default
    (tolve-batch's), 1 for one thread.  Raises TypeError or ValueError for
    a name identify() refuses, before anything is read.

    The library's call runs on a thread of its own while this one waits
    for it in short waits, so that a signal's exception (KeyboardInterrupt
    on Ctrl-C) comes out at once, whatever the storage: the call is then
    told to stop, begins no other name and ends by itself as soon as the
    reads in progress do.  (With a library older than 1.22.2 the call
    cannot be stopped and runs on the calling thread.)
    """
    if jobs is None:
        threads = 0
    else:
        threads = operator.index(jobs)
        if threads < 1:
            raise ValueError(f"jobs must be 1 or more, not {jobs}")
    encoded = [_name(n) for n in names]
    count = len(encoded)
    if count == 0:
        return []
    paths = (ctypes.c_char_p * count)(*encoded)
    results = (_Result * count)()
    arguments = [
        ctypes.POINTER(ctypes.c_char_p),
        ctypes.c_size_t,
        ctypes.c_uint,
        ctypes.POINTER(_Result),
    ]
    jobs_given = min(threads, 2**32 - 1)
    try:
        until = _newer(
            "tolve_identify_many_until", arguments + [ctypes.POINTER(ctypes.c_int)], ctypes.c_int
        )
    except NotImplementedError:
        many = _newer("tolve_identify_many", arguments, ctypes.c_int)
        returned = [many(paths, count, jobs_given, results)]
    else:
        import threading

        stop = ctypes.c_int(0)
        returned = []
        finished = threading.Event()

        # The thread keeps the call's arguments alive for as long as it runs.
        def call() -> None:
            try:
                returned.append(until(paths, count, jobs_given, results, ctypes.byref(stop)))
            finally:
                finished.set()

        # An Event, not Thread.join(): a join that an exception interrupts
        # may take the thread for ended (bpo-45274).  The start is within
        # the try: a Ctrl-C while start() waits for the thread, which may
        # already be in the call, stops the call too.
        try:
            threading.Thread(target=call, name="tolve-identify-many", daemon=True).start()
            while not finished.wait(0.05):
                pass
        except BaseException:
            stop.value = 1
            raise
    if returned[0] != 0:
        raise OSError(errno.EINVAL, os.strerror(errno.EINVAL))
    texts = _formats_by_address or _load_format_texts()
    make = Result._make
    return [
        make((texts.get(address) if address else None, outcome, status, error))
        for outcome, status, error, address in _RESULT_LAYOUT.iter_unpack(
            memoryview(results).cast("B")
        )
    ]


_formats_by_address: Dict[int, Optional[str]] = {}


def _load_format_texts() -> Dict[int, Optional[str]]:
    _formats_by_address.update(_format_texts())
    return _formats_by_address


class _Explanation(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("result", _Result),
        ("mime", ctypes.c_char_p),
        ("carried_mime", ctypes.c_char_p),
        ("container", ctypes.c_char_p),
        ("rule_name", ctypes.c_char_p),
        ("suggested_extension", ctypes.c_char_p),
        ("offset", ctypes.c_longlong),
        ("tail_offset", ctypes.c_longlong),
        ("rule", ctypes.c_int),
        ("name_agreement", ctypes.c_int),
        ("length", ctypes.c_uint),
        ("bytes", ctypes.c_ubyte * 16),
    ]


# tolve_explanation.name_agreement
_NAME_AGREES = 1
_NAME_DISAGREES = 2
_NAME_NO_EXTENSION = 3


def _text(value: Optional[bytes]) -> Optional[str]:
    return None if value is None else value.decode("ascii")


@dataclasses.dataclass(frozen=True)
class Explanation:
    """What explain() found: the format and what it is called, the rule
    that decided and the file's bytes it decided on, and the name's
    extension against the content.

    For upload checks trust `mime` and `format`, which come from the
    content alone; `name_agrees` tells whether the name says the same.
    """

    format: Optional[str]
    """"ZIP", "GIF", ... as identify() gives it; None for unknown content."""
    mime: str
    """The media type of what the file is ("application/zip", "image/jpeg",
    "application/x-ms-dos-executable" for a self-extractor), or
    "application/octet-stream" for unknown content."""
    rule: str
    """The rule that decided: "zip-header", ..., "pak-tail", "arc-name",
    ..., "sfx-zip", ..., "none" for unknown content (see tolve(3))."""
    offset: Optional[int]
    """The file offset of `matched`; None when no rule decided."""
    matched: bytes
    """The file's bytes that the rule decided on, from `offset` on."""
    tail_offset: Optional[int]
    """For "pak-tail": where the FE byte stood (the size minus 2)."""
    container: Optional[str]
    """"exe" for a self-extractor, which carries the archive `format`."""
    carried_mime: Optional[str]
    """A self-extractor's archive's media type, such as "application/zip"."""
    name_agrees: Optional[bool]
    """True when the name's extension (after the last "." of its last
    component) is one the content's format goes by; False when it is
    another or missing, or when the content is unknown and the extension
    names one of the formats (a text file named photo.jpg); None when
    there is nothing to compare."""
    suggested_extension: Optional[str]
    """The extension the content goes by ("zip", "jpg", "exe" for a
    self-extractor); None for unknown content."""


def explain(source: Union[Path, Buffer], name: Optional[Path] = None) -> Explanation:
    """Identifies `source` as identify() does and explains the answer (see
    Explanation).  `source` is a path, or bytes in memory (bytes,
    bytearray, memoryview or another buffer, used in place as identify()
    uses them, not copied) with an optional `name`, which is compared as a
    path's last component is.  Raises as identify() does;
    NotImplementedError when the loaded libtolve.so.1 is older than this
    function."""
    x = _Explanation()
    x.size = ctypes.sizeof(_Explanation)
    if isinstance(source, (str, os.PathLike)):
        if name is not None:
            raise TypeError("explain: a path names itself; `name` is for bytes")
        function = _newer(
            "tolve_explain", [ctypes.c_char_p, ctypes.POINTER(_Explanation)], ctypes.c_int
        )
        function(_name(source), ctypes.byref(x))
        _answer(x.result, source)
    else:
        named = None if name is None else _name(name, "name")
        function = _newer(
            "tolve_explain_memory",
            [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.POINTER(_Explanation)],
            ctypes.c_int,
        )
        try:
            with _in_place(source) as (address, size):  # TypeError for no buffer
                function(address, size, named, ctypes.byref(x))
        except TypeError:
            raise TypeError("explain: a path or bytes, not " + type(source).__name__) from None
        _answer(x.result)
    agreement = x.name_agreement
    mime = _text(x.mime)
    rule = _text(x.rule_name)
    assert mime is not None and rule is not None
    return Explanation(
        format=_text(x.result.format),
        mime=mime,
        rule=rule,
        offset=None if x.offset < 0 else int(x.offset),
        matched=bytes(x.bytes[: x.length]),
        tail_offset=None if x.tail_offset < 0 else int(x.tail_offset),
        container=_text(x.container),
        carried_mime=_text(x.carried_mime),
        name_agrees=(
            True
            if agreement == _NAME_AGREES
            else False if agreement in (_NAME_DISAGREES, _NAME_NO_EXTENSION) else None
        ),
        suggested_extension=_text(x.suggested_extension),
    )


def match(path: Path, extensions: Iterable[Extension]) -> int:
    """The exit code of `tolve path ext...`: the position (from 1) of the
    first extension that matches the file, 98 when none does, 115 when the
    name reaches nothing, 120 when the file cannot be opened, 121 when the
    first match stands above position 255, and 99 for an empty list.

    Only the first three characters of an extension count, in any case.
    A file of unknown content matches by the extension token of the last
    component of `path` (after its last "/"), as tolve(1) describes it.
    Raises TypeError for a single text given as the list.
    """
    name = _name(path)
    entries, count = _extensions(extensions)
    code: int = _lib.tolve_match(name, entries, count)
    return code


class Match(NamedTuple):
    """What identify_and_match() found: `format` as identify() gives it
    (None also for a file that was not read), and `code` as match() gives
    it."""

    format: Optional[str]
    code: int


def identify_and_match(path: Path, extensions: Iterable[Extension]) -> Match:
    """The format of the file named `path` and the exit code of `tolve path
    ext...`, from one look at the file: Match(format, code) with the format
    of identify() and the code of match(), which give the same when called
    one after the other on a file that stays as it is.

    A file that was not read raises nothing: its format is None and its
    code 115 or 120, as match() gives them.  Raises TypeError and
    ValueError for the arguments as match() does.
    """
    name = _name(path)
    entries, count = _extensions(extensions)
    result = _Result()
    _lib.tolve_identify(name, ctypes.byref(result))
    code: int = _lib.tolve_match_result(ctypes.byref(result), name, entries, count)
    found = result.format if result.status == _STATUS_READ else None
    return Match(None if found is None else found.decode("ascii"), code)


def _extensions(
    extensions: Iterable[Extension],
) -> Tuple["ctypes.Array[ctypes.c_char_p]", int]:
    """The list as the C interface takes it, and its length."""
    if isinstance(extensions, (str, bytes, bytearray)):
        raise TypeError("extensions must be a list of texts, not one text")
    entries = [_name(e, "extension") for e in extensions]
    array = (ctypes.c_char_p * max(len(entries), 1))(*entries)
    return array, len(entries)


def format_name(outcome: int) -> Optional[str]:
    """The format name of one of the library's outcome codes (0 to 8, 87,
    89, 99, 100), or None for any other code."""
    outcome = operator.index(outcome)  # an int, or TypeError (1.5, "7", None)
    if not -(2**31) <= outcome < 2**31:
        return None
    name = _lib.tolve_format_name(outcome)
    return None if name is None else name.decode("ascii")


def library_version() -> str:
    """The version of the loaded libtolve.so.1, "MAJOR.MINOR.PATCH"."""
    version: bytes = _lib.tolve_version()
    return version.decode("ascii")


def library_version_number() -> int:
    """The version of the loaded libtolve.so.1 as MAJOR * 10000 + MINOR *
    100 + PATCH.  Raises NotImplementedError with a library older than
    1.22.1, which lacks it; library_version() works with every one."""
    number: int = _newer("tolve_version_number", [], ctypes.c_int)()
    return number


__version__: str = library_version()
