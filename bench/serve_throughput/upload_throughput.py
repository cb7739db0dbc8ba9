#!/usr/bin/env python3
"""Streamed uploads: one request of 1 GiB into a plugin route that reads its
body as it arrives (upload_plugin.cc, RouteOptions::StreamBody), against the
llhttp loop counting bodies as they arrive (llhttp-echo-loop --stream), with
`cat` as the floor. Bodies framed by Content-Length and chunked (64 KiB
chunks, as curl -T sends them).

  bench/serve_throughput/upload_throughput.py [--build build] [--rounds 5]
      [--mib 1024]

Each run goes through serve-throughput-drive in its pipes mode: the driver
writes the request file into the program's standard input while it reads
the answers, so the figure is wall time through a pipe. The rounds alternate
the programs; figures are medians. The plugin's peak RSS is also taken with
a 1 MiB upload, and the difference printed: memory must not grow with the
body.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from serve_throughput import ROOT, built, run  # noqa: E402

CHUNK = 64 * 1024
BLOCK = bytes(range(256)) * (CHUNK // 256)


def write_upload(path, size, chunked):
    """A request file: POST /upload with `size` bytes, framed as asked."""
    head = b"POST /upload HTTP/1.1\r\nHost: plugin\r\nContent-Type: application/octet-stream\r\n"
    with open(path, "wb") as f:
        if chunked:
            f.write(head + b"Transfer-Encoding: chunked\r\n\r\n")
        else:
            f.write(head + b"Content-Length: %d\r\n\r\n" % size)
        for sent in range(0, size, CHUNK):
            piece = BLOCK[:min(CHUNK, size - sent)]
            f.write(b"%x\r\n" % len(piece) + piece + b"\r\n" if chunked else piece)
        if chunked:
            f.write(b"0\r\n\r\n")


def answered_count(argv, path):
    """The count the program answers for the upload in `path`."""
    with open(path, "rb") as f:
        out = subprocess.run(argv, stdin=f, capture_output=True, check=True).stdout
    return int(out.rpartition(b"\r\n\r\n")[2] or b"-1")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--config", default=os.path.join(ROOT, "examples/echo-plugin/echo_plugin_cfg.json"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--mib", type=int, default=1024, help="upload size in MiB")
    args = ap.parse_args()
    driver = built(args.build, "serve-throughput-drive")
    programs = {
        "plugin": [built(args.build, "upload-plugin"), args.config],
        "llhttp": [built(args.build, "llhttp-echo-loop"), "--stream"],
        "cat": ["cat"],
    }
    size = args.mib << 20
    with tempfile.TemporaryDirectory(prefix="upload-throughput.") as tmp:
        ratios = {}
        for chunked in (False, True):
            framing = "chunked" if chunked else "length"
            path = os.path.join(tmp, framing + ".http")
            small = os.path.join(tmp, framing + ".1mib.http")
            write_upload(path, size, chunked)
            write_upload(small, 1 << 20, chunked)
            for prog in ("plugin", "llhttp"):
                got = answered_count(programs[prog], path)
                if got != size:
                    sys.exit(f"{prog} counted {got} of {size} bytes ({framing})")
            results = {p: [] for p in programs}
            order = list(programs)
            for r in range(args.rounds):
                k = r % len(order)
                for p in order[k:] + order[:k]:  # alternate who goes first
                    results[p].append(run(driver, "pipes", programs[p], path))
            small_rss = statistics.median(
                run(driver, "pipes", programs["plugin"], small)["rss"] for _ in range(3))
            med = {p: {k: statistics.median(x[k] for x in rs) for k in ("wall", "rss")}
                   for p, rs in results.items()}
            print(f"\n{args.mib} MiB upload, {framing}: wall time through pipes, "
                  f"median of {args.rounds} rounds")
            print(f"  {'program':8s} {'seconds':>9s} {'MB/s':>9s} {'peak RSS MiB':>13s} "
                  f"{'vs llhttp':>10s} {'vs cat':>8s}")
            for p, m in med.items():
                print(f"  {p:8s} {m['wall']:9.3f} {size / m['wall'] / 1e6:9.1f} {m['rss']:13.1f} "
                      f"{med['llhttp']['wall'] / m['wall']:10.2f} {med['cat']['wall'] / m['wall']:8.2f}")
            ratios[framing] = med["llhttp"]["wall"] / med["plugin"]["wall"]
            grew = med["plugin"]["rss"] - small_rss
            print(f"  plugin peak RSS: {med['plugin']['rss']:.1f} MiB, with 1 MiB "
                  f"{small_rss:.1f} MiB: {grew:+.2f} MiB (target at most +1.0: "
                  f"{'met' if grew <= 1.0 else 'NOT met'})")
        print("\ntargets (median ratios of this run)")
        for framing, ratio in ratios.items():
            print(f"  {framing:8s} plugin rate {ratio:.2f} of llhttp, target 0.90: "
                  f"{'met' if ratio >= 0.9 else 'NOT met'}")


if __name__ == "__main__":
    main()
