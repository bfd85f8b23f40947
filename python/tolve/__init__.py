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
and by the dynamic loader's search; when TOLVE_LIBRARY is set, that library
alone is tried.  Importing the module raises ImportError, naming the file
and the reason, when the library cannot be loaded, is not libtolve, or is
of another major version than 1.

File names may be str, bytes or os.PathLike; a str name is encoded as the
os module encodes it (os.fsencode).  The calls keep no state and release
the interpreter lock while the library works, so threads may call them at
once.
"""

from __future__ import annotations

import ctypes
import operator
import os
from typing import Iterable, List, Optional, Union

__all__ = ["identify", "match", "format_name", "library_version", "__version__"]

Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Extension = Union[str, bytes]

# Status codes of <tolve/tolve.h>: any but _STATUS_READ means "not read".
_STATUS_READ = 0


class _Result(ctypes.Structure):
    _fields_ = [
        ("outcome", ctypes.c_int),
        ("status", ctypes.c_int),
        ("error", ctypes.c_int),
        ("format", ctypes.c_char_p),
    ]


# The library's file name; its last number is the major version that this
# module is written for.
_SONAME = "libtolve.so.1"
_MAJOR = _SONAME.rsplit(".", 1)[1]


def _library_candidates() -> List[str]:
    named = os.environ.get("TOLVE_LIBRARY")
    if named:
        # A library named on purpose is the only one tried: loading another
        # in its place would hide the mistake.
        return [named]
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
    named = bool(os.environ.get("TOLVE_LIBRARY"))
    failures = []
    for candidate in _library_candidates():
        try:
            lib = ctypes.CDLL(candidate)
        except OSError as e:
            if named:
                raise _refuse(candidate, f"{e} (named by TOLVE_LIBRARY)") from None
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


def identify(path: Path) -> Optional[str]:
    """The format of the file named `path`: "ARC", "ARJ", "HYP", "LZH",
    "PAK", "RAR", "SQZ", "ZIP", "ZOO", "GIF", "JPG" or "BMP", or None when
    the file was read but is none of these.

    Raises OSError when the file was not read, of the subclass that Python
    itself gives for its errno (as os.stat and open raise them), with
    `filename` set to `path`:

      FileNotFoundError   the name reaches nothing (ENOENT; tolve exits 115)
      NotADirectoryError  a component before the last is not a directory
                          (ENOTDIR; 115)
      PermissionError     a directory on the way may not be entered, or the
                          file may not be read (EACCES; 115 and 120)
      IsADirectoryError   a directory (EISDIR; 120)
      BlockingIOError     a file that another open file holds locked
                          (EWOULDBLOCK; 120)
      OSError             any other errno, such as ENODEV for a FIFO,
                          socket or device (120), ELOOP for a loop of
                          symbolic links, ENAMETOOLONG (115)

    A caller that only needs "not read" catches OSError; the errno tells
    the cause (tolve.match gives tolve's exit code for it).
    """
    name = _name(path)
    result = _Result()
    _lib.tolve_identify(name, ctypes.byref(result))
    if result.status == _STATUS_READ:
        return None if result.format is None else result.format.decode("ascii")
    # Every other status (missing, not opened, and any the library adds)
    # means the file was not read; OSError() picks the subclass.
    code = result.error
    raise OSError(code, os.strerror(code), path)


def match(path: Path, extensions: Iterable[Extension]) -> int:
    """The exit code of `tolve path ext...`: the position (from 1) of the
    first extension that matches the file, 98 when none does, 115 when the
    name reaches nothing, 120 when the file cannot be opened, 121 when the
    first match stands above position 255, and 99 for an empty list.

    Only the first three characters of an extension count, in any case.
    Raises TypeError for a single text given as the list.
    """
    if isinstance(extensions, (str, bytes, bytearray)):
        raise TypeError("extensions must be a list of texts, not one text")
    name = _name(path)
    entries = [_name(e, "extension") for e in extensions]
    array = (ctypes.c_char_p * max(len(entries), 1))(*entries)
    code: int = _lib.tolve_match(name, array, len(entries))
    return code


def format_name(outcome: int) -> Optional[str]:
    """The format name of one of the library's outcome codes (0 to 8, 87,
    89, 99, 100), or None for any other code."""
    outcome = operator.index(outcome)  # an int, or TypeError (1.5, "7", None)
    if not -(2**31) <= outcome < 2**31:
        return None
    name = _lib.tolve_format_name(outcome)
    return None if name is None else name.decode("ascii")


def library_version() -> str:
    """The version of the loaded libtolve.so.1, such as "1.22.0"."""
    version: bytes = _lib.tolve_version()
    return version.decode("ascii")


__version__: str = library_version()
