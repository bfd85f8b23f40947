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
and by the dynamic loader's search.

File names may be str, bytes or os.PathLike; a str name is encoded as the
os module encodes it (os.fsencode).  The calls keep no state and release
the interpreter lock while the library works, so threads may call them at
once.
"""

from __future__ import annotations

import ctypes
import dataclasses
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
        # Added after the first version: an older library still loads, and
        # only explain() says that it lacks the function.
        if hasattr(lib, "tolve_explain"):
            lib.tolve_explain.argtypes = [ctypes.c_char_p, ctypes.POINTER(_Explanation)]
            lib.tolve_explain.restype = ctypes.c_int
        return lib
    raise ImportError("tolve: cannot load libtolve.so.1: " + "; ".join(failures))


_lib = _load()


def _name(path: Path) -> bytes:
    name = os.fsencode(path)  # str, bytes and os.PathLike; TypeError otherwise
    if b"\0" in name:
        raise ValueError("embedded null byte in file name")
    return name


def _raise_not_read(result: _Result, path: Path) -> None:
    code = result.error
    if result.status == _STATUS_MISSING:
        raise FileNotFoundError(code, os.strerror(code), path)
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

    Raises FileNotFoundError when the name reaches nothing (tolve exits
    with 115), and OSError when the file exists but cannot be opened (tolve
    exits with 120): its subclass for the errno when there is one, such as
    IsADirectoryError, PermissionError or BlockingIOError for a locked file;
    a FIFO, socket or device gives OSError with errno ENODEV.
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
