#!/usr/bin/env python3
"""Python's http.client keeping one connection to a plugin through a whole
session: PUT, GET, HEAD, DELETE, 405 and 404 on the key-value plugin, 500 and a
throwing handler on the echo plugin, which goes on serving afterwards. Each
session runs twice: over TCP through socat (one plugin per connection) and
over the plugin's own pipes.

usage: kv_client_test.py <kv-plugin> <kv-config> <echo-plugin> <echo-config>
"""
import http.client
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from plugin_process import PipeSocket, Plugin  # noqa: E402

KV, KV_CONFIG, ECHO, ECHO_CONFIG = sys.argv[1:5]
TIMEOUT = 20  # seconds for any one plugin run


class PipeConnection(http.client.HTTPConnection):
    """An HTTP connection to a plugin started on pipes; never reconnects, so
    a plugin that stopped serving fails the next request."""

    def __init__(self, argv):
        super().__init__("plugin", timeout=TIMEOUT)
        self.plugin = Plugin(argv, timeout=TIMEOUT)
        self.sock = PipeSocket(self.plugin)

    def connect(self):
        raise ConnectionError("the plugin's pipes are gone")

    def finish(self):
        code, _ = self.plugin.finish()
        self.plugin.close()
        return code


class Socat:
    """socat on a free loopback port, starting `argv` for each connection."""

    def __init__(self, argv):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        command = " ".join(f"'{a}'" for a in argv) + "; exit 0"
        self.proc = subprocess.Popen(
            ["socat", f"TCP-LISTEN:{self.port},bind=127.0.0.1,reuseaddr,fork",
             f"SYSTEM:{command}"], stderr=subprocess.DEVNULL)
        for _ in range(50):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("socat did not listen")

    def connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
        conn.connect()
        return conn

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=TIMEOUT)


def exchange(conn, method, path, body=None, headers=None):
    conn.request(method, path, body=body, headers=headers or {})
    res = conn.getresponse()
    return res, res.read()


class Sessions:
    """The two sessions, on any connection that keeps its plugin."""

    def kv_session(self, conn):
        sock = conn.sock
        res, _ = exchange(conn, "PUT", "/kv/greeting", b"hello", {"Content-Type": "text/plain"})
        self.assertEqual(res.status, 201)
        res, body = exchange(conn, "GET", "/kv/greeting")
        self.assertEqual((res.status, body), (200, b"hello"))
        self.assertEqual(res.getheader("Content-Type"), "text/plain")
        res, body = exchange(conn, "HEAD", "/kv/greeting")
        self.assertEqual((res.status, body), (200, b""))
        self.assertEqual(res.getheader("Content-Length"), "5")
        res, body = exchange(conn, "POST", "/kv/greeting", b"x")
        self.assertEqual(res.status, 405)
        self.assertEqual(res.getheader("Allow"), "DELETE, GET, HEAD, OPTIONS, PUT")
        res, body = exchange(conn, "GET", "/kv?prefix=gr")
        self.assertEqual(body, b'{"keys":["greeting"],"truncated":false}')
        res, _ = exchange(conn, "DELETE", "/kv/greeting")
        self.assertEqual(res.status, 204)
        res, body = exchange(conn, "GET", "/kv/greeting")
        self.assertEqual(res.status, 404)
        self.assertEqual(res.getheader("Ostrevan-Plugin-Error-Code"), "kv: no key greeting")
        # A generator body goes chunked; the lines are stored as they arrive.
        lines = (b'{"key":"imp-%d","value":"v%d"}\n' % (i, i) for i in range(3))
        res, body = exchange(conn, "POST", "/kv-import", lines)
        self.assertEqual((res.status, body), (200, b'{"imported":3}'))
        res, body = exchange(conn, "GET", "/kv/imp-2")
        self.assertEqual((res.status, body), (200, b"v2"))
        res, body = exchange(conn, "GET", "/version")
        self.assertIn(b'"name":"kv-plugin"', body)
        self.assertIs(conn.sock, sock)  # one connection throughout, so one plugin
        self.assertIsNone(res.getheader("Connection"))

    def echo_session(self, conn):
        sock = conn.sock
        res, body = exchange(conn, "GET", "/fail")
        self.assertEqual((res.status, body), (500, b"echo-plugin: asked to fail"))
        res, body = exchange(conn, "GET", "/throw")
        self.assertEqual(res.status, 500)
        self.assertEqual(res.getheader("Ostrevan-Plugin-Error-Code"),
                         "serve: handler threw std::runtime_error: echo-plugin: asked to throw")
        res, body = exchange(conn, "POST", "/echo/7", b"still here")
        self.assertEqual((res.status, body), (200, b"still here"))
        # A request the loop refuses (a bad escape in its target) gets 400,
        # with its own identifier, and serving goes on in the same process.
        res, body = exchange(conn, "GET", "/x?tag=%zz", headers={"X-Request-Id": "bad-1"})
        self.assertEqual(res.status, 400)
        self.assertEqual(res.getheader("X-Request-Id"), "bad-1")
        self.assertIsNone(res.getheader("Connection"))
        res, body = exchange(conn, "GET", "/items/3")
        self.assertEqual((res.status, body), (200, b'{"id":3,"name":"item 3"}'))
        # The caller's budget stops the sleeping handler at its deadline.
        start = time.monotonic()
        res, body = exchange(conn, "GET", "/sleep/5000", headers={"Vesh-Timeout": "200"})
        took = time.monotonic() - start
        self.assertEqual(res.status, 504)
        self.assertLess(took, 3)  # only a handler that slept on fails this
        res, body = exchange(conn, "GET", "/sleep/1")
        self.assertEqual((res.status, body), (200, b"1"))
        # A generator body (chunked) into the streaming checksum route, more
        # than a pipe holds, then the next request on the connection.
        pieces = [os.urandom(1 << 16) for _ in range(64)]
        res, body = exchange(conn, "POST", "/checksum", (p for p in pieces))
        want = b'{"bytes":%d,"crc32":%d}' % (64 << 16, zlib.crc32(b"".join(pieces)))
        self.assertEqual((res.status, body), (200, want))
        res, body = exchange(conn, "GET", "/items/4")
        self.assertEqual(res.status, 200)
        self.assertIs(conn.sock, sock)


class OverPipes(unittest.TestCase, Sessions):
    def test_kv(self):
        conn = PipeConnection([KV, KV_CONFIG])
        self.addCleanup(conn.plugin.close)
        self.kv_session(conn)
        self.assertEqual(conn.finish(), 0, conn.plugin.stderr())
        self.assertIn(b"Starting KV-PLUGIN 1.0.0", conn.plugin.stderr())
        self.assertIn(b"Stopping KV-PLUGIN 1.0.0", conn.plugin.stderr())

    def test_echo(self):
        conn = PipeConnection([ECHO, ECHO_CONFIG])
        self.addCleanup(conn.plugin.close)
        self.echo_session(conn)
        self.assertEqual(conn.finish(), 0, conn.plugin.stderr())
        self.assertIn(b"ERROR  Handler-Exception GET /throw: handler threw std::runtime_error",
                      conn.plugin.stderr())


@unittest.skipIf(shutil.which("socat") is None, "socat is not installed")
class OverSocat(unittest.TestCase, Sessions):
    def over_socat(self, argv, session):
        server = Socat(argv)
        try:
            conn = server.connection()
            session(conn)
            conn.close()
        finally:
            server.stop()

    def test_kv(self):
        self.over_socat([KV, KV_CONFIG], self.kv_session)

    def test_echo(self):
        self.over_socat([ECHO, ECHO_CONFIG], self.echo_session)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
