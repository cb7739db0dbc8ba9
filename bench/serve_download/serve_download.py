#!/usr/bin/env python3
"""Streamed answers: a plugin's serving loop (download_plugin.cc, on
serve::RunPlugin) against the llhttp loop with a chunked writer
(llhttp_download_loop.c), with `cat` as the floor.

  bench/serve_download/serve_download.py [--build build] [--rounds 5] [--mib 1024]

download: each program gets one request on standard input ("GET
/download/<bytes>", "Connection: close") and this process reads its answer
from a pipe to the end, into one reused buffer; the figure is wall time. The
floor is `cat` of a sparse file of the same size into the same pipe. The
rounds alternate the programs; every figure is the median of the rounds,
and the ratios compare rates within this run.

peak RSS: the plugin's peak resident set (GNU time) for a 1 GiB answer minus
that for a 1 MiB one: streaming holds one chunk, whatever the size.

first byte: a warmed-up program (one small answer read) is sent a request
for 100 MiB; the figure is the time until the first byte of the answer can
be read (median of the rounds).

event latency: GET /tick/<n> writes a line with the time of the monotonic
clock every millisecond; this process takes the clock again as each line
arrives. p50 and p99 of the differences, per program.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PROGRAMS = ["download-plugin", "llhttp-download-loop"]
MIB = 1 << 20


def built(build, name):
    path = os.path.join(build, "bench", name)
    if not os.path.exists(path):
        sys.exit(f"{path} is not built (cmake --build {build} --target {' '.join(PROGRAMS)})")
    return path


def request(target, close=True):
    return (b"GET " + target.encode() + b" HTTP/1.1\r\nHost: bench\r\n" +
            (b"Connection: close\r\n" if close else b"") + b"\r\n")


def drain(fd, buf):
    """Reads `fd` to its end into `buf` again and again; returns the bytes read."""
    view = memoryview(buf)
    total = 0
    while True:
        n = os.readv(fd, [view])
        if n == 0:
            return total
        total += n


def run_once(argv, stdin_path, cwd, buf):
    """Runs argv with stdin from the file, reads its output; (seconds, bytes)."""
    with open(stdin_path, "rb") as stdin:
        start = time.perf_counter()
        p = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, cwd=cwd)
        got = drain(p.stdout.fileno(), buf)
        elapsed = time.perf_counter() - start
        _, status = os.waitpid(p.pid, 0)
        p.stdout.close()
    if status != 0:
        sys.exit(f"{argv[0]} ended with status {status}")
    return elapsed, got


def peak_rss(argv, stdin_path, cwd, buf):
    """The peak resident set of argv in KiB, by GNU time: the rusage of a child
    forked from this process would count this process's pages as well."""
    out = os.path.join(cwd, "rss")
    run_once(["/usr/bin/time", "-f", "%M", "-o", out] + argv, stdin_path, cwd, buf)
    with open(out) as f:
        return int(f.read().split()[-1])


def first_byte(argv, cwd, size):
    """Seconds from sending a request for `size` bytes to its first byte, warmed up."""
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, cwd=cwd, bufsize=0)
    out = p.stdout.fileno()
    p.stdin.write(request("/download/1", close=False))
    seen = b""
    while not seen.endswith(b"0\r\n\r\n"):
        seen += os.read(out, 65536)
    start = time.perf_counter()
    p.stdin.write(request(f"/download/{size}"))
    os.read(out, 1)
    took = time.perf_counter() - start
    drain(out, bytearray(MIB))
    p.stdin.close()
    p.wait()
    return took


LINE = re.compile(rb"(?<![0-9a-fA-F])(\d{12,})\n")


def latencies(argv, cwd, count):
    """The delay of each of `count` tick lines from its writing to its reading, in µs."""
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, cwd=cwd, bufsize=0)
    p.stdin.write(request(f"/tick/{count}"))
    out = p.stdout.fileno()
    pending = b""
    delays = []
    while True:
        data = os.read(out, 65536)
        now = time.monotonic_ns()
        if not data:
            break
        pending += data
        end = 0
        for m in LINE.finditer(pending):
            delays.append((now - int(m.group(1))) / 1000)
            end = m.end()
        pending = pending[end:]
    p.stdin.close()
    p.wait()
    if len(delays) != count:
        sys.exit(f"{argv[0]}: {len(delays)} tick lines of {count}")
    return delays


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--ticks", type=int, default=2000)
    args = ap.parse_args()
    plugin = built(args.build, "download-plugin")
    peer = built(args.build, "llhttp-download-loop")
    size = args.mib * MIB
    buf = bytearray(MIB)
    with tempfile.TemporaryDirectory() as tmp:
        req = os.path.join(tmp, "req")
        with open(req, "wb") as f:
            f.write(request(f"/download/{size}"))
        small = os.path.join(tmp, "small")
        with open(small, "wb") as f:
            f.write(request(f"/download/{MIB}"))
        sparse = os.path.join(tmp, "sparse")
        with open(sparse, "wb") as f:
            f.truncate(size)
        sides = {"plugin": ([plugin], req), "llhttp": ([peer], req),
                 "cat": (["cat", sparse], req)}
        times = {name: [] for name in sides}
        for _ in range(args.rounds):
            for name, (argv, stdin) in sides.items():
                elapsed, got = run_once(argv, stdin, tmp, buf)
                if got < size:
                    sys.exit(f"{name}: {got} bytes of {size}")
                times[name].append(elapsed)
        rss_big = [peak_rss([plugin], req, tmp, buf) for _ in range(args.rounds)]
        rss_small = [peak_rss([plugin], small, tmp, buf) for _ in range(args.rounds)]

        rate = {name: size / statistics.median(t) / MIB for name, t in times.items()}
        print(f"download of {args.mib} MiB, median of {args.rounds} rounds (MiB/s):")
        for name in sides:
            print(f"  {name:7s} {rate[name]:9.0f}")
        print(f"  plugin / llhttp = {rate['plugin'] / rate['llhttp']:.3f} (target >= 0.9)")
        print(f"  plugin / cat    = {rate['plugin'] / rate['cat']:.3f}")
        print(f"  llhttp / cat    = {rate['llhttp'] / rate['cat']:.3f}")
        grew = statistics.median(rss_big) - statistics.median(rss_small)
        print(f"peak RSS: {statistics.median(rss_big)} KiB for {args.mib} MiB, "
              f"{statistics.median(rss_small)} KiB for 1 MiB: +{grew} KiB (target <= 1024)")

        ttfb = {"plugin": [], "llhttp": []}
        for _ in range(args.rounds):
            ttfb["plugin"].append(first_byte([plugin], tmp, 100 * MIB))
            ttfb["llhttp"].append(first_byte([peer], tmp, 100 * MIB))
        for name, t in ttfb.items():
            print(f"first byte of 100 MiB, {name}: {statistics.median(t) * 1000:.3f} ms"
                  + (" (target < 5 ms)" if name == "plugin" else ""))

        for name, argv in (("plugin", [plugin]), ("llhttp", [peer])):
            d = latencies(argv, tmp, args.ticks)
            print(f"event latency, {name}: p50 {pct(d, 0.5):.0f} us, p99 {pct(d, 0.99):.0f} us"
                  + (" (target p99 <= 1000 us)" if name == "plugin" else ""))


if __name__ == "__main__":
    main()
