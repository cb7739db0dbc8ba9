#!/usr/bin/env python3
"""Reads the echo plugin's answers to pipelined requests straight from its
standard output with a real HTTP client parser (http.client): the wire form
must satisfy a parser that is not ours. The plugin's behaviour in detail is
tested through the host library (echo_plugin_test.cc).

usage: echo_pipes_test.py <echo-plugin> <config.json>
"""
import http.client
import subprocess
import sys
import threading
import unittest

PLUGIN, CONFIG = sys.argv[1], sys.argv[2]
TIMEOUT = 20  # seconds for any one plugin run


class PipeSocket:
    """What http.client.HTTPResponse needs of a socket: a file to read. The
    response closes that file when done, but the next response reads on from
    the same pipe, so the close is dropped."""

    class Unclosable:
        def __init__(self, stream):
            self.stream = stream

        def __getattr__(self, name):
            return getattr(self.stream, name)

        def close(self):
            pass

    def __init__(self, stream):
        self.file = PipeSocket.Unclosable(stream)

    def makefile(self, mode):
        return self.file


def request(method, path, body=b"", headers=None):
    lines = [f"{method} {path} HTTP/1.1", "Host: plugin"]
    for k, v in (headers or {}).items():
        lines.append(f"{k}: {v}")
    if body or method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


class Plugin:
    """One plugin process; killed if it outlives TIMEOUT."""

    def __init__(self):
        self.proc = subprocess.Popen([PLUGIN, CONFIG], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.watchdog = threading.Timer(TIMEOUT, self.proc.kill)
        self.watchdog.start()
        self.stderr = b""
        self.err_reader = threading.Thread(target=self._drain_stderr)
        self.err_reader.start()

    def _drain_stderr(self):
        self.stderr = self.proc.stderr.read()

    def send(self, data):
        try:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass  # the plugin stopped reading; its answer says why

    def response(self, method="GET"):
        res = http.client.HTTPResponse(PipeSocket(self.proc.stdout), method=method)
        res.begin()
        body = res.read()
        return res, body

    def finish(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        rest = self.proc.stdout.read()
        return self.wait(), rest

    def wait(self):
        code = self.proc.wait(timeout=TIMEOUT)
        self.err_reader.join()
        self.watchdog.cancel()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except BrokenPipeError:
                pass
        return code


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
        p = Plugin()
        # All at once, before reading any answer.
        p.send(b"".join(request(m, path, body) for m, path, body, _, _ in PIPELINE))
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
        self.assertEqual(code, 0, p.stderr)

    def test_started_without_standard_input_it_stops_at_once(self):
        # Descriptor 0 closed: nothing to serve, and nothing to wait for.
        run = subprocess.run(["sh", "-c", 'exec "$0" "$1" 0<&-', PLUGIN, CONFIG],
                             capture_output=True, timeout=TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, b"")
        self.assertIn(b"Stopping ECHO-PLUGIN", run.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
