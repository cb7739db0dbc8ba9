#!/usr/bin/env python3
"""The loop's workers in a plugin process (workers_plugin.cc) over pipes:
answers finished behind a slow one are held within MaxHeldBytes, which
bounds the plugin's peak memory.

  workers_process_test.py <workers-plugin> [test names]
"""
import json
import os
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from plugin_process import Plugin  # noqa: E402

PLUGIN = sys.argv[1]
MIB = 1 << 20


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def read_answers(stream, count):
    """Reads `count` answers framed by Content-Length: their statuses and
    body sizes, without keeping the bodies."""
    got = []
    buf = b""
    while len(got) < count:
        end = buf.find(b"\r\n\r\n")
        if end < 0:
            more = stream.read1(1 << 16)
            if not more:
                break
            buf += more
            continue
        head = buf[:end].split(b"\r\n")
        length = 0
        for line in head[1:]:
            key, _, value = line.partition(b": ")
            if key.lower() == b"content-length":
                length = int(value)
        buf = buf[end + 4:]
        left = length
        while left > len(buf):
            left -= len(buf)
            buf = stream.read1(1 << 16)
            if not buf:
                break
        buf = buf[left:]
        got.append((int(head[0].split()[1]), length))
    return got


class HeldBytes(unittest.TestCase):
    def test_answers_behind_a_slow_one_stay_within_the_held_bytes(self):
        held = 4 * MIB
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as cfg:
            json.dump({"logLevel": "WARN", "workers": 4, "maxInFlight": 2000,
                       "maxHeldBytes": held}, cfg)
        # One malloc arena: with one per worker thread, a body freed into one
        # arena is not reused by a worker allocating from another, and the
        # peak would measure the allocator's spread rather than what the
        # loop holds.
        env = dict(os.environ, MALLOC_ARENA_MAX="1")
        plugin = Plugin([PLUGIN, cfg.name], timeout=120, env=env)
        try:
            def run(kib):
                wire = b"GET /sleep/1000 HTTP/1.1\r\nHost: t\r\n\r\n"
                wire += b"GET /big/%d HTTP/1.1\r\nHost: t\r\n\r\n" % kib * 1000
                writer = threading.Thread(target=plugin.send, args=(wire,))
                writer.start()
                got = read_answers(plugin.proc.stdout, 1001)
                writer.join()
                self.assertEqual(got, [(200, 5)] + [(200, kib * 1024)] * 1000)
                return peak_kib(plugin.proc.pid)

            # The same requests with empty answers: everything but the bytes held.
            base = run(0)
            peak = run(64)
            self.assertLess(peak, base + (held + MIB) // 1024,
                            "peak %d KiB, base %d KiB" % (peak, base))
            code, _ = plugin.finish()
            self.assertEqual(code, 0, plugin.stderr().decode(errors="replace"))
        finally:
            plugin.close()
            os.unlink(cfg.name)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
