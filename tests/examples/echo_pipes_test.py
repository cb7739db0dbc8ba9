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


class EchoPlugin(unittest.TestCase):
    def test_pipelined_requests_share_one_stream(self):
        p = Plugin()
        batch = [
            request("POST", "/echo/abc", b"hello\r\n\r\nGET / HTTP/1.1\r\n\r\n",
                    {"Content-Type": "text/x-demo"}),
            request("GET", "/items/42"),
            request("GET", "/noisy"),
            request("GET", "/nothing"),
            request("GET", "/fail"),
            request("GET", "/health"),
            request("GET", "/version"),
            request("POST", "/echo/x", b"", {"X-Request-Id": "client-7"}),
        ]
        p.send(b"".join(batch))  # all at once, before reading any answer
        answers = [p.response() for _ in batch]
        code, rest = p.finish()

        (echo, echo_body), (item, item_body), (noisy, noisy_body) = answers[:3]
        self.assertEqual(echo.status, 200)
        self.assertEqual(echo_body, b"hello\r\n\r\nGET / HTTP/1.1\r\n\r\n")
        self.assertEqual(echo.getheader("X-Echo-Id"), "abc")
        self.assertEqual(echo.getheader("Content-Type"), "text/x-demo")
        self.assertEqual(item_body, b'{"id":42,"name":"item 42"}')
        self.assertEqual(item.getheader("Content-Type"), "application/json")
        self.assertEqual(noisy_body, b"quiet")

        missing, fail = answers[3][0], answers[4][0]
        self.assertEqual(missing.status, 404)
        self.assertEqual(missing.getheader("Ostrevan-Plugin-Error-Code"),
                         "http: no route for path /nothing")
        self.assertEqual(fail.status, 500)
        self.assertEqual(answers[4][1], b"echo-plugin: asked to fail")

        self.assertEqual(answers[5][1], b'{"status":"ok"}')
        self.assertEqual(answers[6][0].status, 200)
        self.assertTrue(answers[6][1].startswith(b"{"), answers[6][1])
        self.assertEqual(answers[7][0].getheader("X-Request-Id"), "client-7")
        ids = {a[0].getheader("X-Request-Id") for a in answers[:7]}
        self.assertEqual(len(ids), 7)  # a fresh identifier each
        for r, _ in answers:
            self.assertIsNone(r.getheader("Connection"))

        self.assertEqual(rest, b"")  # nothing after the last answer
        self.assertEqual(code, 0, p.stderr)
        for stray in (b"stray printf", b"stray std::cout", b"stray write(1)"):
            self.assertIn(stray, p.stderr)
        self.assertIn(b"Starting ECHO-PLUGIN", p.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
