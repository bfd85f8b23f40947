"""What the tests run: the build's programs, library and module, never the
ones a package installed (/usr/bin/tolve, libtolve.so.1 in the loader's
path, tolve in dist-packages).  tests/CMakeLists.txt names the build's
files in TOLVE_BINARY, TOLVE_BATCH and TOLVE_LIBRARY, and puts python/ of
the source tree first in PYTHONPATH; a variable missing or not an
absolute path, or another module found first, stops the tests before
they run, rather than letting a program be found on PATH, a library by
the loader or the module in dist-packages.
"""

from __future__ import annotations

import importlib.util
import os
import pathlib
from typing import Tuple


def _required(variable: str) -> str:
    value = os.environ.get(variable, "")
    if not os.path.isabs(value) or not os.path.isfile(value):
        raise RuntimeError(
            f"{variable}={value!r}: the tests need the build's file there, by its absolute path"
            " (ctest sets it, tests/CMakeLists.txt); they never use an installed one"
        )
    return value


PROGRAM = _required("TOLVE_BINARY")
BATCH = _required("TOLVE_BATCH")
LIBRARY = _required("TOLVE_LIBRARY")

# The module the tests are for: python/tolve beside python/tests, which
# `import tolve` must find before any installed one.
MODULE = pathlib.Path(__file__).resolve().parent.parent / "tolve" / "__init__.py"
_found = importlib.util.find_spec("tolve")
if _found is None or _found.origin is None or os.path.realpath(_found.origin) != str(MODULE):
    raise RuntimeError(
        f"import tolve gives {_found and _found.origin}, not {MODULE}: the tests need"
        f" {MODULE.parent.parent} first in PYTHONPATH (ctest puts it there)"
    )

# A Python expression, for eval() in any interpreter (a subprocess, a Dask
# worker): the file of the module `import tolve` gives there, and the files
# of every libtolve mapped into that process, as /proc/self/maps names them.
MODULE_AND_LIBRARY = (
    "(__import__('os').path.realpath(__import__('tolve').__file__),"
    " tuple(sorted({__import__('os').path.realpath(line.split(None, 5)[5].rstrip('\\n'))"
    " for line in open('/proc/self/maps') if 'libtolve' in line})))"
)


def build_module_and_library() -> Tuple[str, Tuple[str]]:
    """What MODULE_AND_LIBRARY must give: this tree's module, and the
    library in TOLVE_LIBRARY alone."""
    return str(MODULE), (os.path.realpath(LIBRARY),)
