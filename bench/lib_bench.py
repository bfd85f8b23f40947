"""In-process cost per file of tolve.identify() against python-magic's
magic.from_file(), on the same files, side by side in one run.

    python3 lib_bench.py ROUNDS LIST...

For each LIST (a file of path names, one a line: one kind of file), after
one warm-up pass of each, ROUNDS rounds, each timing tolve.identify over
all its files, then magic.from_file over the same.  Prints
"LIST tolve_us magic_us", the medians per file.  python-magic keeps its
libmagic handle, with the database loaded, from the first call on: the
warm-up pass loads it, outside the measured loops.
"""

import statistics
import sys
import time

import magic
import tolve


def run_tolve(names):
    for name in names:
        tolve.identify(name)


def run_magic(names):
    for name in names:
        if not magic.from_file(name):
            raise SystemExit(f"python-magic gave nothing for {name}")


def main():
    rounds = int(sys.argv[1])
    for path in sys.argv[2:]:
        with open(path, encoding="utf-8") as f:
            names = [line.rstrip("\n") for line in f if line.strip()]
        run_tolve(names)
        run_magic(names)
        t_tolve, t_magic = [], []
        for _ in range(rounds):
            t0 = time.perf_counter()
            run_tolve(names)
            t1 = time.perf_counter()
            run_magic(names)
            t2 = time.perf_counter()
            t_tolve.append((t1 - t0) * 1e6 / len(names))
            t_magic.append((t2 - t1) * 1e6 / len(names))
        print(f"{path} {statistics.median(t_tolve):.3f} {statistics.median(t_magic):.3f}")


main()
