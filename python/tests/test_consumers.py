"""The module where its users have it: an upload in a Flask application,
members of a tar archive, objects served by nginx and fetched by their
ranges alone, and a Dask bag over 100,000 names on a cluster of worker
processes, each next to tolve-batch or identify() on the same bytes.

Run through ctest (tests/CMakeLists.txt), which names the build's library
in TOLVE_LIBRARY and its programs in TOLVE_BINARY and TOLVE_BATCH.  The
packages come from Debian (scripts/test-packages.txt): python3-flask,
nginx, python3-dask, python3-distributed.
"""

from __future__ import annotations

import http.client
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tarfile

import pytest

from build_tree import BATCH, MODULE_AND_LIBRARY, build_module_and_library

import tolve  # after build_tree, whose checks come first

EXTENSIONS = ["zip", "arj", "lzh", "arc", "pak", "rar", "gif", "jpg", "bmp", "exe"]


def pattern(size):
    block = bytes((167 * i + 13) & 255 for i in range(256))  # no marker can stand here
    return (block * (size // 256 + 1))[:size]


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    """Real files by name: archives made by zip and arc, a GIF, a
    self-extractor, an ARC header whose second-to-last byte makes it PAK,
    text; small and of 2 MiB."""
    d = tmp_path_factory.mktemp("samples")
    (d / "notes.txt").write_text("minutes of the meeting, nothing packed\n" * 50)
    (d / "random.bin").write_bytes(os.urandom(2 << 20))
    subprocess.run(["zip", "-q", "-X", "docs.zip", "notes.txt"], cwd=d, check=True)
    subprocess.run(["zip", "-q", "-X", "-0", "big.zip", "random.bin"], cwd=d, check=True)
    subprocess.run(["arc", "a", "notes.arc", "notes.txt"], cwd=d, check=True, capture_output=True)
    arc = bytearray((d / "notes.arc").read_bytes())
    arc[-2] = 0xFE
    (d / "notes.pak").write_bytes(arc)
    big_pak = bytearray(b"\x1a\x02RANDOM.BIN\x00" + pattern(2 << 20))
    big_pak[-2] = 0xFE
    (d / "big.pak").write_bytes(big_pak)
    (d / "pixel.gif").write_bytes(b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff;")
    (d / "upload.dat").write_bytes((d / "docs.zip").read_bytes())
    stub = b"MZ" + pattern(2000)
    (d / "setup.exe").write_bytes(stub + (d / "docs.zip").read_bytes())
    (d / "late.exe").write_bytes(b"MZ" + pattern(46500) + (d / "docs.zip").read_bytes())
    (d / "plain.exe").write_bytes(b"MZ" + pattern(2 << 20))
    (d / "random.bin").unlink()
    names = sorted(p.name for p in d.iterdir())
    made = {n: d / n for n in names}
    answers = {n: tolve.identify(p) for n, p in made.items()}
    assert set(answers.values()) >= {"ZIP", "ARC", "PAK", "GIF", None}
    assert answers["setup.exe"] == answers["late.exe"] == "ZIP"
    return made, answers


# --- Flask ---------------------------------------------------------------------


class Counting(io.RawIOBase):
    """Hands on reads to a file object and counts the bytes."""

    def __init__(self, f):
        self.f = f
        self.offsets = set()  # every offset read, once however often

    def readable(self):
        return True

    def seekable(self):
        return self.f.seekable()

    def seek(self, offset, whence=io.SEEK_SET):
        return self.f.seek(offset, whence)

    def tell(self):
        return self.f.tell()

    def readinto(self, buffer):
        at = self.f.tell()
        n = self.f.readinto(buffer)
        self.offsets.update(range(at, at + (n or 0)))
        return n


def test_a_flask_upload_from_its_stream(samples, tmp_path):
    flask = pytest.importorskip("flask")
    made, answers = samples
    app = flask.Flask(__name__)
    saved_to = tmp_path / "saved"
    saved_to.mkdir()

    @app.post("/check")
    def check():
        upload = flask.request.files["upload"]
        found = tolve.identify(upload.stream, upload.filename)
        # The stream is where it was: the application can still read it.
        rest = upload.stream.read()
        counted = Counting(upload.stream)
        tolve.identify(counted, upload.filename)
        return {
            "format": found,
            "size": len(rest),
            "read": sorted(counted.offsets),
            # in memory, or rolled over to a temporary file
            "stream": type(upload.stream).__name__ + str(getattr(upload.stream, "_rolled", "")),
        }

    client = app.test_client()
    streams = set()
    for name, path in made.items():
        content = path.read_bytes()
        reply = client.post(
            "/check",
            data={"upload": (io.BytesIO(content), name)},
            content_type="multipart/form-data",
        )
        assert reply.status_code == 200, name
        got = reply.get_json()
        assert got["format"] == answers[name], name
        assert got["size"] == len(content), name
        runs = tolve.ranges(len(content), name)
        outside = [at for at in got["read"] if not any(o <= at < o + n for o, n in runs)]
        assert outside == [], (name, runs)
        assert len(got["read"]) <= sum(n for _, n in runs), name
        streams.add(got["stream"])
    assert list(saved_to.iterdir()) == []
    # Werkzeug keeps small uploads in memory and rolls large ones over to
    # a temporary file: both were met.
    assert len(streams) == 2, streams


# --- tar -----------------------------------------------------------------------


def test_tar_members_as_file_objects(samples, tmp_path):
    made, answers = samples
    here = next(iter(made.values())).parent
    names = sorted(made)
    for flags, suffix in (("-cf", "tar"), ("-czf", "tar.gz")):
        archive = tmp_path / f"samples.{suffix}"
        subprocess.run(["tar", flags, str(archive), "-C", str(here)] + names, check=True)
        seen = {}
        with tarfile.open(archive) as tar:
            for member in tar.getmembers():
                with tar.extractfile(member) as f:
                    seen[member.name] = tolve.identify(f, member.name)
                    assert f.tell() == 0
        assert seen == answers, suffix
    # Stream mode: members that cannot seek, read from a pipe.
    with subprocess.Popen(
        ["tar", "-cf", "-", "-C", str(here)] + names, stdout=subprocess.PIPE
    ) as tar_out:
        seen = {}
        with tarfile.open(fileobj=tar_out.stdout, mode="r|") as tar:
            for member in tar:
                f = tar.extractfile(member)
                seen[member.name] = tolve.identify(f, member.name)
    assert seen == answers


# --- nginx ---------------------------------------------------------------------


class Nginx:
    """nginx serving on a loopback port, and its access log."""

    def __init__(self, server, port, log):
        self.server, self.port, self.log = server, port, log

    def finish(self):
        """Stops the server gracefully and gives its access log, whole:
        each request's line is written as the request ends, and a server
        that has ended has ended every request."""
        if self.server.poll() is None:
            self.server.send_signal(signal.SIGQUIT)
        self.server.wait(timeout=120)  # a hang guard only
        return self.log.read_text().splitlines()


@pytest.fixture
def nginx(tmp_path, samples):
    """nginx serving the samples from a temporary directory with a JSON
    listing, on a loopback socket this process listens on before nginx
    starts and hands to it (nginx takes over listening sockets named in
    its environment variable NGINX): a connection waits in the socket's
    queue until nginx accepts it, so nothing waits for the server to come
    up, and no other process can take the port meanwhile.  Stopped after
    the test."""
    if shutil.which("nginx") is None and not os.path.exists("/usr/sbin/nginx"):
        pytest.skip("nginx is not installed")
    made, _ = samples
    www = tmp_path / "www"
    www.mkdir()
    for name, path in made.items():
        shutil.copy(path, www / name)
    for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
        (tmp_path / sub).mkdir()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port = listener.getsockname()[1]
    log = tmp_path / "access.log"
    user = "user root;" if os.geteuid() == 0 else ""
    (tmp_path / "nginx.conf").write_text(
        f"""
{user}
daemon off;
worker_processes 1;
pid {tmp_path}/nginx.pid;
error_log {tmp_path}/error.log;
events {{ worker_connections 64; }}
http {{
    log_format ranges '$request_method $uri $status $body_bytes_sent "$http_range"';
    access_log {log} ranges;
    client_body_temp_path {tmp_path}/body;
    proxy_temp_path {tmp_path}/proxy;
    fastcgi_temp_path {tmp_path}/fastcgi;
    uwsgi_temp_path {tmp_path}/uwsgi;
    scgi_temp_path {tmp_path}/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {www};
        location /list/ {{ alias {www}/; autoindex on; autoindex_format json; }}
    }}
}}
"""
    )
    binary = shutil.which("nginx") or "/usr/sbin/nginx"
    with listener:
        server = subprocess.Popen(
            [binary, "-p", str(tmp_path), "-c", str(tmp_path / "nginx.conf"),
             "-e", str(tmp_path / "error.log")],
            stdin=subprocess.DEVNULL,
            pass_fds=(listener.fileno(),),
            env=dict(os.environ, NGINX=f"{listener.fileno()};"),
        )
    # nginx holds the socket now: should it end, connections are refused.
    try:
        yield Nginx(server, port, log)
    finally:
        if server.poll() is None:
            server.send_signal(signal.SIGQUIT)
        try:
            server.wait(timeout=120)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def parse_ranges(reply, body, size):
    """The (offset, bytes) pieces of a 206 reply, one range or several."""
    kind = reply.getheader("Content-Type", "")
    if not kind.startswith("multipart/byteranges"):
        first, last, total = re.fullmatch(
            r"bytes (\d+)-(\d+)/(\d+)", reply.getheader("Content-Range")
        ).groups()
        assert int(total) == size and len(body) == int(last) - int(first) + 1
        return [(int(first), body)]
    boundary = re.search(r"boundary=(\S+)", kind).group(1).encode()
    pieces = []
    for part in body.split(b"--" + boundary)[1:]:
        if part.startswith(b"--"):
            break
        head, _, data = part.partition(b"\r\n\r\n")
        first, last, total = re.search(rb"Content-Range: bytes (\d+)-(\d+)/(\d+)", head).groups()
        data = data[: int(last) - int(first) + 1]
        assert int(total) == size and len(data) == int(last) - int(first) + 1
        pieces.append((int(first), data))
    return pieces


def test_objects_over_http_by_their_ranges(nginx, samples):
    _, answers = samples
    # The timeout is a hang guard only.
    connection = http.client.HTTPConnection("127.0.0.1", nginx.port, timeout=120)
    # The sizes come with the listing, as an object store lists them.
    connection.request("GET", "/list/")
    listing = json.loads(connection.getresponse().read())
    sizes = {entry["name"]: entry["size"] for entry in listing if entry["type"] == "file"}
    assert set(sizes) == set(answers)
    payload = {}
    for name, size in sizes.items():
        runs = tolve.ranges(size, name)
        range_text = ",".join(f"{o}-{o + n - 1}" for o, n in runs)
        # One request per object, all its ranges at once.
        connection.request("GET", "/" + name, headers={"Range": "bytes=" + range_text})
        reply = connection.getresponse()
        body = reply.read()
        assert reply.status == 206, (name, reply.status)
        pieces = parse_ranges(reply, body, size)
        assert sorted((o, len(d)) for o, d in pieces) == runs, name
        assert tolve.identify_ranges(size, pieces, name) == answers[name], name
        payload[name] = (len(body), sum(n for _, n in runs))
    connection.close()
    sent = {}
    requests = 0
    for line in nginx.finish():
        method, uri, status, body_bytes, _ = line.split(" ", 4)
        if uri.startswith("/list/"):
            continue
        requests += 1
        assert status == "206", line
        sent[uri[1:]] = int(body_bytes)
    assert requests == len(sizes)  # one round trip per object
    for name, (received, ranged) in payload.items():
        # nginx sent exactly what came back; beyond the ranges' bytes only
        # the multipart boundaries and part headers.
        assert sent[name] == received, name
        parts = len(tolve.ranges(sizes[name], name))
        assert received <= ranged + (0 if parts == 1 else 120 * parts + 60), name
        if not name.endswith(".exe"):
            assert sent[name] < 1024, name  # 17 bytes of a file of 2 MiB


def test_objects_over_http_with_fsspec(nginx, samples):
    fsspec = pytest.importorskip("fsspec")
    pytest.importorskip("aiohttp")
    made, answers = samples
    fs = fsspec.filesystem("http")
    urls = {name: f"http://127.0.0.1:{nginx.port}/{name}" for name in made}
    for name, url in urls.items():
        size = made[name].stat().st_size
        runs = tolve.ranges(size, name)
        data = fs.cat_ranges([url] * len(runs), [o for o, _ in runs], [o + n for o, n in runs])
        pieces = [(o, d) for (o, _), d in zip(runs, data)]
        assert tolve.identify_ranges(size, pieces, name) == answers[name], name
    fetched = set()
    for line in nginx.finish():
        method, uri, status, body_bytes, _ = line.split(" ", 4)
        if method == "GET":
            name = uri[1:]
            size = made[name].stat().st_size
            assert int(body_bytes) <= sum(n for _, n in tolve.ranges(size, name)), line
            fetched.add(name)
    assert fetched == set(urls)  # every object's lines were read


# --- Dask ----------------------------------------------------------------------


@pytest.mark.skipif(
    not hasattr(tolve._lib, "tolve_identify_many"),
    reason="this libtolve.so.1 has no tolve_identify_many",
)
def test_a_dask_bag_on_worker_processes_gives_tolve_batchs_records(tmp_path_factory, samples):
    dask = pytest.importorskip("dask")
    dask_bag = pytest.importorskip("dask.bag")
    distributed = pytest.importorskip("distributed")
    made, _ = samples
    # 100,000 files, each its own (two workers never hold one file's lock
    # at once), of the kinds above but the large ones, under names of
    # every kind; a few names reach nothing, one is a directory.
    kinds = [(n, p.read_bytes()) for n, p in made.items() if p.stat().st_size < 1 << 20]
    area = tmp_path_factory.mktemp("area")
    names = []
    for d in range(100):
        folder = area / f"d{d:03}"
        folder.mkdir()
        for i in range(1000):
            kind, content = kinds[(d * 1000 + i) % len(kinds)]
            path = folder / f"{i:04}.{kind}"
            with open(path, "wb") as f:
                f.write(content)
            names.append(str(path))
    names[10] = str(area / "absent.zip")
    names[20] = str(area / "d001")
    names[99_999] = str(area / "d002" / "gone.exe")
    assert len(names) == 100_000
    listing = tmp_path_factory.mktemp("list") / "names"
    listing.write_text("".join(n + "\n" for n in names))
    with open(listing, "rb") as stdin:
        batch = subprocess.run(
            [BATCH] + EXTENSIONS, stdin=stdin, stdout=subprocess.PIPE, check=False
        )
    assert batch.returncode == 1  # some names were not read
    expected = batch.stdout.decode().splitlines()

    # Dask's own timeouts as hang guards only: a loaded machine starts its
    # workers late, and that decides nothing here.
    with dask.config.set({"distributed.comm.timeouts.connect": "300s",
                          "distributed.comm.timeouts.tcp": "300s"}), distributed.LocalCluster(
        n_workers=4,
        threads_per_worker=1,
        processes=True,
        dashboard_address=None,
        silence_logs=50,
    ) as cluster, distributed.Client(cluster) as client:
        client.wait_for_workers(4, timeout=300)
        bag = dask_bag.from_sequence(names, npartitions=40)
        # The module's own functions go to the workers by reference, and
        # the results come back pickled.
        results = bag.map_partitions(tolve.identify_many).compute()
        pids = set(client.run(os.getpid).values())
        # The workers import the build's module and load its library.
        used = set(client.run(eval, MODULE_AND_LIBRARY).values())
    assert len(pids) == 4 and os.getpid() not in pids
    assert used == {build_module_and_library()}
    records = [
        f"{r.code(n, EXTENSIONS)}\t{r.format or '-'}\t{n}" for n, r in zip(names, results)
    ]
    assert records == expected
    shutil.rmtree(area)  # 100,000 files: not left for a later run to remove
