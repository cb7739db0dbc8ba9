#!/usr/bin/env python3
"""Reads the echo plugin's answers to pipelined requests straight from its
standard output with a real HTTP client parser (http.client): the wire form
must satisfy a parser that is not ours. The plugin's behaviour in detail is
tested through the host library (echo_plugin_test.cc).

usage: echo_pipes_test.py <echo-plugin> <config.json>
"""
import http.client
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from plugin_process import PipeSocket, Plugin  # noqa: E402

PLUGIN, CONFIG = sys.argv[1], sys.argv[2]
TIMEOUT = 20  # seconds for any one plugin run


def request(method, path, body=b"", headers=None):
    lines = [f"{method} {path} HTTP/1.1", "Host: plugin"]
    for k, v in (headers or {}).items():
        lines.append(f"{k}: {v}")
    if body or method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


class EchoProcess(Plugin):
    """The echo plugin, read answer by answer with http.client."""

    def __init__(self):
        super().__init__([PLUGIN, CONFIG], timeout=TIMEOUT)

    def response(self, method="GET"):
        res = http.client.HTTPResponse(PipeSocket(self), method=method)
        res.begin()
        body = res.read()
        return res, body


# Answers of every framing the plugin writes, behind one another on the
# stream: (method, path, body, status, answer body). A HEAD answer carries a
# length but no body; a body may hold text that looks like a request.
PIPELINE = [
    ("POST", "/echo/abc", b"hello\r\n\r\nGET / HTTP/1.1\r\n\r\n", 200,
     b"hello\r\n\r\nGET / HTTP/1.1\r\n\r\n"),
    ("HEAD", "/items/42", b"", 200, b""),
    ("GET", "/items/42", b"", 200, b'{"id":42,"name":"item 42"}'),
    ("DELETE", "/items/42", b"", 405, b"serve: method DELETE not allowed for path /items/42"),
    ("GET", "/nothing", b"", 404, None),
    ("GET", "/fail", b"", 500, b"echo-plugin: asked to fail"),
    ("POST", "/echo/empty", b"", 200, b""),
    ("GET", "/noisy", b"", 200, b"quiet"),
]


class EchoPlugin(unittest.TestCase):
    def test_pipelined_answers_satisfy_a_foreign_parser(self):
        p = EchoProcess()
        self.addCleanup(p.close)
        # All at once, before reading any answer.
        p.send(b"".join(request(m, path, body) for m, path, body, _, _ in PIPELINE),
               refused_ok=True)
        ids = set()
        for method, path, _, status, want in PIPELINE:
            with self.subTest(f"{method} {path}"):
                res, body = p.response(method)
                self.assertEqual(res.status, status)
                if want is not None:
                    self.assertEqual(body, want)
                self.assertIsNone(res.getheader("Connection"))
                ids.add(res.getheader("X-Request-Id"))
        self.assertEqual(len(ids), len(PIPELINE))  # a fresh identifier each
        code, rest = p.finish()
        self.assertEqual(rest, b"")  # nothing after the last answer
        self.assertEqual(code, 0, p.stderr())

    def test_started_without_standard_input_it_stops_at_once(self):
        # Descriptor 0 closed: nothing to serve, and nothing to wait for.
        run = subprocess.run(["sh", "-c", 'exec "$0" "$1" 0<&-', PLUGIN, CONFIG],
                             capture_output=True, timeout=TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, b"")
        self.assertIn(b"Stopping ECHO-PLUGIN", run.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
