#!/usr/bin/env python3
"""Requests per second through the echo plugin over its pipes, against the
same client talking to `cat` (which only copies its input back), measured in
the same run. The client writes N pipelined requests from one thread and
reads N messages framed by Content-Length on another; `cat` returns the
requests themselves, which the same framing reads.

usage: serve_pipes.py <echo-plugin> <config.json> [N] [rounds]
"""
import subprocess
import sys
import threading
import time

REQUEST = (b"POST /echo/1 HTTP/1.1\r\nHost: plugin\r\nX-Request-Id: bench\r\n"
           b"Content-Length: 16\r\n\r\n0123456789abcdef")


def read_messages(stream, count):
    """Reads `count` messages framed by Content-Length; returns the bytes read."""
    buf = b""
    total = 0
    for _ in range(count):
        while True:
            end = buf.find(b"\r\n\r\n")
            if end >= 0:
                break
            chunk = stream.read1(65536)
            if not chunk:
                raise RuntimeError("stream ended early")
            buf += chunk
        head = buf[:end].lower()
        at = head.find(b"content-length:")
        line_end = head.find(b"\r\n", at)
        length = int(head[at + 15:line_end if line_end >= 0 else len(head)])
        need = end + 4 + length
        while len(buf) < need:
            chunk = stream.read1(65536)
            if not chunk:
                raise RuntimeError("stream ended early")
            buf += chunk
        total += need
        buf = buf[need:]
    return total


def run(argv, count):
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    payload = REQUEST * count

    def write():
        proc.stdin.write(payload)
        proc.stdin.close()

    start = time.perf_counter()
    writer = threading.Thread(target=write)
    writer.start()
    read_messages(proc.stdout, count)
    elapsed = time.perf_counter() - start
    writer.join()
    proc.stdout.close()
    proc.wait(timeout=60)
    return count / elapsed


def main():
    plugin, config = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    best = {"cat": 0.0, "echo-plugin": 0.0}
    for _ in range(rounds):  # interleaved, so drift affects both alike
        best["cat"] = max(best["cat"], run(["cat"], count))
        best["echo-plugin"] = max(best["echo-plugin"], run([plugin, config], count))
    for name, rate in best.items():
        print(f"{name:12s} {rate:12.0f} requests/s  (best of {rounds}, {count} pipelined)")
    print(f"ratio echo-plugin / cat: {best['echo-plugin'] / best['cat']:.3f}")


if __name__ == "__main__":
    main()
