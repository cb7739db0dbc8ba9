#!/usr/bin/env python3
"""Runs a real plugin process (slow-plugin) under conditions the in-memory
tests cannot make: repeated SIGTERMs while answers are still being written,
a non-blocking standard output read slowly, and a host that stops reading
while it still sends requests.

usage: plugin_process_test.py <slow-plugin>
"""
import fcntl
import os
import signal
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from plugin_process import TIMEOUT, Plugin  # noqa: E402

PLUGIN = sys.argv[1]


def request(method, path, body=b""):
    head = f"{method} {path} HTTP/1.1\r\nHost: plugin\r\n"
    if body or method in ("POST", "PUT"):
        head += f"Content-Length: {len(body)}\r\n"
    return (head + "\r\n").encode() + body


def parse_responses(wire):
    """The responses in `wire`, framed by Content-Length, as (status,
    headers with lower-case keys, body); raises on anything else."""
    out = []
    while wire:
        head, sep, rest = wire.partition(b"\r\n\r\n")
        if not sep:
            raise ValueError(f"unterminated head: {wire[:200]!r}")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            key, _, value = line.partition(":")
            headers[key.strip().lower()] = value.strip()
        length = int(headers["content-length"])
        if len(rest) < length:
            raise ValueError(f"body cut short: {len(rest)} of {length} bytes")
        out.append((status, headers, rest[:length]))
        wire = rest[length:]
    return out


def wait_until(predicate, what):
    deadline = time.monotonic() + TIMEOUT
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


class PluginProcess(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.config = os.path.join(self.dir.name, "slow_plugin_cfg.json")
        with open(self.config, "w") as f:
            f.write('{"logLevel": "INFO"}')

    def tearDown(self):
        self.dir.cleanup()

    def start(self, stdout=None, grace_ms=None):
        saved = os.environ.get("SLOW_PLUGIN_GRACE_MS")
        if grace_ms is not None:
            os.environ["SLOW_PLUGIN_GRACE_MS"] = str(grace_ms)
        try:
            p = Plugin([PLUGIN, self.config], stdout)
        finally:
            os.environ.pop("SLOW_PLUGIN_GRACE_MS", None)
            if saved is not None:
                os.environ["SLOW_PLUGIN_GRACE_MS"] = saved
        self.addCleanup(p.close)
        return p

    def test_a_stop_signal_cuts_a_cooperative_handler_short(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                p = self.start()
                p.send(request("GET", "/nap/20000"))
                wait_until(lambda: b"napping" in p.stderr(), "the handler to start")
                start = time.monotonic()
                p.proc.send_signal(sig)
                wire = p.proc.stdout.read()
                self.assertEqual(p.wait(), 0, p.stderr().decode(errors="replace"))
                self.assertLess(time.monotonic() - start, 5)  # the grace; only a hang fails
                [(status, headers, body)] = parse_responses(wire)
                self.assertEqual(status, 503)
                self.assertEqual(headers.get("connection"), "close")
                self.assertEqual(headers.get("ostrevan-plugin-error-code"),
                                 "serve: the plugin is shutting down")
                self.assertIn(b"Stopping SLOW-PLUGIN", p.stderr())

    def test_a_handler_deaf_to_its_stop_ends_the_process_after_the_grace(self):
        p = self.start(grace_ms=300)
        p.send(request("GET", "/slow/20000/1"))
        wait_until(lambda: b"sleeping" in p.stderr(), "the handler to start")
        p.proc.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(), 3)
        self.assertIn(b"Shutdown-Grace", p.stderr())

    def test_a_host_that_never_reads_still_sees_the_plugin_end_after_a_stop(self):
        p = self.start(grace_ms=300)
        p.send(request("GET", "/slow/0/4000000"))  # far more than the pipe holds
        wait_until(lambda: b"sleeping" in p.stderr(), "the handler to start")
        time.sleep(0.1)  # the answer is being written into the full pipe
        p.proc.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(), 3, p.stderr().decode(errors="replace"))
        self.assertIn(b"Shutdown-Grace", p.stderr())

    def test_repeated_sigterms_wait_for_the_answers_being_written(self):
        for body_size in (50_000, 300_000):  # held, and written at once
            with self.subTest(body_size=body_size):
                p = self.start()
                out = p.proc.stdout.fileno()
                fcntl.fcntl(out, fcntl.F_SETPIPE_SZ, 4096)
                p.send(request("GET", f"/slow/300/{body_size}"))
                wait_until(lambda: b"sleeping" in p.stderr(), "the handler to start")
                p.proc.send_signal(signal.SIGTERM)
                # The answer fills the small pipe: the plugin now waits to write.
                wait_until(lambda: int.from_bytes(fcntl.ioctl(
                    out, termios.FIONREAD, b"\0\0\0\0"), "little") >= 4096,
                    "the answer to fill the pipe")
                for _ in range(5):
                    p.proc.send_signal(signal.SIGTERM)
                    time.sleep(0.02)
                wire = p.proc.stdout.read()
                self.assertEqual(p.wait(), 0, p.stderr().decode(errors="replace"))
                [(status, headers, body)] = parse_responses(wire)
                self.assertEqual(status, 200)
                self.assertEqual(headers.get("connection"), "close")
                self.assertEqual(body, b"x" * body_size)
                self.assertIn(b"Stopping SLOW-PLUGIN", p.stderr())

    def test_non_blocking_standard_output_read_slowly_loses_nothing(self):
        read_end, write_end = os.pipe()
        flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
        fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        p = self.start(stdout=write_end)
        os.close(write_end)
        self.addCleanup(os.close, read_end)
        sizes = [1 << 20, 10, 200_000]
        p.send(b"".join(request("GET", f"/slow/0/{n}") for n in sizes)
               + request("POST", "/note/last", b"done"))
        p.proc.stdin.close()
        wire = bytearray()
        while True:
            chunk = os.read(read_end, 4096)
            if not chunk:
                break
            wire += chunk
            time.sleep(0.0005)  # a slow host: the plugin meets a full pipe often
        self.assertEqual(p.wait(), 0, p.stderr().decode(errors="replace"))
        answers = parse_responses(bytes(wire))
        self.assertEqual([len(body) for _, _, body in answers[:3]], sizes)
        for _, _, body in answers[:3]:
            self.assertEqual(body, b"x" * len(body))
        self.assertEqual(answers[3][2], b"done")
        self.assertNotIn(b"Resource temporarily unavailable", p.stderr())

    def test_no_handler_runs_once_standard_output_is_gone(self):
        p = self.start()
        p.send(request("POST", "/note/first", b"1"))
        head = p.proc.stdout.read1(4096)
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        p.proc.stdout.close()  # the host stops reading, and keeps sending
        p.send(request("POST", "/note/second", b"2"))
        self.assertEqual(p.wait(), 1)  # without the end of standard input
        log = p.stderr()
        self.assertIn(b"handled first", log)
        self.assertNotIn(b"handled second", log)
        self.assertIn(b"standard output is closed at its other end", log)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
