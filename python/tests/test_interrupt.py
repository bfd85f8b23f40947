"""Ctrl-C into identify_many(): KeyboardInterrupt comes out while the
library's threads are held in the kernel, and the call, told to stop,
ends once they are let go.

The slow storage is made by the test: in a child interpreter, the main
thread (and every thread it starts, the library's among them) has its
openat() calls handed to a supervisor thread (a seccomp filter with a
listener), which lets every open go on at once but those of one file,
which it holds until the test lets them go.  No sleep and no deadline
decides: the supervisor sends SIGINT once an open of the file waits, and
lets the opens go only once KeyboardInterrupt has come out, or after a
deadline that only a call that never raises meets.
Run through ctest (tests/CMakeLists.txt), which names the build's library
in TOLVE_LIBRARY.
"""

from __future__ import annotations

import json
import os
import platform
import subprocess
import sys

import pytest

from build_tree import LIBRARY

import tolve  # after build_tree, whose checks come first

CHILD = r"""
import ctypes, json, os, select, signal, sys, threading
import tolve

held = sys.argv[1].encode()
names = [sys.argv[1]] * 1000
tolve.identify_many(names[:1], jobs=1)  # the library loaded before the filter

NR_OPENAT, NR_SECCOMP = {"x86_64": (257, 317), "aarch64": (56, 277)}[os.uname().machine]
libc = ctypes.CDLL(None, use_errno=True)

class Filter(ctypes.Structure):
    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte),
                ("k", ctypes.c_uint)]

class Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(Filter))]

class Data(ctypes.Structure):
    _fields_ = [("nr", ctypes.c_int), ("arch", ctypes.c_uint), ("ip", ctypes.c_uint64),
                ("args", ctypes.c_uint64 * 6)]

class Notice(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint64), ("pid", ctypes.c_uint), ("flags", ctypes.c_uint),
                ("data", Data)]

class Answer(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint64), ("val", ctypes.c_int64), ("error", ctypes.c_int),
                ("flags", ctypes.c_uint)]

RECV, SEND, CONTINUE = 0xC0502100, 0xC0182101, 1
code = (Filter * 4)(Filter(0x20, 0, 0, 0), Filter(0x15, 0, 1, NR_OPENAT),
                    Filter(0x06, 0, 0, 0x7FC00000), Filter(0x06, 0, 0, 0x7FFF0000))
listener = []
ready = threading.Event()
raised = threading.Event()
state = {"held_opens": 0, "raised_while_held": False}
quit = False

def answer(fd, notice_id):
    a = Answer(notice_id, 0, 0, CONTINUE)
    libc.ioctl(fd, ctypes.c_ulong(SEND), ctypes.byref(a))

def supervise():
    ready.wait()
    fd = listener[0]
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    waiting = []
    while not quit:
        if not poller.poll(20):
            continue
        n = Notice()
        if libc.ioctl(fd, ctypes.c_ulong(RECV), ctypes.byref(n)) != 0:
            continue
        if ctypes.string_at(n.data.args[1]) != held:
            answer(fd, n.id)
            continue
        state["held_opens"] += 1
        if waiting is None:
            answer(fd, n.id)
            continue
        waiting.append(n.id)
        if len(waiting) == 1:
            os.kill(os.getpid(), signal.SIGINT)
            state["raised_while_held"] = raised.wait(60)
            for i in waiting:
                answer(fd, i)
            waiting = None

supervisor = threading.Thread(target=supervise, daemon=True)
supervisor.start()
if libc.prctl(38, 1, 0, 0, 0) != 0:  # PR_SET_NO_NEW_PRIVS
    print(json.dumps({"skip": "no_new_privs refused"})); sys.exit(0)
fd = libc.syscall(NR_SECCOMP, 1, 8, ctypes.byref(Program(4, code)))  # NEW_LISTENER
if fd < 0:
    print(json.dumps({"skip": "seccomp listener: " + os.strerror(ctypes.get_errno())}))
    sys.exit(0)
listener.append(fd)
ready.set()
try:
    tolve.identify_many(names, jobs=2)
    state["returned"] = True
except KeyboardInterrupt:
    raised.set()
    state["raised"] = True
helpers = [t for t in threading.enumerate() if t.name == "tolve-identify-many"]
for t in helpers:
    t.join(60)
state["call_ended"] = not any(t.is_alive() for t in helpers)
quit = True
print(json.dumps(state))
"""


@pytest.mark.skipif(
    sys.platform != "linux" or platform.machine() not in ("x86_64", "aarch64"),
    reason="the held opens are a seccomp listener's, on x86-64 and arm64 Linux",
)
def test_ctrl_c_raises_while_the_storage_holds_the_call(tmp_path):
    zip_file = tmp_path / "held.zip"
    zip_file.write_bytes(b"PK\x03\x04\x14\x00" + b"z" * 30)
    env = dict(os.environ, TOLVE_LIBRARY=LIBRARY)
    child = subprocess.run(
        [sys.executable, "-c", CHILD, str(zip_file)],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,  # a hang guard: the child's own waits end far sooner
    )
    assert child.returncode == 0, child.stderr
    state = json.loads(child.stdout.strip().splitlines()[-1])
    if "skip" in state:
        pytest.skip(state["skip"])
    assert state.get("raised"), f"identify_many returned instead: {state}"
    assert state["raised_while_held"], "KeyboardInterrupt came only once the opens were let go"
    assert state["call_ended"], "the library's call went on after the opens were let go"
    # Told to stop, the call began no other name: the 1,000 opens of the
    # file were at most the two threads' in progress.
    assert 1 <= state["held_opens"] <= 2, state
