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
import dataclasses
import operator
import os
from typing import Iterable, List, Optional, Union

__all__ = [
    "identify",
    "match",
    "explain",
    "Explanation",
    "format_name",
    "library_version",
    "__version__",
]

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


class _Explanation(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("result", _Result),
        ("mime", ctypes.c_char_p),
        ("carried_mime", ctypes.c_char_p),
        ("container", ctypes.c_char_p),
        ("rule", ctypes.c_int),
        ("rule_name", ctypes.c_char_p),
        ("offset", ctypes.c_longlong),
        ("length", ctypes.c_uint),
        ("bytes", ctypes.c_ubyte * 16),
        ("tail_offset", ctypes.c_longlong),
        ("name_agreement", ctypes.c_int),
        ("suggested_extension", ctypes.c_char_p),
    ]


# tolve_explanation.name_agreement
_NAME_AGREES = 1
_NAME_DISAGREES = 2
_NAME_NO_EXTENSION = 3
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
        # Added after the first version: an older library still loads, and
        # only explain() says that it lacks the function.
        if hasattr(lib, "tolve_explain"):
            lib.tolve_explain.argtypes = [ctypes.c_char_p, ctypes.POINTER(_Explanation)]
            lib.tolve_explain.restype = ctypes.c_int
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


def _raise_not_read(result: _Result, path: Path) -> None:
    # Every status but _STATUS_READ (missing, not opened, and any the
    # library adds) means the file was not read; OSError() picks the
    # subclass for the errno.
    code = result.error
    raise OSError(code, os.strerror(code), path)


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


def explain(path: Path) -> Explanation:
    """Identifies the file named `path` as identify() does and explains the
    answer (see Explanation).  Raises as identify() does; RuntimeError when
    the loaded libtolve.so.1 is older than this function."""
    if not hasattr(_lib, "tolve_explain"):
        raise RuntimeError("tolve: the loaded libtolve.so.1 has no tolve_explain (too old)")
    name = _name(path)
    x = _Explanation()
    x.size = ctypes.sizeof(_Explanation)
    _lib.tolve_explain(name, ctypes.byref(x))
    if x.result.status != _STATUS_READ:
        _raise_not_read(x.result, path)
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
    if result.status != _STATUS_READ:
        _raise_not_read(result, path)
    return _text(result.format)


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
