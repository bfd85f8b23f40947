"""TOLVE's identification for Python: a file's archive or image format,
decided from its content alone, exactly as the tolve program decides it.

    >>> import tolve
    >>> tolve.identify("upload.bin")              # "ZIP", "GIF", ... or None
    'ZIP'
    >>> tolve.match("upload.bin", ["arj", "zip"])  # what tolve would exit with
    2

A binding through ctypes of the C library libtolve.so.1 (see tolve(3)); the
module itself is pure Python.  The library is looked for, in this order, at
the path in the environment variable TOLVE_LIBRARY, at the path where
cmake --install put the library installed with the module (_library.py),
and by the dynamic loader's search.

File names may be str, bytes or os.PathLike; a str name is encoded as the
os module encodes it (os.fsencode).  Only the last component of a name (the
text after its last "/") gives its extension, so a dot in a directory name
changes no answer.  Only a regular file is opened, and only the object the
name reached when it was looked at (a FIFO or device renamed over it
meanwhile is never opened), read-only, under a shared flock(): other
readers, threads or processes, never stop each other; a writer's exclusive
flock() does.  The calls keep no state and release the interpreter lock
while the library works, so threads may call them at once, on the same file
too.
"""

from __future__ import annotations

import ctypes
import os
from typing import Iterable, List, Optional, Union

__all__ = ["identify", "match", "format_name", "library_version", "__version__"]

Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Extension = Union[str, bytes]

# Outcome and status codes of <tolve/tolve.h>.
_STATUS_READ = 0
_STATUS_MISSING = 1


class _Result(ctypes.Structure):
    _fields_ = [
        ("outcome", ctypes.c_int),
        ("status", ctypes.c_int),
        ("error", ctypes.c_int),
        ("format", ctypes.c_char_p),
    ]


def _library_candidates() -> List[str]:
    candidates = []
    named = os.environ.get("TOLVE_LIBRARY")
    if named:
        candidates.append(named)
    try:
        # written by cmake --install
        from tolve._library import LIBRARY  # type: ignore[import]
    except ImportError:
        pass
    else:
        candidates.append(str(LIBRARY))
    candidates.append("libtolve.so.1")
    return candidates


def _load() -> ctypes.CDLL:
    failures = []
    for candidate in _library_candidates():
        try:
            lib = ctypes.CDLL(candidate)
        except OSError as e:
            failures.append(str(e))
            continue
        lib.tolve_identify.argtypes = [ctypes.c_char_p, ctypes.POINTER(_Result)]
        lib.tolve_identify.restype = ctypes.c_int
        lib.tolve_match.argtypes = [
            ctypes.c_char_p,
            ctypes.POINTER(ctypes.c_char_p),
            ctypes.c_size_t,
        ]
        lib.tolve_match.restype = ctypes.c_int
        lib.tolve_format_name.argtypes = [ctypes.c_int]
        lib.tolve_format_name.restype = ctypes.c_char_p
        lib.tolve_version.argtypes = []
        lib.tolve_version.restype = ctypes.c_char_p
        return lib
    raise ImportError("tolve: cannot load libtolve.so.1: " + "; ".join(failures))


_lib = _load()


def _name(path: Path) -> bytes:
    name = os.fsencode(path)  # str, bytes and os.PathLike; TypeError otherwise
    if b"\0" in name:
        raise ValueError("embedded null byte in file name")
    return name


def identify(path: Path) -> Optional[str]:
    """The format of the file named `path`: "ARC", "ARJ", "HYP", "LZH",
    "PAK", "RAR", "SQZ", "ZIP", "ZOO", "GIF", "JPG" or "BMP", or None when
    the file was read but is none of these.

    Raises FileNotFoundError when the name reaches nothing (tolve exits
    with 115), and OSError when the file exists but cannot be opened (tolve
    exits with 120): its subclass for the errno when there is one, such as
    IsADirectoryError, PermissionError or BlockingIOError for a file on
    which a writer holds an exclusive flock() (another reader's shared lock
    never stops the call); a FIFO, socket or device gives OSError with errno
    ENODEV, without being opened.  An .EXE is scanned for a self-extractor
    when the last component of `path` (after its last "/") has an extension
    beginning with EXE.
    """
    name = _name(path)
    result = _Result()
    _lib.tolve_identify(name, ctypes.byref(result))
    if result.status == _STATUS_READ:
        return None if result.format is None else result.format.decode("ascii")
    code = result.error
    if result.status == _STATUS_MISSING:
        raise FileNotFoundError(code, os.strerror(code), path)
    raise OSError(code, os.strerror(code), path)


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
    if isinstance(extensions, (str, bytes, bytearray)):
        raise TypeError("extensions must be a list of texts, not one text")
    name = _name(path)
    entries = [_name(e) for e in extensions]
    array = (ctypes.c_char_p * max(len(entries), 1))(*entries)
    code: int = _lib.tolve_match(name, array, len(entries))
    return code


def format_name(outcome: int) -> Optional[str]:
    """The format name of one of the library's outcome codes (0 to 8, 87,
    89, 99, 100), or None for any other code."""
    if not -(2**31) <= outcome < 2**31:
        return None
    name = _lib.tolve_format_name(outcome)
    return None if name is None else name.decode("ascii")


def library_version() -> str:
    """The version of the loaded libtolve.so.1, such as "1.22.0"."""
    version: bytes = _lib.tolve_version()
    return version.decode("ascii")


__version__: str = library_version()
