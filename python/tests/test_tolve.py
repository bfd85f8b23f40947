"""The Python module against the tolve program, on files made here by real
archivers and by hand, and on bad inputs.

Run through ctest (tests/CMakeLists.txt), which names the build's library
in TOLVE_LIBRARY and its program in TOLVE_BINARY.
"""

from __future__ import annotations

import ast
import errno
import fcntl
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

import pytest

from build_tree import LIBRARY, MODULE_AND_LIBRARY, PROGRAM, build_module_and_library

import tolve  # after build_tree, whose checks come first


GIF = b"GIF89a\x01\x00\x01\x00\x00\x00\x00;"


def run_tolve(path, extensions):
    """Exit code and the format the program reports (None for unknown,
    "ERROR" for a file it did not read)."""
    done = subprocess.run(
        [PROGRAM, os.fsencode(path)] + [os.fsencode(e) for e in extensions],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        check=False,
    )
    out = done.stdout.decode("latin-1")
    found = re.search(r"^File type is '([^']*)'\.\.\.", out, re.M)
    if found:
        reported = found.group(1)
    elif re.search(r"^Unknown archiving format\.\.\.", out, re.M):
        reported = None
    else:
        reported = "ERROR"
    return done.returncode, reported


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Real files of each kind, by name."""
    d = tmp_path_factory.mktemp("files")
    (d / "text.txt").write_text("plain text, no archive\n" * 20)
    made = {"text": d / "text.txt"}

    subprocess.run(["zip", "-q", "archive.zip", "text.txt"], cwd=d, check=True)
    made["zip"] = d / "archive.zip"
    shutil.copy(made["zip"], d / "upload.dat")  # a name that says nothing
    made["zip_as_dat"] = d / "upload.dat"

    # A shell-script stub before a ZIP archive, in a file named .exe: the
    # self-extractor scan finds the local header behind the stub.
    stub = b'#!/bin/sh\nexec unzip -o "$0" "$@"\n'
    stub += b"#" * (2000 - len(stub) - 1) + b"\n"
    (d / "sfx.exe").write_bytes(stub + made["zip"].read_bytes())
    subprocess.run(["zip", "-q", "-A", "sfx.exe"], cwd=d, check=True)
    made["sfx_exe"] = d / "sfx.exe"
    # The same bytes under a name the scan does not follow.
    shutil.copy(d / "sfx.exe", d / "sfx.bin")
    made["sfx_bin"] = d / "sfx.bin"

    # An MZ program of 60000 bytes with no marker: scanned, unidentified.
    (d / "plain.exe").write_bytes(b"MZ" + bytes(range(256)) * 234 + b"\0" * 94)
    made["plain_exe"] = d / "plain.exe"

    (d / "picture.bin").write_bytes(GIF)
    made["gif"] = d / "picture.bin"
    subprocess.run(["convert", "-size", "3x2", "xc:red", str(d / "image.bmp")], check=True)
    made["bmp"] = d / "image.bmp"
    (d / "broken.zip").write_bytes(b"not really a zip\n")
    made["broken_zip"] = d / "broken.zip"
    (d / "empty.txt").write_bytes(b"")
    made["empty"] = d / "empty.txt"
    (d / "UPPER.TXT").write_bytes(b"text\n")
    made["upper"] = d / "UPPER.TXT"
    return made


EXPECTED_FORMAT = {
    "text": None,
    "zip": "ZIP",
    "zip_as_dat": "ZIP",
    "sfx_exe": "ZIP",
    "sfx_bin": None,
    "plain_exe": None,
    "gif": "GIF",
    "bmp": "BMP",
    "broken_zip": None,
    "empty": None,
    "upper": None,
}

LISTS = [
    ["zip"],
    ["arj", "zip", "dat"],
    ["ZIP"],
    ["zipx"],
    [".zip"],
    ["gif", "bmp"],
    ["bmp", "gif"],
    ["txt"],
    ["TXT", "zip"],
    ["exe"],
    ["bin", "exe"],
    ["dat"],
    ["zip", "zip"],
    [""],
]


@pytest.mark.parametrize("kind", sorted(EXPECTED_FORMAT))
def test_identify_reports_what_the_program_reports(files, kind):
    path = files[kind]
    _, reported = run_tolve(path, ["zip"])
    assert tolve.identify(path) == EXPECTED_FORMAT[kind]
    assert reported == EXPECTED_FORMAT[kind]


@pytest.mark.parametrize("kind", sorted(EXPECTED_FORMAT))
def test_match_exits_as_the_program(files, kind):
    path = files[kind]
    for extensions in LISTS:
        code, _ = run_tolve(path, extensions)
        assert tolve.match(path, extensions) == code, (kind, extensions)


def identify_or_none(path):
    try:
        return tolve.identify(path)
    except OSError:
        return None


@pytest.mark.parametrize("kind", sorted(EXPECTED_FORMAT))
def test_identify_and_match_gives_both_answers(files, kind):
    path = files[kind]
    for extensions in LISTS + [[], ["arj"] * 255 + ["zip"]]:
        got = tolve.identify_and_match(path, extensions)
        assert got == (EXPECTED_FORMAT[kind], tolve.match(path, extensions)), (kind, extensions)
        assert (got.format, got.code) == (tolve.identify(path), got[1])


def test_identify_and_match_on_files_not_read(tmp_path):
    (tmp_path / "dir.zip").mkdir()
    os.mkfifo(tmp_path / "fifo.zip")
    for name in (tmp_path / "absent.zip", tmp_path / "dir.zip", tmp_path / "fifo.zip", ""):
        code = run_tolve(name, ["zip", "dir"])[0]
        assert code in (115, 120), name
        assert tolve.identify_and_match(name, ["zip", "dir"]) == (None, code), name
    with pytest.raises(TypeError):
        tolve.identify_and_match(tmp_path / "absent.zip", "zip")
    with pytest.raises(ValueError):
        tolve.identify_and_match(tmp_path / "absent.zip", ["z\0p"])


# Opens of `path` by the calls in `code` (Python, with tolve imported and
# the file's name in `path`), counted by strace.
def opens_of(path, code, tmp_path):
    if shutil.which("strace") is None:
        pytest.skip("no strace")
    log = tmp_path / "strace.log"
    done = subprocess.run(
        ["strace", "-f", "-qq", "-e", "trace=open,openat", "-o", str(log), sys.executable, "-c",
         "import sys, tolve\npath = sys.argv[1]\n" + code, str(path)],
        capture_output=True, text=True, check=False)
    if done.returncode != 0 and "ptrace" in done.stderr:
        pytest.skip("strace cannot trace here: " + done.stderr.strip())
    assert done.returncode == 0, done.stderr
    return sum(1 for line in log.read_text().splitlines() if '"' + str(path) + '"' in line)


def test_identify_and_match_reads_the_file_once(files, tmp_path):
    for kind in ("zip", "sfx_exe", "text"):
        path = files[kind]
        assert opens_of(path, "tolve.identify_and_match(path, ['arj', 'zip'])", tmp_path) == 1
        # What it saves: the two calls open the file twice.
        assert opens_of(path, "tolve.identify(path); tolve.match(path, ['arj', 'zip'])",
                        tmp_path) == 2


def test_match_gives_the_position_and_its_limits(files):
    zip_file = files["zip"]
    assert tolve.match(zip_file, ["arj", "zip"]) == 2
    assert tolve.match(zip_file, ["arj"]) == 98
    assert tolve.match(zip_file, []) == 99
    # The first match at position 256 cannot be an exit code: 121.
    assert tolve.match(zip_file, ["arj"] * 255 + ["zip"]) == 121
    assert run_tolve(zip_file, ["arj"] * 255 + ["zip"])[0] == 121
    assert tolve.match(zip_file, ["arj"] * 254 + ["zip"]) == 255
    # Only the first three characters count, in any case.
    assert tolve.match(zip_file, [b"ZiPpy"]) == 1
    # A generator is a list too.
    assert tolve.match(zip_file, (e for e in ["gif", "zip"])) == 2


def test_names_in_every_form(files):
    zip_file = files["zip"]
    forms = [
        str(zip_file),
        pathlib.Path(zip_file),
        pathlib.PurePosixPath(zip_file),
    ]
    for name in forms:
        assert tolve.identify(name) == "ZIP", name
        assert tolve.match(name, ["zip"]) == 1, name
    # match() takes a name as bytes too; to identify(), bytes are content.
    assert tolve.match(os.fsencode(zip_file), ["zip"]) == 1
    assert tolve.identify(os.fsencode(zip_file)) is None


def test_a_name_that_is_not_utf8(files, tmp_path):
    name = os.fsencode(tmp_path) + b"/caf\xe9.zip"
    with open(name, "wb") as f:
        f.write(files["zip"].read_bytes())
    assert tolve.identify(os.fsdecode(name)) == "ZIP"  # surrogate-escaped str
    assert tolve.identify(pathlib.Path(os.fsdecode(name))) == "ZIP"
    assert tolve.match(name, ["zip"]) == run_tolve(name, ["zip"])[0] == 1


def python_error(call, *args):
    """The exception that call(*args) raises, or None."""
    try:
        call(*args)
    except OSError as e:
        return e
    return None


def test_missing_names(tmp_path, files):
    """A name that reaches nothing raises what os.stat raises for it."""
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    (tmp_path / "loop").symlink_to(tmp_path / "loop")
    cases = {
        tmp_path / "absent.zip": (FileNotFoundError, errno.ENOENT),
        tmp_path / "dangling": (FileNotFoundError, errno.ENOENT),
        "": (FileNotFoundError, errno.ENOENT),
        files["text"] / "below_a_file": (NotADirectoryError, errno.ENOTDIR),
        tmp_path / "loop": (OSError, errno.ELOOP),
        tmp_path / ("n" * 5000): (OSError, errno.ENAMETOOLONG),
    }
    for name, (kind, code) in cases.items():
        raised = python_error(tolve.identify, name)
        assert type(raised) is kind, (name, raised)
        assert raised.errno == code, name
        assert raised.filename == name
        stat_error = python_error(os.stat, name)
        assert (type(raised), raised.errno) == (type(stat_error), stat_error.errno), name
        assert tolve.match(name, ["zip"]) == run_tolve(name, ["zip"])[0] == 115, name


def test_files_that_cannot_be_opened(tmp_path):
    os.mkfifo(tmp_path / "fifo")
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(tmp_path / "socket"))
    (tmp_path / "dir.zip").mkdir()
    cases = [
        (tmp_path / "dir.zip", IsADirectoryError, errno.EISDIR),
        (tmp_path / "fifo", OSError, errno.ENODEV),
        (tmp_path / "socket", OSError, errno.ENODEV),
        ("/dev/null", OSError, errno.ENODEV),
    ]
    try:
        for name, kind, code in cases:
            raised = python_error(tolve.identify, name)
            assert type(raised) is kind, (name, raised)
            assert raised.errno == code, name
            assert raised.filename == name
            assert tolve.match(name, ["zip"]) == run_tolve(name, ["zip"])[0] == 120, name
    finally:
        server.close()


def test_a_locked_file(files):
    with open(files["zip"], "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        raised = python_error(tolve.identify, files["zip"])
        assert type(raised) is BlockingIOError, raised
        assert raised.errno == errno.EWOULDBLOCK
        assert tolve.match(files["zip"], ["zip"]) == 120
        assert run_tolve(files["zip"], ["zip"])[0] == 120
    assert tolve.identify(files["zip"]) == "ZIP"


def hold_with_flock(mode, path):
    """A flock(1) process that holds a lock of `mode` ("-s", "-x") on path,
    returned once the lock is held: the command flock runs once it holds
    the lock says so on its standard output, then waits for the end of its
    standard input."""
    holder = subprocess.Popen(
        ["flock", "-o", mode, str(path), "sh", "-c", "echo held && exec cat >/dev/null"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    # A hang guard only: a lock never taken ends the holder, and the line.
    guard = threading.Timer(120, holder.kill)
    guard.start()
    try:
        said = holder.stdout.readline()
    finally:
        guard.cancel()
    if said != b"held\n":
        holder.kill()
        holder.wait()
        raise AssertionError("flock %s never took its lock" % mode)
    return holder


def stop_flock(holder):
    """Returns once the lock is free: the end of its input ends the command
    (which does not hold the lock, -o), and flock with it; a process that
    has ended holds no lock."""
    holder.stdin.close()
    holder.wait(timeout=120)
    holder.stdout.close()


@pytest.mark.skipif(shutil.which("flock") is None, reason="flock missing")
def test_readers_of_one_file_never_stop_each_other(tmp_path, files):
    path = tmp_path / "shared.zip"
    shutil.copy(files["zip"], path)

    def from_threads(threads, calls):
        failures = []

        def work():
            for _ in range(calls):
                try:
                    if tolve.identify(path) != "ZIP":
                        failures.append("not ZIP")
                except OSError as e:
                    failures.append(type(e).__name__)

        running = [threading.Thread(target=work) for _ in range(threads)]
        for t in running:
            t.start()
        for t in running:
            t.join()
        return failures

    assert from_threads(8, 5000) == []
    reader = hold_with_flock("-s", path)
    try:
        assert from_threads(2, 50) == []
        assert tolve.match(path, ["zip"]) == 1
    finally:
        stop_flock(reader)
    writer = hold_with_flock("-x", path)
    try:
        assert from_threads(2, 50) == ["BlockingIOError"] * 100
        assert tolve.match(path, ["zip"]) == 120
    finally:
        stop_flock(writer)


def test_only_the_last_component_of_the_name_counts(tmp_path, files):
    (tmp_path / "d.v1").mkdir()
    (tmp_path / "v1.2").mkdir()
    shutil.copy(files["sfx_exe"], tmp_path / "d.v1" / "x.exe")
    shutil.copy(files["text"], tmp_path / "v1.2" / "readme.txt")
    sfx = EXPECTED_FORMAT["sfx_exe"]
    assert sfx is not None
    for name in (tmp_path / "d.v1" / "x.exe", "%s/d.v1/./x.exe" % tmp_path):
        assert tolve.identify(name) == sfx, name
        assert tolve.match(name, ["exe", sfx]) == 2, name
    readme = tmp_path / "v1.2" / "readme.txt"
    assert tolve.identify(readme) is None
    assert tolve.match(readme, ["zip", "txt"]) == 2
    assert tolve.match(tmp_path / "v1.2", ["2"]) == 120  # a directory: never opened
def test_a_file_whose_read_fails():
    # /proc/self/mem opens, but its read at offset 0 fails with EIO: an
    # OSError with that errno, not a file read as unknown.  The program
    # keeps its own answer (it reports an unknown format).
    mem = "/proc/self/mem"
    try:
        with open(mem, "rb", buffering=0) as f:
            f.read(1)
        pytest.skip("/proc/self/mem reads at offset 0 here")
    except OSError as e:
        if e.errno != errno.EIO:
            pytest.skip(f"/proc/self/mem fails with {e.errno} here")
    raised = python_error(tolve.identify, mem)
    assert type(raised) is OSError, raised
    assert raised.errno == errno.EIO
    assert raised.filename == mem
    assert tolve.match(mem, ["zip"]) == 120
    assert run_tolve(mem, ["zip"])[0] == 98


# Run by a user who may not read everything: this process itself, or as
# root the unprivileged user 65534 (setpriv), with the same module, library
# and program.  It prints one line per name: the exception's class and
# errno, tolve.match's code and the program's exit code.
UNPRIVILEGED_CHECK = """
import os, subprocess, sys
import tolve
for name in sys.argv[1:]:
    try:
        tolve.identify(name)
        got = "read 0"
    except OSError as e:
        got = f"{type(e).__name__} {e.errno}"
    try:
        os.stat(name)
        stat = "-"
    except OSError as e:
        stat = f"{type(e).__name__} {e.errno}"
    code = subprocess.run([os.environ["TOLVE_BINARY"], name, "zip"],
                          stdout=subprocess.DEVNULL).returncode
    print(got, stat, tolve.match(name, ["zip"]), code)
"""


def run_unprivileged(args):
    command = [sys.executable, "-c", UNPRIVILEGED_CHECK] + args
    env = dict(os.environ, TOLVE_BINARY=PROGRAM)
    if os.geteuid() == 0:
        setpriv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
        trial = subprocess.run(setpriv + ["true"], capture_output=True, check=False)
        if trial.returncode != 0:
            pytest.skip("setpriv cannot run as user 65534: " + trial.stderr.decode(errors="replace"))
        command = setpriv + command
    done = subprocess.run(command, env=env, capture_output=True, check=False)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return done.stdout.decode().splitlines()


def test_names_the_caller_may_not_read(files):
    # Its own directory, which user 65534 may enter: pytest's are root's.
    top = pathlib.Path(tempfile.mkdtemp(prefix="tolve-unprivileged-"))
    try:
        top.chmod(0o755)
        secret = top / "secret.zip"
        shutil.copy(files["zip"], secret)
        secret.chmod(0)
        closed = top / "closed"
        closed.mkdir()
        shutil.copy(files["zip"], closed / "inside.zip")
        closed.chmod(0)
        readable = top / "readable.zip"
        shutil.copy(files["zip"], readable)
        readable.chmod(0o644)
        eacces = f"PermissionError {errno.EACCES}"
        cases = [
            (secret, f"{eacces} - 120 120"),  # exists, may not be read
            (closed / "inside.zip", f"{eacces} {eacces} 115 115"),  # may not be reached
            (readable, "read 0 - 1 1"),
        ]
        lines = run_unprivileged([str(name) for name, _ in cases])
        assert lines == [want for _, want in cases]
    finally:
        closed.chmod(0o755)
        shutil.rmtree(top)


def test_bad_arguments(files):
    with pytest.raises(ValueError, match=r"null byte in file name 'archive\\x00.zip'"):
        tolve.identify("archive\0.zip")
    with pytest.raises(ValueError, match=r"null byte in file name"):
        tolve.match("archive\0.zip", ["zip"])
    with pytest.raises(ValueError, match=r"null byte in extension 'zi\\x00p'"):
        tolve.match(files["zip"], ["zip", "zi\0p"])
    with pytest.raises(ValueError, match=r"null byte in extension b'\\x00'"):
        tolve.match(files["zip"], [b"\0"])
    for bad in (1.5, "7", None, b"\x07"):
        with pytest.raises(TypeError):
            tolve.format_name(bad)
    for bad in (None, 7, 1.5, ["a.zip"]):
        with pytest.raises(TypeError):
            tolve.identify(bad)
    with pytest.raises(TypeError):
        tolve.match(files["zip"], "zip")  # one text, not a list
    with pytest.raises(TypeError):
        tolve.match(files["zip"], [7])


# Imports the module in a fresh interpreter and prints how it went.
IMPORT_CHECK = """
try:
    import tolve
except ImportError as e:
    print("ImportError", e.path)
    print(e)
else:
    print("loaded", tolve.library_version())
"""

# A library with the functions of libtolve's first symbol version that the
# module binds, of the version given: a file of any name is read and
# unidentified, and matches no list.
IMPOSTOR = """
typedef struct { int outcome, status, error; const char *format; } r;
int tolve_identify(const char *p, r *x) {
  (void)p; x->outcome = -1; x->status = 0; x->error = 0; x->format = 0; return -1; }
int tolve_match(const char *p, const char *const *e, unsigned long n) {
  (void)p; (void)e; (void)n; return 98; }
int tolve_match_result(const r *x, const char *p, const char *const *e, unsigned long n) {
  (void)x; (void)p; (void)e; (void)n; return 98; }
const char *tolve_format_name(int o) { (void)o; return 0; }
const char *tolve_version(void) { return VERSION; }
"""


def shared_library(directory, name, source, *defines):
    c_file = directory / (name + ".c")
    c_file.write_text(source)
    target = directory / (name + ".so")
    # The compiler runs without the sanitizer runtime the tests may preload.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    compiler = os.environ.get("CC", "cc")
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(target), str(c_file)] + list(defines),
                   check=True, env=env)
    return target


def test_loading_names_the_library_and_the_reason(tmp_path):
    not_elf = tmp_path / "libtolve.so.1"
    not_elf.write_text("not a library\n" * 20)
    cases = [
        (tmp_path / "nowhere" / "libtolve.so.1", "No such file"),
        (not_elf, "invalid ELF header"),
        (shared_library(tmp_path, "other", "int other(void) { return 1; }\n"),
         "not libtolve"),
        (shared_library(tmp_path, "major2", IMPOSTOR, '-DVERSION="2.0.0"'),
         "libtolve of version 2.0.0, this module needs major version 1"),
        (shared_library(tmp_path, "major0", IMPOSTOR, '-DVERSION="0.9.1"'),
         "libtolve of version 0.9.1, this module needs major version 1"),
        (shared_library(tmp_path, "major10", IMPOSTOR, '-DVERSION="10.0.0"'),
         "libtolve of version 10.0.0"),
    ]
    for library, reason in cases:
        env = dict(os.environ, TOLVE_LIBRARY=str(library))
        done = subprocess.run([sys.executable, "-c", IMPORT_CHECK], env=env,
                              capture_output=True, text=True, check=False)
        lines = done.stdout.splitlines()
        assert lines[:1] == ["ImportError " + str(library)], (library, done.stdout, done.stderr)
        assert str(library) in lines[1] and reason in lines[1], (library, lines)
    # The same major version loads, whatever follows it.
    library = shared_library(tmp_path, "major1", IMPOSTOR, '-DVERSION="1.99.7"')
    done = subprocess.run([sys.executable, "-c", IMPORT_CHECK],
                          env=dict(os.environ, TOLVE_LIBRARY=str(library)),
                          capture_output=True, text=True, check=False)
    assert done.stdout == "loaded 1.99.7\n", done.stderr


@pytest.mark.parametrize("named, found", [
    ("libtolve.so.1", True),  # a bare name: a file here, not the loader's search
    ("lib/libtolve.so.1", True),
    ("nowhere/libtolve.so.1", False),
])
def test_a_relative_library_is_taken_from_the_current_directory(tmp_path, named, found):
    (tmp_path / "lib").mkdir()
    for copy in (tmp_path / "libtolve.so.1", tmp_path / "lib" / "libtolve.so.1"):
        shutil.copy(LIBRARY, copy)
    check = IMPORT_CHECK.replace('print("loaded", tolve.library_version())',
                                 f'print("loaded", *{MODULE_AND_LIBRARY}[1])')
    done = subprocess.run([sys.executable, "-c", check], cwd=tmp_path,
                          env=dict(os.environ, TOLVE_LIBRARY=named),
                          capture_output=True, text=True, check=False)
    lines = done.stdout.splitlines()
    meant = str(tmp_path / named)
    if found:
        assert lines == ["loaded " + meant], (done.stdout, done.stderr)
    else:
        assert lines[:1] == ["ImportError " + meant], (done.stdout, done.stderr)
        for part in (meant, "No such file", repr(named), "from the current directory"):
            assert part in lines[1], (part, lines)


def test_an_older_library_loads_and_names_what_it_lacks(tmp_path, files):
    """A libtolve.so.1 from before the newer symbol version still serves the
    functions it has; a function it lacks says so when it is called."""
    library = shared_library(tmp_path, "older", IMPOSTOR, '-DVERSION="1.22.0"')
    check = """
import sys, tolve
print(tolve.library_version(), tolve.identify(sys.argv[1]),
      tuple(tolve.identify_and_match(sys.argv[1], ["zip"])), tolve.match(sys.argv[1], ["zip"]))
try:
    tolve.library_version_number()
except NotImplementedError as e:
    print("NotImplementedError", e)
"""
    done = subprocess.run([sys.executable, "-c", check, str(files["zip"])],
                          env=dict(os.environ, TOLVE_LIBRARY=str(library)),
                          capture_output=True, text=True, check=False)
    lines = done.stdout.splitlines()
    assert lines[:1] == ["1.22.0 None (None, 98) 98"], (done.stdout, done.stderr)
    assert len(lines) == 2 and lines[1].startswith("NotImplementedError "), done.stdout
    for part in ("tolve_version_number", "1.22.0", str(library), "older than this module"):
        assert part in lines[1], (part, lines[1])


def test_the_build_trees_module_and_library_are_the_ones_used():
    # Whatever is installed: here, and in a fresh interpreter as the tests
    # start them.
    want = build_module_and_library()
    assert eval(MODULE_AND_LIBRARY) == want
    assert os.path.realpath(tolve._lib._name) == os.path.realpath(LIBRARY)
    done = subprocess.run([sys.executable, "-c", f"print(repr({MODULE_AND_LIBRARY}))"],
                          capture_output=True, text=True, check=True)
    assert ast.literal_eval(done.stdout) == want


def test_version_number():
    major, minor, patch = (int(n) for n in tolve.library_version().split("."))
    assert tolve.library_version_number() == major * 10000 + minor * 100 + patch


def test_format_names_and_version():
    names = {0: "ARC", 1: "ARJ", 2: "HYP", 3: "LZH", 4: "PAK", 5: "RAR",
             6: "SQZ", 7: "ZIP", 8: "ZOO", 87: "GIF", 89: "GIF", 99: "JPG",
             100: "BMP"}
    for outcome in range(-300, 300):
        assert tolve.format_name(outcome) == names.get(outcome), outcome
    for outcome in (2**31, -(2**31) - 1, 2**64):
        assert tolve.format_name(outcome) is None
    assert re.fullmatch(r"\d+\.\d+\.\d+", tolve.library_version())
    assert tolve.__version__ == tolve.library_version()


def test_threads_at_once(files):
    kinds = ["zip", "gif", "bmp", "text", "sfx_exe", "plain_exe"]
    wrong = []

    def work(kind):
        for _ in range(200):
            got = tolve.identify(copies[kind])
            if got != EXPECTED_FORMAT[kind]:
                wrong.append((kind, got))

    copies = {}
    for kind in kinds:
        src = files[kind]
        copies[kind] = src.with_name("thread_" + src.name)
        shutil.copy(src, copies[kind])
    threads = [threading.Thread(target=work, args=(k,)) for k in kinds]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []
