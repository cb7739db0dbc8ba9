"""The plugin process every Python test drives: standard input and output as
pipes, standard error drained as it comes (a plugin that logs much never
blocks on it, and a test can watch it while the plugin runs), and a watchdog
that kills the plugin once it outlives its time, so that a hang fails the
test instead of stopping the run. PipeSocket lets http.client talk to it.
"""
import subprocess
import threading

TIMEOUT = 30  # seconds for any one plugin run


class Plugin:
    """One plugin process started with `argv`. `stdout` is a descriptor of
    the caller's, or None for a pipe (`proc.stdout`)."""

    def __init__(self, argv, stdout=None, timeout=TIMEOUT, env=None):
        self.timeout = timeout
        self.proc = subprocess.Popen(
            argv, stdin=subprocess.PIPE, env=env,
            stdout=subprocess.PIPE if stdout is None else stdout,
            stderr=subprocess.PIPE)
        self._watchdog = threading.Timer(timeout, self.proc.kill)
        self._watchdog.start()
        self._stderr = bytearray()
        self._lock = threading.Lock()
        self._drain = threading.Thread(target=self._drain_stderr)
        self._drain.start()

    def _drain_stderr(self):
        for chunk in iter(lambda: self.proc.stderr.read1(4096), b""):
            with self._lock:
                self._stderr += chunk

    def stderr(self):
        """Everything the plugin has written to standard error so far."""
        with self._lock:
            return bytes(self._stderr)

    def send(self, data, refused_ok=False):
        """Writes `data` to the plugin's standard input. With `refused_ok`, a
        plugin that has stopped reading is no failure (its answer says why)."""
        try:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()
        except BrokenPipeError:
            if not refused_ok:
                raise

    def wait(self):
        """The exit status, once the plugin has ended and its standard error
        is read to the end."""
        code = self.proc.wait(timeout=self.timeout)
        self._drain.join()
        self._watchdog.cancel()
        return code

    def finish(self):
        """Ends standard input, reads what is left of standard output and
        waits: (exit status, the rest of the output)."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        rest = self.proc.stdout.read()
        return self.wait(), rest

    def close(self):
        """Kills the plugin if it still runs and closes every pipe."""
        self._watchdog.cancel()
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self._drain.join()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream is not None:
                try:
                    stream.close()
                except BrokenPipeError:
                    pass


class PipeSocket:
    """What http.client needs of a socket (HTTPConnection.sock, or the first
    argument of HTTPResponse), over a plugin's standard streams. Every
    response reads from the one buffered output pipe: a response closes the
    file it was given when it is done, but the next one reads on from it, so
    that close is dropped."""

    class _Unclosable:
        def __init__(self, stream):
            self._stream = stream

        def __getattr__(self, name):
            return getattr(self._stream, name)

        def close(self):
            pass

    def __init__(self, plugin):
        self._plugin = plugin
        self._file = PipeSocket._Unclosable(plugin.proc.stdout)

    def sendall(self, data):
        self._plugin.send(data)

    def makefile(self, mode, *args, **kwargs):
        return self._file

    def close(self):
        pass
