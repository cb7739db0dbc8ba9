#!/usr/bin/env python3
"""Streamed request bodies through a real plugin process (stream_plugin.cc)
over pipes: uploads framed by length or chunked, read whole, half or not at
all by the handler, each followed by a pipelined request; bodies larger than
a pipe holds, so that the plugin must read while the test writes; an early
answer to a request that waits for "100 Continue"; and, with --big, 1 GiB
uploads with the plugin's peak memory.

  stream_process_test.py <stream-plugin> [--big] [test names]
"""
import http.client
import os
import signal
import sys
import tempfile
import threading
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from plugin_process import Plugin, PipeSocket  # noqa: E402

PLUGIN = sys.argv[1]
BIG = "--big" in sys.argv[2:]
BLOCK = os.urandom(1 << 20)


def body_pieces(size):
    """`size` bytes: BLOCK repeated, in pieces of at most 1 MiB."""
    left = size
    while left > 0:
        piece = BLOCK[:min(left, len(BLOCK))]
        left -= len(piece)
        yield piece


def crc_of(size):
    crc = 0
    for piece in body_pieces(size):
        crc = zlib.crc32(piece, crc)
    return crc


def upload(path, size, chunked):
    """The request's parts: its head, then its body as it is framed."""
    head = f"POST {path} HTTP/1.1\r\nHost: plugin\r\n"
    if not chunked:
        yield (head + f"Content-Length: {size}\r\n\r\n").encode()
        yield from body_pieces(size)
        return
    yield (head + "Transfer-Encoding: chunked\r\n\r\n").encode()
    for piece in body_pieces(size):
        yield b"%x\r\n" % len(piece) + piece + b"\r\n"
    yield b"0\r\n\r\n"


NEXT = b"POST /read/all/3 HTTP/1.1\r\nHost: plugin\r\nContent-Length: 3\r\n\r\nabc"


class StreamedUploads(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.config = os.path.join(self.dir.name, "stream_plugin_cfg.json")
        with open(self.config, "w") as f:
            f.write('{"logLevel": "INFO"}')

    def start(self):
        p = Plugin([PLUGIN, self.config], timeout=120)
        self.addCleanup(p.close)
        return p

    def read_answer(self, sock):
        r = http.client.HTTPResponse(sock, method="POST")
        r.begin()
        return r.status, r.getheader("Connection"), r.read()

    def run_rows(self, sizes):
        """Every row for `sizes` through one plugin; returns it, still
        running."""
        p = self.start()
        sock = PipeSocket(p)
        for size in sizes:
            for chunked in (False, True):
                for how in ("all", "half", "none"):
                    with self.subTest(size=size, chunked=chunked, how=how):
                        writer = threading.Thread(target=lambda: self.write_row(
                            p, f"/read/{how}/{size}", size, chunked))
                        writer.start()
                        status, connection, body = self.read_answer(sock)
                        writer.join()
                        read = {"all": size, "half": size // 2, "none": 0}[how]
                        self.assertEqual((status, connection), (200, None), body)
                        self.assertEqual(body, b"%d %d" % (read, self.crcs[read]))
                        self.assertEqual(self.read_answer(sock),
                                         (200, None, b"3 %d" % zlib.crc32(b"abc")))
        return p

    def write_row(self, p, path, size, chunked):
        for part in upload(path, size, chunked):
            p.send(part)
        p.send(NEXT)

    def test_uploads_each_followed_by_a_pipelined_request(self):
        sizes = (16, 200 * 1024)  # the second is more than a pipe holds
        self.crcs = {n: crc_of(n) for s in sizes for n in (s, s // 2, 0)}
        p = self.run_rows(sizes)
        code, rest = p.finish()
        self.assertEqual((code, rest), (0, b""))

    @unittest.skipUnless(BIG, "the 1 GiB rows run with --big")
    def test_1_gib_uploads_keep_memory_flat(self):
        size = 1 << 30
        self.crcs = {n: crc_of(n) for n in (size, size // 2, 0)}
        start = time.monotonic()
        p = self.run_rows((size,))
        with open(f"/proc/{p.proc.pid}/status") as f:
            peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
        code, _ = p.finish()
        print(f"6 uploads of 1 GiB in {time.monotonic() - start:.1f} s, "
              f"plugin peak RSS {peak} KiB", file=sys.stderr)
        self.assertEqual(code, 0)
        self.assertLess(peak, 16 * 1024, "peak RSS in KiB")

    def test_an_early_answer_to_an_upload_that_waits_for_continue(self):
        # As curl sends a large upload: the head, then a wait for "100
        # Continue". The answer comes at once, says close, and the plugin
        # ends without reading the body that never comes.
        p = self.start()
        p.send(b"POST /deny HTTP/1.1\r\nHost: plugin\r\nExpect: 100-continue\r\n"
               b"Content-Length: 104857600\r\n\r\n")
        r = http.client.HTTPResponse(PipeSocket(p), method="POST")
        r.begin()
        r.read()
        self.assertEqual((r.status, r.getheader("Connection")), (401, "close"))
        self.assertEqual(p.wait(), 0)


    def test_a_stop_wakes_a_handler_waiting_for_body_bytes(self):
        head = (b"POST /read/all/0 HTTP/1.1\r\nHost: plugin\r\nVesh-Timeout: 200\r\n"
                b"Content-Length: 100\r\n\r\nabc")
        # Its deadline: the handler's read fails, its 504 says close (the
        # rest of the body is never read), and the plugin ends unframed.
        p = self.start()
        p.send(head)
        r = http.client.HTTPResponse(PipeSocket(p), method="POST")
        r.begin()
        r.read()
        self.assertEqual((r.status, r.getheader("Connection")), (504, "close"))
        self.assertEqual(p.wait(), 2)
        self.assertIn(b"Serving stopped: serve: request body read stopped", p.stderr())
        # SIGTERM: the loop stops without an answer, as inside any request.
        p = self.start()
        p.send(head.replace(b"Vesh-Timeout: 200", b"Vesh-Timeout: 60000"))
        deadline = time.monotonic() + 30
        while b"reading all" not in p.stderr():
            self.assertLess(time.monotonic(), deadline, "the handler never started")
            time.sleep(0.01)
        time.sleep(0.1)  # into its read
        p.proc.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(), 0)
        self.assertEqual(p.proc.stdout.read(), b"")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + [a for a in sys.argv[2:] if a != "--big"], verbosity=2)
