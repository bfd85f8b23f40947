"""The Python side of bench/sources_bench.sh: tolve's module next to
python-magic on the same files.

    python3 sources_bench.py read FILE...
        per file "FILE tolve_bytes tolve_reads": what tolve.identify()
        reads of the file as a binary file object (open(..., "rb"), every
        readinto counted)
    python3 sources_bench.py descriptor FILE...
        per file: magic.from_descriptor() on it (for strace to count)
    python3 sources_bench.py rate ROUNDS FILE...
        the files' bytes in memory; ROUNDS rounds, each timing
        tolve.identify(bytes, name) over all, then magic.from_buffer(bytes)
        over the same; prints "tolve_us magic_us", the medians per file
    python3 sources_bench.py http PORT FILE...
        per file, from nginx on 127.0.0.1:PORT: tolve fetches the ranges
        of tolve.ranges() in one request and identifies from them;
        python-magic fetches the object (up to libmagic's 7 MiB) and calls
        from_buffer(); prints "FILE tolve_requests magic_requests" and
        checks the answers against identify() on the file
    python3 sources_bench.py strace LOG FILE...
        per file "FILE bytes": the bytes that the reads on its descriptors
        returned, from a log of strace -f -e trace=openat,read,pread64,close
    python3 sources_bench.py many ROUNDS JOBS LIST
        identify_many() over the names of LIST against a Python loop over
        identify(), and magic.from_file in a multiprocessing.Pool of JOBS
        processes; prints "many_s loop_s pool_s", medians of ROUNDS
"""

import http.client
import io
import multiprocessing
import os
import statistics
import sys
import time

import magic
import tolve

MAGIC_BYTES = 7340032  # libmagic's default "bytes" parameter


class Counting(io.RawIOBase):
    def __init__(self, f):
        self.f = f
        self.read_bytes = 0
        self.reads = 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        return self.f.seek(offset, whence)

    def tell(self):
        return self.f.tell()

    def readinto(self, buffer):
        n = self.f.readinto(buffer)
        self.read_bytes += n or 0
        self.reads += 1
        return n


def read(paths):
    for path in paths:
        with open(path, "rb", buffering=0) as f:
            counted = Counting(f)
            tolve.identify(counted, os.path.basename(path))
        print(f"{path} {counted.read_bytes} {counted.reads}")


def descriptor(paths):
    for path in paths:
        with open(path, "rb", buffering=0) as f:
            if not magic.from_descriptor(f.fileno()):
                raise SystemExit(f"python-magic gave nothing for {path}")


def rate(rounds, paths):
    objects = []
    for path in paths:
        with open(path, "rb") as f:
            objects.append((f.read(), os.path.basename(path)))
    for data, name in objects:  # warm-up: python-magic loads its database
        tolve.identify(data, name)
        magic.from_buffer(data)
    t_tolve, t_magic = [], []
    identify, from_buffer = tolve.identify, magic.from_buffer
    for _ in range(rounds):
        t0 = time.perf_counter()
        for data, name in objects:
            identify(data, name)
        t1 = time.perf_counter()
        for data, _ in objects:
            from_buffer(data)
        t2 = time.perf_counter()
        t_tolve.append((t1 - t0) * 1e6 / len(objects))
        t_magic.append((t2 - t1) * 1e6 / len(objects))
    print(f"{statistics.median(t_tolve):.3f} {statistics.median(t_magic):.3f}")


def http_fetch(port, paths):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    for path in paths:
        name = os.path.basename(path)
        size = os.path.getsize(path)
        want = tolve.identify(path)
        runs = tolve.ranges(size, name)
        range_text = ",".join(f"{o}-{o + n - 1}" for o, n in runs)
        connection.request("GET", "/" + name, headers={"Range": "bytes=" + range_text})
        reply = connection.getresponse()
        body = reply.read()
        pieces = parse(reply, body)
        got = tolve.identify_ranges(size, pieces, name)
        if got != want:
            raise SystemExit(f"{name}: {got} from the ranges, {want} from the file")
        connection.request("GET", "/" + name, headers={"Range": f"bytes=0-{MAGIC_BYTES - 1}"})
        reply = connection.getresponse()
        if not magic.from_buffer(reply.read()):
            raise SystemExit(f"python-magic gave nothing for {name}")
        print(f"{path} 1 1")
    connection.close()


def parse(reply, body):
    import re

    kind = reply.getheader("Content-Type", "")
    if not kind.startswith("multipart/byteranges"):
        first = int(re.match(r"bytes (\d+)-", reply.getheader("Content-Range")).group(1))
        return [(first, body)]
    boundary = re.search(r"boundary=(\S+)", kind).group(1).encode()
    pieces = []
    for part in body.split(b"--" + boundary)[1:]:
        if part.startswith(b"--"):
            break
        head, _, data = part.partition(b"\r\n\r\n")
        first, last = re.search(rb"Content-Range: bytes (\d+)-(\d+)/", head).groups()
        pieces.append((int(first), data[: int(last) - int(first) + 1]))
    return pieces


def strace(log, paths):
    import re

    wanted = {os.path.abspath(p): p for p in paths}
    read = dict.fromkeys(paths, 0)
    open_fds = {}  # (pid, fd) -> path
    call = re.compile(r"^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+)")
    with open(log, encoding="latin-1") as f:
        for line in f:
            m = call.match(line)
            if not m:
                continue
            pid, name, args, result = m.group(1), m.group(2), m.group(3), int(m.group(4))
            if name == "openat" and result >= 0:
                target = re.search(r'"([^"]*)"', args).group(1)
                path = wanted.get(os.path.abspath(target))
                if path is not None:
                    open_fds[(pid, result)] = path
            elif name in ("read", "pread64") and result > 0:
                fd = int(args.split(",", 1)[0])
                path = open_fds.get((pid, fd))
                if path is not None:
                    read[path] += result
            elif name == "close":
                open_fds.pop((pid, int(args.split(",", 1)[0])), None)
    for path in paths:
        print(f"{path} {read[path]}")


def from_file(name):
    return magic.from_file(name)


def many(rounds, jobs, list_path):
    with open(list_path, encoding="utf-8") as f:
        names = [line.rstrip("\n") for line in f if line.strip()]
    t_many, t_loop, t_pool = [], [], []
    with multiprocessing.Pool(jobs) as pool:
        pool.map(from_file, names[: jobs * 4], chunksize=1)  # started, databases loaded
        for _ in range(rounds):
            t0 = time.perf_counter()
            tolve.identify_many(names)
            t1 = time.perf_counter()
            for name in names:
                try:
                    tolve.identify(name)
                except OSError:
                    pass
            t2 = time.perf_counter()
            pool.map(from_file, names, chunksize=64)
            t3 = time.perf_counter()
            t_many.append(t1 - t0)
            t_loop.append(t2 - t1)
            t_pool.append(t3 - t2)
    print(
        f"{statistics.median(t_many):.4f} {statistics.median(t_loop):.4f}"
        f" {statistics.median(t_pool):.4f}"
    )


def main():
    mode, rest = sys.argv[1], sys.argv[2:]
    if mode == "read":
        read(rest)
    elif mode == "descriptor":
        descriptor(rest)
    elif mode == "rate":
        rate(int(rest[0]), rest[1:])
    elif mode == "http":
        http_fetch(int(rest[0]), rest[1:])
    elif mode == "strace":
        strace(rest[0], rest[1:])
    elif mode == "many":
        many(int(rest[0]), int(rest[1]), rest[2])
    else:
        raise SystemExit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
